"""atheris harness for the public API on whole workbook files.

    python fuzz/fuzz_workbook.py -max_total_time=60 [corpus_dir]

Input: the first byte picks what is done; the rest is an .xlsx file (raw
bytes, or with the first byte odd, a small valid workbook whose worksheet
part is replaced by the rest of the input).  The file is opened read-only
(every sheet's rows, values and cells, the used range), editable (and saved;
with bit 8, edited through arguments at the bounds, then saved again), and
given to workbook_info.
Contract: a workbook either reads or fails with a corvel WorkbookError (one
line); any other exception, and a crash, is a finding.
"""

import datetime as dt
import io
import sys
import warnings
import zipfile

import atheris

with atheris.instrument_imports():
    import corvel
    from corvel.errors import WorkbookError

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def wrap(sheet):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="a" Type="{REL}/officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" '
                                      'r:id="s"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="s" '
                                                 f'Type="{REL}/worksheet" Target="worksheets/s.xml"/>'
                                                 f'<Relationship Id="t" Type="{REL}/sharedStrings" '
                                                 'Target="sharedStrings.xml"/></Relationships>')
        z.writestr("xl/sharedStrings.xml", f'<sst xmlns="{MAIN}"><si><t>a</t></si><si><t>b</t></si></sst>')
        z.writestr("xl/worksheets/s.xml", sheet)
    return buf.getvalue()


# Arguments at and past the bounds of a sheet and of 64-bit integers.
BOUNDS = [1, 2, 0, -1, 16_384, 16_385, 1_048_576, 1_048_577, 2 ** 31, 2 ** 32 + 1, 2 ** 63 - 1, 2 ** 64, None]


def edit(book, rest):
    """Edits the first sheet with arguments picked by the input's last
    bytes, then saves: an argument out of bounds is a ValueError or
    TypeError; anything else the call raises is a finding."""
    ws = book.worksheets[0]
    pick = [BOUNDS[b % len(BOUNDS)] for b in rest[-4:]] + [None] * 4
    try:
        for row in ws.iter_rows(min_row=pick[0] or 1, max_row=pick[1], min_col=pick[2] or 1, max_col=pick[3],
                                values_only=True):
            break
    except (ValueError, TypeError):
        pass
    value = VALUES[rest[-1] % len(VALUES)] if rest else 1.5
    try:
        ws.cell(pick[0] or 1, pick[2] or 1, value)
    except (ValueError, TypeError):
        pass
    ws.append([1, "text", None, True])
    rule = RULES[rest[0] % len(RULES)] if rest else "raise"
    try:
        book.save(io.BytesIO(), non_finite=rule)
    except ValueError as e:
        # A value no cell can store (named), or a rule that is none.
        if not str(e).startswith(("cell ", "non_finite is one of", "sheet ", "the styles part ")):
            raise


# Values a cell is given: every kind, and some it cannot hold.
VALUES = ["=edited", 1.5, float("nan"), float("-inf"), "", "a\r\nb", dt.date(2024, 2, 29), dt.timedelta(hours=-5),
          dt.time(23, 59), True, None, 2 ** 70, b"bytes", [1], 1j]
RULES = ["raise", "error", "empty", "zero"]


def TestOneInput(data):
    if len(data) < 2:
        return
    mode, rest = data[0], data[1:]
    blob = wrap(rest) if mode & 1 else rest
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            with corvel.open(io.BytesIO(blob), formulas=bool(mode & 2)) as wb:
                for sheet in wb:
                    list(sheet.rows())
                    list(sheet.rows(2, 5, 2, 4, values=False))
                    sheet.used_range()
        except WorkbookError as e:
            assert "\n" not in str(e), str(e)
        try:
            book = corvel.open(io.BytesIO(blob), editable=True)
            text = 0
            for ws in book:
                text += sum(len(v) for row in ws.values() for v in row if isinstance(v, str))
            # Cells share their strings in the file but each is written in
            # full: a shared-string bomb would write gigabytes.
            if text < 20_000_000:
                book.save(io.BytesIO())
                if mode & 16:
                    # Every sheet written from its cells, stored forms and all.
                    for ws in book:
                        ws._touched = True
                    try:
                        book.save(io.BytesIO())
                    except ValueError as e:
                        # A stored NaN, a row past the sheet: refused in a sentence.
                        if not str(e).startswith(("cell ", "sheet ", "the styles part ")):
                            raise
                if mode & 8 and len(book):
                    edit(book, rest)
        except WorkbookError as e:
            assert "\n" not in str(e), str(e)
        if mode & 4:
            try:
                corvel.workbook_info(io.BytesIO(blob))
            except WorkbookError:
                pass


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
