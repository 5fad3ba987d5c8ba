"""Sheets into Arrow, pandas and polars, and DataFrames into workbooks, against
the tools data engineers use today.

    python bench/bench_frames.py [--rows 250000] [--turns 3] [--no-memory]

Input: the generated workbook of `corvel bench` (--rows rows of 12 cells:
integers, fractions, shared texts, dates, formulas with stored results;
250,000 rows = 3 M cells).  Reading, the turns alternate between corvel's
`to_arrow()` (consumed by pyarrow) and `to_pandas()`, fastexcel's
`load_sheet(0).to_arrow()` / `.to_pandas()` and
`pandas.read_excel(engine="calamine")`; each time is the best of --turns and
each ratio is against a measurement of the same run.  Memory, each in a
fresh process: the peak RSS that `to_pandas` adds against the frame's own
`memory_usage(deep=True)`, and the peak RSS of `iter_batches` over 1x, 4x
and 16x the rows (a flat line is the goal).  Writing: the frame read back
is written by `corvel.write_excel`, rustpy-xlsxwriter and
`DataFrame.to_excel(engine="xlsxwriter")`.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import corvel
from corvel.benchmark import generate


def best_of_turns(fns, turns):
    """Best time of each fn (label -> fn), the fns taking turns."""
    times = {}
    for _ in range(turns):
        for label, fn in fns.items():
            t0 = time.perf_counter()
            out = fn()
            t = time.perf_counter() - t0
            del out
            times[label] = min(t, times.get(label, t))
    return times


# The peak resident size of this process (VmHWM: unlike ru_maxrss, not
# inherited from the process that started it).
PEAK = """
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM"))
"""

MEMORY_PANDAS = PEAK + """
import sys, corvel
wb = corvel.open(sys.argv[1]); sheet = wb[0]
import pandas, pyarrow
before = peak()
frame = sheet.to_pandas()
print(peak() - before, frame.memory_usage(deep=True).sum())
"""

MEMORY_BATCHES = PEAK + """
import sys, corvel
import pyarrow
wb = corvel.open(sys.argv[1])
rows = 0
for batch in wb[0].iter_batches():
    rows += pyarrow.table(batch).num_rows
print(peak(), rows)
"""


def in_fresh_process(script, path):
    out = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, check=True)
    return [int(x) for x in out.stdout.split()]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=250_000, help="rows of 12 cells (default 250000: 3 M cells)")
    ap.add_argument("--turns", type=int, default=3, help="turns; the best time of each counts (default 3)")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory measurements")
    args = ap.parse_args(argv)
    import fastexcel
    import pandas as pd
    import pyarrow as pa

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "generated.xlsx")
        generate(path, args.rows)
        cells = args.rows * 12
        print(f"input: generated workbook, {args.rows:,} rows x 12 columns = {cells / 1e6:.1f} M cells "
              f"({os.path.getsize(path) / 1e6:.1f} MB zipped)")
        wb = corvel.open(path)
        sheet = wb[0]
        read = {
            "corvel to_arrow": lambda: pa.table(sheet.to_arrow()),
            "corvel to_pandas": sheet.to_pandas,
            "fastexcel to_arrow": lambda: fastexcel.read_excel(path).load_sheet(0).to_arrow(),
            "fastexcel to_pandas": lambda: fastexcel.read_excel(path).load_sheet(0).to_pandas(),
            "pandas read_excel calamine": lambda: pd.read_excel(path, engine="calamine"),
        }
        times = best_of_turns(read, args.turns)
        for label, t in times.items():
            print(f"{label:28s} {t:7.3f} s  {cells / t / 1e6:6.2f} M cells/s")
        for ours, theirs in [("corvel to_arrow", "fastexcel to_arrow"), ("corvel to_pandas", "fastexcel to_pandas"),
                             ("corvel to_arrow", "pandas read_excel calamine"),
                             ("corvel to_pandas", "pandas read_excel calamine")]:
            print(f"  {theirs} / {ours} = {times[theirs] / times[ours]:.2f}x")

        if not args.no_memory:
            added, frame_size = in_fresh_process(MEMORY_PANDAS, path)
            print(f"to_pandas peak RSS added {added / 1e6:7.1f} MB; frame memory_usage(deep=True) "
                  f"{frame_size / 1e6:7.1f} MB; ratio {added / frame_size:.2f}")
            for factor in (1, 4, 16):
                big = os.path.join(tmp, f"x{factor}.xlsx")
                generate(big, args.rows * factor // 4)
                peak, rows = in_fresh_process(MEMORY_BATCHES, big)
                print(f"iter_batches over {rows:>10,} rows: peak RSS {peak / 1e6:7.1f} MB")
                os.remove(big)

        frame = sheet.to_pandas()
        wb.close()

        def rustpy(out):
            from rustpy_xlsxwriter import FastExcel
            FastExcel(out, columns=[str(c) for c in frame.columns]).sheet(
                "Sheet1", frame.to_dict("records")).save()

        write = {
            "corvel write_excel": lambda: corvel.write_excel(frame, os.path.join(tmp, "w1.xlsx")),
            "rustpy-xlsxwriter": lambda: rustpy(os.path.join(tmp, "w2.xlsx")),
            "pandas to_excel xlsxwriter": lambda: frame.to_excel(os.path.join(tmp, "w3.xlsx"), index=False,
                                                                 engine="xlsxwriter"),
        }
        times = best_of_turns(write, args.turns)
        for label, t in times.items():
            print(f"{label:28s} {t:7.3f} s  {cells / t / 1e6:6.2f} M cells/s")
        for theirs in ("rustpy-xlsxwriter", "pandas to_excel xlsxwriter"):
            print(f"  {theirs} / corvel write_excel = {times[theirs] / times['corvel write_excel']:.2f}x")


if __name__ == "__main__":
    main()
