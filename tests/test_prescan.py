"""prescan_sheet against the pure-Python pre-scan, its error table, and its
arguments."""

import io
import sys

import pytest

from corvel.errors import DamagedValueError
from hypothesis import given, strategies as st

from corvel import _corvel
from corvel.read import prescan
from corvel._corvel import NativeFallback
from corvel.read.helpers import reader_helpers
from corvel.xmlutil import parse_snippet
from conftest import Chunked

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
ROOT = f'<worksheet xmlns="{MAIN}" xmlns:x="urn:x">'


def canon(e, top=True):
    """An element as comparable data (the top element's tail is not its own)."""
    return (e.tag, list(e.attrib.items()), e.text, None if top else e.tail, [canon(c, False) for c in e])


def native(doc, want_rows=False, corners=(), step=None):
    src = Chunked(doc, step) if step else io.BytesIO(doc)
    found = _corvel.prescan_sheet(src, want_rows, list(corners), reader_helpers())
    assert list(found) == ["head", "tail", "rows", "corners"]
    return (
        [canon(parse_snippet(x, ns)) for x, ns in found["head"]],
        [canon(parse_snippet(x, ns)) for x, ns in found["tail"]],
        found["rows"],
        found["corners"],
    )


def python(doc, want_rows=False, corners=()):
    s = prescan.prescan_py(io.BytesIO(doc), want_rows, corners)
    return [canon(e) for e in s.head], [canon(e) for e in s.tail], s.rows, s.corners


# ---- generated sheets ------------------------------------------------------------

WS = st.sampled_from([" ", "  ", "\n", "\t ", " \r\n"])
ROW_R = st.one_of(st.none(), st.integers(1, 40).map(str), st.sampled_from(["+3", "007", " 9", "12"]))
ROW_EXTRA = st.lists(
    st.sampled_from(['spans="1:4"', 'ht="15.5"', 'customHeight="1"', "x:dyDescent='0.25'", 's="2"',
                     'customFormat="1"', 'hidden="1&#49;"', 'outlineLevel=" 1\t"']),
    unique=True, max_size=4)
CELL_R = st.one_of(st.none(), st.tuples(st.sampled_from(["A", "B", "C", "AA"]), st.integers(1, 40)))
CELL_BODY = st.sampled_from(["", "<v>1</v>", '<f>SUM(A1:B2)</f><v>3</v>',
                             "<is><r><t>x</t></r><r><rPr><b/></rPr><t>&lt;row r=&quot;9&quot;&gt;</t></r></is>",
                             "<v>a&gt;b</v>"])


@st.composite
def cells(draw):
    out = []
    for _ in range(draw(st.integers(0, 4))):
        r = draw(CELL_R)
        attrs = [] if r is None else [f'r="{r[0]}{r[1]}"']
        s = draw(st.one_of(st.none(), st.integers(0, 30)))
        if s is not None:
            attrs.append(f's="{s}"')
        if draw(st.booleans()):
            attrs.append('t="n"')
        draw(st.randoms()).shuffle(attrs)
        sep = draw(WS)
        head = "<c" + "".join(sep + a for a in attrs)
        body = draw(CELL_BODY)
        out.append(head + (f">{body}</c>" if body or draw(st.booleans()) else "/>"))
    return "".join(out)


@st.composite
def sheets(draw):
    parts = [ROOT]
    before = draw(st.lists(st.sampled_from([
        '<dimension ref="A1:C9"/>', "<sheetViews><sheetView workbookViewId='0'/></sheetViews>",
        '<cols><col min="1" max="2" width="9"/></cols>', "<x:ext a='1'><x:sheetData/></x:ext>",
        "<!-- before -->"]), max_size=3))
    parts += before
    layout = draw(st.sampled_from(["data", "empty", "none"]))
    if layout == "empty":
        parts.append("<sheetData/>")
    elif layout == "data":
        parts.append("<sheetData>")
        for _ in range(draw(st.integers(0, 8))):
            r = draw(ROW_R)
            attrs = ([] if r is None else [f'r="{r}"']) + draw(ROW_EXTRA)
            draw(st.randoms()).shuffle(attrs)
            sep = draw(WS)
            body = draw(cells())
            tag = "<row" + "".join(sep + a for a in attrs)
            parts.append(tag + (f">{body}</row>" if body or draw(st.booleans()) else "/>"))
            if draw(st.booleans()):
                parts.append(draw(WS))
        parts.append("</sheetData>")
    parts += draw(st.lists(st.sampled_from([
        '<mergeCells count="1"><mergeCell ref="A1:B2"/></mergeCells>',
        "<conditionalFormatting sqref='A1'><cfRule type='expression' priority='1'><formula>A1&gt;0</formula></cfRule></conditionalFormatting>",
        '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>',
        '<sheetData><row r="1"/></sheetData>', "<x:extLst xmlns:y='urn:y'><y:z/></x:extLst>"]), max_size=3))
    parts.append("</worksheet>")
    corners = draw(st.lists(st.tuples(st.integers(1, 41), st.integers(1, 30)), max_size=6))
    return "".join(parts).encode(), corners


