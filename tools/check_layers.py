#!/usr/bin/env python3
"""Fails when an include runs upward through the layers of the engine.

Layers, lowest first: base, datatype, core, elementwise, eager, window, lazy,
then the binding (py_vornix).  A file may include files of its own layer and
of lower ones.  Only pyobj.cpp of the datatype layer and the binding include
Python.h; kernels see Python objects through datatype/pyobj.hpp only.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ["base", "datatype", "core", "elementwise", "eager", "window", "lazy", "py_vornix"]
PYTHON_ALLOWED = {"zandor/datatype/pyobj.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(rel):
    parts = rel.split("/")
    if parts[0] == "py_vornix":
        return LAYERS.index("py_vornix")
    if parts[0] == "zandor" and len(parts) > 2 and parts[1] in LAYERS:
        return LAYERS.index(parts[1])
    return None


def main():
    errors = []
    files = [p for d in ("zandor", "py_vornix") for p in (ROOT / d).rglob("*") if p.suffix in (".hpp", ".cpp")]
    for path in sorted(files):
        rel = path.relative_to(ROOT).as_posix()
        own = layer_of(rel)
        if own is None:
            errors.append(f"{rel}: not inside a layer folder")
            continue
        for no, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            if kind == "<":
                if target in ("Python.h", "numpy/arrayobject.h") and own != LAYERS.index("py_vornix") and rel not in PYTHON_ALLOWED:
                    errors.append(f"{rel}:{no}: {target} outside the binding")
                continue
            local = (path.parent / target).resolve()
            dep = local if local.exists() else (ROOT / target).resolve()
            if not dep.exists():
                errors.append(f"{rel}:{no}: cannot find {target}")
                continue
            dep_layer = layer_of(dep.relative_to(ROOT).as_posix())
            if dep_layer is not None and dep_layer > own:
                errors.append(f"{rel}:{no}: includes {target} from the higher layer {LAYERS[dep_layer]}")
    for e in errors:
        print(e)
    if errors:
        sys.exit(1)
    print(f"layers ok ({len(files)} files)")


if __name__ == "__main__":
    main()
