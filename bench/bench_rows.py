"""Read-only row streaming: RowReader against the pure-Python reader and calamine.

Usage: python bench/bench_rows.py [--mb 80] [--turns 5]

A generated worksheet part (about 2 M cells at 80 MB: numbers, shared-string
indices, formulas) is read
  1. from memory through the package's read-only worksheet (values only, and
     cell objects), through the engine's RowReader.next_row loop alone (the
     reference for the package's overhead), and through the package's
     pure-Python reader (values only);
  2. packed in an .xlsx file: python-calamine's row iteration of the sheet
     against the package's read-only worksheet over the same file (values
     only), both including decompression and the shared strings; and the
     part's inflation alone, zipfile against the package's member reader.
  3. `rows()` as callers write it: no arguments, a range as text ("A:L"),
     columns by letters, cells instead of values; each against plain
     `rows()` in the same turns, so that a slower argument path shows.
Prints cells/s and the ratios: the best time of each reader over turns in
which the readers of a comparison take turns.
"""

import argparse
import io
import os
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
from gen import MAIN_NS, worksheet  # noqa: E402

from corvel import _corvel  # noqa: E402
from corvel.benchmark import take_turns  # noqa: E402
from corvel.cell import EMPTY_CELL, ReadOnlyCell  # noqa: E402
from corvel.container.archive import Package, open_package  # noqa: E402
from corvel.read.helpers import read_shared_strings, reader_helpers  # noqa: E402
from corvel.read.parser import PythonSheetReader, WorksheetParser  # noqa: E402
from corvel.read.sheet import ReadOnlySheet  # noqa: E402

STRINGS = [f"string number {i}" for i in range(5000)]


def rowreader_values(data, strings, values_only=True):
    parser = WorksheetParser(strings, date_formats=set())
    reader = _corvel.RowReader(io.BytesIO(data) if isinstance(data, bytes) else data, parser, reader_helpers())
    n = 0
    while (row := reader.next_row(None, 1, None, values_only, ReadOnlyCell, EMPTY_CELL)) is not None:
        n += len(row[1])
    return n


def worksheet_rows(data, strings, values_only=True):
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), WorksheetParser(strings, date_formats=set()))
    n = 0
    for _, row in ws.iter_rows(values_only=values_only):
        n += len(row)
    return n


def sheet_rows(data, strings, *args, **kwargs):
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), WorksheetParser(strings, date_formats=set()))
    n = 0
    for row in ws.rows(*args, **kwargs):
        n += len(row)
    return n


