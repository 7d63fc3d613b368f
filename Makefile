# The README's two commands, `make demo` and `make test`, and the steps they share.
# Each sets up everything it needs on a fresh machine through scripts/setup.sh:
# .venv (CPython 3.12) with the package installed into it, for the C++ tests
# GoogleTest from apt, and for the fuzz pass clang with libFuzzer from apt. The C++
# builds are the presets of CMakePresets.json (release, asan, fuzz).
#
# `make test` runs, in this order:
#   cpp-test   C++ tests (ctest) on the release preset, in build/
#   py-test    ruff, then the Python tests against .venv
#   sanitize   the same C++ tests, plus replays of every kept fuzz input and a seeded
#              batch of mutations, built with AddressSanitizer and UBSan (asan preset,
#              build-asan/), then the Python tests (except the slow ones) against an
#              extension built with both sanitizers in .venv-asan, the runtimes
#              preloaded into python
#   fuzz       libFuzzer on the ground-truth reader and the index, FUZZ_SECONDS each
#              (fuzz preset, build-fuzz/)
# Any sanitizer report ends its run with a failure.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV  := .venv
PY    := $(VENV)/bin/python
JOBS  ?= 2
SETUP := scripts/setup.sh
# cmake and ctest that know the presets: the system's, else a copy from PyPI in .venv.
CMAKE := VENV=$(VENV) $(SETUP) cmake
CTEST := VENV=$(VENV) $(SETUP) ctest
# Re-install only when something that goes into the wheel changed.
STAMP := $(VENV)/.tavrin-l2-installed
WHEEL_INPUTS := CMakeLists.txt pyproject.toml README.md \
	$(shell find core eval python src -type f -not -name '*.pyc' 2>/dev/null)

ASAN_VENV     := .venv-asan
ASAN_PY       := $(ASAN_VENV)/bin/python
ASAN_STAMP    := $(ASAN_VENV)/.tavrin-l2-installed
# The extension is built by GCC, so GCC's runtimes are the ones to preload.
SANITIZER_CXX := g++
SANITIZER_RUNTIMES = $(shell $(SANITIZER_CXX) -print-file-name=libasan.so) \
	$(shell $(SANITIZER_CXX) -print-file-name=libubsan.so)
# Leak checking stays on for the C++ tests (the asan test preset and
# tests/fuzz/run.sh set their options); the interpreter itself is not leak-clean.
PY_ASAN_OPTIONS   := halt_on_error=1:detect_leaks=0
UBSAN_OPTIONS_ALL := halt_on_error=1:print_stacktrace=1

FUZZ_SECONDS ?= 30

.PHONY: demo test venv install cpp-test py-test sanitize cpp-asan py-asan fuzz clean

demo: install
	$(PY) -m tavrin_l2.demo

test: cpp-test py-test sanitize fuzz

venv: $(PY)

$(PY):
	$(SETUP) python $(VENV)

install: $(STAMP)

# The dask extra too, so the sharded-search tests run rather than skip.
$(STAMP): $(PY) $(WHEEL_INPUTS)
	$(PY) -m pip install ".[test,dask]"
	@touch $@

cpp-test: $(PY)
	$(SETUP) gtest
	$(CMAKE) --preset release
	$(CMAKE) --build --preset release -j $(JOBS)
	$(CTEST) --preset release

# From the repo root with importlib mode (pyproject.toml), so the installed package
# is what gets imported, never src/.
py-test: install
	$(VENV)/bin/ruff check
	$(VENV)/bin/pytest

# --- sanitizers ------------------------------------------------------------------------

sanitize: cpp-asan py-asan

cpp-asan: $(PY)
	$(SETUP) gtest
	$(CMAKE) --preset asan
	$(CMAKE) --build --preset asan -j $(JOBS)
	$(CTEST) --preset asan -j $(JOBS)

$(ASAN_PY):
	$(SETUP) python $(ASAN_VENV)

$(ASAN_STAMP): $(ASAN_PY) $(WHEEL_INPUTS)
	CXX=$(SANITIZER_CXX) $(ASAN_PY) -m pip install \
	  -C cmake.define.TAVRIN_L2_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
	  -C build-dir=build-asan-py ".[test]"
	@touch $@

# The interpreter is not built with the sanitizers, so their runtimes are preloaded.
py-asan: $(ASAN_STAMP)
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" ASAN_OPTIONS=$(PY_ASAN_OPTIONS) \
	  UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) TAVRIN_L2_EXPECT_SANITIZER=1 \
	  $(ASAN_VENV)/bin/pytest -m "not slow" -p no:cacheprovider

# --- fuzzing ---------------------------------------------------------------------------

# A short pass on every run; `make fuzz FUZZ_SECONDS=600` for a longer one. Without
# clang and libFuzzer (and no way to install them) the seeded mutations that the
# sanitizer pass replays through the same targets are all the fuzzing there is.
fuzz: $(PY)
	@if ! $(SETUP) libfuzzer; then \
	  echo "WARNING: no clang with libFuzzer; skipping the libFuzzer pass" >&2; exit 0; \
	fi; \
	set -x; \
	$(CMAKE) --preset fuzz; \
	$(CMAKE) --build --preset fuzz -j $(JOBS); \
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-asan-py build-fuzz
