#!/usr/bin/env bash
# The set-up steps that the Makefile's targets share, so that `make demo` and
# `make test` work on a fresh machine:
#
#   scripts/setup.sh python DIR     create the virtual environment DIR with CPython 3.12
#   scripts/setup.sh gtest          GoogleTest headers, from apt when missing
#   scripts/setup.sh libfuzzer      clang with libFuzzer and libomp, from apt when missing;
#                                   exit status 1 when they are still missing
#   scripts/setup.sh cmake ARGS...  run cmake (or ctest) with ARGS, from a CMake that knows
#   scripts/setup.sh ctest ARGS...  the presets (3.21+): the system's, else one from PyPI
#                                   installed into $VENV (default .venv)
#
# Run it from the repository root, as the Makefile does.
set -euo pipefail

VENV=${VENV:-.venv}

# python3.12 on PATH if it really runs (a pyenv shim may exist and still refuse),
# else the newest 3.12 that pyenv has installed.
find_python312() {
    if python3.12 -c '' >/dev/null 2>&1; then
        python3.12 -c 'import sys; print(sys.executable)'
        return
    fi
    local root newest=""
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    newest=$(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$newest" ] && "$newest" -c '' >/dev/null 2>&1; then
        echo "$newest"
        return
    fi
    echo "python3.12 not found: install CPython 3.12 (python3.12 on PATH, or 'pyenv install 3.12') and run make again" >&2
    return 1
}

make_venv() {
    local dir=${1:?virtual environment folder}
    local py
    py=$(find_python312)
    echo "creating $dir with $py"
    "$py" -m venv "$dir"
}

apt_install() {
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
}

need_gtest() {
    if [ ! -f /usr/include/gtest/gtest.h ]; then
        echo "GoogleTest headers missing: installing libgtest-dev"
        apt_install libgtest-dev
    fi
}

# libFuzzer comes with clang's runtime package; libomp is clang's OpenMP runtime.
have_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 &&
        [ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null)" ] &&
        [ -n "$(find /usr/lib/llvm-* -name 'omp.h' 2>/dev/null)" ]
}

need_libfuzzer() {
    if ! have_libfuzzer; then
        echo "clang, libFuzzer or libomp missing: installing them"
        apt_install clang libclang-rt-14-dev libomp-14-dev || true
    fi
    have_libfuzzer
}

# Whether the cmake at $1 runs, is at least 3.21 (the first with these presets) and
# has its ctest beside it.
knows_presets() {
    local version
    version=$("$1" --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p') || return 1
    [ -n "$version" ] && [ "$(printf '%s\n' 3.21 "$version" | sort -V | head -n 1)" = 3.21 ] &&
        [ -x "$(dirname "$1")/ctest" ]
}

# The folder holding a cmake and ctest that know the presets.
cmake_bin() {
    local system
    system=$(command -v cmake 2>/dev/null || true)
    if [ -n "$system" ] && knows_presets "$system"; then
        dirname "$system"
        return
    fi
    if ! knows_presets "$VENV/bin/cmake"; then
        echo "no cmake 3.21+ on PATH: installing one from PyPI into $VENV" >&2
        [ -x "$VENV/bin/python" ] || make_venv "$VENV" >&2
        "$VENV/bin/python" -m pip install --quiet cmake >&2
    fi
    echo "$VENV/bin"
}

step=${1:-}
[ $# -gt 0 ] && shift
case "$step" in
    python) make_venv "$@" ;;
    gtest) need_gtest ;;
    libfuzzer) need_libfuzzer ;;
    cmake | ctest)
        bin=$(cmake_bin)
        exec "$bin/$step" "$@"
        ;;
    *)
        sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
        exit 2
        ;;
esac
