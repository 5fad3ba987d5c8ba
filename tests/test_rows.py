"""RowReader against the package's pure-Python worksheet reader."""

import datetime as dt
import gc
import io
import sys
import warnings
import xml.etree.ElementTree as ET

import pytest
from hypothesis import example, given, strategies as st

from corvel import _corvel
from corvel.cell import EMPTY_CELL, Cell, ReadOnlyCell
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.errors import DamagedWorkbookError
from corvel.read.helpers import reader_helpers
from corvel.read.parser import PythonSheetReader, WorksheetParser
from corvel.read.sheet import ReadOnlySheet
from corvel.xmlutil import parse_snippet

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
SHARED = ["zero", "one", "two", "x005F_three"]
DATE_STYLES = {5, 6}
TD_STYLES = {6}

# ---- generated worksheets ------------------------------------------------------

values_n = st.sampled_from(["0", "7", "-3", "007", "+7", "1e3", "1.", ".5", "-2.5E-3", "1_000", "123456789012345678",
                            "1234567890123456789", " 5", "3e6", "61", "0.5", "-1", "1e400", "2958466", "59.99"])
cell_kinds = st.sampled_from(["n", "n", "n", "s", "b", "e", "str", "d", "inlineStr", "f", "zz", None])
styles = st.sampled_from([None, None, "0", "1", "5", "6", "-2", "99999999999999999999", ""])


@st.composite
def cell(draw, prefix, col):
    t = draw(cell_kinds)
    attrs = []
    if draw(st.integers(0, 4)):
        attrs.append(f'r="{col}"')
    s = draw(styles)
    if s is not None:
        attrs.append(f's="{s}"')
    if t is not None:
        attrs.append(f't="{t}"')
    if draw(st.integers(0, 9)) == 0:
        attrs.append('x:extra="1" cm="1"')
    v = {
        "n": draw(values_n), None: draw(values_n), "s": draw(st.sampled_from(["0", "3", "-1", "01"])),
        "b": draw(st.sampled_from(["0", "1", "2", "-0"])), "e": "#N/A", "str": "text &amp; more",
        "d": draw(st.sampled_from(["2024-03-01", "2024-03-01T10:20:30", "10:20:30"])), "inlineStr": "ignored",
        "f": "1", "zz": "z",
    }[t]
    body = ""
    fk = draw(st.integers(0, 7))
    if fk == 1:
        body += f"<{prefix}f>SUM(A1:B2)+1</{prefix}f>"
    elif fk == 2:
        body += f'<{prefix}f t="array" ref="{col}:{col}">A1*2</{prefix}f>'
    elif fk == 3:
        si = draw(st.sampled_from(["0", "1"]))
        text = draw(st.sampled_from(["A1+$B$1", "A1*2", "", "C3-1"]))
        body += f'<{prefix}f t="shared" ref="A1:C9" si="{si}">{text}</{prefix}f>'
    elif fk == 4:
        body += f'<{prefix}f t="dataTable" ref="A1:B2" dt2D="1" r1="A1"/>'
    if t == "inlineStr":
        body += draw(st.sampled_from([
            f"<{prefix}is><{prefix}t>inline</{prefix}t></{prefix}is>",
            f"<{prefix}is><{prefix}r><{prefix}rPr><{prefix}b/></{prefix}rPr><{prefix}t>ri</{prefix}t></{prefix}r>"
            f"<{prefix}r><{prefix}t>ch</{prefix}t></{prefix}r></{prefix}is>",
            f'<{prefix}is count="1"><{prefix}t>raw</{prefix}t></{prefix}is>',
        ]))
    if draw(st.integers(0, 5)):
        body += f"<{prefix}v>{v}</{prefix}v>"
    if draw(st.integers(0, 15)) == 0:
        body += f"<{prefix}v>second</{prefix}v>"
    head = f"<{prefix}c {' '.join(attrs)}".rstrip()
    return f"{head}/>" if not body else f"{head}>{body}</{prefix}c>"


@st.composite
def row(draw, prefix, r):
    attrs = []
    if draw(st.integers(0, 4)):
        attrs.append(f'r="{r}"')
    if draw(st.integers(0, 3)) == 0:
        attrs.append('spans="1:3"')
    if draw(st.integers(0, 5)) == 0:
        attrs.append('ht="20" customHeight="1"')
    if draw(st.integers(0, 8)) == 0:
        attrs.append('x:dyDescent="0.25"')
    cols = draw(st.lists(st.sampled_from(["A", "B", "C", "D", "AA", "XFD"]), max_size=5))
    cells = "".join(draw(cell(prefix, f"{c}{r}")) for c in cols)
    head = f"<{prefix}row {' '.join(attrs)}".rstrip()
    return f"{head}>{cells}</{prefix}row>" if cells or draw(st.booleans()) else f"{head}/>"


