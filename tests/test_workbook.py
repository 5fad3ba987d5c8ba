"""Editable workbooks: the engine's load against the pure-Python one, styles, the sheet API."""

import datetime as dt
import glob
import xml.etree.ElementTree as ET
import io
import os
import warnings
import zipfile

import pytest

from corvel.edit.workbook import load_workbook
from corvel.styles import Styles, StyleArray, is_date_format, is_duration_format
from test_dimension_and_corpus import CORPUS

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "src", "corvel", "data", "sample.xlsx")
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
STRICT = "http://purl.oclc.org/ooxml/spreadsheetml/main"


def element_shape(e):
    return (e.tag, sorted(e.attrib.items()), (e.text or "").strip(), [element_shape(c) for c in e])


def snapshot(wb):
    out = []
    for ws in wb.worksheets:
        cells = {k: (c.value, c.data_type, c._style, stored_shape(c._stored))
                 for k, c in ((k, ws._cells[k]) for k in list(ws._cells))}
        out.append((ws.title, cells, [element_shape(e.element()) for e in ws.elements], formatted_rows(ws)))
    return out


def stored_shape(stored):
    """A cell's stored form, an inline text's markup as its elements (the
    engine keeps the bytes read, the pure-Python load writes them anew)."""
    if isinstance(stored, bytes) and stored.startswith(b"is\0"):
        return element_shape(ET.fromstring(stored[3:]))
    return stored


def formatted_rows(ws):
    """The row attributes of the rows with formatting: the engine keeps the
    others (spans, attributes of other namespaces only) apart from
    row_dimensions, the pure-Python load in it."""
    return {r: a for r, a in ws.row_dimensions.items() if any(k != "spans" and ":" not in k for k in a)}


def load_both(path):
    results = []
    for engine in (True, False):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                results.append(snapshot(load_workbook(path, engine=engine)))
            except Exception as e:  # noqa: BLE001 - both loads must fail alike
                results.append(type(e))
    return results


WORKBOOKS = sorted(glob.glob(os.path.join(CORPUS, "**", "*.xlsx"), recursive=True))


@pytest.mark.skipif(not WORKBOOKS, reason="corpus not available")
@pytest.mark.parametrize("path", WORKBOOKS, ids=[os.path.relpath(p, CORPUS) for p in WORKBOOKS])
def test_engine_load_equals_python_load(path):
    if os.path.getsize(path) > 3_000_000:
        pytest.skip("large file: covered by the worksheet-level corpus test")
    native, python = load_both(path)
    assert native == python


@pytest.mark.parametrize(
    "code, date, duration",
    [
        ("yyyy-mm-dd", True, False),
        ("[h]:mm:ss", True, True),
        ("[mm]:ss", True, True),
        ('0.00" days"', False, False),  # the d of a quoted text is not a date token
        ("[Red]0.00", False, False),
        ("[$-409]d-mmm-yy;@", True, False),
        ("#,##0_);\\(#,##0\\)", False, False),
        ("General", False, False),
        ("h:mm AM/PM", True, False),
        ("0.0\\d", False, False),  # an escaped d is literal
    ],
)
def test_number_formats(code, date, duration):
    assert (is_date_format(code), is_duration_format(code)) == (date, duration)


@pytest.mark.parametrize("ns", [MAIN, STRICT])
def test_styles_part(ns):
    xml = (f'<styleSheet xmlns="{ns}"><numFmts count="2"><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/>'
           f'<numFmt numFmtId="165" formatCode="[h]:mm"/></numFmts><cellXfs count="5">'
           f'<xf numFmtId="0" fontId="2"/><xf numFmtId="14"/><xf numFmtId="164" quotePrefix="1"/>'
           f'<xf numFmtId="165"/><xf numFmtId="46"/></cellXfs></styleSheet>').encode()
    st = Styles.from_xml(xml.replace(b"</cellXfs>", b'<xf numFmtId="0"/><xf numFmtId="46"/></cellXfs>'))
    assert st.cell_styles[2].quotePrefix == 1 and st.cell_styles[4].numFmtId == 46
    assert st.date_styles == {1, 2, 3, 4, 6} and st.duration_styles == {3, 4, 6}
    # the default format is all zeros, as an unstyled cell's style; every
    # format keeps a style array of its own, so that saving names it again
    assert st.cell_styles[0] == StyleArray() and not any(st.cell_styles[0])
    assert len({tuple(a) for a in st.cell_styles}) == len(st.cell_styles) == 7 and all(map(any, st.cell_styles[1:]))
    # a workbook may repeat one cell format thousands of times
    many = Styles.from_xml(f'<styleSheet xmlns="{ns}"><cellXfs>{"<xf/>" * 5000}</cellXfs></styleSheet>'.encode())
    assert len({tuple(a) for a in many.cell_styles}) == 5000
    assert many.number_format(4999) == "General" and st.number_format(3) == "[h]:mm" and st.number_format(1) == "mm-dd-yy"


