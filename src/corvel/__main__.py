"""The corvel command line: python -m corvel COMMAND [FILE.xlsx] (or `corvel COMMAND`).

Every command reads the bundled sample workbook when no file is given.  A
workbook that cannot be read ends the command with one sentence on stderr
and exit status 1.
"""

from __future__ import annotations

import argparse
import csv
import io
import os
import shutil
import sys
import time
import zipfile

import corvel
from corvel.container import parts
from corvel.container.archive import open_package
from corvel.errors import WorkbookError
from corvel.read import dimension, helpers

SAMPLE = os.path.join(os.path.dirname(__file__), "data", "sample.xlsx")


class Progress:
    """Progress of long work by time: a line on stderr about twice a second,
    only when stderr is a terminal; `done` prints the total either way
    (to stderr)."""

    def __init__(self, what: str, stream=None) -> None:
        self.what = what
        self.stream = stream or sys.stderr
        self.live = self.stream.isatty()
        self.start = self.last = time.perf_counter()
        self.count = 0

    def tick(self, n: int = 1) -> None:
        self.count += n
        if self.live and self.count & 1023 == 0:
            now = time.perf_counter()
            if now - self.last >= 0.5:
                self.last = now
                self.stream.write(f"\r{self.what}: {self.count:,} rows, {now - self.start:.1f} s")
                self.stream.flush()

    def done(self, extra: str = "") -> None:
        elapsed = time.perf_counter() - self.start
        end = "\r" if self.live else ""
        self.stream.write(f"{end}{self.what}: {self.count:,} rows in {elapsed:.2f} s{extra}\n")


def _sheet(wb, name):
    if name is None:
        if not len(wb):
            raise WorkbookError("the workbook has no worksheets")
        return wb[0]
    if name not in wb:
        raise WorkbookError(f"no sheet named {name!r}; the sheets are {', '.join(map(repr, wb.sheet_names))}")
    return wb[name]


def _text(value) -> str:
    return "" if value is None else str(value)


# ---- commands ----------------------------------------------------------------------------

def cmd_info(args):
    from corvel.read.info import to_json, to_text, workbook_info

    infos = workbook_info(args.file or SAMPLE, scan=not args.quick)
    print(to_json(infos) if args.json else to_text(infos))
    return 0


def cmd_rows(args):
    limit = None if args.first == 0 else args.first
    with corvel.open(args.file or SAMPLE, formulas=args.formulas) as wb:
        sheet = _sheet(wb, args.sheet)
        rows = sheet.rows(max_row=limit)
        if args.csv:
            writer = csv.writer(sys.stdout, lineterminator="\n")
            for row in rows:
                writer.writerow([_text(v) for v in row])
            return 0
        shown = [[_text(v) for v in row] for row in rows]
        width = shutil.get_terminal_size((120, 24)).columns
        widths = [max((len(r[i]) for r in shown if i < len(r)), default=0) for i in range(max(map(len, shown), default=0))]
        widths = [min(w, 40) for w in widths]
        print(f"{sheet.name}")
        for n, row in enumerate(shown, 1):
            cells = " | ".join(v[:w].ljust(w) for v, w in zip(row, widths))
            line = f"{n:>6} | {cells}".rstrip()
            print(line if len(line) <= width else line[: width - 1] + "\u2026")
    return 0


def _csv_path(out, name, many, taken=()):
    """The CSV file of a sheet: `out`, or with `many` OUT-<sheet>.csv, the
    name made safe for a file name; one that would repeat a path in `taken`
    (sheets "Q1.2024" and "Q1_2024") gets a number instead of overwriting it."""
    if not many:
        return out
    base, ext = os.path.splitext(out)
    safe = "".join(ch if ch.isalnum() or ch in "-_ " else "_" for ch in name)
    path, n = f"{base}-{safe}{ext or '.csv'}", 1
    while path in taken:
        n += 1
        path = f"{base}-{safe}-{n}{ext or '.csv'}"
    return path


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, TypeError, ValueError):
        return False


def _parquet(path, args):
    return args.parquet or (not args.csv and os.path.splitext(path)[1].lower() in (".parquet", ".pq"))


def _write_csv(sheet, path, progress):
    """The sheet's rows as CSV, each line as wide as the sheet's used range
    (from column A), streamed."""
    bounds = sheet.used_range()
    width = bounds[3] if bounds else 0
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        for row in sheet.rows(max_col=width or None):
            writer.writerow(row)
            progress.tick()


