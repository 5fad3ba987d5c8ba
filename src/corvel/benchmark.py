"""corvel's public API against its own engine and against the peers, one run.

Usage: corvel bench [FILE.xlsx] [--rows 200000] [--repeat 3]
       (python bench/bench_api.py takes the same arguments)

On a generated workbook laid out as spreadsheet programs save them (--rows
rows of twelve cells: numbers, texts in a shared-string table, dates,
formulas with stored results) or on FILE's first sheet:

  1. read-only values through `corvel.open(...)[0].rows()` against the
     engine's bare `RowReader.next_row` loop on the same part (the API's own
     cost; the goal is within 10%);
  2. the whole read of the .xlsx through the API (inflation, shared strings,
     rows) against python-calamine's iter_rows;
  3. the editable open (`corvel.open(..., editable=True)`) against
     python-calamine's whole-sheet read (to_python);
  4. saving the editable workbook unchanged (its parts copied as stored)
     against a plain copy of the file, and after editing one cell (the sheet
     written from its cells), with the saved file's size against the
     input's;
  5. writing the same rows to a new workbook (`corvel.new_workbook`)
     against XlsxWriter (constant_memory) and rustpy-xlsxwriter.

Peers missing from the environment are skipped (python-calamine, XlsxWriter
and rustpy-xlsxwriter are for comparison only, never needed by corvel).
Best of --repeat runs; the runs of a comparison take turns (corvel, then
the peer, then corvel again ...), so that the ratios compare runs made on
the same machine at the same time.
"""

import argparse
import importlib.util
import os
import random
import shutil
import tempfile
import time
import zipfile

import corvel
from corvel import _corvel
from corvel.cell import EMPTY_CELL, ReadOnlyCell
from corvel.read.helpers import reader_helpers


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def api_values(path):
    with corvel.open(path) as wb:
        n = 0
        for row in wb[0].rows():
            n += len(row)
        return n


def engine_values(path):
    with corvel.open(path) as wb:
        sheet = wb[0]
        parser = wb._parser()
        with sheet._open_part() as f:
            reader = _corvel.RowReader(f, parser, reader_helpers())
            n = 0
            while (row := reader.next_row(None, 1, None, True, ReadOnlyCell, EMPTY_CELL)) is not None:
                n += len(row[1])
        return n


def calamine_rows(path):
    from python_calamine import CalamineWorkbook

    n = 0
    for row in CalamineWorkbook.from_path(path).get_sheet_by_index(0).iter_rows():
        n += len(row)
    return n


def calamine_whole(path):
    from python_calamine import CalamineWorkbook

    return len(CalamineWorkbook.from_path(path).get_sheet_by_index(0).to_python())


def write_new(rows, path):
    wb = corvel.new_workbook()
    ws = wb.create_sheet("Data")
    for row in rows:
        ws.append(row)
    wb.save(path)


def write_xlsxwriter(rows, path):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    for r, row in enumerate(rows):
        ws.write_row(r, 0, row)
    wb.close()


def write_rustpy(rows, path):
    from rustpy_xlsxwriter import FastExcel

    width = max(map(len, rows))
    header = [f"c{i}" for i in range(width)]
    FastExcel(path, columns=header, header=False).sheet("Data", (dict(zip(header, r)) for r in rows)).save()


def peer(label, fn, repeat):
    try:
        return best(fn, repeat)
    except ImportError:
        print(f"{label}: not installed, skipped")
    except (TypeError, ValueError, OverflowError) as e:
        print(f"{label}: cannot take these rows ({type(e).__name__}: {e}), skipped")
    return None, None


def take_turns(fns, turns, peers=(), keep=True):
    """Best time and last result of each of `fns` (label -> fn()) over
    `turns` turns in which they take turns, so that a drift of the machine's
    speed during the run favours none of them.  The labels in `peers` are
    comparisons that may be missing or refuse the input: those are left out
    with a line saying why, where corvel's own failures stop the run.  With
    `keep` false no result outlives its turn (a large one kept alive would
    slow the others' garbage collections); the results are then None."""
    fns, times, outs = dict(fns), {}, {}
    for _ in range(turns):
        for label, fn in list(fns.items()):
            t, out = peer(label, fn, 1) if label in peers else best(fn, 1)
            if t is None:
                del fns[label]
                continue
            times[label] = min(t, times.get(label, t))
            outs[label] = out if keep else None
            del out
    return times, outs