@st.composite
def worksheet(draw):
    prefix = draw(st.sampled_from(["", "", "m:"]))
    ns = f'xmlns:m="{MAIN}"' if prefix else f'xmlns="{MAIN}"'
    before = draw(st.sampled_from(["", f'<{prefix}dimension ref="A1:C3"/>', f"<{prefix}cols><{prefix}col min=\"1\" max=\"2\"/></{prefix}cols>"]))
    after = draw(st.sampled_from(["", f'<{prefix}mergeCells count="1"><{prefix}mergeCell ref="A1:B1"/></{prefix}mergeCells>',
                                  '<o:ext xmlns:o="urn:o">&amp;<o:y/></o:ext>']))
    rows = "".join(draw(row(prefix, r)) for r in range(1, draw(st.integers(0, 5)) + 1))
    sd = f"<{prefix}sheetData>{rows}</{prefix}sheetData>" if rows or draw(st.booleans()) else f"<{prefix}sheetData/>"
    return (f'<?xml version="1.0"?><{prefix}worksheet {ns} xmlns:x="urn:x">{before}{sd}{after}'
            f"</{prefix}worksheet>").encode()


def make_parser(**kw):
    return WorksheetParser(list(SHARED), date_formats=DATE_STYLES, timedelta_formats=TD_STYLES, **kw)


def element_shape(e):
    return (e.tag, sorted(e.attrib.items()), e.text, [element_shape(c) + (c.tail,) for c in e])


def normalise_actions(actions):
    out = []
    for a in actions:
        if a[0] == "warn":
            out.append(a)
        elif len(a) == 3:
            out.append(("element", element_shape(parse_snippet(a[1], a[2]))))
        else:
            out.append(("element", element_shape(a[1])))
    return out


def run_native(data, options):
    parser = make_parser(**options)
    reader = _corvel.RowReader(io.BytesIO(data), parser, reader_helpers())
    rows = []
    try:
        while (r := reader.next_raw()) is not None:
            rows.append(r)
    except _corvel.NativeFallback as e:
        return ("error", str(e)), None, None
    return ("ok", rows), normalise_actions(reader.actions), parser.row_dimensions


def run_python(data, options):
    parser = make_parser(**options)
    reader = PythonSheetReader(io.BytesIO(data), parser)
    try:
        rows = list(reader.rows())
    except Exception as e:  # noqa: BLE001 - compared with the engine's report
        return ("error", f"native reader error: {type(e).__qualname__}: {e}"), None, None
    return ("ok", rows), normalise_actions(reader.actions), parser.row_dimensions


def typed(rows):
    """Values with their types, so that 1 and 1.0 and True differ."""
    return [(i, [tuple((type(v), v) for v in c) for c in cells]) for i, cells in rows]


OPTIONS = st.fixed_dictionaries({
    "data_only": st.booleans(), "formula_and_value": st.booleans(), "rich_text": st.booleans(),
    "epoch": st.sampled_from([WINDOWS_EPOCH, MAC_EPOCH]),
})


@given(worksheet(), OPTIONS)
@example(f'<worksheet xmlns="{MAIN}"><sheetData><row r="3"><c r="A3" s="5"><v>3e6</v></c></row>'
         f"</sheetData></worksheet>".encode(), {"data_only": False, "formula_and_value": False,
                                                  "rich_text": False, "epoch": WINDOWS_EPOCH})
def test_raw_rows_match_python_reader(data, options):
    native, n_actions, n_dims = run_native(data, options)
    python, p_actions, p_dims = run_python(data, options)
    if native[0] == "error" and not native[1].startswith("native reader error: "):
        return  # the engine declined; the Python reader alone decides
    if native[1] == "native reader error: IndexError: shared string index out of range":
        # A negative index: the engine reports it as one past the end, which
        # the host locates as the Python reader does.
        assert "is negative, no index of the table" in python[1]
        return
    if native[0] == "ok" and python[0] == "ok":
        assert typed(native[1]) == typed(python[1])
        assert n_actions == p_actions
        assert n_dims == p_dims
    else:
        assert native == python