def _write_parquet(sheet, path, progress, header):
    """The sheet's columns as Parquet, a batch at a time."""
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        raise SystemExit("corvel: writing Parquet needs pyarrow, which is not installed: "
                         "pip install 'corvel[arrow]'") from None
    writer = None
    try:
        for table in sheet.iter_batches(header=0 if header else None):
            batch = pa.table(table)
            if writer is None:
                writer = pq.ParquetWriter(path, batch.schema)
            writer.write_table(batch)
            for _ in range(batch.num_rows):
                progress.tick()
    finally:
        if writer is not None:
            writer.close()


def cmd_convert(args):
    if _same_file(args.file, args.out):
        print(f"corvel: {args.out!r} is the workbook being converted; give another output file", file=sys.stderr)
        return 1
    with corvel.open(args.file, formulas=args.formulas) as wb:
        sheets = list(wb) if args.all else [_sheet(wb, args.sheet)]
        written: set[str] = set()
        for sheet in sheets:
            path = _csv_path(args.out, sheet.name, args.all, written)
            written.add(path)
            if _same_file(args.file, path):
                print(f"corvel: {path!r} is the workbook being converted; give another output file", file=sys.stderr)
                return 1
            progress = Progress(f"{sheet.name} -> {path}")
            if _parquet(path, args):
                _write_parquet(sheet, path, progress, header=not args.no_header)
            else:
                _write_csv(sheet, path, progress)
            progress.done()
    return 0


def cmd_roundtrip(args):
    from corvel.edit.compare import sheet_differences

    start = time.perf_counter()
    wb = corvel.open(args.file, editable=True)
    original = wb._source  # the package as loaded
    loaded = time.perf_counter()
    if args.rewrite:
        for ws in wb.worksheets:
            ws._touched = True  # written from its cells, as an edited sheet is
    copied = {ws.title for ws in wb.worksheets if ws._unchanged()}
    wb.save(args.out)
    saved = time.perf_counter()
    cells = sum(len(ws._cells) for ws in wb.worksheets)
    print(f"{args.file}: {len(wb.worksheets)} sheets, {cells:,} cells; opened in {loaded - start:.2f} s, "
          f"saved to {args.out} in {saved - loaded:.2f} s")
    with open(args.out, "rb") as f:
        written = f.read()
    rewritten = {ws._part for ws in wb.worksheets if ws.title not in copied}
    with open_package(io.BytesIO(original)) as a, zipfile.ZipFile(io.BytesIO(written)) as b:
        same, changed, lost = 0, [], []
        for info in a.infolist():
            if info.filename not in b.NameToInfo:
                lost.append(info.filename)
            elif a.read(info) == b.read(info.filename):
                same += 1
            else:
                changed.append(info.filename)
    print(f"  {same} parts identical, byte for byte")
    for part in changed:
        why = "rewritten from its cells" if part in rewritten else "changed"
        print(f"  {part}: {why}")
    for part in lost:
        print(f"  {part}: missing from the saved file")
    differ = False
    for ws in wb.worksheets:
        if ws.title in copied:
            print(f"  sheet {ws.title!r}: copied as stored")
            continue
        found = sheet_differences(original, written, ws.title)
        if not found:
            print(f"  sheet {ws.title!r}: rewritten; every cell reads back the same (stored values, formulas, "
                  "text items)")
            continue
        differ = True
        print(f"  sheet {ws.title!r}: rewritten; cells that read back otherwise:")
        for line in found:
            print(f"    {line}")
    return 1 if lost or differ else 0


def cmd_bench(args):
    from corvel import benchmark

    benchmark.run(args)
    return 0


def cmd_dimension(args):
    path = args.file or SAMPLE
    with open_package(path) as zf:
        sheets = parts.worksheets(zf)
        if not sheets:
            print(f"{path}: no worksheets found")
            return 1
        for name, part in sheets:
            ref = dimension.find_dimension(lambda: zf.open(part))
            print(f"{name}\t{part}\t{ref if ref is not None else '(no dimension)'}")
    return 0


def cmd_strings(args):
    path = args.file or SAMPLE
    with open_package(path) as zf:
        part = parts.shared_strings_part(zf)
        if part is None:
            print(f"{path}: no shared strings")
            return 0
        strings = helpers.read_shared_strings(lambda: zf.open(part))
    print(f"{len(strings)} shared strings in {part}")
    for i, s in enumerate(strings[: args.first]):
        print(f"{i}\t{str(s)!r}")
    return 0


# ---- the parser ----------------------------------------------------------------------------

class _Stdin(io.BytesIO):
    """The workbook piped in as FILE "-", read whole (a zip package is read
    from its end, and roundtrip reads it twice)."""

    name = "<stdin>"

    def __str__(self) -> str:
        return self.name


def _count(text):
    n = int(text)
    if n < 0:
        raise argparse.ArgumentTypeError(f"{text} is not a count (0 or more)")
    return n


