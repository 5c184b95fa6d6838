"""Static type checkers read the package's stubs: the names a user writes are
known, and a misspelt method is reported instead of passing as Any."""
import ast
import os
import pathlib
import sys
import sysconfig
import textwrap

import pytest

import vornix
from vornix import PyDataDict, PyExpr

STUBS = pathlib.Path(__file__).resolve().parent.parent / "py_vornix" / "vornix" / "__init__.pyi"

USER_SCRIPT = """
    import numpy as np
    import vornix

    e = vornix.PyExpr(np.arange(3.0))
    m: vornix.PyExpr = e.ts_mean(3).sum()
    d = vornix.PyDataDict([e], columns=["a"])
    d.eval_all()
    try:
        m.eval()
    except vornix.PanicException:
        pass
    e.ts_maen(3)
"""


def stub_class_members(name):
    tree = ast.parse(STUBS.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)
    return {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}


@pytest.mark.parametrize("cls", [PyExpr, PyDataDict], ids=lambda c: c.__name__)
def test_every_public_member_has_a_stub(cls):
    # the stubs have no catch-all __getattr__, so a member missing here would be an error for mypy
    public = {n for n in vars(cls) if not n.startswith("_")}
    assert public <= stub_class_members(cls.__name__)


def test_the_package_is_typed():
    assert (pathlib.Path(vornix.__file__).parent / "py.typed").exists()
    assert (pathlib.Path(vornix.__file__).parent / "__init__.pyi").exists()


def test_mypy_reports_a_misspelt_method(tmp_path):
    api = pytest.importorskip("mypy.api")
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent(USER_SCRIPT))
    args = [str(script), "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
            "--python-executable", sys.executable]
    package_dir = str(pathlib.Path(vornix.__file__).resolve().parent.parent)
    env_before = os.environ.get("MYPYPATH")
    if package_dir not in {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}:
        os.environ["MYPYPATH"] = package_dir  # a build tried in place, not installed
    try:
        out, err, status = api.run(args)
    finally:
        if env_before is None:
            os.environ.pop("MYPYPATH", None)
        else:
            os.environ["MYPYPATH"] = env_before
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert len(errors) == 1, out + err
    assert '"PyExpr" has no attribute "ts_maen"' in errors[0]
