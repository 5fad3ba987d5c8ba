"""SheetWriter against the package's own serialisers, and saving workbooks."""

import datetime as dt
import glob
import io
import math
import os
import re
import warnings
import zipfile

import pytest
from hypothesis import example, given, settings, strategies as st

from package_check import check_package, check_written

import corvel
from corvel import _corvel
from corvel.cell import Cell
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.edit.workbook import load_workbook
from corvel.read.helpers import reader_helpers
from corvel.styles import StyleArray
from corvel.styles import StyleList
from corvel.write.cells import escape_text, writer_helpers, write_cell_et, write_cell_lxml
from test_dimension_and_corpus import CORPUS
from test_rows import make_parser, worksheet as sheet_xml
from test_workbook import snapshot

lxml = pytest.importorskip("lxml")


class Book:
    def __init__(self, epoch=WINDOWS_EPOCH, iso_dates=False):
        self._cell_styles = StyleList([StyleArray(), StyleArray((1, 0, 0, 14, 0, 0, 0, 0, 0))])
        self.epoch = epoch
        self.iso_dates = iso_dates


class Sheet:
    def __init__(self, book=None):
        self.parent = book or Book()
        self.row_dimensions = {}
        self._cells = {}


def native_row(ws, cells, lxml_mode, row=1):
    out = []
    w = _corvel.SheetWriter(ws, out.append, lxml_mode, writer_helpers(lxml_mode))
    w.write_row(cells, row)
    w.flush()
    return (b"" if lxml_mode else "").join(out)


def host_row(ws, cells, lxml_mode, row=1):
    write = write_cell_lxml if lxml_mode else write_cell_et
    parts = []
    for c in cells:
        styled = c._style is not None and any(c._style)
        if c._value is None and not styled:
            continue
        parts.append(write(ws, c, styled))
    head = f'<row r="{row}">'
    return (head.encode() + b"".join(parts) + b"</row>") if lxml_mode else head + "".join(parts) + "</row>"


TEXT = st.lists(st.sampled_from(list("ab &<>\"'\t\n\r\x01\x0b\x1f é日𝄞\u2028 =") + ["_x0041_", "_x005F_", "_xD800_"]),
                max_size=12).map("".join)
# Texts whose first sixteen or more characters need no escaping (the escape
# scan skips such blocks whole).
LONG_TEXT = st.tuples(st.text("abcdefgh", min_size=16, max_size=40), TEXT).map("".join)
VALUES = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=True, allow_infinity=True),
    TEXT, TEXT.map(lambda s: "=" + s), LONG_TEXT, LONG_TEXT.map(lambda s: "=" + s),
    st.datetimes(dt.datetime(1800, 1, 1), dt.datetime(9999, 1, 1)), st.dates(dt.date(1800, 3, 1)), st.times(),
)
DTYPES = st.sampled_from(["n", "s", "f", "b", "e", "d", "str", "inlineStr", "x"])


@st.composite
def cells(draw):
    out = []
    for col in sorted(draw(st.sets(st.sampled_from([1, 2, 3, 26, 27, 703, 18278, 18279, 0]), max_size=5))):
        c = Cell("ws", 1, col)
        c._value = draw(VALUES)
        c.data_type = draw(DTYPES)
        c._style = draw(st.sampled_from([None, StyleArray(), StyleArray((1, 0, 0, 14, 0, 0, 0, 0, 0)),
                                         StyleArray((0, 2, 0, 0, 0, 0, 0, 0, 0))]))
        # How a loaded cell was stored: a shared-string index, a formula's
        # type and stored result.
        c._stored = draw(st.sampled_from([None, None, 0, 7, b"n\x0042", b"str\x00a & <b>\r", b"e\x00#N/A",
                                          b"b\x001", b"str\x00 spaced ", b"d\x002024-01-02T03:04:05",
                                          # what no load keeps: ignored alike by both
                                          -1, 2**40, b"no type", b"\x00x", b"str\x00a\x01", b"str\x00\xff",
                                          b"s\x01\x00x", "str\x00x",
                                          # an inline text's runs, and markup that is no such thing
                                          b"is\x00<is><r><rPr><b/></rPr><t>a</t></r><r><t> b</t></r></is>",
                                          b"is\x00<is><r>", b"is\x00<x:is xmlns:x='u'/>"]))
        out.append(c)
    return out


