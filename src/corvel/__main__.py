"""Command line: python -m corvel {info,dimension,strings,rows} [FILE.xlsx]"""

import argparse
import os
import sys
from corvel import package, reader
from corvel.archive import open_package

SAMPLE = os.path.join(os.path.dirname(__file__), "data", "sample.xlsx")


def cmd_info(args):
    from corvel.info import to_json, to_text, workbook_info

    infos = workbook_info(args.file or SAMPLE, scan=not args.quick)
    print(to_json(infos) if args.json else to_text(infos))
    return 0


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


def cmd_rows(args):
    from corvel.styles import Styles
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
        epoch = MAC_EPOCH if package.uses_1904_epoch(zf) else WINDOWS_EPOCH
        st_part = package.styles_part(zf)
        styles = Styles.from_xml(zf.read(st_part)) if st_part in zf.NameToInfo else Styles()
        parser = WorksheetParser(strings, epoch=epoch, date_formats=styles.date_styles,
                                 timedelta_formats=styles.duration_styles)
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
    p = sub.add_parser("info", help="overview of each worksheet without loading its cells")
    p.add_argument("file", nargs="?", help="an .xlsx file (default: the bundled sample)")
    p.add_argument("--json", action="store_true", help="print JSON instead of a table")
    p.add_argument("--quick", action="store_true",
                   help="do not read the cells: no scanned range, corners of the declared range")
    p.set_defaults(func=cmd_info)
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
