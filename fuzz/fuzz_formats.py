"""atheris harness for formats, sheet structure and sheet management.

    python fuzz/fuzz_formats.py -max_total_time=60 [corpus_dir]

The input is a program: each step takes an operation and its arguments from
the bytes (atheris's FuzzedDataProvider).  A write-only workbook gets formats
(fields of every kind, odd classes, bounds past the limits), column and row
settings, panes, filters, merged ranges, links, comments and rows of values
laid out for the engine's whole-row path and off it; an edited workbook gets
sheets created, copied, moved, hidden, renamed and deleted, cells given
formulas naming them and formats.  Both are saved and read back, structure
included.  The engine's SheetWriter.set_layout and write_values are called
with odd layouts and values directly.  Contract: only the exceptions in
EXPECTED, an interrupt comes out unchanged, calls after an error still work,
and a saved workbook reads back; a crash or anything else is a finding.
"""

import datetime as dt
import io
import sys

import atheris

with atheris.instrument_imports():
    import corvel
    from corvel import _corvel
    from corvel.cell import Cell
    from corvel.edit.sheets import rewrite_references
    from corvel.styles import StyleList
    from corvel.write.cells import writer_helpers

# ImportError: lxml=True where lxml is not installed, said as such.
EXPECTED = (TypeError, ValueError, IndexError, KeyError, OverflowError, ImportError)
SAMPLE = None


class Interrupt(BaseException):
    """Stands for Ctrl-C: must never be wrapped or swallowed."""


class Odd:
    """A value of no type a cell or an argument takes, whose str() interrupts."""

    def __str__(self):
        raise Interrupt


LIMITS = [0, 1, -1, 2, 16_384, 16_385, 1_048_576, 1_048_577, 2**31, 2**63, -(2**63), True, 1.5, None, "B", "XFD",
          "XFE", "A1", "B2:D9", "B:D", "3:7", "", "zz", Odd()]
FIELDS = ["num_format", "bold", "italic", "underline", "font_name", "font_size", "font_color", "bg_color", "border",
          "border_color", "align", "valign", "text_wrap", "colour"]
FIELD_VALUES = [True, False, "0.00", "yyyy-mm-dd", "red", "#1F4E79", "FF00FF00", "theme:4", "thin", "center",
                "vcenter", "double", 11, 409, 410, 0, "Calibri", "x" * 40, "\x00", None, 1.5, Odd()]


def value(fdp):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeIntInRange(-(2**64), 2**64)
    if kind == 2:
        return fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.ConsumeFloat()
    if kind == 3:
        return fdp.ConsumeUnicodeNoSurrogates(12)
    if kind == 4:
        return "=" + fdp.ConsumeUnicodeNoSurrogates(12)
    if kind == 5:
        return corvel.Text("=" + fdp.ConsumeUnicodeNoSurrogates(8))
    if kind == 6:
        return dt.date(1900 + fdp.ConsumeIntInRange(0, 8000), 1, 1)
    if kind == 7:
        return dt.datetime(2024, 1, 1, fdp.ConsumeIntInRange(0, 23))
    if kind == 8:
        return dt.timedelta(seconds=fdp.ConsumeIntInRange(-(10**6), 10**6))
    if kind == 9:
        return fdp.ConsumeBool()
    if kind == 10:
        return dt.time(fdp.ConsumeIntInRange(0, 23))
    return Odd()


def pick(fdp, items):
    return items[fdp.ConsumeIntInRange(0, len(items) - 1)]


def a_format(fdp):
    fields = {pick(fdp, FIELDS): pick(fdp, FIELD_VALUES) for _ in range(fdp.ConsumeIntInRange(0, 3))}
    try:
        return corvel.Format(**fields)
    except EXPECTED:
        return None if fdp.ConsumeBool() else pick(fdp, LIMITS)


def new_workbook(fdp):
    try:
        wb = corvel.new_workbook(lxml=fdp.ConsumeBool(), non_finite=pick(fdp, ["raise", "error", "empty"]))
    except ImportError:
        wb = corvel.new_workbook(lxml=False)
    ws = wb.create_sheet("S")
    layouts = [[1, "a", 2.5], [dt.date(2024, 1, 1), None, "=A1"], [True, corvel.Text("=x"), 3]]
    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        op = fdp.ConsumeIntInRange(0, 10)
        try:
            if op == 0:
                ws.set_column(pick(fdp, LIMITS), width=pick(fdp, [None, 0, 8.5, 255, 256, -1, "w"]),
                              format=a_format(fdp), hidden=fdp.ConsumeBool())
            elif op == 1:
                ws.set_row(pick(fdp, LIMITS), height=pick(fdp, [None, 0, 15, 409, 410]), format=a_format(fdp),
                           hidden=fdp.ConsumeBool())
            elif op == 2:
                ws.freeze_panes(pick(fdp, LIMITS) if fdp.ConsumeBool() else (pick(fdp, LIMITS), pick(fdp, LIMITS)))
            elif op == 3:
                ws.autofilter(pick(fdp, LIMITS))
            elif op == 4:
                ws.merge_range(pick(fdp, LIMITS))
            elif op == 5:
                ws.add_hyperlink(pick(fdp, LIMITS), fdp.ConsumeUnicodeNoSurrogates(10), tooltip=pick(fdp, [None, "t", 3]))
            elif op == 6:
                ws.add_comment(pick(fdp, LIMITS), fdp.ConsumeUnicodeNoSurrogates(10), author=pick(fdp, [None, "a", 1]))
            elif op in (7, 8):
                row = [value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5))]
                formats = None if fdp.ConsumeBool() else (
                    a_format(fdp) if fdp.ConsumeBool() else [a_format(fdp) for _ in range(fdp.ConsumeIntInRange(0, 6))])
                ws.append(row, formats=formats)
            else:
                # Rows repeating a layout: the engine's whole-row path.
                layout = pick(fdp, layouts)
                for _ in range(fdp.ConsumeIntInRange(1, 4)):
                    ws.append(list(layout))
        except EXPECTED:
            pass
    out = io.BytesIO()
    try:
        wb.save(out)
    except EXPECTED:
        return
    read_back(out)