@settings(max_examples=400, deadline=None)
@given(cells(), st.booleans(), st.booleans(), st.sampled_from([WINDOWS_EPOCH, MAC_EPOCH]))
def test_cells_equal_the_host_serialisers(row, lxml_mode, iso, epoch):
    outcomes = []
    for write in (native_row, host_row):
        ws = Sheet(Book(epoch=epoch, iso_dates=iso))
        try:
            outcomes.append((write(ws, row, lxml_mode), list(ws.parent._cell_styles)))
        except ValueError as e:
            outcomes.append(type(e))
    assert outcomes[0] == outcomes[1]


# Decimal values as spreadsheets hold them (few digits, or sixteen to
# eighteen digits near the rounding boundary), and values around powers of ten.
decimal_floats = st.builds(lambda m, e, neg: float(f"{'-' if neg else ''}{m}e{e}"),
                           st.integers(1, 10**18), st.integers(-24, 18), st.booleans())
near_powers = st.builds(lambda e, k: math.nextafter(10.0 ** e, math.inf if k > 0 else -math.inf) if k else 10.0 ** e,
                        st.integers(-6, 17), st.integers(-1, 1))


@given(st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(2**63), 2**63 - 1) | decimal_floats
       | near_powers | st.floats(min_value=1e-5, max_value=1e17))
@example(0.30000000000000004)
@example(9.999999999999999e15)
@example(0.00010000000000000002)
@example(999999999999999.9)
@example(1.7976931348623157e308)
@example(1051527.3933333333)
@example(18.364620000000002)
@example(1e-05)
@example(-0.0)
def test_numbers_are_written_exactly(x):
    # Floats as repr writes them (the shortest text that reads back as the
    # same double), without ".0" after an integral value; integers as before.
    c = Cell("ws", 1, 1)
    c._value = x
    out = native_row(Sheet(), [c], False)
    if isinstance(x, float):
        text = repr(x)[:-2] if repr(x).endswith(".0") else repr(x)
        assert float(text) == x
    else:
        text = "%.16g" % x
    assert out == f'<row r="1"><c r="A1"><v>{text}</v></c></row>'


@pytest.mark.parametrize(
    "value, dtype, lxml_mode, expected",
    [
        (1.5, "n", False, '<c r="A1"><v>1.5</v></c>'),
        ("=SUM(A1:A2)", "f", False, '<c r="A1"><f>SUM(A1:A2)</f><v /></c>'),
        ("=SUM(A1:A2)", "f", True, '<c r="A1"><f>SUM(A1:A2)</f><v></v></c>'),
        ("=", "f", False, '<c r="A1"><f /><v /></c>'),
        (" x", "s", False, '<c r="A1" t="inlineStr"><is><t xml:space="preserve"> x</t></is></c>'),
        ("   ", "s", False, '<c r="A1" t="inlineStr"><is><t>   </t></is></c>'),
        ("   ", "s", True, '<c r="A1" t="inlineStr"><is><t xml:space="preserve">   </t></is></c>'),
        ("a\x01_x0041_", "s", False, '<c r="A1" t="inlineStr"><is><t>a_x0001__x005F_x0041_</t></is></c>'),
        ("a\r", "s", False, '<c r="A1" t="inlineStr"><is><t xml:space="preserve">a&#13;</t></is></c>'),
        ("é\r", "s", True, '<c r="A1" t="inlineStr"><is><t xml:space="preserve">&#233;&#13;</t></is></c>'),
    ],
)
def test_cell_markup(value, dtype, lxml_mode, expected):
    c = Cell("ws", 1, 1)
    c._value, c.data_type = value, dtype
    out = native_row(Sheet(), [c], lxml_mode)
    if lxml_mode:
        out = out.decode()
    assert out == f'<row r="1">{expected}</row>'


