"""find_dimension throughput against pyexpat on the same worksheet bytes.

Usage: python bench/bench_find_dimension.py [--mb 80] [--repeat 5]

Both parsers see the same in-memory worksheet part (no dimension element, so
find_dimension scans all of sheetData).  pyexpat runs with no handlers set, the
cheapest way it can read the document.  Prints MB/s of both and the ratio.
"""

import argparse
import io
import os
import sys
import time
import xml.parsers.expat

sys.path.insert(0, os.path.dirname(__file__))
from gen import worksheet  # noqa: E402

from corvel import _corvel  # noqa: E402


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
    mb = len(data) / 1e6
    print(f"input: generated worksheet part, {mb:.1f} MB, {data.count(b'<c ')} cells")

    def native():
        assert _corvel.find_dimension(io.BytesIO(data)) is None

    def expat_plain():
        p = xml.parsers.expat.ParserCreate()
        p.Parse(data, True)

    def expat_ns():
        p = xml.parsers.expat.ParserCreate(namespace_separator=" ")
        p.Parse(data, True)

    t_nat = best_of(native, args.repeat)
    t_exp = best_of(expat_plain, args.repeat)
    t_ns = best_of(expat_ns, args.repeat)
    print(f"find_dimension        {mb / t_nat:8.1f} MB/s  ({t_nat * 1e3:.1f} ms)")
    print(f"pyexpat, no handlers  {mb / t_exp:8.1f} MB/s  ({t_exp * 1e3:.1f} ms)")
    print(f"pyexpat, namespaces   {mb / t_ns:8.1f} MB/s  ({t_ns * 1e3:.1f} ms)")
    print(f"ratio find_dimension / pyexpat: {t_exp / t_nat:.2f}x (namespace-aware pyexpat: {t_ns / t_nat:.2f}x)")


if __name__ == "__main__":
    main()