@given(worksheet(), OPTIONS, st.integers(1, 3), st.sampled_from([None, 0, 2, 5]), st.booleans())
def test_next_row_matches_read_only_worksheet(data, options, min_col, max_col, values_only):
    parser = make_parser(**options)
    reader = _corvel.RowReader(io.BytesIO(data), parser, reader_helpers())
    try:
        native = []
        while (r := reader.next_row("ws", min_col, max_col, values_only, ReadOnlyCell, EMPTY_CELL)) is not None:
            native.append(r)
    except _corvel.NativeFallback:
        return
    expected = []
    py = PythonSheetReader(io.BytesIO(data), make_parser(**options))
    for idx, cells in py.rows(full=True):
        if not cells and not max_col:
            expected.append((idx, ()))
            continue
        last = max_col or max(c[1] for c in cells)  # the rightmost cell, wherever it is listed
        out = [EMPTY_CELL] * max(0, last - min_col + 1)
        for r, c, value, dtype, style, formula, cached, _ in cells:
            if min_col <= c <= last:
                if values_only:
                    out[c - min_col] = value
                else:
                    out[c - min_col] = (r, c, value, dtype, style, formula, cached) if options["formula_and_value"] \
                        else (r, c, value, dtype, style)
        expected.append((idx, tuple(out)))

    def shape(x):
        if isinstance(x, ReadOnlyCell):
            assert x.parent == "ws"
            base = (x.row, x.column, x.value, x.data_type, x.style_id)
            return base + (x.formula, x.cached_value) if options["formula_and_value"] else base
        return x

    assert [(i, tuple(shape(c) for c in cells)) for i, cells in native] == expected


# ---- specific rules --------------------------------------------------------------


def rows_of(body, **options):
    data = f'<worksheet xmlns="{MAIN}"><sheetData>{body}</sheetData></worksheet>'.encode()
    native = run_native(data, options)
    assert native[0] == run_python(data, options)[0]
    return native


@pytest.mark.parametrize(
    "body, expected",
    [
        ('<row r="5"/><row/>', [(5, []), (6, [])]),
        ('<row r="2"><c><v>1</v></c><c r="D2"><v>2</v></c><c><v>3</v></c></row>',
         [(2, [(2, 1, 1, "n", 0), (2, 4, 2, "n", 0), (2, 5, 3, "n", 0)])]),
        ('<row><x:q xmlns:x="urn:x"><v>9</v></x:q></row>', [(1, [(1, 1, 9, "n", 0)])]),
        ('<row><c t="b"><v>2</v></c><c t="b"><v>-0</v></c></row>',
         [(1, [(1, 1, True, "b", 0), (1, 2, False, "b", 0)])]),
        ('<row><c><v>007</v></c><c><v>+7</v></c><c><v>1.</v></c><c><v>.5</v></c></row>',
         [(1, [(1, 1, 7, "n", 0), (1, 2, 7, "n", 0), (1, 3, 1.0, "n", 0), (1, 4, 0.5, "n", 0)])]),
        ('<row><c><v>1</v><v>2</v></c></row>', [(1, [(1, 1, 1, "n", 0)])]),
        ('<row><c t="s"><v>3</v></c></row>', [(1, [(1, 1, "x005F_three", "s", 0)])]),
    ],
)
def test_rows(body, expected):
    (status, rows), _, _ = rows_of(body)
    assert status == "ok" and rows == expected


def decimal_text(digits, places):
    """The integer `digits` with a decimal point `places` from the right."""
    text = str(abs(digits)).zfill(places + 1)
    return ("-" if digits < 0 else "") + text[:len(text) - places] + "." + text[len(text) - places:]


number_texts = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.tuples(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e25, max_value=1e25),
              st.integers(0, 25)).map(lambda t: f"{t[0]:.{t[1]}f}"),
    st.tuples(st.floats(allow_nan=False, allow_infinity=False), st.integers(1, 17)).map(lambda t: f"{t[0]:.{t[1]}g}"),
    st.tuples(st.integers(-10**20, 10**20), st.integers(0, 24)).map(lambda t: decimal_text(*t)),
)


@given(st.lists(number_texts, min_size=1, max_size=12))
@example(["9007199254740993.0", "9007199254740992.5", "0.1", "-0.0", "1.7976931348623157", "123456789012.34567",
          "0.30000000000000004", "4.35", "1e22", "0." + "0" * 22 + "1"])