@pytest.mark.parametrize("lxml_mode", [False, True])
@pytest.mark.parametrize(
    "value, rule, expected",
    [
        (float("nan"), "error", '<c r="A1" t="e"><v>#NUM!</v></c>'),
        (float("-inf"), "error", '<c r="A1" t="e"><v>#DIV/0!</v></c>'),
        (float("inf"), "empty", '<c r="A1" />'),
        (float("inf"), "raise", "cell A1: inf cannot be stored"),
        (__import__("decimal").Decimal("NaN"), "raise", "cell A1: Decimal[(]'NaN'[)] cannot be stored"),
    ],
)
def test_nan_and_infinity_follow_the_workbook_rule(value, rule, expected, lxml_mode):
    # Spreadsheet numbers have no NaN or infinity: they were written as an
    # empty <v>, losing the value without a word.
    c = Cell("ws", 1, 1)
    c._value, c.data_type = value, "n"
    ws = Sheet()
    ws.parent._non_finite = rule
    if rule == "raise":
        with pytest.raises(ValueError, match=expected):
            native_row(ws, [c], lxml_mode)
        return
    out = native_row(ws, [c], lxml_mode)
    out = out.decode() if lxml_mode else out
    assert out == f'<row r="1">{expected.replace(" />", "></c>") if lxml_mode else expected}</row>'


@given(TEXT)
def test_text_survives_escaping(text):
    from corvel.read.strings import unescape_text

    assert unescape_text(escape_text(text)) == text


def test_row_attributes_and_errors():
    ws = Sheet()
    ws.row_dimensions = {5: {"r": "7", "ht": "20\t"}}
    assert native_row(ws, [], False, 5) == '<row r="7" ht="20&#09;"></row>'
    assert native_row(ws, [], True, 5) == b'<row r="7" ht="20&#9;"></row>'
    ws.row_dimensions = {5: {"ht": 20}}
    with pytest.raises(TypeError):
        native_row(ws, [], False, 5)
    with pytest.raises(TypeError, match="missing helper date_value_raw"):
        h = writer_helpers()
        del h["date_value_raw"]
        _corvel.SheetWriter(Sheet(), print, False, h)


def test_sheet_data_routes():
    ws = Sheet()
    for key in [(2, 1), (1, 2), (1, 1)]:
        c = Cell(ws, *key)
        c.value = key[0] * 10 + key[1]
        ws._cells[key] = c
    ws.row_dimensions = {3: {"hidden": "1"}}
    out = []
    w = _corvel.SheetWriter(ws, out.append, False, writer_helpers())
    w.write_sheet_data(lambda: pytest.fail("the dict route needs no fallback"))
    assert "".join(out) == ('<sheetData><row r="1"><c r="A1"><v>11</v></c><c r="B1"><v>12</v></c></row>'
                            '<row r="2"><c r="A2"><v>21</v></c></row><row r="3" hidden="1"></row></sheetData>')
    ws._cells[(1, "A")] = ws._cells[(1, 1)]
    out.clear()
    w = _corvel.SheetWriter(ws, out.append, False, writer_helpers())
    w.write_sheet_data(lambda: [(1, [ws._cells[(1, 1)]])])
    assert "".join(out) == '<sheetData><row r="1"><c r="A1"><v>11</v></c></row></sheetData>'
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        _corvel.SheetWriter(ws, out.append, False, writer_helpers()).write_sheet_data(lambda: [(1, [], 0)])


@pytest.mark.parametrize(
    "epoch, value, serial",
    [
        (WINDOWS_EPOCH, dt.datetime(1900, 1, 1), "1"),
        (WINDOWS_EPOCH, dt.datetime(1900, 3, 1), "61"),
        (WINDOWS_EPOCH, dt.datetime(1900, 1, 1, 12), "1.5"),
        (MAC_EPOCH, dt.datetime(1904, 1, 2, 6), "1.25"),
    ],
)
def test_stored_dates_become_serials(epoch, value, serial, tmp_path):
    # through a store: a date-formatted cell, saved and read back
    from test_workbook import make_xlsx

    styles = ('<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs>'
              '<xf numFmtId="0"/><xf numFmtId="22"/></cellXfs></styleSheet>')
    wb = load_workbook(make_xlsx('<sheetData><row r="1"><c r="A1" s="1"><v>0.5</v></c></row></sheetData>', styles,
                                 epoch == MAC_EPOCH))
    ws = wb["Data"]
    ws["A1"].value = value
    wb.save(tmp_path / "d.xlsx")
    with zipfile.ZipFile(tmp_path / "d.xlsx") as z:
        assert f'<c r="A1" s="1"><v>{serial}</v></c>' in z.read("xl/sheets/data.xml").decode()
    assert load_workbook(tmp_path / "d.xlsx")["Data"]["A1"].value == value


