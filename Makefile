# tarvo: the two everyday commands are
#   make demo  - set everything up, build, classify the sample e-mails
#   make test  - set everything up, build, run the C++ and Python tests, then
#                all of them again under AddressSanitizer + UBSan
# Both install what is missing (Debian packages, a .venv with the PyPI
# packages of requirements-dev.txt) and are safe to run again. Each target sets
# up only what it needs (tools/setup.sh PROFILE...); cmake, ctest and ninja are
# the ones of .venv, whatever the system has.
SHELL := /bin/bash
VENV_PY := $(abspath .venv/bin/python)
NINJA := $(abspath .venv/bin/ninja)
CMAKE := $(abspath .venv/bin/cmake)
CTEST := $(abspath .venv/bin/ctest)
CPP_BUILD := build/cpp
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=
# Skipped tests are listed with their reasons in the summary (-rs).
PYTEST := $(VENV_PY) -m pytest tests/python -q -rs

.PHONY: all setup setup-test setup-mail module cpp test test-cpp test-py demo bench bench-mail \
        bench-preparation \
        test-sanitize fuzz regen wheel test-wheel clean

all: module cpp

setup:
	@tools/setup.sh

setup-test:
	@tools/setup.sh test

# Postfix for the mail-server tests and benchmark.
setup-mail:
	@tools/setup.sh test mail

# The extension, built by scikit-build-core (incrementally, in build/wheel)
# and installed into .venv.
module: setup
	@$(VENV_PY) -m pip install -q --no-build-isolation --no-deps . 
	@$(VENV_PY) -c "import tarvo"

# The core libraries, the C++ tests, the test-only drivers and benchmarks.
cpp: setup-test
	@$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=OFF -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)

test-cpp: cpp
	@$(CTEST) --test-dir $(CPP_BUILD) --output-on-failure

test-py: module cpp setup-mail
	@TARVO_DRIVER_DIR=$(abspath $(CPP_BUILD)) $(PYTEST) $(PYTEST_ARGS)

# The sanitizer pass takes about eight minutes on two cores, so the whole of
# make test stays well inside CI's time.
test: test-cpp test-py test-wheel test-sanitize

# Benchmarks: the module and the C++ stage timer built as the wheel builds
# them (Release) in $(BENCH_BUILD)/release, then measured against the Python
# reference pipeline; the table goes to the terminal and the figures to
# bench/results/. The first run also trains the reference's fitted objects
# into $(BENCH_BUILD) (about ten minutes). BENCH_ARGS: e.g. --plot, --check.
BENCH_BUILD := build/bench
BENCH_ARGS ?=
bench: setup-test
	@$(CMAKE) -S . -B $(BENCH_BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=ON -DPython_EXECUTABLE=$(VENV_PY) \
	  -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@$(CMAKE) --build $(BENCH_BUILD)/release -j $(JOBS) --target tarvo _tarvo_mime ensemble_stages_bench
	@$(VENV_PY) bench/harness/run_bench.py --build $(BENCH_BUILD)/release $(BENCH_ARGS)

# "mime-1" preparation per message: the Python reading against the native one
# (_tarvo_mime), and "mime-2" as the tools call it, on the corpus and every
# source of ../shared/corpora.
bench-preparation: module
	@$(VENV_PY) bench/preparation_bench.py $(BENCH_ARGS)

# The milter and the filter against a private Postfix: messages/s with 1 and 20
# SMTP sessions, the latency the milter adds, the filter's time per message.
bench-mail: module setup-mail
	@$(VENV_PY) bench/mail/bench_milter.py $(BENCH_ARGS)

# A wheel a package index takes: built as `pip install .` builds it, then
# given its manylinux tag by auditwheel, which also checks that the module
# needs nothing of the system beyond what that tag promises.
wheel: setup-test
	@rm -rf dist
	@$(VENV_PY) -m pip wheel -q --no-build-isolation --no-deps . -w dist/build
	@PATH="$(abspath .venv/bin):$$PATH" $(VENV_PY) -m auditwheel repair -w dist dist/build/*.whl > /dev/null
	@ls dist/*manylinux*.whl

# The wheel installed into clean virtual environments of the oldest and the
# newest Python on this machine that it supports.
test-wheel: wheel
	@TARVO_WHEEL="$$(ls dist/*manylinux*.whl)" $(VENV_PY) -m pytest tests/wheel -q -rs \
	  -p no:cacheprovider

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
test-sanitize: setup-test
	@$(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=ON -DPython_EXECUTABLE=$(VENV_PY) \
	  -DCMAKE_MAKE_PROGRAM=$(NINJA) > /dev/null
	@$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CTEST) --test-dir $(ASAN_BUILD) --output-on-failure
	@LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONMALLOC=malloc \
	  PYTHONPATH=$(abspath $(ASAN_BUILD)) TARVO_DRIVER_DIR=$(abspath $(ASAN_BUILD)) \
	  $(PYTEST) -p no:cacheprovider -m "not heavy and not mailserver" $(PYTEST_ARGS)

# Fuzz every target (or FUZZ_TARGETS, names without _fuzz) for FUZZ_SECONDS
# each (default 60), FUZZ_PARALLEL of them side by side.
fuzz:
	@tools/setup.sh fuzz
	@tools/run_fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

regen:
	@tools/setup.sh regen
	@$(VENV_PY) tools/gen_unicode_tables.py
	@$(VENV_PY) tools/gen_mime_charsets.py

clean:
	rm -rf build
