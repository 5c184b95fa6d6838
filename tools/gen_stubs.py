#!/usr/bin/env python3
"""Writes the stub lines of the operation table into py_vornix/vornix/__init__.pyi,
between the '# begin table' and '# end table' markers.  Run it with the
built module importable after adding or changing a table row."""
import pathlib
import sys

import vornix

STUBS = pathlib.Path(__file__).resolve().parent.parent / "py_vornix" / "vornix" / "__init__.pyi"
BEGIN, END = "    # begin table\n", "    # end table\n"


def with_table(text):
    a, b = text.index(BEGIN) + len(BEGIN), text.index(END)
    return text[:a] + vornix._table_stubs() + text[b:]


if __name__ == "__main__":
    old = STUBS.read_text()
    new = with_table(old)
    if "--check" in sys.argv:
        sys.exit(0 if new == old else 1)
    STUBS.write_text(new)