# ---- saving real workbooks ---------------------------------------------------------------

WORKBOOKS = [p for p in sorted(glob.glob(os.path.join(CORPUS, "**", "*.xlsx"), recursive=True))
             if os.path.getsize(p) <= 3_000_000]


def comparable(snap):
    """Cells and kept elements as a reload can give them back (an empty cell
    without style is not written; the dimension follows the cells)."""
    out = []
    for title, cells, elements, dims in snap:
        norm = {k: (v, t if t != "inlineStr" else "s", s, stored) for k, (v, t, s, stored) in cells.items()
                if v is not None or any(s)}
        out.append((title, norm, [e for e in elements if not e[0].endswith("}dimension")], dims))
    return out


def calamine_values(source):
    """Every sheet's values as python-calamine reads them (stored results of
    formulas included), or the kind of error it raises."""
    try:
        import python_calamine as calamine
    except ImportError:
        return None  # the second reader is missing: only corvel's reading is compared
    try:
        book = (calamine.CalamineWorkbook.from_path(str(source)) if isinstance(source, str)
                else calamine.CalamineWorkbook.from_filelike(io.BytesIO(source)))
        return [[[v.strip() if isinstance(v, str) else v for v in row]
                 for row in book.get_sheet_by_name(n).to_python(skip_empty_area=False)] for n in book.sheet_names]
    except Exception as e:  # noqa: BLE001 - what calamine cannot read, it cannot read twice alike
        return type(e).__name__


@pytest.mark.skipif(not WORKBOOKS, reason="corpus not available")
@pytest.mark.parametrize("path", WORKBOOKS, ids=[os.path.relpath(p, CORPUS) for p in WORKBOOKS])
def test_save_and_reload_keeps_everything(path):
    if os.path.basename(path) == "poc-shared-strings.xlsx":
        pytest.skip("a shared-string bomb: written inline, its strings would take gigabytes")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            wb = load_workbook(path)
        except Exception:  # noqa: BLE001 - unreadable files are another test's business
            pytest.skip("does not load")
        if any(e.tag.endswith("}sheetData") for ws in wb.worksheets for e in ws.elements):
            pytest.skip("cells in a namespace this reader does not know yet (Strict OOXML)")
        before = comparable(snapshot(wb))
        # Unchanged, every part is copied as stored.
        unchanged = io.BytesIO()
        wb.save(unchanged)
        # Every sheet written from its cells, as edited sheets are.
        for ws in wb.worksheets:
            ws._touched = True
        out = io.BytesIO()
        try:
            wb.save(out)
        except ValueError as e:  # text that no XML can carry (a formula with a control character)
            pytest.skip(str(e))
        out.seek(0)
        after = comparable(snapshot(load_workbook(out)))
    assert after == before
    check_written(unchanged, path)
    check_written(out, path)
    # A second reader sees the same values, formula results included (text
    # compared without the surrounding spaces it drops where a part does
    # not ask to keep them).
    expected = calamine_values(path)
    if expected is not None and not isinstance(expected, str):
        assert calamine_values(out.getvalue()) == expected
    with zipfile.ZipFile(path) as a, zipfile.ZipFile(out) as b, zipfile.ZipFile(unchanged) as c:
        sheets = {ws._part for ws in wb.worksheets}
        # a name stored twice is saved once, as the entry readers see
        assert [i.filename for i in a.infolist() if a.NameToInfo[i.filename] is i] == b.namelist() == c.namelist()
        for name in c.namelist():
            assert a.read(name) == c.read(name), name
            if name not in sheets:
                assert a.read(name) == b.read(name), name