def writers_take_turns(writers, rows, folder, turns, peers=()):
    """take_turns for writers (label -> fn(rows, path)), each writing its
    own file in `folder`; the times alone."""
    fns = {label: (lambda fn=fn, i=i: fn(rows, os.path.join(folder, f"w{i}.xlsx")))
           for i, (label, fn) in enumerate(writers.items())}
    return take_turns(fns, turns, peers)[0]


def generate(path, rows, seed=7):
    """A workbook laid out as spreadsheet programs save them: `rows` rows of
    twelve cells (numbers, texts from a shared-string table, dates with a
    date format, formulas with their stored results)."""
    rnd = random.Random(seed)
    main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    words = [f"item {i}" for i in range(5000)]
    sst = (f'<sst xmlns="{main}" count="{len(words)}" uniqueCount="{len(words)}">'
           + "".join(f"<si><t>{w}</t></si>" for w in words) + "</sst>")
    styles = (f'<styleSheet xmlns="{main}"><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14" '
              'applyNumberFormat="1"/><xf numFmtId="2" applyNumberFormat="1"/></cellXfs></styleSheet>')
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'spreadsheetml.styles+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{main}" xmlns:r="{rel}"><sheets><sheet name="Data" sheetId="1" '
        'r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/worksheet" '
        f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{rel}/sharedStrings" '
        f'Target="sharedStrings.xml"/><Relationship Id="rId3" Type="{rel}/styles" Target="styles.xml"/>'
        "</Relationships>",
        "xl/sharedStrings.xml": sst,
        "xl/styles.xml": styles,
    }
    cols = "ABCDEFGHIJKL"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, text in parts.items():
            zf.writestr(name, text)
        with zf.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as out:
            out.write(f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{main}" '
                      f'xmlns:r="{rel}"><dimension ref="A1:L{rows}"/><sheetData>'.encode())
            for r in range(1, rows + 1):
                values = [f"<v>{r}</v>", f'<v>{rnd.random() * 1000:.6g}</v>', rnd.randrange(5000),
                          f"<v>{rnd.randrange(100000)}</v>", rnd.randrange(5000), f"<v>{43831 + r % 3650}</v>",
                          f"<v>{rnd.random():.15g}</v>", rnd.randrange(5000), f"<v>{rnd.randrange(-500, 500)}</v>",
                          f"<f>A{r}*2</f><v>{2 * r}</v>", f"<v>{rnd.random() * 1e6:.2f}</v>", rnd.randrange(5000)]
                cells = []
                for c, v in zip(cols, values):
                    ref = f"{c}{r}"
                    if isinstance(v, int):
                        cells.append(f'<c r="{ref}" t="s"><v>{v}</v></c>')
                    elif c == "F":
                        cells.append(f'<c r="{ref}" s="1">{v}</c>')
                    elif c == "K":
                        cells.append(f'<c r="{ref}" s="2">{v}</c>')
                    else:
                        cells.append(f'<c r="{ref}">{v}</c>')
                out.write(f'<row r="{r}" spans="1:12">{"".join(cells)}</row>'.encode())
            out.write(b"</sheetData></worksheet>")


def frames(path, cells, repeat):
    """A sheet as columns (corvel's to_arrow and to_pandas) against fastexcel
    and pandas' own reading, when they are installed."""
    try:
        import pyarrow as pa
    except ImportError:
        print("to_arrow: pyarrow not installed, skipped")
        return

    def fastexcel_arrow():
        import fastexcel
        return fastexcel.read_excel(path).load_sheet(0).to_arrow()

    def pandas_calamine():
        import pandas as pd
        return pd.read_excel(path, engine="calamine")

    with corvel.open(path) as wb:
        sheet = wb[0]
        fns = {"to_arrow": lambda: pa.table(sheet.to_arrow()), "fastexcel to_arrow": fastexcel_arrow,
               "pandas read_excel calamine": pandas_calamine}
        if importlib.util.find_spec("pandas") is not None:
            fns["to_pandas"] = sheet.to_pandas
        times, _ = take_turns(fns, repeat, peers={"fastexcel to_arrow", "pandas read_excel calamine"}, keep=False)
    for label in ("to_arrow", "to_pandas"):
        if label in times:
            t = times[label]
            print(f"columns, {label:26s}{t:6.3f} s  {cells / t / 1e6:5.2f} M cells/s"
                  + "".join(f"   {peer} / corvel = {times[peer] / t:.2f}x" for peer in
                            ("fastexcel to_arrow", "pandas read_excel calamine") if peer in times))


