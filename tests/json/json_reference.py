#!/usr/bin/env python3
"""Reference writer for the JSON differential test.

Reads JSON lines on stdin, parses each with Python's json module and writes it back in the
event format: compact, '<' '>' '&' and U+2028/U+2029 escaped, lowercase \\u00XX controls,
doubles in the shortest round-trip form, plain for 1e-6 <= |x| < 1e21, else 1e-7 / 1.5e+21.
"""
import json
import sys
from decimal import Decimal


def fmt_float(x):
    if x == int(x) and abs(x) < 1e21:
        return str(int(x)) if x != 0 or str(x)[0] != "-" else "-0"
    r = repr(x)
    if 1e-6 <= abs(x) < 1e21:
        d = Decimal(r)
        s = format(d, "f")
        if "." in s:
            s = s.rstrip("0").rstrip(".")
        return s
    mant, _, exp = r.partition("e")
    if not exp:
        d = Decimal(r)
        mant, _, exp = format(d, "e").partition("e")
        mant = mant.rstrip("0").rstrip(".") if "." in mant else mant
    sign = "-" if exp.startswith("-") else "+"
    return f"{mant}e{sign}{exp.lstrip('+-').lstrip('0') or '0'}"


def enc(v, out):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, int):
        out.append(str(v))
    elif isinstance(v, float):
        out.append(fmt_float(v))
    elif isinstance(v, str):
        s = json.dumps(v, ensure_ascii=False)
        s = s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        s = s.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
        out.append(s)
    elif isinstance(v, list):
        out.append("[")
        for i, item in enumerate(v):
            if i:
                out.append(",")
            enc(item, out)
        out.append("]")
    else:
        out.append("{")
        for i, (k, item) in enumerate(v.items()):
            if i:
                out.append(",")
            enc(k, out)
            out.append(":")
            enc(item, out)
        out.append("}")


for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if not line:
        continue
    out = []
    enc(json.loads(line), out)
    sys.stdout.write("".join(out) + "\n")
