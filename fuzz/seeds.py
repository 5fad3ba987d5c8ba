"""Seeds the fuzz corpora with the parts of real workbooks.

    python fuzz/seeds.py [WORKBOOKS_DIR] [OUT_DIR]

For every .xlsx under WORKBOOKS_DIR (default: $CORVEL_CORPUS, else
../shared/corpus), writes its worksheet and shared-string parts of at most
--max-kb KiB into OUT_DIR/<harness>/, each laid out as that harness reads its
input: the part's bytes with the option bytes that select it as a raw
document (atheris's FuzzedDataProvider takes integers from the end of the
input; fuzz_arguments.py reads an 8-byte header from the front).
"""

import argparse
import hashlib
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

# harness -> [(prefix, suffix)] for worksheet parts and for shared-string parts
SHEET_LAYOUTS = {
    "fuzz_find_dimension": [(b"", b"\xff\xff\x00\x00")],  # step 65536, raw document
    "fuzz_row_reader": [(b"", bytes([flags, 0])) for flags in (0, 2, 5)],
    "fuzz_arguments": [(bytes([0, 0, 0, 0, 0, 0, 0, 0]), b""), (bytes([0x4A, 3, 4, 1, 2, 0, 0x85, 0]), b"")],
    "fuzz_writer": [(bytes([0, 0, 0, 0, 0, 0, 0, 0]), b""), (bytes([1, 4, 1, 1, 2, 1, 3, 0]), b"")],
    "fuzz_workbook": [(b"\x01", b""), (b"\x07", b"")],
    "fuzz_prescan": [(bytes([2, 0, 1, 0, 0, 0, 0, 0]), b""), (bytes([0, 7, 3, 1, 2, 0, 1, 0]), b"")],
    "fuzz_store": [(bytes([0, 0, 0, 0, 0x21, 0x60, 0x45, 0xC3]), b""), (bytes([0x83, 0, 1, 3, 0x22, 0x85, 0xA1, 0x40]), b"")],
    "fuzz_columns": [(bytes([0, 0, 0, 1, 0, 0, 0, 0]), b""), (bytes([2, 1, 3, 4, 1, 3, 1, 2]), b""),
                     (bytes([0x80, 1, 1, 0, 1, 0, 0, 5]), b"")],
}
STRINGS_LAYOUTS = {
    "fuzz_read_string_table": [(b"", b"\x00")],
    "fuzz_arguments": [(bytes([0, 0, 0, 0x80, 0, 0, 0, 0]), b""), (bytes([1, 0, 0, 0x80, 4, 4, 0x83, 0]), b"")],
}


def parts(path, max_bytes):
    try:
        with zipfile.ZipFile(path) as zf:
            for info in zf.infolist():
                name = info.filename.replace("\\", "/").lower()
                if info.file_size > max_bytes or not name.endswith(".xml"):
                    continue
                kind = "sheet" if "/worksheets/" in name else "strings" if "sharedstrings" in name else None
                if kind:
                    try:
                        yield kind, zf.read(info)
                    except (zipfile.BadZipFile, OSError, RuntimeError, ValueError, EOFError):
                        continue
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        return


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.environ.get("CORVEL_CORPUS") or os.path.join(HERE, "..", "..", "shared", "corpus")
    ap.add_argument("workbooks", nargs="?", default=default)
    ap.add_argument("out", nargs="?", default=os.path.join(HERE, "corpora"))
    ap.add_argument("--max-kb", type=int, default=32)
    args = ap.parse_args()
    written = {}
    for root, _, files in os.walk(args.workbooks):
        for f in sorted(files):
            if not f.lower().endswith((".xlsx", ".xlsm")):
                continue
            path = os.path.join(root, f)
            if os.path.getsize(path) <= args.max_kb * 1024 * 4:
                # whole files for the harness of the public API
                with open(path, "rb") as fh:
                    whole = fh.read()
                folder = os.path.join(args.out, "fuzz_workbook")
                os.makedirs(folder, exist_ok=True)
                for prefix in (b"\x00", b"\x06"):
                    seed = prefix + whole
                    with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as out:
                        out.write(seed)
                    written["fuzz_workbook"] = written.get("fuzz_workbook", 0) + 1
            for kind, data in parts(path, args.max_kb * 1024):
                for harness, layouts in (SHEET_LAYOUTS if kind == "sheet" else STRINGS_LAYOUTS).items():
                    folder = os.path.join(args.out, harness)
                    os.makedirs(folder, exist_ok=True)
                    for prefix, suffix in layouts:
                        seed = prefix + data + suffix
                        name = hashlib.sha1(seed).hexdigest()
                        with open(os.path.join(folder, name), "wb") as out:
                            out.write(seed)
                        written[harness] = written.get(harness, 0) + 1
    for harness, n in sorted(written.items()):
        print(f"{harness}: {n} seeds in {os.path.join(args.out, harness)}")


if __name__ == "__main__":
    main()
