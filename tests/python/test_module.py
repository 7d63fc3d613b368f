"""The extension module as a whole: entry point, docstring, contents, package."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _tavrin_l2 as t
import tavrin_l2

MODULE_NAMES = [
    "Config",
    "SearchResult",
    "TavrinL2",
    "PartitionedResult",
    "PartitionedIndex",
    "load_index",
    "recall_at_k",
    "ndcg_at_k",
    "l2_sq",
    "read_bigann_groundtruth",
    "simd_level",
    "simd_levels",
    "set_simd_level",
    "simd_level_support",
    "cpu_features",
]


def run_python(code: str, python: str = sys.executable) -> subprocess.CompletedProcess:
    """A fresh interpreter, so nothing this test process imported leaks in."""
    return subprocess.run(
        [python, "-I", "-c", code], capture_output=True, text=True, timeout=120, check=False
    )


def test_docstring_is_the_module_title():
    assert t.__doc__ == "Tavrin L2 \u2014 deterministic vector search with Cauchy-Schwarz bounds"


def test_public_names_are_registered_classes_first_then_functions_then_simd_controls():
    public = [name for name in vars(t) if not name.startswith("_")]
    assert public == MODULE_NAMES


def test_import_does_not_load_numpy():
    proc = run_python(
        "import sys, _tavrin_l2\n"
        "assert 'numpy' not in sys.modules, sorted(m for m in sys.modules if 'numpy' in m)\n"
        "cfg = _tavrin_l2.Config(); index = _tavrin_l2.TavrinL2(cfg)\n"
        "index.build(bytes(cfg.dim), 1, cfg.dim)\n"
        "assert 'numpy' not in sys.modules, 'build from bytes loaded numpy'\n"
        "print('ok')"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "call", ["build_numpy([[1] * 128])", "search([0.0] * 128)", "search_exact([0.0] * 128)"]
)
def test_first_array_argument_loads_numpy(call):
    proc = run_python(
        "import sys, _tavrin_l2\n"
        f"_tavrin_l2.TavrinL2(_tavrin_l2.Config()).{call}\n"
        "print('numpy' in sys.modules)"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


@pytest.mark.parametrize(
    "call", ["build_numpy([[1] * 128])", "search([0.0] * 128)", "search_exact([0.0] * 128)"]
)
def test_array_argument_without_numpy_raises_its_import_error(call):
    proc = run_python(
        "import sys\n"
        "class NoNumpy:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'numpy':\n"
        "            raise ImportError('numpy is not installed here')\n"
        "sys.meta_path.insert(0, NoNumpy())\n"
        "import _tavrin_l2\n"
        "index = _tavrin_l2.TavrinL2(_tavrin_l2.Config())\n"
        "index.build(bytes(128), 1, 128)  # bytes need no numpy\n"
        "try:\n"
        f"    index.{call}\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError: numpy is not installed here"


def test_initialisation_is_multi_phase():
    # With multi-phase init, importlib.util.module_from_spec runs only the create
    # step; the classes appear when the exec step runs.
    proc = run_python(
        "import importlib.util\n"
        "spec = importlib.util.find_spec('_tavrin_l2')\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "before = hasattr(module, 'Config')\n"
        "spec.loader.exec_module(module)\n"
        "print(before, hasattr(module, 'Config'), module.__doc__.startswith('Tavrin L2'))"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "True", "True"]


def test_other_interpreter_minor_version_is_refused(tmp_path):
    other = shutil.which("python3.11")
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    candidates = sorted(pyenv_root.glob("versions/3.11*/bin/python3.11"))
    if other is None or run_python("pass", other).returncode != 0:
        other = str(candidates[-1]) if candidates else None
    if other is None:
        pytest.skip("no CPython 3.11 to try the module with")
    # A bare .so suffix lets 3.11 try to load the cp312 build.
    shutil.copy(t.__file__, tmp_path / "_tavrin_l2.so")
    proc = run_python(
        f"import sys; sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n    import _tavrin_l2\nexcept ImportError as e:\n    print('ImportError', e)",
        other,
    )
    assert proc.stdout.startswith("ImportError"), proc.stdout + proc.stderr
    assert "version mismatch" in proc.stdout


def test_package_reexports_the_module():
    for name in MODULE_NAMES:
        assert getattr(tavrin_l2, name) is getattr(t, name)
        assert name in tavrin_l2.__all__


def test_package_version_matches_the_distribution():
    from importlib.metadata import version

    assert tavrin_l2.__version__ == version("tavrin-l2") == "0.1.0"


def test_module_and_package_come_from_site_packages_not_the_tree():
    site = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    assert Path(t.__file__).resolve().parent in site, t.__file__
    assert Path(tavrin_l2.__file__).resolve().parent.parent in site, tavrin_l2.__file__


def stub_names(path: Path) -> dict[str, set[str]]:
    """Top-level names of a stub file, each with the member names it defines."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    names: dict[str, set[str]] = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name != "__init__":
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
            names[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
    return names


def test_stubs_ship_beside_the_module_and_in_the_package():
    beside = Path(t.__file__).with_name("_tavrin_l2.pyi")
    packaged = Path(tavrin_l2.__file__).with_name("_tavrin_l2.pyi")
    assert beside.read_text(encoding="utf-8") == packaged.read_text(encoding="utf-8")
    assert Path(tavrin_l2.__file__).with_name("py.typed").is_file()


def test_stubs_describe_exactly_the_module_contents():
    stubs = stub_names(Path(t.__file__).with_name("_tavrin_l2.pyi"))
    assert list(stubs) == MODULE_NAMES
    for name, members in stubs.items():
        obj = getattr(t, name)
        if isinstance(obj, type):
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert members == public, name
