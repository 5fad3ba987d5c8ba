"""Shared-formula rendering: native translator against the Python one.

Usage: python bench/bench_translate.py [--cells 1000000]

One master formula is rendered for `--cells` destinations down a column, the
native way into one reused buffer (through the test-only module), and with the
Python translator for a tenth of them (it is much slower); ns per dependent
cell and the ratio are printed.
"""

import argparse
import time

from corvel import _corvel_testing as T
from corvel.formula import Translator

MASTER = "=IF(AND(B2>0,$C$1<>\"\"),SUM(B2:D2)*$F$1+'Rates 2026'!E$3,VLOOKUP(A2,Sheet2!$A:$C,3,FALSE))"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=1_000_000)
    args = ap.parse_args()
    n = args.cells
    print(f"master: {MASTER}  ({len(MASTER)} chars), rendered for {n} cells (native), {n // 10} (Python)")
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        T.translate_many(MASTER, 2, 7, 3, 7, n)
        best = min(best, time.perf_counter() - t0)
    ns_native = best / n * 1e9
    tr = Translator(MASTER, "G2")
    m = n // 10
    t0 = time.perf_counter()
    for r in range(3, 3 + m):
        tr.translate_formula(f"G{r}")
    ns_py = (time.perf_counter() - t0) / m * 1e9
    print(f"native translate_into   {ns_native:8.1f} ns per cell")
    print(f"Python translator       {ns_py:8.1f} ns per cell")
    print(f"ratio: {ns_py / ns_native:.0f}x")


if __name__ == "__main__":
    main()