def python_values(data, strings):
    reader = PythonSheetReader(io.BytesIO(data), WorksheetParser(strings))
    n = 0
    for _, cells in reader.rows():
        n += len(cells)
    return n


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def write_xlsx(path, sheet):
    rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    sst = (f'<sst xmlns="{MAIN_NS}" count="{len(STRINGS)}" uniqueCount="{len(STRINGS)}">'
           + "".join(f"<si><t>{s}</t></si>" for s in STRINGS) + "</sst>")
    files = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rels}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN_NS}" xmlns:r="{rels}"><sheets><sheet name="Data" sheetId="1" '
        'r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rels}/worksheet" '
        f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{rels}/sharedStrings" '
        f'Target="sharedStrings.xml"/><Relationship Id="rId3" Type="{rels}/styles" Target="styles.xml"/>'
        '</Relationships>',
        "xl/sharedStrings.xml": sst,
        "xl/styles.xml": f'<styleSheet xmlns="{MAIN_NS}"><cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="2"/>'
        '<xf numFmtId="0"/><xf numFmtId="4"/></cellXfs></styleSheet>',
        "xl/worksheets/sheet1.xml": sheet,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, content in files.items():
            zf.writestr(name, content)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=80)
    ap.add_argument("--turns", type=int, default=5, help="turns taken by the timed readers (best of them)")
    args = ap.parse_args()
    data = worksheet(int(args.mb * 1e6))
    cells = data.count(b"<c ")
    print(f"input: generated worksheet part, {len(data) / 1e6:.1f} MB, {cells:,} cells")

    best, counts = take_turns({
        "values": lambda: rowreader_values(data, STRINGS),
        "cells": lambda: rowreader_values(data, STRINGS, values_only=False),
        "ws values": lambda: worksheet_rows(data, STRINGS),
        "ws cells": lambda: worksheet_rows(data, STRINGS, values_only=False),
    }, args.turns)
    assert set(counts.values()) == {cells}
    t_vals, t_objs, t_ws_vals, t_ws_objs = best["values"], best["cells"], best["ws values"], best["ws cells"]
    t_py, n_py = timed(lambda: python_values(data, STRINGS))
    assert n_py == cells
    print(f"ReadOnlySheet, values    {cells / t_ws_vals / 1e6:7.2f} M cells/s  ({t_ws_vals:.2f} s)")
    print(f"ReadOnlySheet, cells     {cells / t_ws_objs / 1e6:7.2f} M cells/s  ({t_ws_objs:.2f} s)")
    print(f"RowReader, values only     {cells / t_vals / 1e6:7.2f} M cells/s  ({t_vals:.2f} s)")
    print(f"RowReader, cell objects    {cells / t_objs / 1e6:7.2f} M cells/s  ({t_objs:.2f} s)")
    print(f"package / engine time: values {t_ws_vals / t_vals:.2f}, cells {t_ws_objs / t_objs:.2f}")
    print(f"pure-Python reader         {cells / t_py / 1e6:7.2f} M cells/s  ({t_py:.2f} s)")
    print(f"ratio values only: {t_py / t_vals:.1f}x; cell objects: {t_py / t_objs:.1f}x")

    calls = {
        "rows()": lambda: sheet_rows(data, STRINGS),
        'rows("A:L")': lambda: sheet_rows(data, STRINGS, "A:L"),
        'rows(1, None, "A", "L")': lambda: sheet_rows(data, STRINGS, 1, None, "A", "L"),
        "rows(values=False)": lambda: sheet_rows(data, STRINGS, values=False),
        'rows("A:L", values=False)': lambda: sheet_rows(data, STRINGS, "A:L", values=False),
    }
    best, _ = take_turns(calls, args.turns)
    for label, t in best.items():
        reference = best["rows(values=False)" if "values=False" in label else "rows()"]
        print(f"{label:28s} {cells / t / 1e6:7.2f} M cells/s  ({t:.2f} s, {t / reference:.2f}x plain rows())")

    try:
        from python_calamine import CalamineWorkbook
    except ImportError:
        print("python-calamine not installed (pip install python-calamine): skipping the peer comparison")
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.xlsx")
        write_xlsx(path, data)

        def ours():
            with open_package(path) as pkg:
                strings = read_shared_strings(lambda: pkg.open("xl/sharedStrings.xml"))
                ws = ReadOnlySheet.of_part(lambda: pkg.open("xl/worksheets/sheet1.xml"),
                                       WorksheetParser(strings, date_formats=set()))
                n = 0
                for _, row in ws.iter_rows(values_only=True):
                    n += len(row)
                return n

        def inflate(package_class):
            with package_class(path) as pkg, pkg.open("xl/worksheets/sheet1.xml") as f:
                while f.read(65536):
                    pass

        def calamine():
            wb = CalamineWorkbook.from_path(path)
            n = 0
            for row in wb.get_sheet_by_index(0).iter_rows():
                n += len(row)
            return n

        best, counts = take_turns({
            "ours": ours,
            "calamine": calamine,
            "zipfile": lambda: inflate(zipfile.ZipFile),
            "package": lambda: inflate(Package),
        }, args.turns)
        assert counts["ours"] == cells
        t_ours, t_cal, t_zip, t_pkg = best["ours"], best["calamine"], best["zipfile"], best["package"]
        print(f"inflating the part: zipfile {t_zip:.3f} s, corvel's member reader {t_pkg:.3f} s "
              f"({'isal' if Package.fast_inflate else 'zlib'}): {t_zip / t_pkg:.2f}x")
        print(f"from .xlsx: corvel (package, shared strings, read-only worksheet) {t_ours:.2f} s, "
              f"python-calamine iter_rows {t_cal:.2f} s; calamine / corvel = {t_cal / t_ours:.2f}")


if __name__ == "__main__":
    main()