# Digit runs on both sides of eight bytes, before and after the point.
@example(["1234567", "12345678", "1234567.7654321", "1234567.76543210", "12345678.5", "0000012", "5.", "0.0000001",
          "9999999.9999999", "7.", "1.5e3", "1234567e2"])
def test_number_text_reads_as_float_reads_it(texts):
    """Decimal texts with and without exponents give the same double as
    float(), including the halfway and 2^53 cases of the fast conversion."""
    cells = "".join(f'<c r="{chr(65 + i)}1"><v>{t}</v></c>' for i, t in enumerate(texts))
    (status, rows), _, _ = rows_of(f"<row>{cells}</row>")
    assert status == "ok"
    got = [c[2] for c in rows[0][1]]
    want = [float(t) if any(ch in t for ch in ".eE") else int(t) for t in texts]
    assert [(type(v), v, str(v)) for v in got] == [(type(v), v, str(v)) for v in want]


@pytest.mark.parametrize("ref", ["A1", "XFD1048576", "B1234567", "C12345678", "D123456789", "AB00012", "Q0"])
def test_cell_references_of_every_length_read_as_the_host_reads_them(ref):
    """Row digits on both sides of eight bytes, leading zeros and a zero row."""
    rows_of(f'<row r="1"><c r="{ref}"><v>1</v></c><c r="{ref}" s="1"><v>2</v></c></row>')


def test_row_dimensions():
    (_, rows), _, dims = rows_of('<row r="7" spans="1:2" ht="20" xmlns:x="urn:x" x:a="1"/><row r="8" spans="1:2"/>')
    assert dims == {"7": {"r": "7", "spans": "1:2", "ht": "20", "{urn:x}a": "1"}}


def test_dates_and_warnings():
    body = '<row><c r="A1" s="5"><v>61</v></c><c r="B1" s="5"><v>3e6</v></c><c r="C1" s="6"><v>1.5</v></c></row>'
    (_, rows), actions, _ = rows_of(body)
    assert rows == [(1, [(1, 1, dt.datetime(1900, 3, 1), "d", 5), (1, 2, "#VALUE!", "e", 5),
                         (1, 3, dt.timedelta(days=1.5), "d", 6)])]
    assert actions == [("warn", "Cell B1 is marked as a date but the serial value 3000000.0 is outside the "
                                "limits for dates. The cell will be treated as an error.")]


@pytest.mark.parametrize(
    "body, message",
    [
        ("<row><c><v>inf</v></c></row>", "native reader error: DamagedValueError: 'inf' is not a whole number"),
        ('<row r="A1"><c/></row>', "native reader error: DamagedValueError: 'A1' is not a row number"),
        ('<row><c r="A2"><f t="shared" si="0">A1</f></c><c r="A1"><f t="shared" si="0"/></c></row>',
         "native reader error: TranslatorError: Formula out of range"),
    ],
)
def test_helper_errors_become_fallbacks(body, message):
    (status, text), _, _ = rows_of(body)
    assert (status, text) == ("error", message)


def test_shared_string_past_the_table():
    # The engine reports the list's IndexError (and falls back); the Python
    # reader names the cell.
    data = f'<worksheet xmlns="{MAIN}"><sheetData><row r="2"><c/><c t="s"><v>4</v></c></row></sheetData></worksheet>'
    data = data.encode()
    assert run_native(data, {})[0] == ("error", "native reader error: IndexError: list index out of range")
    with pytest.raises(DamagedWorkbookError, match="^the worksheet, cell B2: shared string 4 is past the end of "
                                                   "the table of 4 strings$"):
        list(PythonSheetReader(io.BytesIO(data), make_parser()).rows())


@pytest.mark.parametrize(
    "body, message",
    [
        ("<row><c><mergeCells/></c></row>", "unsupported: dispatch tag inside cell"),
        ("<row><col/></row>", "unsupported: dispatch tag inside row"),
        ("<row><c><v><hyperlinks/></v></c></row>", "unsupported: nested element handled by dispatcher"),
    ],
)
def test_fallback_messages(body, message):
    data = f'<worksheet xmlns="{MAIN}"><sheetData>{body}</sheetData></worksheet>'.encode()
    assert run_native(data, {})[0] == ("error", message)


# ---- hold-back ---------------------------------------------------------------------


def sheet_with(rows, tail):
    return (f'<worksheet xmlns="{MAIN}"><sheetData>'.encode() + rows + tail)