# ---- write-only workbooks -------------------------------------------------------------

def test_write_only_round_trip(tmp_path):
    from corvel.write.writeonly import WriteOnlyWorkbook

    rows = [["name", "n", "when", "formula", None, "flag"]]
    rows += [[f"r{i} _x0041_ \x02", i * 1.5, dt.datetime(2024, 1, 1 + i % 28, 12), f"=B{i + 2}*2", None, i % 2 == 0]
             for i in range(50)]
    rows += [[dt.date(2020, 5, 17), dt.time(6, 30), dt.timedelta(hours=30)]]
    wb = WriteOnlyWorkbook()
    ws = wb.create_sheet("Data")
    for row in rows:
        ws.append(row)
    wb.create_sheet()
    wb.save(tmp_path / "w.xlsx")
    check_package(tmp_path / "w.xlsx")
    back = load_workbook(tmp_path / "w.xlsx")
    assert back.sheet_names == ["Data", "Sheet2"]
    got = list(back["Data"].values())
    width = len(rows[0])
    assert got == [tuple(r + [None] * (width - len(r))) for r in rows[:-1]] + [
        (dt.datetime(2020, 5, 17), dt.time(6, 30), dt.timedelta(hours=30)) + (None,) * (width - 3)]


def test_write_only_rows_of_varying_types(tmp_path):
    # Each column's kind changes from row to row, so no two rows share their
    # types: a number after a date must not keep the date's format, and an
    # empty value after a text must leave no cell behind.
    from corvel.write.writeonly import WriteOnlyWorkbook

    kinds = [lambda i: dt.datetime(2024, 2, 1 + i % 28), lambda i: i + 0.25, lambda i: None, lambda i: f"t{i}",
             lambda i: dt.date(2021, 3, 1 + i % 28), lambda i: i, lambda i: f"=A{i + 1}", lambda i: i % 3 == 0]
    rows = [[kinds[(i + 3 * c) % len(kinds)](i) for c in range(5)] for i in range(80)]
    wb = WriteOnlyWorkbook()
    ws = wb.create_sheet("Data")
    for row in rows:
        ws.append(row)
    wb.save(tmp_path / "v.xlsx")
    check_package(tmp_path / "v.xlsx")
    got = list(load_workbook(tmp_path / "v.xlsx")["Data"].values())
    expected = [tuple(dt.datetime.combine(v, dt.time()) if type(v) is dt.date else v for v in row) for row in rows]
    assert got == expected


def test_a_write_only_row_that_fails_is_not_written(tmp_path):
    # A row failing part way used to stay half-written (a <row> without its
    # end) and take its row number: the saved sheet was malformed XML.
    from corvel.write.writeonly import WriteOnlyWorkbook

    wb = WriteOnlyWorkbook()
    ws = wb.create_sheet("Data")
    ws.append([1, "a"])
    for row, error in [([2, 10**400, "b"], ValueError), ("text", TypeError), ({"A": 1}, TypeError),
                       (5, TypeError), (iter([3, 10**400]), ValueError)]:
        with pytest.raises(error):
            ws.append(row)
    # (a time zone is refused in a sentence naming the cell, not by datetime's subtraction)
    with pytest.raises(TypeError, match="^cell B2: datetime 2024-01-01 00:00:00[+]00:00 has a time zone"):
        ws.append([3, dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)])
    ws.append([4, "c"])
    wb.save(tmp_path / "w.xlsx")
    assert list(load_workbook(tmp_path / "w.xlsx")["Data"].values()) == [(1, "a"), (4, "c")]


