# make demo  - set everything up, build, classify the sample e-mails
# make test  - set everything up, build, run the C++ and Python tests
SHELL := /bin/bash
VENV_PY := .venv/bin/python
CPP_BUILD := build/cpp
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)

.PHONY: all setup module cpp test test-cpp test-py demo bench test-sanitize fuzz regen clean

all: module cpp

setup:
	@tools/setup.sh

# The extension, built by scikit-build-core and installed into .venv.
module: setup
	@$(VENV_PY) -m pip install -q --no-build-isolation . 2>&1 | grep -v "^\s*$$" || true
	@$(VENV_PY) -c "import tarvo" 

# The core libraries, C++ tests and the test driver.
cpp: setup
	@cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_MODULE=OFF \
	  -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) > /dev/null
	@cmake --build $(CPP_BUILD) -j $(JOBS)

test-cpp: cpp
	@ctest --test-dir $(CPP_BUILD) --output-on-failure

test-py: module cpp
	@TARVO_DRIVER_DIR=$(abspath $(CPP_BUILD)) $(VENV_PY) -m pytest tests/python -q

test: test-cpp test-py

demo: module
	@$(VENV_PY) examples/show_features.py examples/mail/*.eml

regen: setup
	@$(VENV_PY) tools/gen_unicode_tables.py

clean:
	rm -rf build
