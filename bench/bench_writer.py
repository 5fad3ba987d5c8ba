"""Writing: SheetWriter from a loaded store, and whole write-only saves against peers.

Usage: python bench/bench_writer.py [--mb 80] [--formatted-rows 200000]

1. The generated worksheet of bench_rows (about 2 M cells at 80 MB: numbers,
   shared strings, formulas) is loaded into a CellStore, and
   SheetWriter.write_sheet_data writes its <sheetData> (its pieces are
   counted and dropped; no disk): cells/s and MB of XML per second.
2. The same cells as rows of plain values are saved as a new .xlsx: corvel's
   write-only workbook against XlsxWriter (constant_memory mode) and
   rustpy-xlsxwriter, when installed (comparison only), same run; with the
   Python heap's peak (tracemalloc) for corvel at two sizes, to show that
   memory does not grow with the rows.
3. A formatted report: a bold header, a date column, two number formats
   and column widths, in five columns of texts, dates, amounts, shares and
   counts; corvel against XlsxWriter (constant_memory, the same formats
   given cell by cell) and rustpy-xlsxwriter (the same formats by column),
   with corvel's peak Python heap at two sizes.
"""

import argparse
import datetime
import io
import os
import sys
import tempfile
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
from bench_rows import STRINGS  # noqa: E402
from bench_store import STYLES, bind  # noqa: E402
from gen import worksheet  # noqa: E402

from corvel import _corvel  # noqa: E402
from corvel.benchmark import write_new, write_rustpy, write_xlsxwriter, writers_take_turns  # noqa: E402
from corvel.dates import WINDOWS_EPOCH  # noqa: E402
from corvel.styles import StyleList  # noqa: E402
from corvel.write.cells import writer_helpers  # noqa: E402


class Book:
    epoch = WINDOWS_EPOCH
    iso_dates = False
    _cell_styles = StyleList(STYLES)


class Sheet:
    def __init__(self, store):
        self.parent = Book()
        self._cells = store
        self.row_dimensions = {}
        self._hyperlinks = []
        self._comments = []


def best(fn, repeat):
    t_best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t0)
    return t_best, out


def write_store(store):
    # The pieces are counted and dropped, as a save hands each on to the
    # compressor: keeping 90 MB of them would time the fresh pages they take.
    size = 0

    def take(piece):
        nonlocal size
        size += len(piece)

    _corvel.SheetWriter(Sheet(store), take, False, writer_helpers()).write_sheet_data(list)
    return size


# The same writers the API benchmark (corvel bench) times.
save_corvel, save_xlsxwriter, save_rustpy = write_new, write_xlsxwriter, write_rustpy


HEADER = ["name", "day", "amount", "share", "count"]
WIDTHS = [18, 12, 14, 9, 8]
AMOUNT, SHARE, DAY = "#,##0.00", "0.0%", "yyyy-mm-dd"


def report_rows(n):
    start = datetime.date(2020, 1, 1)
    return [[f"customer {i % 5000}", start + datetime.timedelta(days=i % 2000), i * 1.25, (i % 1000) / 1000,
             i % 97] for i in range(n)]


def report_corvel(rows, path):
    import corvel

    wb = corvel.new_workbook()
    ws = wb.create_sheet("Data")
    for col, width in enumerate(WIDTHS, 1):
        ws.set_column(col, width=width)
    ws.set_column("B", width=WIDTHS[1], format=corvel.Format(num_format=DAY))
    ws.set_column("C", width=WIDTHS[2], format=corvel.Format(num_format=AMOUNT))
    ws.set_column("D", width=WIDTHS[3], format=corvel.Format(num_format=SHARE))
    ws.freeze_panes("A2")
    ws.append(HEADER, formats=corvel.Format(bold=True))
    for row in rows:
        ws.append(row)
    wb.save(path)


def report_xlsxwriter(rows, path):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    bold, day = wb.add_format({"bold": True}), wb.add_format({"num_format": DAY})
    amount, share = wb.add_format({"num_format": AMOUNT}), wb.add_format({"num_format": SHARE})
    for col, width in enumerate(WIDTHS):
        ws.set_column(col, col, width)
    ws.freeze_panes(1, 0)
    ws.write_row(0, 0, HEADER, bold)
    for r, (name, when, value, part, count) in enumerate(rows, 1):
        ws.write_string(r, 0, name)
        ws.write_datetime(r, 1, when, day)
        ws.write_number(r, 2, value, amount)
        ws.write_number(r, 3, part, share)
        ws.write_number(r, 4, count)
    wb.close()