def test_malformed_byte_in_first_block_comes_first():
    data = sheet_with(b'<row r="1"><c><v>1</v></c></row>', b"<row r='2'><c>\x01</c></row></sheetData></worksheet>")
    reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
    with pytest.raises(_corvel.NativeFallback, match="^malformed: invalid character$"):
        reader.next_raw()


def test_rows_of_earlier_blocks_come_before_a_later_error():
    filler = b"".join(b'<row r="%d"><c><v>%d</v></c></row>' % (i, i) for i in range(1, 2001))
    assert len(filler) > 3 * 16384
    data = sheet_with(filler, b"<row><c>\x01</c></row></sheetData></worksheet>")
    reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
    got = []
    with pytest.raises(_corvel.NativeFallback, match="invalid character"):
        while True:
            got.append(reader.next_raw()[0])
    assert got and got == list(range(1, len(got) + 1))
    # only rows that ended before the error's 16 KiB block were released
    end_of_last = data.index(b"</row>", data.index(b'<row r="%d"' % got[-1])) + 6
    assert end_of_last // 16384 < len(data) // 16384


def test_small_sheet_releases_nothing_before_the_end():
    class Tracking(io.BytesIO):
        def read(self, n=-1):
            out = super().read(n)
            self.calls = getattr(self, "calls", 0) + 1
            return out

    src = Tracking(sheet_with(b'<row r="1"/>', b"</sheetData></worksheet>"))
    reader = _corvel.RowReader(src, make_parser(), reader_helpers())
    assert reader.next_raw() == (1, [])
    assert src.read() == b""  # the whole part was consumed before the row was released


# ---- next_row details ---------------------------------------------------------------


def test_next_row_shapes():
    data = sheet_with(b'<row r="3"/><row r="3"/><row r="5"><c r="A5"><v>1</v></c><c r="B5"><v>2</v></c>'
                      b'<c r="D5"><v>4</v></c></row>', b"</sheetData></worksheet>")
    reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
    assert reader.next_row(None, 1, None, True, ReadOnlyCell, "fill") == (3, ())
    assert reader.next_row(None, 1, 4, True, ReadOnlyCell, "fill") == (3, ("fill",) * 4)
    idx, cells = reader.next_row("ws", 2, 3, False, ReadOnlyCell, "fill")
    assert idx == 5 and cells[1] == "fill" and (cells[0].coordinate, cells[0].value) == ("B5", 2)
    assert reader.next_row(None, 1, None, True, ReadOnlyCell, None) is None
    assert reader.next_raw() is None


class Tracked:
    __slots__ = ("parent", "row", "column", "_value", "data_type", "_style_id", "note")
    inits = 0

    def __init__(self):
        Tracked.inits += 1


class Sub(Tracked):
    pass


class WithProperty:
    __slots__ = ("parent", "row", "column", "data_type", "_style_id")

    @property
    def _value(self):
        return 1


def test_slot_objects_skip_init_and_support_subclasses():
    data = sheet_with(b'<row><c><v>1</v></c></row>', b"</sheetData></worksheet>")
    for cls in (Tracked, Sub):
        reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
        _, (cell,) = reader.next_row("ws", 1, None, False, cls, None, extra_none=["note"])
        assert type(cell) is cls and cell.note is None and cell._value == 1
    assert Tracked.inits == 0


@pytest.mark.parametrize(
    "cls, extra, exc, message",
    [
        (WithProperty, None, TypeError, "_value is not a slot"),
        (Tracked, ["nothere"], AttributeError, None),
        (dt.timedelta, None, AttributeError, None),
        (Tracked, "note", TypeError, "extra_none must be a sequence of str, not str"),
    ],
)
def test_slot_class_errors(cls, extra, exc, message):
    data = sheet_with(b'<row><c><v>1</v></c></row>', b"</sheetData></worksheet>")
    reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
    with pytest.raises(exc) as info:
        reader.next_row("ws", 1, None, False, cls, None, extra_none=extra)
    if message:
        assert str(info.value) == message


class IntMember:
    """`row` is a member defined in C with an int type (timedelta.days)."""

    __slots__ = ("parent", "column", "_value", "data_type", "_style_id")
    row = dt.timedelta.days