def make_xlsx(sheet_xml, styles_xml=None, date1904=False):
    buf = io.BytesIO()
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("_rels/.rels", f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                  f'<Relationship Id="r1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/>'
                                  f"</Relationships>")
        pr = '<workbookPr date1904="true"/>' if date1904 else ""
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{rel}">{pr}<sheets>'
                                      f'<sheet name="Data" sheetId="1" r:id="s1"/></sheets></workbook>')
        rels = f'<Relationship Id="s1" Type="{rel}/worksheet" Target="sheets/data.xml"/>'
        if styles_xml:
            rels += f'<Relationship Id="st" Type="{rel}/styles" Target="/xl/theStyles.xml"/>'
            z.writestr("xl/theStyles.xml", styles_xml)
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{rels}'
                   f"</Relationships>")
        z.writestr("xl/sheets/data.xml", f'<worksheet xmlns="{MAIN}">{sheet_xml}</worksheet>')
    buf.seek(0)
    return buf


def test_dates_through_the_styles_part():
    styles = (f'<styleSheet xmlns="{MAIN}"><numFmts><numFmt numFmtId="170" formatCode="d/m/yy h:mm"/></numFmts>'
              f'<cellXfs><xf numFmtId="0"/><xf numFmtId="170"/></cellXfs></styleSheet>')
    sheet = '<sheetData><row r="1"><c r="A1" s="1"><v>45000.5</v></c><c r="B1"><v>45000.5</v></c></row></sheetData>'
    for date1904, day in ((False, dt.datetime(2023, 3, 15, 12)), (True, dt.datetime(2027, 3, 16, 12))):
        ws = load_workbook(make_xlsx(sheet, styles, date1904))["Data"]
        assert (ws["A1"].value, ws["B1"].value) == (day, 45000.5)


def test_worksheet_editing():
    wb = load_workbook(SAMPLE)
    ws = wb["Sales"]
    assert ws.dimensions == (1, 5, 1, 4)
    assert ws["B2"].value == 23 and ws.cell(2, 2) is ws["B2"]
    ws["B2"] = 99
    ws.cell(9, 6, "new")
    assert ws["B2"].value == 99 and ws["F9"].value == "new" and ws.dimensions == (1, 9, 1, 6)
    rows = list(ws.iter_rows(min_row=9, max_row=9, values_only=True))
    assert rows == [(None, None, None, None, None, "new")]
    with pytest.raises(ValueError):
        ws.cell(0, 1)
    with pytest.raises(KeyError):
        wb["nope"]
    ws.title = "Renamed"
    assert wb.sheet_names[0] == ws.title == "Renamed"


def test_values_of_a_sparse_sheet_create_no_cells():
    # Reading values used to fill the whole range with empty cells: memory
    # for every position (a cell at XFD1048576 asks for billions).
    sheet = '<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="300"><c r="Z300"><v>2</v></c></row></sheetData>'
    ws = load_workbook(make_xlsx(sheet))["Data"]
    rows = list(ws.values())
    assert len(rows) == 300 and rows[0] == (1,) + (None,) * 25 and rows[-1] == (None,) * 25 + (2,)
    assert set(rows[1:-1]) == {(None,) * 26}
    assert len(ws._cells) == 2 and ws.dimensions == (1, 300, 1, 26)
    # Rows of cells still make them, as cell() does.
    assert [c.coordinate for c in next(ws.iter_rows(min_row=2, max_row=2, max_col=2))] == ["A2", "B2"]
    assert len(ws._cells) == 4
    assert list(ws.iter_rows(min_row=300, min_col=25, values_only=True)) == [(None, 2)]


def test_append_goes_below_the_last_row_holding_a_cell():
    # append knows the last row without scanning every cell each time (that
    # made appending n rows take time in n squared); cells made by other
    # means move it on.
    ws = load_workbook(SAMPLE)["Sales"]
    ws.append(["a"])
    ws.cell(9, 2, "b")
    ws.append(["c"])
    list(ws.iter_rows(min_row=12, max_row=13))  # creates the empty cells of rows 12 and 13
    ws.append([None, "d"])
    ws.append([None])  # no value, no cell: the next row stays where it was
    ws["A20"] = "e"
    ws.append(["f"])
    assert [(c.row, c.column, c.value) for row in ws.iter_rows(min_row=6) for c in row if c.value is not None] == \
        [(6, 1, "a"), (9, 2, "b"), (10, 1, "c"), (14, 2, "d"), (20, 1, "e"), (21, 1, "f")]