def test_write_only_workbook_is_saved_once(tmp_path):
    from corvel.write.writeonly import WriteOnlyWorkbook

    wb = WriteOnlyWorkbook()
    wb.create_sheet("Data").append([1, "two"])
    # A target that cannot be opened spends nothing: the rows wait for another try.
    with pytest.raises(OSError):
        wb.save(tmp_path / "no-such-folder" / "w.xlsx")
    wb.save(tmp_path / "w.xlsx")
    assert list(load_workbook(tmp_path / "w.xlsx")["Data"].values()) == [(1, "two")]
    # The rows are not kept: saving again, adding a sheet or a row is refused
    # in a sentence (a second save used to fail inside the package).
    for attempt, words in [(lambda: wb.save(tmp_path / "again.xlsx"), "keeps no rows to save again"),
                           (lambda: wb.create_sheet("More"), "no more sheets can be added"),
                           (lambda: wb.worksheets[0].append([3]), "no more rows can be added")]:
        with pytest.raises(ValueError, match=words):
            attempt()
    assert not (tmp_path / "again.xlsx").exists()


@pytest.mark.parametrize("title, error, words", [
    ("a/b", ValueError, "holds '/'"), ("Q1:Q2", ValueError, "holds ':'"), ("[x]", ValueError, "holds '['"),
    ("line\nbreak", ValueError, "holds '\\n'"), ("bell\x07", ValueError, "holds '\\x07'"),
    ("x" * 32, ValueError, "longer than 31 characters"), ("'quoted'", ValueError, "apostrophe"),
    ("DATA", ValueError, "exists already"), (5, TypeError, "not int"),
])
def test_write_only_sheet_titles_that_no_program_opens_are_refused(tmp_path, title, error, words):
    # Such titles made files that need repair (control characters: XML
    # that corvel itself could not read back).
    from corvel.write.writeonly import WriteOnlyWorkbook

    wb = WriteOnlyWorkbook()
    wb.create_sheet("Data")
    with pytest.raises(error, match=re.escape(words)):
        wb.create_sheet(title)
    sheet = wb.create_sheet("Sheet3")
    with pytest.raises(error, match=re.escape(words)):  # renaming checks the new title alike
        sheet.title = title
    assert [wb.create_sheet().title, wb.create_sheet("").title, wb.create_sheet("x" * 31).title] == \
        ["Sheet4", "Sheet5", "x" * 31]
    sheet.title = "sheet3"  # its own name in another case
    wb.save(tmp_path / "t.xlsx")
    assert load_workbook(tmp_path / "t.xlsx").sheet_names == ["Data", "sheet3", "Sheet4", "Sheet5", "x" * 31]


def test_numbers_of_other_types_are_written_as_numbers(tmp_path):
    # Decimal, Fraction and numpy's numbers used to be written as text ("1/4").
    import decimal
    import fractions

    import numpy as np

    from corvel.write.writeonly import WriteOnlyWorkbook

    cases = [(decimal.Decimal("1.25"), 1.25), (fractions.Fraction(1, 4), 0.25), (np.int64(7), 7),
             (np.float32(0.5), 0.5), (decimal.Decimal("-1E+3"), -1000), (np.bool_(False), False)]
    wb = WriteOnlyWorkbook()
    wb.create_sheet("Data").append([v for v, _ in cases])
    wb.save(tmp_path / "w.xlsx")
    expected = tuple(e for _, e in cases)
    assert list(load_workbook(tmp_path / "w.xlsx")["Data"].values()) == [expected]
    edit = load_workbook(tmp_path / "w.xlsx")
    for column, (value, _) in enumerate(cases, 1):
        edit["Data"].cell(row=2, column=column).value = value
    edit.save(tmp_path / "e.xlsx")
    assert list(load_workbook(tmp_path / "e.xlsx")["Data"].values()) == [expected, expected]
    # An int past the range of doubles cannot be a spreadsheet number: the
    # error names the cell.
    edit["Data"]["B3"] = 10**400
    with pytest.raises(ValueError, match="^cell B3: this int cannot be written as a number"):
        edit.save(tmp_path / "big.xlsx")


