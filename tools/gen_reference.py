#!/usr/bin/env python3
"""Writes docs/reference.md: the user's reference of every public method and
function of vornix.

Signatures come from the built module, and so do the "takes -> returns" lines:
each method is called on a small sample of every element type that Python can
reach, and what works and which element type comes back is written down.
Option texts, examples, error messages and the conventions table are run
against the module too (and the pandas / numpy column against pandas and
numpy); a claim that no longer holds stops the generator with the claim's
text.  What each operation computes is written by hand in
tools/reference_entries.py.

Run it with the built module importable after changing a method, a row of the
method table or an entry:

    PYTHONPATH=build/dev python tools/gen_reference.py          # rewrites docs/reference.md
    PYTHONPATH=build/dev python tools/gen_reference.py --check  # exit 1 when it is out of date
"""
import ast
import datetime as _dt
import importlib.util
import inspect
import math
import pathlib
import sys
import types
import warnings

import numpy as np
import pandas as pd

import vornix
from vornix import PyDataDict, PyExpr

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = ROOT / "docs" / "reference.md"


def _load_entries():
    spec = importlib.util.spec_from_file_location("reference_entries", HERE / "reference_entries.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


R = _load_entries()


class ClaimFailed(AssertionError):
    """A sentence of the reference no longer holds for the built module."""


# ---------------------------------------------------------------- public names

# Members of the classes that are no callables a user reaches by name.
SKIPPED_MEMBERS = {"__module__", "__new__", "__doc__", "__init__", "__dict__", "__weakref__",
                   "__pandas_priority__"}


def public_names():
    """Every public callable and property: module functions, the two classes
    (their constructors), and every member of the classes, operators included."""
    names = set()
    for name in vornix.__all__:
        names.add(name)
    for cls in (PyExpr, PyDataDict):
        for name, member in vars(cls).items():
            if name in SKIPPED_MEMBERS or member is None:
                continue
            names.add(f"{cls.__name__}.{name}")
    return names


def resolve(name):
    """The object a qualified entry name stands for, or None."""
    head, _, tail = name.partition(".")
    obj = getattr(vornix, head, None)
    if obj is None or not tail:
        return obj
    return vars(obj).get(tail) if isinstance(obj, type) else None


def entry_names():
    out = []
    for _title, _intro, entries in R.SECTIONS:
        for e in entries:
            out.extend(e.names)
    return out


# ---------------------------------------------------------------- running code


def namespace():
    import pandas as pd

    return {"np": np, "pd": pd, "vornix": vornix, "PyExpr": PyExpr, "PyDataDict": PyDataDict,
            "context": vornix.context, "math": math}


def run(code, ns):
    """Runs `code` in `ns`; the value of its last line when that is an expression."""
    tree = ast.parse(code)
    last = tree.body[-1] if tree.body and isinstance(tree.body[-1], ast.Expr) else None
    body = tree.body[:-1] if last is not None else tree.body
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(ast.Module(body=body, type_ignores=[]), "<reference>", "exec"), ns)
        if last is None:
            return None
        return eval(compile(ast.Expression(last.value), "<reference>", "eval"), ns)


def error_text(exc):
    msg = str(exc).strip().splitlines()[0] if str(exc).strip() else ""
    if len(msg) > 150:
        msg = msg[:147] + "..."
    return f"{type(exc).__name__}: {msg}" if msg else type(exc).__name__


def outcome(code, ns):
    """(True, value) or (False, error text) of running `code` and evaluating what it gives."""
    try:
        v = run(code, ns)
        if isinstance(v, PyExpr):
            v = v.eval()
        elif isinstance(v, list) and v and all(isinstance(e, PyExpr) for e in v):
            v = [e.eval() for e in v]
        return True, v
    except BaseException as exc:  # PanicException is a BaseException
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        return False, error_text(exc)


# ---------------------------------------------------------------- showing values


def fmt_float(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(f"{v:.6g}"))