def build_parser():
    from corvel import benchmark

    ap = argparse.ArgumentParser(
        prog="corvel", description="Read, convert and check .xlsx workbooks with corvel.",
        epilog="Without FILE, a command reads the bundled sample workbook.")
    ap.add_argument("--version", action="version", version=f"corvel {corvel.__version__}")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def file_arg(p, optional=True):
        if optional:
            p.add_argument("file", nargs="?", help="an .xlsx file, - for standard input (default: the bundled sample)")
        else:
            p.add_argument("file", help="an .xlsx file, - for standard input")

    p = sub.add_parser("info", help="overview of each worksheet, without loading its cells",
                       description="Per worksheet: the declared and the scanned used range, the elements "
                       "besides the cells (merged cells, column widths, conditional formats, ...), the rows "
                       "with their own formatting and the styles at the used range's corners.")
    file_arg(p)
    p.add_argument("--json", action="store_true", help="print JSON instead of a table")
    p.add_argument("--quick", action="store_true", help="do not read the cells: no scanned range, "
                   "corners of the declared range")
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("rows", help="print the first rows of a worksheet",
                       description="Prints a worksheet's rows as a table cut to the terminal's width, or as CSV. "
                       "Formula cells show the results the file stores unless --formulas is given.")
    file_arg(p)
    p.add_argument("-s", "--sheet", help="sheet name (default: the first sheet)")
    p.add_argument("-n", "--first", type=_count, default=20, help="how many rows (default 20; 0 for all)")
    p.add_argument("--formulas", action="store_true", help="show formulas instead of their stored results")
    p.add_argument("--csv", action="store_true", help="print CSV instead of a table")
    p.set_defaults(func=cmd_rows)

    p = sub.add_parser("convert", help="write a worksheet (or every one) as CSV or Parquet",
                       description="Writes a worksheet's values to a CSV file (UTF-8; every line as wide as the "
                       "sheet's used range) or, for an OUT ending in .parquet or with --parquet, a Parquet file "
                       "(needs pyarrow; the first row names the columns, typed as to_arrow types them); both "
                       "stream, in bounded memory.  With --all, one file per sheet, named OUT-<sheet>.csv "
                       "(or .parquet).")
    file_arg(p, optional=False)
    p.add_argument("out", help="the file to write")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--csv", action="store_true", help="write CSV whatever OUT's extension")
    kind.add_argument("--parquet", action="store_true", help="write Parquet whatever OUT's extension")
    p.add_argument("--no-header", action="store_true",
                   help="Parquet: the first row is data; the columns are named 0, 1, ...")
    group = p.add_mutually_exclusive_group()
    group.add_argument("-s", "--sheet", help="sheet name (default: the first sheet)")
    group.add_argument("--all", action="store_true", help="every sheet, one CSV file each")
    p.add_argument("--formulas", action="store_true", help="write formulas instead of their stored results")
    p.set_defaults(func=cmd_convert)

    p = sub.add_parser("roundtrip", help="open a workbook for editing, save it, report what changed",
                       description="Opens FILE editable, saves it to OUT and reports which parts are identical, "
                       "and per sheet whether it was copied as stored or rewritten from its cells; for a "
                       "rewritten sheet, every cell whose stored value (a formula's stored result included), "
                       "formula or shared-string item differs after reopening.  Exits 1 when anything differs "
                       "or is missing.")
    file_arg(p, optional=False)
    p.add_argument("out", help="the .xlsx file to write")
    p.add_argument("--rewrite", action="store_true",
                   help="write every sheet from its cells, as if it had been edited (checks the writer)")
    p.set_defaults(func=cmd_roundtrip)

    p = sub.add_parser("bench", help="benchmark the API against the engine and peer libraries",
                       description=benchmark.__doc__.split("\n\n", 1)[1] if benchmark.__doc__ else None,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    benchmark.add_arguments(p)
    p.set_defaults(func=cmd_bench)

    p = sub.add_parser("dimension", help="print each worksheet's declared used range")
    file_arg(p)
    p.set_defaults(func=cmd_dimension)

    p = sub.add_parser("strings", help="print the shared-string count and the first strings")
    file_arg(p)
    p.add_argument("-n", "--first", type=_count, default=10, help="how many strings to print (default 10)")
    p.set_defaults(func=cmd_strings)
    return ap


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        if getattr(args, "file", None) == "-":
            args.file = _Stdin(sys.stdin.buffer.read())
        return args.func(args)
    except WorkbookError as e:
        print(f"corvel: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:  # pragma: no cover - a closed pager
        return 0
    except (OSError, csv.Error) as e:
        print(f"corvel: {e.strerror or e}: {e.filename!r}" if isinstance(e, OSError) and e.filename
              else f"corvel: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("corvel: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
