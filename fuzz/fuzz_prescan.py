"""atheris harness for prescan_sheet: its bytes and its arguments.

    python fuzz/fuzz_prescan.py -max_total_time=60 [corpus_dir]

Input layout: an 8-byte header, then the worksheet (raw, or a seed mutated by
the rest of the input when header[0] & 1).  The header picks how the part is
read (step), whether rows are wanted, the corners (from header bytes, some at
the 64-bit limits, some of odd types) and a row_index helper that may return
odd objects, raise, or call prescan_sheet again.
Contract: NativeFallback, and TypeError/OverflowError/ValueError from odd
arguments, are fine; a crash or any other exception is a finding.
"""

import io
import sys

import atheris
from mutate import document

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.read.helpers import reader_helpers

SEEDS = [
    b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x="urn:x">'
    b'<dimension ref="A1:C3"/><cols><col min="1" max="1"/></cols><sheetData>'
    b'<row r="1" spans="1:3" ht="20" customHeight="1"><c r="A1" s="1" t="s"><v>0</v></c><c s="2"/></row>'
    b"<row x:a='1' r=\"+3\"><c r=\"C3\" s=\"7\"><is><r><t>x</t></r></is></c></row><row/></sheetData>"
    b'<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells></worksheet>',
]

LIMIT = 2**63 - 1


class Source:
    def __init__(self, data, step):
        self.data = data
        self.step = step

    def read(self, n):
        out, self.data = self.data[: self.step], self.data[self.step :]
        return out


class Odd(Exception):
    pass


def corners_from(header):
    kind = header[2] % 6
    base = [(header[3] % 8 + 1, header[4] % 8 + 1), (1, 1), (3, 3), (1, 2)]
    if kind == 0:
        return None
    if kind == 1:
        return base
    if kind == 2:
        return iter(base + [(LIMIT, -LIMIT - 1), (-1, 0)])
    if kind == 3:
        return base + [(LIMIT + header[5] % 2, 1)]  # may overflow
    if kind == 4:
        return [base[0], [1, 2]] if header[5] & 1 else [base[0], (1, "A")]

    def gen():
        yield base[0]
        raise Odd("corners")

    return gen()


def row_index_from(header, doc):
    kind = header[6] % 6
    if kind == 0:
        return int
    if kind == 1:
        return lambda text: LIMIT
    if kind == 2:
        return lambda text: 2**64
    if kind == 3:
        return lambda text: "seven"

    def raising(text):
        raise Odd(text)

    if kind == 4:
        return raising

    def reentrant(text):
        _corvel.prescan_sheet(io.BytesIO(doc), True, [(1, 1)], reader_helpers())
        return 1

    return reentrant


def TestOneInput(data):
    if len(data) < 9:
        return
    header, rest = data[:8], data[8:]
    fdp = atheris.FuzzedDataProvider(rest)
    doc = document(fdp, SEEDS, 1) if header[0] & 1 else rest
    step = 1 + (header[1] * 257) % 70000
    want_rows = bool(header[0] & 2)
    if header[7] % 16 == 15:
        want_rows = header[7]  # not a bool: TypeError
    helpers = dict(reader_helpers(), row_index=row_index_from(header, doc))
    for src in (io.BytesIO(doc), Source(doc, step)):
        try:
            found = _corvel.prescan_sheet(src, want_rows, corners_from(header), helpers)
        except (_corvel.NativeFallback, Odd, TypeError, OverflowError, ValueError):
            continue
        assert list(found) == ["head", "tail", "rows", "corners"]
        for snippet, ns in found["head"] + found["tail"]:
            assert isinstance(snippet, bytes) and snippet in doc
            assert all(isinstance(p, str) and isinstance(u, str) for p, u in ns)
        for row, attrs in found["rows"]:
            assert isinstance(row, int) and all(isinstance(k, str) and isinstance(v, str) for k, v in attrs)
        for (r, c), s in found["corners"].items():
            assert isinstance(r, int) and isinstance(c, int) and (s is None or isinstance(s, str))


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
