# The README's two commands, `make demo` and `make test`, and the steps they share.
# Each sets up everything it needs on a fresh machine: .venv (CPython 3.12) with the
# package installed into it, and for the C++ tests GoogleTest from apt.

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

.PHONY: demo test venv install cpp-test py-test clean

demo: install
	$(PY) -m tavrin_l2.demo

test: cpp-test py-test

venv: $(PY)

# python3.12 on PATH if it really runs (a pyenv shim may exist and still refuse),
# else the newest 3.12 that pyenv has installed.
$(PY):
	@py=""; \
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
	fi; \
	echo "creating $(VENV) with $$py"; \
	"$$py" -m venv $(VENV)

install: $(STAMP)

$(STAMP): $(PY) $(WHEEL_INPUTS)
	$(PY) -m pip install ".[test]"
	@touch $@

# System cmake/ninja when they run, else copies from PyPI inside the venv.
cpp-test: $(PY)
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "GoogleTest headers missing: installing libgtest-dev"; \
	  apt-get update; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y libgtest-dev; \
	fi
	@export PATH="$$PATH:$(abspath $(VENV))/bin"; \
	bin=""; \
	if ! cmake --version >/dev/null 2>&1; then \
	  $(PY) -m pip install cmake ninja; bin="$(abspath $(VENV))/bin/"; \
	fi; \
	gen=""; \
	if [ ! -f $(BUILD)/CMakeCache.txt ] && ninja --version >/dev/null 2>&1; then gen="-G Ninja"; fi; \
	set -x; \
	$${bin}cmake -S . -B $(BUILD) $$gen -DCMAKE_BUILD_TYPE=Release \
	  -DTAVRIN_L2_BUILD_TESTS=ON -DTAVRIN_L2_BUILD_PYTHON=OFF; \
	$${bin}cmake --build $(BUILD) -j $(JOBS); \
	cd $(BUILD) && $${bin}ctest --output-on-failure

# From the repo root with importlib mode (pyproject.toml), so the installed package
# is what gets imported, never src/.
py-test: install
	$(VENV)/bin/pytest

clean:
	rm -rf $(BUILD)