def fmt(v):
    """A short, stable text of a value: numbers to 6 significant digits, arrays as
    nested lists followed by their numpy dtype."""
    if isinstance(v, PyExpr):
        try:
            return fmt(v.value())
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            return f"PyExpr of {v.eval().dtype}"
    if isinstance(v, np.ndarray):
        if v.dtype.kind == "M":
            items = np.datetime_as_string(v).tolist()
            body = _nested(items, lambda s: repr(s))
        else:
            body = _nested(v.tolist(), fmt)
        return f"{body} {v.dtype}" if v.ndim else f"{body} ({v.dtype})"
    if isinstance(v, np.generic):
        return fmt(v.item())
    if isinstance(v, bool) or v is None or isinstance(v, int):
        return repr(v)
    if isinstance(v, float):
        return fmt_float(v)
    if isinstance(v, str):
        return repr(v)
    if isinstance(v, (list, tuple)):
        inner = ", ".join(fmt(e) for e in v)
        if isinstance(v, tuple) and len(v) == 1:
            inner += ","
        return f"[{inner}]" if isinstance(v, list) else f"({inner})"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{fmt(k)}: {fmt(x)}" for k, x in v.items()) + "}"
    if isinstance(v, _dt.datetime):
        return repr(v)
    if type(v).__name__ == "DataFrame":
        return "DataFrame " + fmt({k: v[k].to_numpy() for k in v.columns})
    if isinstance(v, PyDataDict):
        return f"PyDataDict of columns {fmt(v.columns)}"
    return f"<{type(v).__name__}>"


def _nested(items, leaf):
    if isinstance(items, list):
        return "[" + ", ".join(_nested(e, leaf) for e in items) + "]"
    return leaf(items)


def code(text):
    """Inline code on one line (statements joined by "; "); backticks inside are
    fenced with more backticks."""
    text = "; ".join(line.strip() for line in text.strip().splitlines())
    tick = "``" if "`" in text else "`"
    pad = " " if text.startswith("`") or text.endswith("`") else ""
    return f"{tick}{pad}{text}{pad}{tick}"


def cell(text):
    return text.replace("|", "\\|")


# ---------------------------------------------------------------- samples of every element type

# Element types an array can hold, in the order the reference lists them.
ELEMENT_TYPES = ["F64", "F32", "I64", "I32", "Usize", "Bool", "OptF64", "OptI64", "OptUsize", "String", "Object",
                 "DateTime", "TimeDelta", "VecUsize"]
# Results that `value()` and `view` cannot return: cast them first.
CAST_FIRST = {"VecUsize"}


def samples(complete=False):
    """One six-element PyExpr of every element type.  With `complete` the
    samples hold no missing value."""
    P = PyExpr
    nan = 2.0 if complete else np.nan
    nat = "2024-01-02" if complete else "NaT"
    days = ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-06", "2024-01-08"]
    dates = np.array([days[0], nat, *days[2:]], dtype="M8[ns]")
    full_dates = np.array(days, dtype="M8[ns]")
    out = {
        "F64": P(np.array([1.5, nan, 3.0, -2.0, 5.0, 4.0])),
        "F32": P(np.array([1.5, nan, 3.0, -2.0, 5.0, 4.0], dtype=np.float32)),
        "I64": P(np.array([1, 3, 2, -2, 5, 4])),
        "I32": P(np.array([1, 3, 2, -2, 5, 4], dtype=np.int32)),
        "Usize": P(np.array([1, 3, 2, 0, 5, 4])).cast("usize"),
        "Bool": P(np.array([True, False, True, True, False, True])),
        "OptF64": P([1.5, None, 3.0, -2.0, 5.0, 4.0]),
        "OptI64": P([1, None, 3, -2, 5, 4]),
        # (only a pandas Float32 column makes one)
        "OptF32": P(pd.Series(pd.array([1.5, 2.0 if complete else None, 3.0, -2.0, 5.0, 4.0], dtype="Float32"))),
        "OptUsize": P(np.array([3, 1, 2 if complete else 7, 2, 5, 4]))._get_left_join_idx(
            None, [P(np.array([1, 2, 3, 4, 5]))]),
        "String": P(["b", "a", "c", "a", "e", "d"]),
        "Object": P(np.array([1, "x", 2 if complete else None, 2.5, "y", 3], dtype=object)),
        "DateTime": P(dates),
        "TimeDelta": P(full_dates) - P(np.repeat(full_dates[:1], 6)),
        "VecUsize": P(full_dates)._get_time_rolling_offset_idx("2d", "1d"),
    }
    if complete:
        out["OptF64"] = out["OptF64"].fillna(value=2.0)
        out["OptI64"] = out["OptI64"].fillna(value=2)
    out = {k: v.eval() for k, v in out.items()}
    for k, v in out.items():
        if v.dtype != k:
            raise ClaimFailed(f"the sample of {k} came out as {v.dtype}")
    return out