def test_write_only_memory_stays_flat(tmp_path):
    import tracemalloc

    from corvel.write.writeonly import WriteOnlyWorkbook

    wb = WriteOnlyWorkbook()
    ws = wb.create_sheet()
    tracemalloc.start()
    for i in range(100_000):
        ws.append([i, "text of a cell", i * 0.5, None, True])
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    wb.save(tmp_path / "big.xlsx")
    # Rows leave as they come: the XML a megabyte at a time, deflated two
    # megabytes at a time while the next two fill, into a spool that holds
    # at most 4 MiB in memory (this sheet's is about 1.5 MB).
    assert peak < 8_000_000, peak
    assert load_workbook(tmp_path / "big.xlsx").worksheets[0].dimensions == (1, 100_000, 1, 5)


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_routes_give_the_same_bytes(data):
    xml = data.draw(sheet_xml())
    lxml_mode = data.draw(st.booleans())
    ws = Sheet()
    store = _corvel.CellStore()
    styles = StyleList([StyleArray((i, 0, 0, 0, 0, 0, 0, 0, 0)) for i in range(10)])
    ws.parent._cell_styles = styles
    try:
        _corvel.bind_cells(io.BytesIO(xml), make_parser(), ws, store, styles, Cell, reader_helpers(), [])
    except Exception:  # noqa: BLE001 - sheets the store cannot load are not this test's business
        return

    def run(cells, fallback):
        ws._cells = cells
        ws._hyperlinks, ws._comments = [], []
        pieces = []
        w = _corvel.SheetWriter(ws, pieces.append, lxml_mode, writer_helpers(lxml_mode))
        try:
            w.write_sheet_data(fallback)
        except ValueError as e:
            return type(e)
        return (b"" if lxml_mode else "").join(pieces)

    def rows():
        by_row = {}
        for (r, c), cell in sorted(plain.items()):
            by_row.setdefault(r, []).append(cell)
        return list(by_row.items())

    from_store = run(store, list)
    plain = {k: store[k] for k in list(store)}  # the same cells, materialised
    materialised = run(dict(plain), list)
    if isinstance(from_store, str | bytes) and (b't="shared"' if lxml_mode else 't="shared"') in from_store:
        # The store writes a shared formula's group in its shared form while
        # its first cell is as loaded; a cell Python holds is written on its
        # own: the two read the same.
        assert cells_of(from_store) == cells_of(materialised)
        from_store = materialised
    assert materialised == from_store
    odd = dict(plain)
    odd[("not", "a key")] = None
    assert run(odd, rows) == from_store
    if not isinstance(from_store, type):
        # write_row gives each row as write_sheet_data does
        by_row = rows()
        pieces = []
        w = _corvel.SheetWriter(ws, pieces.append, lxml_mode, writer_helpers(lxml_mode))
        for r, cells in by_row:
            w.write_row(cells, r)
        w.flush()
        empty = "<sheetData></sheetData>" if not lxml_mode else b"<sheetData></sheetData>"
        inner = (b"" if lxml_mode else "").join(pieces)
        assert from_store == (empty[:11] + inner + empty[11:] if by_row else empty)


def cells_of(sheet_data):
    """The cells of a written <sheetData>, as the pure-Python reader reads
    them (formulas as text)."""
    from corvel.read.parser import PythonSheetReader

    data = sheet_data if isinstance(sheet_data, bytes) else sheet_data.encode()
    xml = (b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + data
           + b"</worksheet>")
    return [cells for _, cells in PythonSheetReader(io.BytesIO(xml), make_parser()).rows()]


@pytest.mark.parametrize("lxml_mode", [False, True])
def test_shared_strings_used_again_are_written_as_at_first(lxml_mode):
    # A store's writer works out a shared text's escapes at its first use
    # and takes them from there after: every later use must be written as
    # the first, whatever the text needs.
    from corvel.read.parser import WorksheetParser

    texts = ["plain", " lead", "a&b<c>\"", "_x0041_", "tab\there", "Straße", "x\x01y", ""]
    rows = "".join(f'<row r="{r}">' + "".join(f'<c r="{col}{r}" t="s"><v>{i}</v></c>' for i, col in enumerate("ABCDEFGH"))
                   + "</row>" for r in (1, 2, 3))
    xml = (f"<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>{rows}"
           "</sheetData></worksheet>").encode()
    ws = Sheet()
    store = _corvel.CellStore()
    styles = StyleList([StyleArray((0,) * 9)])
    ws.parent._cell_styles = styles
    _corvel.bind_cells(io.BytesIO(xml), WorksheetParser(list(texts)), ws, store, styles, Cell, reader_helpers(), [])

    def run(cells):
        ws._cells = cells
        pieces = []
        _corvel.SheetWriter(ws, pieces.append, lxml_mode, writer_helpers(lxml_mode)).write_sheet_data(list)
        return (b"" if lxml_mode else "").join(pieces)

    from_store = run(store)
    assert run({k: store[k] for k in list(store)}) == from_store
    out = from_store.decode() if lxml_mode else from_store
    rows = re.findall(r"<row[^>]*>(.*?)</row>", out)
    assert len(rows) == 3 and rows[0].replace('1"', '#"') == rows[1].replace('2"', '#"') == rows[2].replace('3"', '#"')