def report_rustpy(rows, path):
    from rustpy_xlsxwriter import FastExcel, Format

    records = (dict(zip(HEADER, row)) for row in rows)
    formats = [Format(), Format().set_num_format(DAY), Format().set_num_format(AMOUNT),
               Format().set_num_format(SHARE), Format()]
    (FastExcel(path).freeze(row=1)
     .sheet("Data", records, column_widths=WIDTHS, column_formats=formats, header_format=Format().set_bold())
     .save())


def formatted(n, tmp):
    rows = report_rows(n)
    print(f"\nformatted report: {n:,} rows x 5 columns (bold header, date column, two number formats, widths)")
    results = writers_take_turns({"corvel": report_corvel, "XlsxWriter": report_xlsxwriter,
                                  "rustpy-xlsxwriter": report_rustpy}, rows, tmp, 3,
                                 peers={"XlsxWriter", "rustpy-xlsxwriter"})
    ours = results["corvel"]
    for name, t in results.items():
        ratio = "" if name == "corvel" else f"  corvel is {t / ours:.2f}x"
        print(f"  {name:18s} {t:6.2f} s  {n * 5 / t / 1e6:5.2f} M cells/s{ratio}")
    for size in (n // 4, n):
        some = rows[:size]
        tracemalloc.start()
        report_corvel(some, os.path.join(tmp, "m.xlsx"))
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(f"  corvel peak Python heap for {size:,} rows: {peak / 1e6:.2f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=80)
    ap.add_argument("--formatted-rows", type=int, default=200_000)
    ap.add_argument("--formatted-only", action="store_true")
    args = ap.parse_args()
    if args.formatted_only:
        with tempfile.TemporaryDirectory() as tmp:
            formatted(args.formatted_rows, tmp)
        return
    data = worksheet(int(args.mb * 1e6))
    store = bind(data)
    cells = len(store)
    t, size = best(lambda: write_store(store), 5)
    print(f"input: generated worksheet, {len(data) / 1e6:.1f} MB, {cells:,} cells, loaded into a CellStore")
    print(f"write_sheet_data from the store  {cells / t / 1e6:6.2f} M cells/s  {size / t / 1e6:7.1f} MB/s "
          f"({t:.2f} s, {size / 1e6:.1f} MB of XML)")

    # The same cells as rows of values (formulas as their text).
    rows = []
    r = 1
    while True:
        row, created = store._row(r, 1, 12, True)
        if created:
            break
        rows.append(list(row))
        r += 1
    with tempfile.TemporaryDirectory() as tmp:
        # The writers take turns, best of two turns each.
        results = writers_take_turns({"corvel write-only": save_corvel, "XlsxWriter": save_xlsxwriter,
                                      "rustpy-xlsxwriter": save_rustpy}, rows, tmp, 2,
                                     peers={"XlsxWriter", "rustpy-xlsxwriter"})
        for name, t in results.items():
            print(f"whole save, {name:18s} {t:6.2f} s  {len(rows) * 12 / t / 1e6:5.2f} M cells/s")
        ours = results["corvel write-only"]
        peers = {k: v for k, v in results.items() if k != "corvel write-only"}
        if peers:
            name, t_peer = min(peers.items(), key=lambda kv: kv[1])
            print(f"corvel is {t_peer / ours:.2f}x the faster peer ({name})")
        # The last size repeats the rows three times over (the same lists).
        # Each list of rows is made before tracing starts: its 8 bytes a row
        # are the caller's, not the save's.
        many = rows * 3
        for n in (len(rows) // 10, len(rows) // 2, len(rows), len(many)):
            some = many[:n]
            tracemalloc.start()
            save_corvel(some, os.path.join(tmp, "m.xlsx"))
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            print(f"write-only peak Python heap for {n:,} rows: {peak / 1e6:.1f} MB")
        formatted(args.formatted_rows, tmp)


if __name__ == "__main__":
    main()