def probe(expr_code, ns):
    """{outcome: [element types]} of `expr_code` run with x (and b, c, m, cm) bound
    to the sample of each element type."""
    plain, full = samples(), samples(complete=True)
    b = PyExpr(np.array([True, False, True, True, False, True]))
    groups = {}
    for t in ELEMENT_TYPES:
        local = dict(ns, x=plain[t], c=full[t], b=b, m=plain[t].reshape([3, 2]).eval(),
                     cm=full[t].reshape([3, 2]).eval())
        ok, v = outcome(expr_code, local)
        if ok:
            if isinstance(v, PyExpr):
                key = ("ok", v.dtype)
            elif isinstance(v, list) and all(isinstance(e, PyExpr) for e in v):
                key = ("ok", "list of " + ", ".join(e.dtype for e in v))
            else:
                key = ("ok", f"Python {type(v).__name__}")
        else:
            key = ("err", v)
        groups.setdefault(key, []).append(t)
    return groups


def render_probe(expr_code, groups):
    lines = [f"- **Takes → returns** (probed with {code(expr_code)}):"]
    same = [ts[0] for (kind, out), ts in groups.items() if kind == "ok" and ts == [out]]
    if same:
        note = " (cast `VecUsize` before `value()`)" if set(same) & CAST_FIRST else ""
        lines.append(f"  - {', '.join(code(t) for t in same)} → the same element type{note}")
    for (kind, out), ts in groups.items():
        if kind != "ok" or ts == [out]:
            continue
        note = ""
        if any(o in CAST_FIRST for o in out.replace("list of ", "").split(", ")):
            note = " (cast before `value()`)"
        lines.append(f"  - {', '.join(code(t) for t in ts)} → {code(out)}{note}")
    for (kind, msg), ts in groups.items():
        if kind == "err":
            lines.append(f"  - {', '.join(code(t) for t in ts)}: {msg}")
    return lines


# ---------------------------------------------------------------- signatures


def signature_lines(name, obj):
    """The signature(s) of an entry name as the module reports them."""
    head, _, tail = name.partition(".")
    if isinstance(obj, type):
        return [f"{obj.__name__}{obj.__text_signature__}"]
    if isinstance(obj, (property, types.GetSetDescriptorType)):
        doc = (obj.__doc__ or "").strip().splitlines()
        kind = "property" if getattr(obj, "fset", None) is None else "property, settable"
        ret = ""
        if doc and "->" in doc[0]:
            ret = " → " + doc[0].split("->", 1)[1].strip()
        return [f"{head}.{tail} ({kind}){ret}"]
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        doc = (obj.__doc__ or "").strip().splitlines()
        return [f"{head}.{doc[0]}" if tail else doc[0]]
    params = []
    for p in sig.parameters.values():
        if p.name == "self" or p.kind == p.POSITIONAL_ONLY and p.name == "self":
            continue
        if p.kind == p.VAR_KEYWORD:
            params.append(f"**{p.name}")
        elif p.default is inspect.Parameter.empty:
            params.append(p.name)
        else:
            d = "..." if p.default is Ellipsis else repr(p.default)
            params.append(f"{p.name}={d}")
    return [f"{name}({', '.join(params)})"]


def short(name):
    return name.split(".", 1)[1] if "." in name else name


# Plain values for the required parameters of an automatic probe.
PROBE_ARGS = {"window": "3", "other": "x", "q": "0.5", "kth": "1", "group": "2", "base": "2.0", "precision": "1",
              "df": "5.0", "df1": "3.0", "df2": "4.0", "min": "-1.0", "max": "1.0", "axis": "0", "shape": "[6]"}


