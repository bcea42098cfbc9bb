# tarvo: the two everyday commands are
#   make demo  - set everything up, build, classify the sample e-mails
#   make test  - set everything up, build, run the C++ and Python tests, then
#                all of them again under AddressSanitizer + UBSan
# Both install what is missing (Debian packages, a .venv with the PyPI
# packages of requirements-dev.txt) and are safe to run again.
SHELL := /bin/bash
VENV_PY := $(abspath .venv/bin/python)
NINJA := $(abspath .venv/bin/ninja)
CPP_BUILD := build/cpp
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=

.PHONY: all setup setup-mailserver module cpp test test-cpp test-py demo bench bench-mail \
  test-sanitize fuzz regen clean

all: module cpp

setup:
	@tools/setup.sh

# Postfix for the mail-server tests and benchmark (Debian's package, "No
# configuration": no system instance; the tests run a private one).
setup-mailserver:
	@tools/setup_mailserver.sh

# The extension, built by scikit-build-core (incrementally, in build/wheel)
# and installed into .venv.
module: setup
	@$(VENV_PY) -m pip install -q --no-build-isolation --no-deps . 
	@$(VENV_PY) -c "import tarvo"

# The core libraries, the C++ tests, the test-only drivers and benchmarks.
cpp: setup
	@cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=OFF -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@cmake --build $(CPP_BUILD) -j $(JOBS)

test-cpp: cpp
	@ctest --test-dir $(CPP_BUILD) --output-on-failure

test-py: module cpp setup-mailserver
	@TARVO_DRIVER_DIR=$(abspath $(CPP_BUILD)) $(VENV_PY) -m pytest tests/python -q $(PYTEST_ARGS)

# The sanitizer pass takes about eight minutes on two cores, so the whole of
# make test stays well inside CI's time.
test: test-cpp test-py test-sanitize

# Benchmarks: the module and the C++ stage timer built as the wheel builds
# them (Release) in $(BENCH_BUILD)/release, then measured against the Python
# reference pipeline; the table goes to the terminal and the figures to
# bench/results/. The first run also trains the reference's fitted objects
# into $(BENCH_BUILD) (about ten minutes). BENCH_ARGS: e.g. --plot, --check.
BENCH_BUILD := build/bench
BENCH_ARGS ?=
bench: setup
	@cmake -S . -B $(BENCH_BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=ON -DPython_EXECUTABLE=$(VENV_PY) \
	  -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@cmake --build $(BENCH_BUILD)/release -j $(JOBS) --target tarvo ensemble_stages_bench
	@$(VENV_PY) bench/harness/run_bench.py --build $(BENCH_BUILD)/release $(BENCH_ARGS)

# The milter and the filter against a private Postfix: messages/s with 1 and 20
# SMTP sessions, the latency the milter adds, the filter's time per message.
bench-mail: module setup-mailserver
	@$(VENV_PY) bench/mail/bench_milter.py $(BENCH_ARGS)

demo: module
	@echo "== tarvo classify examples/mail (default model)"
	@.venv/bin/tarvo classify examples/mail
	@echo
	@echo "== what the module sees in the phishing sample"
	@$(VENV_PY) examples/show_features.py examples/mail/phishing.eml

# Everything again under AddressSanitizer + UndefinedBehaviorSanitizer: the
# C++ tests (with leak detection), then the Python tests against an
# instrumented module with the sanitizer runtime preloaded into the
# interpreter. Python objects are allocated with malloc there, so a write past
# a list or tuple the module fills is caught too; leak detection is off for
# the interpreter, which keeps blocks until exit (test_memory checks the
# module with valgrind instead). Tests marked heavy (100 MB inputs, memory
# measurements, valgrind) are left out: the sanitizers' shadow memory and
# slowdown make them meaningless.
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=ON -DPython_EXECUTABLE=$(VENV_PY) \
	  -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure
	@LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONMALLOC=malloc \
	  PYTHONPATH=$(abspath $(ASAN_BUILD)) TARVO_DRIVER_DIR=$(abspath $(ASAN_BUILD)) \
	  $(VENV_PY) -m pytest tests/python -q -p no:cacheprovider -m "not heavy and not mailserver" \
	  $(PYTEST_ARGS)

# Fuzz every target (or FUZZ_TARGETS, names without _fuzz) for FUZZ_SECONDS
# each (default 60), FUZZ_PARALLEL of them side by side.
fuzz: setup
	@tools/run_fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

regen: setup
	@$(VENV_PY) tools/gen_unicode_tables.py

clean:
	rm -rf build
