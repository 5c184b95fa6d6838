"""The type stubs agree with the methods the module binds from its table:
same methods, same parameters, same defaults."""
import ast
import inspect
import pathlib
import types

import vornix

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = ROOT / "py_vornix" / "vornix" / "__init__.pyi"


def stub_methods():
    tree = ast.parse(STUBS.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "PyExpr")
    out = {}
    for f in cls.body:
        if not isinstance(f, ast.FunctionDef):
            continue
        args = f.args.args
        defaults = [None] * (len(args) - len(f.args.defaults)) + [ast.unparse(d) for d in f.args.defaults]
        out[f.name] = [(a.arg, d) for a, d in zip(args, defaults)]
    return out


def table_methods():
    out = {}
    for name, member in vars(vornix.PyExpr).items():
        if not isinstance(member, types.MethodDescriptorType) or member.__text_signature__ is None:
            continue
        params = []
        for p in inspect.signature(member).parameters.values():
            d = None if p.default is inspect.Parameter.empty else repr(p.default)
            if p.default is Ellipsis:  # "method=..." in a signature, "..." in a stub
                d = "..."
            params.append((p.name, d))
        out[name] = params
    return out


def test_every_table_method_has_its_stub():
    stubs, table = stub_methods(), table_methods()
    assert table, "no method carries a text signature"
    for name, params in table.items():
        assert name in stubs, f"{name} has no stub"
        assert stubs[name] == params, name


def test_stub_file_holds_the_generated_table_lines():
    import importlib.util

    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    text = STUBS.read_text()
    assert gen.with_table(text) == text, "run tools/gen_stubs.py"


def test_text_signatures_read_as_the_table_writes_them():
    assert vornix.PyExpr.ts_mean.__text_signature__ == "($self, window, min_periods=1, stable=False, axis=0, par=False)"
    assert vornix.PyExpr.sum.__text_signature__ == "($self, stable=False, axis=0, par=False)"
    assert str(inspect.signature(vornix.PyExpr.max)) == "(self, /, axis=0, par=False)"
    assert vornix.PyExpr.__text_signature__ == "(expr, name=None, copy=False)"
    assert not vornix.PyExpr.__doc__