def auto_probe(name, obj):
    """`x.method(args)` with plain values for the required parameters."""
    params = [p for p in inspect.signature(obj).parameters.values()
              if p.name != "self" and p.default is inspect.Parameter.empty]
    args = ", ".join(PROBE_ARGS[p.name] for p in params)
    return f"x.{short(name)}({args})"


# ---------------------------------------------------------------- checks


def check_claim(claim_code, what, ns):
    ok, v = outcome(claim_code, ns)
    if not ok:
        raise ClaimFailed(f"{what}: {v}")
    if v is False:
        raise ClaimFailed(f"{what}: the check gave False")
    return v


def checked_table(rows, ns):
    """Runs every row's `check`; returns the rows."""
    for row in rows:
        if row.get("check"):
            check_claim(row["check"], row["topic"], ns)
    return rows


# ---------------------------------------------------------------- sections


def render_conventions(ns):
    out = ["## Conventions: vornix / pandas / numpy", "", R.CONVENTIONS_INTRO, "",
           "| topic | vornix | pandas | numpy |", "| --- | --- | --- | --- |"]
    for row in checked_table(R.CONVENTIONS, ns):
        vx = row["vornix"]
        if row.get("example"):
            vx += "<br>" + _example_cell(row["example"], ns)
        pdx = row["pandas"]
        if row.get("pandas_example"):
            pdx += "<br>" + _example_cell(row["pandas_example"], ns)
        out.append(f"| {cell(row['topic'])} | {cell(vx)} | {cell(pdx)} | {cell(row['numpy'])} |")
    out.append("")
    return out


def _example_cell(example_code, ns):
    ok, v = outcome(example_code, ns)
    shown = fmt(v) if ok else v
    return f"{code(example_code)} → {code(shown)}"


def render_element_types(ns):
    plain = samples()
    out = ["## Element types", "", R.ELEMENT_TYPES_INTRO, "",
           "| element type | holds | made from | `value()` / `view` gives |", "| --- | --- | --- | --- |"]
    for t, holds, made in R.ELEMENT_TYPES:
        if t in plain:
            ok, v = outcome("x.value()", dict(ns, x=plain[t]))
            got = f"numpy {v.dtype}" if ok else "refused: " + v
            if ok == (t in CAST_FIRST):
                raise ClaimFailed(f"value() of {t}: {got}")
        else:
            got = "not reached from Python"
        out.append(f"| {code(t)} | {cell(holds)} | {cell(made)} | {cell(got)} |")
    out.append("")
    return out


def render_casts(ns):
    out = ["## Cast names", "", R.CASTS_INTRO, "",
           "| `cast(...)` name | gives | example |", "| --- | --- | --- |"]
    for name, gives, note, *sample in R.CAST_NAMES:
        example = f"{sample[0] if sample else R.CAST_SAMPLE}.cast({name})"
        ok, v = outcome(example, ns)
        if not ok:
            raise ClaimFailed(f"{example}: {v}")
        if v.dtype != gives:
            raise ClaimFailed(f"{example} gives {v.dtype}, not {gives}")
        shown = fmt(v)
        out.append(f"| {code(name)} | {code(gives)} {cell(note)} | {cell(code(example))} → {cell(code(shown))} |")
    out += ["", R.CASTS_NOT_NAMES_INTRO, ""]
    for name in R.CAST_NOT_NAMES:
        ok, v = outcome(f"{R.CAST_SAMPLE}.cast({name})", ns)
        if ok:
            raise ClaimFailed(f"cast({name}) is accepted")
        out.append(f"- {code(f'cast({name})')}: {v}")
    out += ["", R.CASTS_OUTRO, ""]
    return out


def render_options(ns):
    out = ["## Option texts", "", R.OPTIONS_INTRO, ""]
    for opt in R.OPTIONS:
        out += [f"### {opt['title']}", "", opt["intro"], "", "| text | meaning | example |", "| --- | --- | --- |"]
        for text, meaning in opt["texts"]:
            example = opt["examples"][text] if "examples" in opt else opt["example"].format(opt=repr(text))
            ok, v = outcome(example, ns)
            if not ok:
                raise ClaimFailed(f"{opt['title']}: {text!r} is refused: {v}")
            out.append(f"| {code(repr(text))} | {cell(meaning)} | {cell(code(example))} → {cell(code(fmt(v)))} |")
        refused = []
        for bad in opt.get("refused", []):
            ok, v = outcome(bad, ns)
            if ok:
                raise ClaimFailed(f"{opt['title']}: {bad} is accepted")
            refused.append(f"- {code(bad)} → {v}")
        if refused:
            out += ["", "Refused:", "", *refused]
        if opt.get("outro"):
            out += ["", opt["outro"]]
        out.append("")
    return out