@given(sheets(), st.booleans(), st.sampled_from([None, 1, 7]))
def test_engine_equals_python(sheet, want_rows, step):
    doc, corners = sheet
    expected = python(doc, want_rows, corners)
    assert native(doc, want_rows, corners, step) == expected
    # No rows and no corners: only the end of the cells is sought.
    assert native(doc) == python(doc)


def test_examples():
    doc = (ROOT + '<dimension ref="A1:C3"/><sheetData>'
           '<row r="1" spans="1:3"><c r="A1" s="3"><v>1</v></c><c r="C1"/></row>'
           '<row r="+2" ht="20" x:y="1"><c s="4"/><c/><c s="5"/></row>'
           '<row x:y="1"><c r="B3"/><c/><c s="7"/></row>'
           '<row r="9" customHeight="1"><c r="A9" s="8"/><c r="A9" s="9"/></row>'
           '</sheetData><mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells></worksheet>').encode()
    head, tail, rows, corners = native(doc, True, [(1, 1), (1, 3), (2, 3), (3, 4), (9, 1), (4, 4)])
    assert [h[0] for h in head] == [f"{{{MAIN}}}dimension"]
    assert [t[0] for t in tail] == [f"{{{MAIN}}}mergeCells"]
    # r and spans alone, or only prefixed extras, do not make a row formatted
    assert rows == [(2, [("r", "+2"), ("ht", "20"), ("{urn:x}y", "1")]),
                    (9, [("r", "9"), ("customHeight", "1")])]
    # cells without r count on from the last column; the later twin wins
    assert corners == {(1, 1): "3", (1, 3): None, (2, 3): "5", (3, 4): "7", (9, 1): "9"}


def test_row_index_helper_called_only_for_unusual_numbers():
    calls = []

    def row_index(text):
        calls.append(text)
        return int(text)

    h = dict(reader_helpers(), row_index=row_index)
    doc = (ROOT + '<sheetData><row r="7" ht="1"/><row r="+8" ht="1"/><row r="-3" ht="1"/></sheetData></worksheet>').encode()
    found = _corvel.prescan_sheet(io.BytesIO(doc), True, None, h)
    assert [r for r, _ in found["rows"]] == [7, 8, -3]
    assert calls == ["+8"]


def test_without_sheet_data_everything_is_head():
    doc = (ROOT + '<dimension ref="A1"/><cols><col min="1" max="1"/></cols></worksheet>').encode()
    head, tail, rows, corners = native(doc, True, [(1, 1)])
    assert len(head) == 2 and tail == rows == [] and corners == {}


def test_stops_reading_cells_when_nothing_is_wanted():
    # A broken attribute inside the cells is never parsed without rows or corners.
    doc = (ROOT + '<sheetData><row r="1" ht=x><c r="a1"/></row></sheetData></worksheet>').encode()
    assert native(doc) == ([], [], [], {})
    with pytest.raises(NativeFallback):
        native(doc, want_rows=True)


# ---- errors --------------------------------------------------------------------------

BIG = "9223372036854775807"


@pytest.mark.parametrize(
    "cells, want_rows, corners, message",
    [
        ("<!-- c -->", False, None, "unsupported: comment/cdata/pi in sheetData"),
        ("<row><c><v><![CDATA[1]]></v></c></row>", False, None, "unsupported: comment/cdata/pi in sheetData"),
        ('<row r="1"', True, None, "malformed: eof in tag"),
        ('<row r="1"><c r="A1"/></row>', False, None, "malformed: eof in element"),
        ('<row r="1"ht="2"/>', True, None, "malformed: missing whitespace"),
        ('<row r ht="1"/>', True, None, "malformed: expected ="),
        ('<row r=1/>', True, None, "malformed: expected quote"),
        ('<row ht="<"/>', True, None, "malformed: < in attribute"),
        ('<row ht="\uffff"/>', True, None, "malformed: invalid character"),
        ('<row ht="\x01"/>', True, None, "malformed: invalid character"),
        ('<row ht="&foo;"/>', True, None, "malformed: undefined entity"),
        ('<row ht="1" ht="2"/>', True, None, "malformed: duplicate attribute"),
        ('<row a:b:c="1"/>', True, None, "unsupported: qname"),
        ('<row xmlns:q="urn:q"/>', True, None, "unsupported: namespace declaration"),
        ('<row xmlns="urn:q"/>', True, None, "unsupported: namespace declaration"),
        ('<row q:a="1"/>', True, None, "malformed: unbound prefix"),
        ('<row r="99999999999999999999"/>', True, None, DamagedValueError),
        (f'<row r="{BIG}0"/>', False, [(1, 1)], DamagedValueError),
        (f'<row r="+{BIG}"/><row/>', True, None, DamagedValueError),
        ('<row r="1"><c r="a1"/></row>', False, [(1, 1)], "unsupported: coordinate"),
        ('<row r="1"><c r="A1" s="1"s="2"/></row>', False, [(1, 1)], "malformed: missing whitespace"),
    ],
)
def test_error_messages(cells, want_rows, corners, message):
    doc = (ROOT + "<sheetData>" + cells).encode()
    if not isinstance(message, str) or "eof" not in message:
        doc += b"</sheetData></worksheet>"
    if not isinstance(message, str):  # damage the host reports itself
        with pytest.raises(message, match="is not a row number"):
            _corvel.prescan_sheet(io.BytesIO(doc), want_rows, corners, reader_helpers())
        return
    with pytest.raises(NativeFallback) as e:
        _corvel.prescan_sheet(io.BytesIO(doc), want_rows, corners, reader_helpers())
    assert str(e.value) == message