@pytest.mark.parametrize("holder", ["dict", "store"])
def test_rows_with_attributes_alone_stand_between_rows_of_cells(holder):
    # A row that has attributes and no cells is written empty in its place;
    # the dict route once wrote the next row's cells into it.
    ws = Sheet()
    ws.row_dimensions = {2: {"ht": "20"}, 7: {"ht": "30"}}
    cells = {(r, 1): Cell(ws, r, 1, r) for r in (1, 5)}
    if holder == "store":
        store = _corvel.CellStore()
        for key, cell in cells.items():
            store[key] = cell
        cells = store
    ws._cells = cells
    out = []
    _corvel.SheetWriter(ws, out.append, False, writer_helpers(False)).write_sheet_data(list)
    assert "".join(out) == ('<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2" ht="20"></row>'
                            '<row r="5"><c r="A5"><v>5</v></c></row><row r="7" ht="30"></row></sheetData>')


def test_pieces_end_at_row_boundaries():
    ws = Sheet()
    for r in range(1, 30001):
        c = Cell(ws, r, 1)
        c.value = "x" * 40
        ws._cells[(r, 1)] = c
    pieces = []
    _corvel.SheetWriter(ws, pieces.append, False, writer_helpers()).write_sheet_data(list)
    assert len(pieces) >= 2
    assert all(p.endswith("</row>") for p in pieces[:-1]) and pieces[-1].endswith("</sheetData>")
    assert all(len(p) >= 1 << 20 for p in pieces[:-1])


ROW_VALUES = st.one_of(st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(), TEXT,
                       TEXT.map(lambda s: "=" + s), st.datetimes(dt.datetime(1800, 1, 1), dt.datetime(9999, 1, 1)),
                       st.dates(dt.date(1800, 3, 1)), st.times(), st.timedeltas(dt.timedelta(0), dt.timedelta(days=9)))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(ROW_VALUES, min_size=1, max_size=4), min_size=1, max_size=6), st.integers(1, 4),
       st.booleans(), st.sampled_from(["raise", "error", "empty"]), st.booleans())
def test_rows_of_repeated_types_write_the_bytes_cells_do(shapes, repeat, lxml_mode, non_finite, column_format):
    # Rows whose values have the types of the row before go to the engine
    # whole (write_values); every other row is written a cell at a time.
    # Both must give the same sheet, errors included.
    from corvel.write.writeonly import WriteOnlyWorkbook

    rows = [row for row in shapes for _ in range(repeat)]

    def write(engine_rows):
        wb = WriteOnlyWorkbook(lxml=lxml_mode, non_finite=non_finite)
        ws = wb.create_sheet("S")
        if column_format:
            ws.set_column("B", format=corvel.Format(num_format="0.00", bold=True))
        if not engine_rows:
            ws._writer = NoRows(ws._writer)
        outcome = []
        for row in rows:
            try:
                ws.append(row)
                outcome.append(None)
            except (ValueError, TypeError) as e:
                outcome.append(str(e))
        out = io.BytesIO()
        wb.save(out)
        check_package(out)
        return outcome, zipfile.ZipFile(out).read("xl/worksheets/sheet1.xml")

    assert write(True) == write(False)


class NoRows:
    """A SheetWriter that takes no row of values whole."""

    def __init__(self, writer):
        self._writer = writer

    def write_values(self, values, row_idx):
        return False

    def __getattr__(self, name):
        return getattr(self._writer, name)
