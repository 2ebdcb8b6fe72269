#!/usr/bin/python3
"""Independent JSON peer for the parser and writer tests.

  json-peer.py samples      prints every sample as JSON texts written by
                            Python's json module and a typed description
  json-peer.py check FILE   reads the texts our writer produced for the
                            samples (one hex line per text, in order) and
                            checks that each one loads back to its sample

Sample block on stdout:
  sample NAME
  json HEX          one line per form (compact, ASCII, indented...)
  desc TOKENS       prefix notation: n t f i:N u:N d:BITS s:HEX [:COUNT {:COUNT k:HEX
  end

Strings are described in modified UTF-8 (U+0000 as C0 80), the form the
parser stores.
"""
import json
import struct
import sys

sys.setrecursionlimit(20000)


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def samples():
    return [
        ("scalars", [0, -1, 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64, -2**63 - 1,
                     True, False, None]),
        ("floats", [0.1, -2.5e-300, 1e300, 3.141592653589793, 5e-324, -0.0, 1.0, 1e22]),
        ("strings", ["", "plain", "quote \" backslash \\ slash /", "\x00", "a\x00b",
                     "\x01\x1f\x7f", "\b\f\n\r\t", "caf\u00e9", "\u20ac", "\U0001F600",
                     "\U0010FFFD", "mixed \u00e9\U0001F600\x00 end", "\ud7ff\ue000"]),
        ("object", {"driver": "qcow2", "file": {"driver": "file", "filename": "/tmp/a b"},
                    "cache": {"direct": True, "no-flush": False}, "size": 1 << 40,
                    "\u00e9t\u00e9": [1, 2.5, "x"], "": {}}),
        ("empties", [[], {}, [[]], [{}], {"a": []}]),
        ("deep", nested(1024)),
        ("deep-objects", json.loads('{"a": ' * 1023 + "0" + "}" * 1023)),
        ("wide", {"k%d" % i: i for i in range(2000)}),
    ]


def mutf8(text):
    return text.encode("utf-8").replace(b"\x00", b"\xc0\x80").hex()


def describe(value, out):
    if value is None:
        out.append("n")
    elif value is True:
        out.append("t")
    elif value is False:
        out.append("f")
    elif isinstance(value, int):
        if -2**63 <= value < 2**63:
            out.append("i:%d" % value)
        elif 0 <= value < 2**64:
            out.append("u:%d" % value)
        else:
            out.append("d:" + struct.pack(">d", float(value)).hex())
    elif isinstance(value, float):
        out.append("d:" + struct.pack(">d", value).hex())
    elif isinstance(value, str):
        out.append("s:" + mutf8(value))
    elif isinstance(value, list):
        out.append("[:%d" % len(value))
        for item in value:
            describe(item, out)
    elif isinstance(value, dict):
        out.append("{:%d" % len(value))
        for key, item in value.items():
            out.append("k:" + mutf8(key))
            describe(item, out)
    else:
        raise TypeError(value)


def forms(value):
    return [
        json.dumps(value),
        json.dumps(value, ensure_ascii=False),
        json.dumps(value, indent=4, separators=(",", ": ")),
        json.dumps(value, separators=(",", ":"), ensure_ascii=False),
    ]


def print_samples():
    for name, value in samples():
        print("sample", name)
        for text in forms(value):
            print("json", text.encode("utf-8").hex())
        tokens = []
        describe(value, tokens)
        print("desc", " ".join(tokens))
        print("end")


def same(a, b):
    """Equality that tells booleans from numbers and compares floats bit-exactly."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, float) or isinstance(b, float):
            return float(a) == float(b)
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def check(path):
    with open(path) as f:
        lines = [line.strip() for line in f if line.strip()]
    expected = samples()
    per_sample = len(lines) // len(expected)
    failures = 0
    for i, line in enumerate(lines):
        name, value = expected[i // per_sample]
        text = bytes.fromhex(line).decode("ascii")
        if not same(json.loads(text), value):
            print("mismatch in", name, text[:200])
            failures += 1
    print("checked %d texts, %d mismatches" % (len(lines), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "samples":
        print_samples()
    else:
        sys.exit(check(sys.argv[2]))