@pytest.mark.parametrize(
    "doc, message",
    [
        (f'<x:worksheet xmlns:x="{MAIN}"><x:sheetData/></x:worksheet>', "unsupported: prefixed sheetData"),
        (f'<worksheet xmlns:x="{MAIN}"><x:sheetData/></worksheet>', "unsupported: prefixed sheetData"),
        (ROOT + "<cols><col/>", "malformed: "),
        (ROOT + "<sheetData></sheetData><cols></rows></worksheet>", "malformed: "),
    ],
)
def test_errors_outside_the_cells(doc, message):
    with pytest.raises(NativeFallback) as e:
        _corvel.prescan_sheet(io.BytesIO(doc.encode()), False, None, reader_helpers())
    assert str(e.value).startswith(message)


def test_python_errors_propagate_and_references_are_released():
    class Boom(Exception):
        pass

    def row_index(text):
        raise Boom(text)

    doc = (ROOT + '<sheetData><row r="+1" ht="2"/></sheetData></worksheet>').encode()
    h = dict(reader_helpers(), row_index=row_index)
    src = io.BytesIO(doc)
    before = [sys.getrefcount(o) for o in (src, h, row_index)]
    for _ in range(3):
        src.seek(0)
        with pytest.raises(Boom, match=r"\+1"):
            _corvel.prescan_sheet(src, True, None, h)
        src.seek(0)
        _corvel.prescan_sheet(src, False, [(1, 1)], reader_helpers())
    assert [sys.getrefcount(o) for o in (src, h, row_index)] == before

    # a result that is not an integer of the platform's size is not a row number
    h["row_index"] = lambda text: "seven"
    with pytest.raises(NativeFallback, match="row index"):
        _corvel.prescan_sheet(io.BytesIO(doc), True, None, h)
    # without the helper, only rows that need it fail
    del h["row_index"]
    with pytest.raises(TypeError, match="missing helper row_index"):
        _corvel.prescan_sheet(io.BytesIO(doc), True, None, h)
    assert _corvel.prescan_sheet(io.BytesIO(doc), False, None, h)["rows"] == []

    class Interrupt(BaseException):
        pass

    def interrupted(text):
        raise Interrupt

    with pytest.raises(Interrupt):
        _corvel.prescan_sheet(io.BytesIO(doc), True, None, dict(h, row_index=interrupted))


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((b"", 1, None, {}), TypeError, "argument 'want_rows' must be bool, not int"),
        ((b"", False, None, []), TypeError, "argument 'helpers' must be dict, not list"),
        ((b"", False, [(1, 2, 3)], {}), TypeError, r"corners must be \(row, column\) pairs, not tuple"),
        ((b"", False, [[1, 2]], {}), TypeError, r"corners must be \(row, column\) pairs, not list"),
        ((b"", False, [(1, "a")], {}), TypeError, "integer"),
        ((b"", False, [(2**63, 1)], {}), OverflowError, None),
        ((b"", False, 5, {}), TypeError, "not iterable"),
    ],
)
def test_argument_errors(args, error, match):
    src = io.BytesIO(args[0])
    with pytest.raises(error, match=match):
        _corvel.prescan_sheet(src, *args[1:])


def test_signature_and_keywords():
    assert _corvel.prescan_sheet.__text_signature__ == "(source, want_rows, corners, helpers)"
    doc = (ROOT + "<sheetData/></worksheet>").encode()
    found = _corvel.prescan_sheet(helpers={}, corners=None, want_rows=False, source=io.BytesIO(doc))
    assert found == {"head": [], "tail": [], "rows": [], "corners": {}}


def test_prescan_falls_back_to_python():
    # a comment inside the cells makes the engine decline; the result is the same
    doc = (ROOT + '<sheetData><row r="2" ht="3"><!-- x --><c r="A2" s="1"/></row></sheetData>'
           '<pageMargins left="1" right="1" top="1" bottom="1" header="0" footer="0"/></worksheet>').encode()
    scan = prescan.prescan(lambda: io.BytesIO(doc), True, [(2, 1)])
    assert scan.used_python
    assert scan.rows == [(2, [("r", "2"), ("ht", "3")])] and scan.corners == {(2, 1): "1"}
    assert [e.tag.split("}")[1] for e in scan.tail] == ["pageMargins"]