def test_unexpected_slot_type():
    data = sheet_with(b'<row><c><v>1</v></c></row>', b"</sheetData></worksheet>")
    reader = _corvel.RowReader(io.BytesIO(data), make_parser(), reader_helpers())
    with pytest.raises(TypeError, match="^row has unexpected slot type$"):
        reader.next_row("ws", 1, None, False, IntMember, None)


def test_construction_errors_and_refcounts():
    data = sheet_with(b'<row><c><v>1</v></c><c t="s"><v>9</v></c></row>', b"</sheetData></worksheet>")
    with pytest.raises(TypeError, match="helpers"):
        _corvel.RowReader(io.BytesIO(data), make_parser(), [])
    bad = make_parser()
    bad.row_dimensions = []
    with pytest.raises(TypeError):
        _corvel.RowReader(io.BytesIO(data), bad, reader_helpers())
    good = sheet_with(b'<row r="2" ht="9"><c s="5"><v>1.5</v></c><c t="s"><v>1</v></c><c><f>A1</f><v>2</v></c>'
                      b'</row>', b"</sheetData><mergeCells/></worksheet>")
    src, parser, helpers = io.BytesIO(), make_parser(formula_and_value=True), reader_helpers()
    gc.collect()
    before = [sys.getrefcount(o) for o in (src, parser, helpers, ReadOnlyCell)]
    for doc in (data, good) * 15:
        src.seek(0)
        src.truncate()
        src.write(doc)
        src.seek(0)
        reader = _corvel.RowReader(src, parser, helpers)
        try:
            while reader.next_row("ws", 1, None, False, ReadOnlyCell, None) is not None:
                pass
        except _corvel.NativeFallback:
            assert doc is data
        del reader
    parser.row_dimensions.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in (src, parser, helpers, ReadOnlyCell)] == before


def test_read_only_worksheet_falls_back_transparently():
    body = b'<row r="1"><c><v>1</v></c></row>' + b'<row r="2"><c><v>2</v></c></row>' * 3000
    data = sheet_with(body, b"<row><c><v>&#x0;</v></c></row></sheetData></worksheet>")
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), make_parser())
    with pytest.raises(DamagedWorkbookError, match="not well-formed"):  # the Python reader reports it
        [row for _, row in ws.iter_rows(values_only=True)]
    assert ws.used_python
    ok = sheet_with(body, b"</sheetData><o:x xmlns:o='urn:o'/></worksheet>")
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(ok), make_parser())
    assert len([row for _, row in ws.iter_rows(values_only=True)]) == 3001 and not ws.used_python
    assert [e.tag for e in ws.elements] == ["{urn:o}x"]


def test_fallback_part_way_replays_each_action_once():
    rows = b"".join(b'<row r="%d"><c><v>%d</v></c></row>' % (i, i) for i in range(1, 3001))
    data = (f'<worksheet xmlns="{MAIN}"><cols><col min="1" max="1"/></cols><sheetData>'.encode() + rows
            + b'<row r="3001"><col/></row></sheetData><mergeCells/></worksheet>')
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), make_parser())
    got = [idx for idx, _ in ws.iter_rows(values_only=True)]
    assert ws.used_python
    assert got == list(range(1, 3002))
    assert [e.tag.rpartition("}")[2] for e in ws.elements] == ["cols", "mergeCells"]


@given(worksheet(), OPTIONS, st.integers(1, 3), st.sampled_from([None, 0, 2, 5]), st.booleans())
def test_read_only_worksheet_rows_equal_its_pure_python_rows(data, options, min_col, max_col, values_only):
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), make_parser(**options))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            native = list(ws.iter_rows(min_col, max_col, values_only))
    except Exception:  # noqa: BLE001 - the pure-Python reader's own verdict on a bad document
        return
    if ws.used_python:
        return
    parser = make_parser(**options)
    py_ws = ReadOnlySheet.of_part(lambda: io.BytesIO(data), parser)
    reader = PythonSheetReader(io.BytesIO(data), parser)
    python = [(idx, py_ws._shape(parser, cells, min_col, max_col, values_only)) for idx, cells in reader.rows(full=True)]

    def shape(ws_of_row, x):
        if isinstance(x, ReadOnlyCell):
            assert x.parent is ws_of_row
            base = (x.row, x.column, x.value, x.data_type, x.style_id, type(x.value))
            return base + (x.formula, x.cached_value) if options["formula_and_value"] else base
        return x, type(x)

    assert [(i, [shape(ws, c) for c in row]) for i, row in native] == \
        [(i, [shape(py_ws, c) for c in row]) for i, row in python]
