"""docs/reference.md is what tools/gen_reference.py writes from the built module:
every public callable has an entry, every entry names something, and every
claim the reference makes (conventions, option texts, cast names, examples)
still holds.  The README's tour runs, and every line of it can be read back."""
import ast
import importlib.util
import pathlib
import re

import numpy as np
import pytest

import vornix

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


gen = load("gen_reference")


@pytest.fixture(scope="module")
def ns():
    return gen.namespace()


def test_reference_is_current():
    assert gen.generate() == (ROOT / "docs" / "reference.md").read_text(), "run tools/gen_reference.py"


def test_every_public_callable_has_an_entry():
    missing = gen.public_names() - set(gen.entry_names())
    assert not missing, f"no entry in tools/reference_entries.py for {sorted(missing)}"


def test_every_entry_names_a_public_callable():
    entries = gen.entry_names()
    assert len(entries) == len(set(entries)), "a name has two entries"
    stray = set(entries) - gen.public_names()
    assert not stray, f"entries name nothing public: {sorted(stray)}"
    assert all(gen.resolve(n) is not None for n in entries)


def test_public_names_cover_the_package():
    names = gen.public_names()
    assert {"PyExpr", "PyDataDict", "PyExpr.ts_mean", "PyExpr.__add__", "PyExpr.dtype", "PyDataDict.eval_all",
            "concat", "calc_ret_single"} <= names
    assert "PyExpr.__new__" not in names and "PyExpr.__array_ufunc__" not in names
    assert set(vornix.__all__) <= names


@pytest.mark.parametrize("row", gen.R.CONVENTIONS, ids=lambda r: r["topic"])
def test_convention_holds(row, ns):
    gen.check_claim(row["check"], row["topic"], dict(ns))


@pytest.mark.parametrize(
    "opt, text", [(o, t) for o in gen.R.OPTIONS for t, _ in o["texts"]], ids=lambda v: v if isinstance(v, str) else ""
)
def test_option_text_is_accepted(opt, text, ns):
    example = opt["examples"][text] if "examples" in opt else opt["example"].format(opt=repr(text))
    ok, v = gen.outcome(example, dict(ns))
    assert ok, v


@pytest.mark.parametrize("name, gives", [(n, g) for n, g, *_ in gen.R.CAST_NAMES])
def test_cast_name_gives_its_element_type(name, gives, ns):
    ok, v = gen.outcome(f"PyExpr(np.array([1.0, 0.0])).cast({name})", dict(ns))
    assert ok and v.dtype == gives, v


def test_checks_refuse_false_claims(ns):
    """The generator stops on a claim that no longer holds instead of writing it."""
    with pytest.raises(gen.ClaimFailed, match="min_periods"):
        gen.check_claim("PyExpr(np.array([1.0, 2.0])).ts_mean(20).value().tolist() == [np.nan, 1.5]",
                        "min_periods", dict(ns))
    with pytest.raises(gen.ClaimFailed, match="TypeError: sum: not implemented"):
        gen.check_claim("PyExpr(['a']).sum().eval()", "sum of text", dict(ns))


@pytest.mark.parametrize(
    "value, text",
    [
        (np.array([1.0, np.nan, 1 / 3]), "[1.0, nan, 0.333333] float64"),
        (np.array([[1, 2]], dtype=np.int32), "[[1, 2]] int32"),
        (np.float64(2.5), "2.5"),
        (np.array(["2020-01-02"], dtype="M8[us]"), "['2020-01-02T00:00:00.000000'] datetime64[us]"),
        (np.array(3.0), "3.0 (float64)"),
        ([1, None, "a"], "[1, None, 'a']"),
        (float("-inf"), "-inf"),
    ],
)
def test_values_are_shown_stably(value, text):
    assert gen.fmt(value) == text


def test_probes_group_element_types_by_outcome(ns):
    groups = gen.probe("x.ts_mean(3)", dict(ns))
    assert groups[("ok", "F64")][:3] == ["F64", "F32", "I64"]
    assert any(k[0] == "err" and "String" in ts for k, ts in groups.items())
    assert sum(len(ts) for ts in groups.values()) == len(gen.ELEMENT_TYPES)


# ---------------------------------------------------------------- the README's tour


def tour_blocks():
    text = (ROOT / "README.md").read_text()
    tour = text[text.index("## A short tour"):]
    tour = tour[: tour.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", tour, re.S)


def tour_statements():
    """(line, comment, statement) of every statement of the tour, in order."""
    out = []
    for block in tour_blocks():
        lines = block.splitlines()
        for stmt in ast.parse(block).body:
            line = lines[stmt.lineno - 1]
            comment = line.split("#", 1)[1] if "#" in line else ""
            out.append((line, comment, stmt))
    return out


def test_the_tour_runs_and_every_line_reads_back():
    ns = {}
    unread = []
    for line, comment, stmt in tour_statements():
        if isinstance(stmt, ast.Expr):
            value = eval(compile(ast.Expression(stmt.value), "<tour>", "eval"), ns)
        else:
            exec(compile(ast.Module(body=[stmt], type_ignores=[]), "<tour>", "exec"), ns)
            targets = stmt.targets if isinstance(stmt, ast.Assign) else []
            value = [ns[n.id] for t in targets for n in ast.walk(t) if isinstance(n, ast.Name)]
        for v in value if isinstance(value, list) else [value]:
            if isinstance(v, vornix.PyExpr):
                try:
                    v.value()
                except (ValueError, vornix.PanicException):
                    if "value()" not in comment:
                        unread.append(line)
    assert not unread, f"tour lines whose result .value() cannot read and whose comment does not say why: {unread}"


def test_the_tour_links_the_reference():
    tour = (ROOT / "README.md").read_text().split("## A short tour")[1].split("\n## ")[0]
    assert "docs/reference.md" in tour