def render_durations(ns):
    out = ["## Durations", "", R.DURATIONS_INTRO, "",
           "| unit | meaning | `offset_by` of 2020-01-31 00:00 |", "| --- | --- | --- |"]
    base = PyExpr(np.array(["2020-01-31"], dtype="M8[us]"))
    for rule, meaning in R.DURATION_UNITS:
        ok, v = outcome(f"x.offset_by({rule!r}).value(unit='ns')", dict(ns, x=base))
        if not ok:
            raise ClaimFailed(f"duration {rule!r}: {v}")
        out.append(f"| {code(rule)} | {cell(meaning)} | {code(np.datetime_as_string(v)[0])} |")
    out += ["", R.DURATIONS_OUTRO, ""]
    for bad in R.DURATION_REFUSED:
        ok, v = outcome(bad, dict(ns, x=base))
        if ok:
            raise ClaimFailed(f"{bad} is accepted")
        out.append(f"- {code(bad)} → {v}")
    out.append("")
    return out


def render_patterns(ns):
    stamp = PyExpr(np.array(["2024-03-05T14:07:09.123456"], dtype="M8[us]"))
    out = ["## Date patterns", "", R.PATTERNS_INTRO, "",
           "| directive | meaning | `strftime` of 2024-03-05 14:07:09.123456 |", "| --- | --- | --- |"]
    for d, meaning in R.PATTERN_DIRECTIVES:
        ok, v = outcome(f"x.strftime({d!r}).value()[0]", dict(ns, x=stamp))
        if not ok:
            raise ClaimFailed(f"directive {d}: {v}")
        out.append(f"| {code(d)} | {cell(meaning)} | {code(repr(v))} |")
    out += ["", R.PATTERNS_OUTRO, ""]
    for example in R.PATTERN_EXAMPLES:
        ok, v = outcome(example, dict(ns, x=stamp))
        out.append(f"- {code(example)} → {fmt(v) if ok else v}")
    out.append("")
    return out


def render_promotion(ns):
    full = samples(complete=True)
    # (texts that read as numbers: a String meets a number by reading its texts)
    full["String"] = PyExpr(["1", "3", "2", "0", "5", "4"]).eval()
    kinds = ["F64", "F32", "I64", "I32", "Usize", "Bool", "OptF64", "String", "DateTime", "TimeDelta"]

    def table_of(op):
        table = {}
        for a in kinds:
            for b_ in kinds:
                ok, v = outcome(f"x {op} y", dict(ns, x=full[a], y=full[b_]))
                table[a, b_] = v.dtype if ok else "—"
        return table

    out = ["## Element types of operator results", "", R.PROMOTION_INTRO, ""]
    for title, op, others in R.PROMOTION_TABLES:
        table = table_of(op)
        out += [f"{title}: {code('x ' + op + ' y')}, rows x, columns y; — is refused (TypeError, or ValueError "
                "where a text does not read as the other operand's type).", "",
                "| x \\ y | " + " | ".join(kinds) + " |", "| --- |" + " --- |" * len(kinds)]
        for a in kinds:
            out.append(f"| **{a}** | " + " | ".join(table[a, b_] for b_ in kinds) + " |")
        out.append("")
        for other in others:
            t2 = table_of(other)
            diff = [f"{a} {other} {b_} → {t2[a, b_]}" for a in kinds for b_ in kinds if t2[a, b_] != table[a, b_]]
            text = "the same table" if not diff else "the same table except " + "; ".join(diff)
            out.append(f"- {code('x ' + other + ' y')}: {text}.")
        if others:
            out.append("")
    return out