def add_arguments(ap):
    ap.add_argument("file", nargs="?", help="an .xlsx file (default: a generated one)")
    ap.add_argument("--rows", type=int, default=200_000, help="rows of the generated workbook (default 200000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each measurement; the best counts (default 3)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(ap)
    run(ap.parse_args(argv))


def run(args):
    with tempfile.TemporaryDirectory() as tmp:
        path = args.file
        if path is None:
            path = os.path.join(tmp, "generated.xlsx")
            generate(path, args.rows)
            print(f"input: generated workbook, {args.rows:,} rows of 12 cells "
                  f"({os.path.getsize(path) / 1e6:.1f} MB zipped)")
        else:
            print(f"input: {path} ({os.path.getsize(path) / 1e6:.1f} MB), its first sheet")

        times, counts = take_turns({"engine": lambda: engine_values(path), "api": lambda: api_values(path),
                                    "python-calamine": lambda: calamine_rows(path)},
                                   args.repeat, peers={"python-calamine"})
        t_eng, t_api, t_cal = times["engine"], times["api"], times.get("python-calamine")
        cells = counts["engine"]
        assert counts["api"] == cells
        print(f"{cells:,} cells")
        print(f"read-only values, API rows()       {t_api:6.3f} s  {cells / t_api / 1e6:5.2f} M cells/s")
        print(f"read-only values, engine next_row  {t_eng:6.3f} s  {cells / t_eng / 1e6:5.2f} M cells/s"
              f"   API / engine time = {t_api / t_eng:.3f}")
        if t_cal:
            print(f"python-calamine iter_rows          {t_cal:6.3f} s   calamine / corvel API = {t_cal / t_api:.2f}x")

        frames(path, cells, args.repeat)

        times, books = take_turns({"corvel": lambda: corvel.open(path, editable=True),
                                   "python-calamine": lambda: calamine_whole(path)},
                                  args.repeat, peers={"python-calamine"})
        t_edit, t_whole, wb = times["corvel"], times.get("python-calamine"), books["corvel"]
        print(f"editable open, API                 {t_edit:6.3f} s  {cells / t_edit / 1e6:5.2f} M cells/s")
        if t_whole:
            print(f"python-calamine to_python          {t_whole:6.3f} s   calamine / corvel editable = "
                  f"{t_whole / t_edit:.2f}x")

        # Saving: unchanged (every part copied as stored, each checked
        # against its CRC) against a plain copy of the file, then after one
        # edit (the edited sheet written from its cells).
        out, copy = os.path.join(tmp, "saved.xlsx"), os.path.join(tmp, "copied.xlsx")
        size = os.path.getsize(path)
        times, _ = take_turns({"save": lambda: wb.save(out), "copy": lambda: shutil.copyfile(path, copy)},
                              args.repeat)
        t_save, t_copy = times["save"], times["copy"]
        print(f"save, nothing changed              {t_save:6.3f} s  {size / t_save / 1e6:6.1f} MB/s of input"
              f"   save / file copy time = {t_save / t_copy:.1f}  (size {os.path.getsize(out) / size:.3f}x)")
        wb[0]["B2"] = 1.5
        t_edit_save, _ = best(lambda: wb.save(out), args.repeat)
        print(f"save, one cell of the sheet edited {t_edit_save:6.3f} s  {size / t_edit_save / 1e6:6.1f} MB/s of "
              f"input, {cells / t_edit_save / 1e6:5.2f} M cells/s  (size {os.path.getsize(out) / size:.3f}x)")

        with corvel.open(path) as ro:
            rows = [list(r) for r in ro[0].rows()]
        results = writers_take_turns({"corvel new_workbook": write_new, "XlsxWriter": write_xlsxwriter,
                                      "rustpy-xlsxwriter": write_rustpy}, rows, tmp, args.repeat,
                                     peers={"XlsxWriter", "rustpy-xlsxwriter"})
        for label, t in results.items():
            print(f"write-only save, {label:18s}{t:6.3f} s  {cells / t / 1e6:5.2f} M cells/s")
        ours = results["corvel new_workbook"]
        for label, t in results.items():
            if label != "corvel new_workbook":
                print(f"  {label} / corvel = {t / ours:.2f}x")


if __name__ == "__main__":
    main()
