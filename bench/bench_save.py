"""Saving an edited workbook of many sheets: what a change of one cell costs.

    python bench/bench_save.py [--sheets 30] [--rows 20000] [--repeat 3]

A workbook of --sheets sheets of --rows rows of twelve cells (numbers,
shared strings, dates, formulas with stored results, laid out as spreadsheet
programs save them) is opened editable and saved: unchanged, then after one
cell of one sheet is edited.  Each save is timed against a plain copy of the
file (the floor: the same bytes written again) measured in the same run,
and the saved file's size is given against the input's.
"""

import argparse
import os
import shutil
import tempfile
import time
import zipfile

import corvel
from corvel.benchmark import generate

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def many_sheets(path, sheets, rows, folder):
    """The generated one-sheet workbook with its sheet part repeated."""
    one = os.path.join(folder, "one.xlsx")
    generate(one, rows)
    with zipfile.ZipFile(one) as z, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        sheet = z.read("xl/worksheets/sheet1.xml")
        for name in z.namelist():
            if name == "xl/workbook.xml":
                out.writestr(name, f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                             + "".join(f'<sheet name="S{i}" sheetId="{i}" r:id="s{i}"/>' for i in range(1, sheets + 1))
                             + "</sheets></workbook>")
            elif name == "xl/_rels/workbook.xml.rels":
                rels = z.read(name).decode().replace("</Relationships>", "".join(
                    f'<Relationship Id="s{i}" Type="{REL}/worksheet" Target="worksheets/sheet{i}.xml"/>'
                    for i in range(1, sheets + 1)) + "</Relationships>")
                out.writestr(name, rels)
            elif name == "xl/worksheets/sheet1.xml":
                for i in range(1, sheets + 1):
                    out.writestr(f"xl/worksheets/sheet{i}.xml", sheet)
            else:
                out.writestr(name, z.read(name))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sheets", type=int, default=30)
    ap.add_argument("--rows", type=int, default=20_000, help="rows of twelve cells per sheet")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        path, out, copy = (os.path.join(tmp, n) for n in ("book.xlsx", "saved.xlsx", "copy.xlsx"))
        many_sheets(path, args.sheets, args.rows, tmp)
        size = os.path.getsize(path)
        cells = args.sheets * args.rows * 12
        print(f"input: {args.sheets} sheets of {args.rows:,} rows of 12 cells ({cells:,} cells, "
              f"{size / 1e6:.1f} MB zipped)")
        wb = corvel.open(path, editable=True)
        t_copy = best(lambda: shutil.copyfile(path, copy), args.repeat)
        t_same = best(lambda: wb.save(out), args.repeat)
        print(f"save, nothing changed        {t_same:6.3f} s  {t_same / t_copy:5.1f}x a file copy  "
              f"(size {os.path.getsize(out) / size:.3f}x)")
        wb["S7"]["B2"] = 1.5
        t_edit = best(lambda: wb.save(out), args.repeat)
        print(f"save, one cell of S7 edited  {t_edit:6.3f} s  {t_edit / t_copy:5.1f}x a file copy  "
              f"(size {os.path.getsize(out) / size:.3f}x; one sheet of {args.rows * 12:,} cells rewritten)")


if __name__ == "__main__":
    main()
