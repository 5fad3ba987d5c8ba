"""prescan_sheet throughput on a generated worksheet, against the limit of the
byte search and against find_dimension and pyexpat on the same bytes.

Usage: python bench/bench_prescan.py [--mb 80] [--repeat 5]

Three pre-scans of the same in-memory part: neither formatted rows nor
corners (only the end of sheetData is sought), formatted rows wanted (every
tenth row carries a height), and the four corners of the used range.  The
limit is bytes.count(b"<") on the same bytes: a vectorised pass that does
nothing else.  Prints MB/s and the ratios, best of --repeat each.
"""

import argparse
import io
import os
import re
import sys
import time
import xml.parsers.expat

sys.path.insert(0, os.path.dirname(__file__))
from gen import worksheet  # noqa: E402

from corvel import _corvel  # noqa: E402
from corvel.read.helpers import reader_helpers  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=80)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    data = worksheet(int(args.mb * 1e6))
    # every tenth row gets a custom height, as formatted rows
    data = re.sub(rb'<row r="(\d*0)" ', rb'<row r="\1" ht="20" customHeight="1" ', data)
    mb = len(data) / 1e6
    rows = data.count(b"<row ")
    last = re.findall(rb'<c r="([A-Z]+)(\d+)"', data[-4000:])[-1]
    ncols = sum((ord(ch) - 64) * 26**i for i, ch in enumerate(reversed(last[0].decode())))
    corners = [(1, 1), (1, ncols), (rows, 1), (rows, ncols)]
    print(f"input: generated worksheet part, {mb:.1f} MB, {data.count(b'<c ')} cells, {rows} rows, "
          f"{data.count(b'customHeight')} formatted; corners {corners}")
    h = reader_helpers()

    def plain():
        found = _corvel.prescan_sheet(io.BytesIO(data), False, None, h)
        assert len(found["head"]) == 2

    def with_rows():
        assert _corvel.prescan_sheet(io.BytesIO(data), True, None, h)["rows"]

    def with_corners():
        assert len(_corvel.prescan_sheet(io.BytesIO(data), False, corners, h)["corners"]) == 4

    cases = [
        ("bytes.count(b'<') (limit)", lambda: data.count(b"<")),
        ("prescan_sheet, end of sheetData only", plain),
        ("prescan_sheet, formatted rows", with_rows),
        ("prescan_sheet, four corners", with_corners),
        ("find_dimension", lambda: _corvel.find_dimension(io.BytesIO(data))),
        ("pyexpat, no handlers", lambda: xml.parsers.expat.ParserCreate().Parse(data, True)),
    ]
    times = {name: best_of(fn, args.repeat) for name, fn in cases}
    limit = times["bytes.count(b'<') (limit)"]
    for name, t in times.items():
        print(f"{name:40s} {mb / t:8.1f} MB/s  {t * 1e3:7.1f} ms  {limit / t:5.2f}x the limit")
    t_plain = times["prescan_sheet, end of sheetData only"]
    print(f"prescan (end only) against find_dimension: {times['find_dimension'] / t_plain:.1f}x, "
          f"against pyexpat: {times['pyexpat, no handlers'] / t_plain:.1f}x")


if __name__ == "__main__":
    main()