def render_errors(ns):
    out = ["## Errors", "", R.ERRORS_INTRO, ""]
    for example, meaning in R.ERROR_EXAMPLES:
        ok, v = outcome(example, ns)
        if ok:
            raise ClaimFailed(f"{example} raises nothing")
        out.append(f"- {code(example)} → {v}  \n  {meaning}")
    out += ["", R.ERRORS_OUTRO, ""]
    return out


def render_entry(e, ns):
    objs = [(n, resolve(n)) for n in e.names]
    missing = [n for n, o in objs if o is None]
    if missing:
        raise ClaimFailed(f"the entry {e.names} names nothing: {missing}")
    title = e.title or ", ".join(code(short(n)) for n in e.names)
    out = [f"### {title}", ""]
    sigs = []
    for n, o in objs:
        sigs += signature_lines(n, o)
    out += ["```", *sigs, "```", "", e.what, ""]
    probe_code = auto_probe(e.names[0], objs[0][1]) if e.probe == R.AUTO else e.probe
    if probe_code is not None:
        out += render_probe(probe_code, probe(probe_code, ns))
    if e.takes:
        out.append(f"- **Takes:** {e.takes}")
    if e.returns:
        out.append(f"- **Returns:** {e.returns}")
    if e.options:
        out.append(f"- **Options:** {e.options}")
    for n, o in objs:
        doc = _docstring(o)
        if doc:
            out.append(f"- **Docstring** of {code(n.split('.')[-1])}: " + " ".join(doc.split()))
    for example in e.examples:
        ok, v = outcome(example, ns)
        if not ok and not e.example_may_fail:
            raise ClaimFailed(f"example {example}: {v}")
        out.append(f"- **Example:** {code(example)} → {code(fmt(v)) if ok else v}")
    errs = []
    for bad in e.errors:
        ok, v = outcome(bad, ns)
        if ok:
            raise ClaimFailed(f"{bad} raises nothing")
        errs.append(f"{code(bad)} → {v}")
    if errs or e.errors_text:
        text = "; ".join(errs)
        if e.errors_text:
            text = (text + ". " if text else "") + e.errors_text
        out.append(f"- **Errors:** {text}")
    if e.notes:
        out.append(f"- {e.notes}")
    out.append("")
    return out


def _docstring(obj):
    """The docstring the module gives beyond a signature line."""
    if isinstance(obj, (type, property, types.GetSetDescriptorType)):
        return ""
    doc = getattr(obj, "__doc__", None) or ""
    lines = doc.strip().splitlines()
    if lines and "(" in lines[0] and lines[0].split("(")[0].isidentifier() and lines[0].rstrip().endswith(")") \
            or lines and "->" in lines[0]:
        lines = lines[1:]
    return "\n".join(lines).strip()


def generate():
    ns = namespace()
    entries = entry_names()
    doubled = {n for n in entries if entries.count(n) > 1}
    if doubled:
        raise ClaimFailed(f"names with two entries: {sorted(doubled)}")
    out = [R.HEADER.format(version=vornix.get_version()), ""]
    out += ["## Contents", ""]
    out += [f"- [{t}](#{_slug(t)})" for t in R.TOP_SECTIONS]
    for title, _intro, es in R.SECTIONS:
        names = ", ".join(code(short(n)) for e in es for n in e.names)
        out.append(f"- [{title}](#{_slug(title)}): {names}")
    out.append("")
    out += render_conventions(ns)
    out += render_element_types(ns)
    out += render_casts(ns)
    out += render_options(ns)
    out += render_durations(ns)
    out += render_patterns(ns)
    out += render_promotion(ns)
    out += render_errors(ns)
    for title, intro, es in R.SECTIONS:
        out += [f"## {title}", ""]
        if intro:
            out += [intro, ""]
        for e in es:
            out += render_entry(e, ns)
    text = "\n".join(out).rstrip() + "\n"
    return text


def _slug(title):
    s = "".join(ch for ch in title.lower() if ch.isalnum() or ch in " -_")
    return s.replace(" ", "-")


if __name__ == "__main__":
    new = generate()
    if "--check" in sys.argv:
        old = OUT.read_text() if OUT.exists() else ""
        sys.exit(0 if new == old else 1)
    OUT.write_text(new)
