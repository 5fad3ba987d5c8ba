"""Command line: python -m corvel {dimension,strings,rows} [FILE.xlsx]"""

import argparse
import os
import sys
from corvel import package, reader
from corvel.archive import open_package

SAMPLE = os.path.join(os.path.dirname(__file__), "data", "sample.xlsx")


def cmd_dimension(args):
    path = args.file or SAMPLE
    with open_package(path) as zf:
        sheets = package.worksheets(zf)
        if not sheets:
            print(f"{path}: no worksheets found")
            return 1
        for name, part in sheets:
            ref = reader.find_dimension(lambda: zf.open(part))
            print(f"{name}\t{part}\t{ref if ref is not None else '(no dimension)'}")
    return 0


def cmd_strings(args):
    path = args.file or SAMPLE
    with open_package(path) as zf:
        part = package.shared_strings_part(zf)
        if part is None or part not in zf.NameToInfo:
            print(f"{path}: no shared strings")
            return 0
        strings = reader.read_shared_strings(lambda: zf.open(part))
    print(f"{len(strings)} shared strings in {part}")
    for i, s in enumerate(strings[: args.first]):
        print(f"{i}\t{str(s)!r}")
    return 0


def _date_styles(zf):
    """Style ids (cellXfs indexes) whose number format shows a date or a duration."""
    import re
    import xml.etree.ElementTree as ET

    builtin_dates = set(range(14, 23)) | {45, 46, 47}
    durations = {46}
    try:
        root = ET.fromstring(zf.read("xl/styles.xml"))
    except (KeyError, ET.ParseError):
        return set(), set()
    ns = {"m": package.MAIN_NS[0]}
    custom = {int(n.get("numFmtId")): n.get("formatCode", "") for n in root.findall("m:numFmts/m:numFmt", ns)}
    dates, tds = set(), set()
    for i, xf in enumerate(root.findall("m:cellXfs/m:xf", ns)):
        fid = int(xf.get("numFmtId", 0))
        code = re.sub(r'"[^"]*"|\[[^]]*\]', "", custom.get(fid, ""))
        if fid in builtin_dates or re.search(r"[dmyhs]", code, re.I):
            dates.add(i)
        if fid in durations or re.search(r"\[h+\]|\[m+\]|\[s+\]", custom.get(fid, "")):
            tds.add(i)
    return dates, tds


def cmd_rows(args):
    from corvel.worksheet import ReadOnlyWorksheet, WorksheetParser
    from corvel.utils.datetime import MAC_EPOCH, WINDOWS_EPOCH

    path = args.file or SAMPLE
    with open_package(path) as zf:
        sheets = package.worksheets(zf)
        if not sheets:
            print(f"{path}: no worksheets found")
            return 1
        names = [n for n, _ in sheets]
        if args.sheet is None:
            name, part = sheets[0]
        elif args.sheet in names:
            name, part = sheets[names.index(args.sheet)]
        else:
            print(f"no sheet {args.sheet!r}; sheets: {', '.join(names)}")
            return 1
        ss_part = package.shared_strings_part(zf)
        strings = reader.read_shared_strings(lambda: zf.open(ss_part)) if ss_part in zf.NameToInfo else []
        wb = zf.read(package.workbook_part(zf))
        epoch = MAC_EPOCH if b'date1904="1"' in wb or b"date1904='1'" in wb or b'date1904="true"' in wb else WINDOWS_EPOCH
        dates, tds = _date_styles(zf)
        parser = WorksheetParser(strings, epoch=epoch, date_formats=dates, timedelta_formats=tds)
        ws = ReadOnlyWorksheet(lambda: zf.open(part), parser, title=name)
        total = zf.getinfo(part).file_size
        print(f"{name} ({part}, {total:,} bytes)")
        shown = 0
        for idx, row in ws.iter_rows(values_only=True):
            if shown < args.first:
                print(f"{idx:>7} | " + " | ".join("" if v is None else str(v) for v in row))
                shown += 1
            elif not args.count:
                break
            elif idx % 100_000 == 0:
                print(f"... row {idx:,}", file=sys.stderr)
        if ws.used_python:
            print("(read by the pure-Python reader)", file=sys.stderr)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="corvel", description="Inspect .xlsx workbooks with corvel.")
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("dimension", help="print each worksheet's declared used range")
    p.add_argument("file", nargs="?", help="an .xlsx file (default: the bundled sample)")
    p.set_defaults(func=cmd_dimension)
    p = sub.add_parser("strings", help="print the shared-string count and the first strings")
    p.add_argument("file", nargs="?", help="an .xlsx file (default: the bundled sample)")
    p.add_argument("-n", "--first", type=int, default=10, help="how many strings to print (default 10)")
    p.set_defaults(func=cmd_strings)
    p = sub.add_parser("rows", help="print the first rows of a worksheet as a table (values)")
    p.add_argument("file", nargs="?", help="an .xlsx file (default: the bundled sample)")
    p.add_argument("-s", "--sheet", help="sheet name (default: the first sheet)")
    p.add_argument("-n", "--first", type=int, default=20, help="how many rows to print (default 20)")
    p.add_argument("--count", action="store_true", help="read to the end, showing progress")
    p.set_defaults(func=cmd_rows)
    args = ap.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