def read_back(data):
    data.seek(0)
    with corvel.open(data) as wb:
        for sheet in wb:
            list(sheet.rows(values=False))
            sheet.merged_ranges, sheet.hyperlinks, sheet.comments, sheet.column_widths, sheet.frozen_panes
            for row in sheet.rows(1, 3, values=False):
                for cell in row:
                    cell.format


def edited_workbook(fdp):
    wb = corvel.open(io.BytesIO(SAMPLE), editable=True)
    names = ["Sales", "Notes", "New", "It's", "a b", "Sheet3", "X" * 31, "bad/name", "", "'q", "sales"]
    for _ in range(fdp.ConsumeIntInRange(0, 12)):
        op = fdp.ConsumeIntInRange(0, 8)
        try:
            if op == 0:
                wb.create_sheet(pick(fdp, names + [None]), pick(fdp, [None, 0, -1, 5, "x"]))
            elif op == 1:
                wb.copy_sheet(pick(fdp, names + [3]), pick(fdp, names + [None]))
            elif op == 2:
                wb.move_sheet(pick(fdp, names), pick(fdp, [0, 1, -1, 9, True, "1"]))
            elif op == 3:
                wb.remove_sheet(pick(fdp, names))
            elif op == 4:
                wb[pick(fdp, names + [0, -1, 7])].title = pick(fdp, names + [None, 5])
            elif op == 5:
                wb[pick(fdp, names + [0])].state = pick(fdp, ["visible", "hidden", "veryHidden", "gone"])
            elif op == 6:
                sheet = wb[pick(fdp, names + [0])]
                sheet[pick(fdp, ["A1", "B2", "C9"])] = "=" + pick(fdp, names) + "!A1+" + fdp.ConsumeUnicodeNoSurrogates(6)
            elif op == 7:
                sheet = wb[pick(fdp, names + [0])]
                sheet.cell(pick(fdp, LIMITS), pick(fdp, LIMITS)).format = a_format(fdp)
            else:
                sheet = wb[pick(fdp, names + [0])]
                sheet.add_comment(pick(fdp, LIMITS), fdp.ConsumeUnicodeNoSurrogates(8), pick(fdp, [None, "a", 3]))
        except EXPECTED:
            pass
    wb.defined_names
    out = io.BytesIO()
    try:
        wb.save(out)
    except EXPECTED:
        return
    read_back(out)


def engine_layouts(fdp):
    class Book:
        epoch = None
        iso_dates = False

    class Ws:
        pass

    ws = Ws()
    ws.parent = Book()
    ws.parent._cell_styles = StyleList()
    ws.row_dimensions = pick(fdp, [{}, {1: {"ht": "3"}}, {1: None}])
    pieces = []
    w = _corvel.SheetWriter(ws, pieces.append, fdp.ConsumeBool(), writer_helpers())
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        try:
            if fdp.ConsumeBool():
                n = fdp.ConsumeIntInRange(0, 3)
                types = tuple(pick(fdp, [int, float, str, type(None), bool, dt.date, Odd, list]) for _ in range(n))
                cells = [pick(fdp, [None, Cell(ws, 0, i + 1), Cell(ws, 0, 0), Odd()]) for i in range(n)]
                w.set_layout(pick(fdp, [types, list(types), ()]), cells if fdp.ConsumeBool() else tuple(cells),
                             fdp.ConsumeBool())
            else:
                w.write_values(pick(fdp, [[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))], (), "ab", None]),
                               pick(fdp, LIMITS))
        except EXPECTED:
            pass
    try:
        w.flush()
    except EXPECTED:
        pass


def references(fdp):
    text = fdp.ConsumeUnicodeNoSurrogates(40)
    renames = {pick(fdp, ["data", "it's", "a b", "x"]): pick(fdp, [None, "New", "a'b", "Q1 2024"])}
    out = rewrite_references(text, renames)
    assert out is None or isinstance(out, str)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    which = fdp.ConsumeIntInRange(0, 3)
    try:
        [new_workbook, edited_workbook, engine_layouts, references][which](fdp)
    except Interrupt:
        pass  # came out unchanged: a Ctrl-C is never wrapped


def main():
    global SAMPLE
    import os

    with open(os.path.join(os.path.dirname(corvel.__file__), "data", "sample.xlsx"), "rb") as f:
        SAMPLE = f.read()
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
