# The README's two commands, `make demo` and `make test`, and the steps they share.
# Each sets up everything it needs on a fresh machine: .venv (CPython 3.12) with the
# package installed into it, for the C++ tests GoogleTest from apt, and for the fuzz
# pass clang with libFuzzer from apt.
#
# `make test` runs, in this order:
#   cpp-test   C++ tests (ctest) on the Release build in build/
#   py-test    Python tests against .venv
#   sanitize   the same C++ tests, plus replays of every kept fuzz input and a seeded
#              batch of mutations, built with AddressSanitizer and UBSan (build-asan/),
#              then the Python tests (except the slow ones) against an extension built
#              with both sanitizers in .venv-asan, the runtimes preloaded into python
#   fuzz       libFuzzer on the ground-truth reader and the index, FUZZ_SECONDS each
# Any sanitizer report ends its run with a failure.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV  := .venv
PY    := $(VENV)/bin/python
BUILD := build
JOBS  ?= 2
# Re-install only when something that goes into the wheel changed.
STAMP := $(VENV)/.tavrin-l2-installed
WHEEL_INPUTS := CMakeLists.txt pyproject.toml README.md \
	$(shell find core eval python src -type f -not -name '*.pyc' 2>/dev/null)

ASAN_BUILD    := build-asan
ASAN_VENV     := .venv-asan
ASAN_PY       := $(ASAN_VENV)/bin/python
ASAN_STAMP    := $(ASAN_VENV)/.tavrin-l2-installed
# The extension is built by GCC, so GCC's runtimes are the ones to preload.
SANITIZER_CXX := g++
SANITIZER_RUNTIMES = $(shell $(SANITIZER_CXX) -print-file-name=libasan.so) \
	$(shell $(SANITIZER_CXX) -print-file-name=libubsan.so)
# Leak checking stays on for the C++ tests; the interpreter itself is not leak-clean.
CPP_ASAN_OPTIONS := halt_on_error=1:detect_leaks=1:abort_on_error=0
PY_ASAN_OPTIONS  := halt_on_error=1:detect_leaks=0
UBSAN_OPTIONS_ALL := halt_on_error=1:print_stacktrace=1

FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: demo test venv install cpp-test py-test sanitize cpp-asan py-asan fuzz clean

demo: install
	$(PY) -m tavrin_l2.demo

test: cpp-test py-test sanitize fuzz

venv: $(PY)

# python3.12 on PATH if it really runs (a pyenv shim may exist and still refuse),
# else the newest 3.12 that pyenv has installed.
define find_python312
py=""; \
if python3.12 -c '' >/dev/null 2>&1; then \
  py=$$(python3.12 -c 'import sys; print(sys.executable)'); \
else \
  root=$$(pyenv root 2>/dev/null || echo "$${PYENV_ROOT:-$$HOME/.pyenv}"); \
  for c in "$$root"/versions/3.12*/bin/python3.12; do \
    if [ -x "$$c" ]; then py="$$c"; fi; \
  done; \
fi; \
if [ -z "$$py" ]; then \
  echo "python3.12 not found: install CPython 3.12 (python3.12 on PATH, or 'pyenv install 3.12') and run make again" >&2; \
  exit 1; \
fi
endef

$(PY):
	@$(find_python312); \
	echo "creating $(VENV) with $$py"; \
	"$$py" -m venv $(VENV)

install: $(STAMP)

# The dask extra too, so the sharded-search tests run rather than skip.
$(STAMP): $(PY) $(WHEEL_INPUTS)
	$(PY) -m pip install ".[test,dask]"
	@touch $@

# System cmake/ninja when they run, else copies from PyPI inside the venv. Sourced by
# every recipe that configures a CMake build: sets $cmake, $ctest and $gen.
define cmake_tools
export PATH="$$PATH:$(abspath $(VENV))/bin"; \
bin=""; \
if ! cmake --version >/dev/null 2>&1; then \
  $(PY) -m pip install cmake ninja; bin="$(abspath $(VENV))/bin/"; \
