"""Command line: python -m corvel {dimension,strings} [FILE.xlsx]"""

import argparse
import os
import sys
import zipfile

from corvel import package, reader

SAMPLE = os.path.join(os.path.dirname(__file__), "data", "sample.xlsx")


def cmd_dimension(args):
    path = args.file or SAMPLE
    with zipfile.ZipFile(path) as zf:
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
    with zipfile.ZipFile(path) as zf:
        part = package.shared_strings_part(zf)
        if part is None or part not in zf.NameToInfo:
            print(f"{path}: no shared strings")
            return 0
        strings = reader.read_shared_strings(lambda: zf.open(part))
    print(f"{len(strings)} shared strings in {part}")
    for i, s in enumerate(strings[: args.first]):
        print(f"{i}\t{str(s)!r}")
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
    args = ap.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