fi; \
cmake="$${bin}cmake"; ctest="$${bin}ctest"; \
gen=""; \
if ninja --version >/dev/null 2>&1; then gen="-G Ninja"; fi
endef

define need_gtest
if [ ! -f /usr/include/gtest/gtest.h ]; then \
  echo "GoogleTest headers missing: installing libgtest-dev"; \
  apt-get update; \
  DEBIAN_FRONTEND=noninteractive apt-get install -y libgtest-dev; \
fi
endef

cpp-test: $(PY)
	@$(need_gtest)
	@$(cmake_tools); \
	if [ -f $(BUILD)/CMakeCache.txt ]; then gen=""; fi; \
	set -x; \
	$$cmake -S . -B $(BUILD) $$gen -DCMAKE_BUILD_TYPE=Release \
	  -DTAVRIN_L2_BUILD_TESTS=ON -DTAVRIN_L2_BUILD_PYTHON=OFF; \
	$$cmake --build $(BUILD) -j $(JOBS); \
	cd $(BUILD) && $$ctest --output-on-failure

# From the repo root with importlib mode (pyproject.toml), so the installed package
# is what gets imported, never src/.
py-test: install
	$(VENV)/bin/pytest

# --- sanitizers ------------------------------------------------------------------------

sanitize: cpp-asan py-asan

# GCC with -O1 and frame pointers (TAVRIN_L2_SANITIZE) and debug info for the reports.
cpp-asan: $(PY)
	@$(need_gtest)
	@$(cmake_tools); \
	if [ -f $(ASAN_BUILD)/CMakeCache.txt ]; then gen=""; fi; \
	set -x; \
	CXX=$(SANITIZER_CXX) $$cmake -S . -B $(ASAN_BUILD) $$gen -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVRIN_L2_SANITIZE=ON -DTAVRIN_L2_BUILD_TESTS=ON -DTAVRIN_L2_BUILD_FUZZERS=ON \
	  -DTAVRIN_L2_BUILD_PYTHON=OFF; \
	$$cmake --build $(ASAN_BUILD) -j $(JOBS); \
	cd $(ASAN_BUILD) && ASAN_OPTIONS=$(CPP_ASAN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) \
	  $$ctest --output-on-failure -j $(JOBS)

$(ASAN_PY):
	@$(find_python312); \
	echo "creating $(ASAN_VENV) with $$py"; \
	"$$py" -m venv $(ASAN_VENV)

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

# libFuzzer comes with clang's runtime package; libomp is clang's OpenMP runtime.
define have_libfuzzer
command -v clang++ >/dev/null 2>&1 && \
  [ -n "$$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null)" ] && \
  [ -n "$$(find /usr/lib/llvm-* -name 'omp.h' 2>/dev/null)" ]
endef

# A short pass on every run; `make fuzz FUZZ_SECONDS=600` for a longer one. Without
# clang and libFuzzer (and no way to install them) the seeded mutations that the
# sanitizer pass replays through the same targets are all the fuzzing there is.
fuzz: $(PY)
	@if ! { $(have_libfuzzer); }; then \
	  echo "clang, libFuzzer or libomp missing: installing them"; \
	  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y \
	      clang libclang-rt-14-dev libomp-14-dev; } || true; \
	fi
	@if ! { $(have_libfuzzer); }; then \
	  echo "WARNING: no clang with libFuzzer; skipping the libFuzzer pass" >&2; exit 0; \
	fi; \
	$(cmake_tools); \
	if [ -f $(FUZZ_BUILD)/CMakeCache.txt ]; then gen=""; fi; \
	set -x; \
	CXX=clang++ $$cmake -S . -B $(FUZZ_BUILD) $$gen -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVRIN_L2_SANITIZE=ON -DTAVRIN_L2_BUILD_FUZZERS=ON -DTAVRIN_L2_BUILD_TESTS=OFF \
	  -DTAVRIN_L2_BUILD_PYTHON=OFF; \
	$$cmake --build $(FUZZ_BUILD) -j $(JOBS); \
	ASAN_OPTIONS=$(CPP_ASAN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) \
	  tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-asan-py $(FUZZ_BUILD)
