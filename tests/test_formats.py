"""Formats and sheet structure: written by the write-only and the editable
workbook, read back by corvel, python-calamine and LibreOffice; every written
package passes the structural checker."""

import datetime as dt
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest
from package_check import check_package

import corvel
from corvel import Format, Text

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
CORPUS = os.path.join(os.environ.get("CORVEL_CORPUS") or os.path.join(os.path.dirname(__file__), "..", "..", "shared",
                                                                      "corpus"), "poi", "test-data", "spreadsheet")
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "src", "corvel", "data", "sample.xlsx")

BOLD = Format(bold=True, bg_color="#DDEEFF", border="thin", align="center")
MONEY = Format(num_format="#,##0.00 €", font_color="red")
DAY = Format(num_format="yyyy-mm-dd")


def report(path, lxml=False):
    """A new workbook using every formatting call, saved to `path`."""
    wb = corvel.new_workbook(lxml=lxml)
    ws = wb.create_sheet("Data")
    ws.set_column("A", width=20)
    ws.set_column("B:C", width=12, format=MONEY)
    ws.set_column(4, format=DAY, hidden=True)
    ws.set_row(3, height=30)
    ws.set_row(4, hidden=True)
    ws.freeze_panes("B2")
    ws.append(["name", "amount", "count", "day"], formats=BOLD)
    ws.append(["n1", 1.5, 3, dt.date(2024, 1, 2)])
    ws.append(["n2", 2.25, 4, dt.datetime(2024, 1, 3, 12)])
    ws.append([Text("=== section ==="), "=B2+B3", None, None], formats=[None, Format(italic=True)])
    ws.append(["merged", None, None, None])
    ws.autofilter("A1:D3")
    ws.merge_range("A5:D5")
    ws.add_hyperlink("A2", "https://example.com/?a=1&b=2", tooltip="go")
    ws.add_hyperlink("A3", "#Other!A1")
    ws.add_comment("B2", "checked", author="me")
    other = wb.create_sheet("Other")
    other.append(["x"])
    wb.save(path)
    check_package(path)


def test_written_formats_read_back(tmp_path):
    report(tmp_path / "r.xlsx")
    with corvel.open(tmp_path / "r.xlsx") as wb:
        ws = wb["Data"]
        assert list(ws.rows(max_row=4)) == [
            ("name", "amount", "count", "day"), ("n1", 1.5, 3, dt.datetime(2024, 1, 2)),
            ("n2", 2.25, 4, dt.datetime(2024, 1, 3, 12)), ("=== section ===", None)]
        header, first, second = list(ws.rows(1, 3, values=False))
        assert header[0].format == BOLD.replace(num_format="General", font_name="Calibri", font_size=11)
        assert first[1].number_format == "#,##0.00 €" and first[1].format.font_color == "FFFF0000"
        assert first[2].number_format == "#,##0.00 €"  # the column's format
        assert first[3].number_format == second[3].number_format == "yyyy-mm-dd"  # the column's, not the date default
        assert ws.cell("B4").value is None and ws.cell("B4").format.italic
        assert (ws.merged_ranges, ws.frozen_panes, ws.filter_range) == (["A5:D5"], "B2", "A1:D3")
        assert ws.column_widths == {1: 20.0, 2: 12.0, 3: 12.0, 4: 9.140625} and ws.hidden_columns == [4]
        assert ws.row_heights == {3: 30.0} and ws.hidden_rows == [4]
        assert [(h.ref, h.target, h.location, h.tooltip) for h in ws.hyperlinks] == [
            ("A2", "https://example.com/?a=1&b=2", None, "go"), ("A3", None, "Other!A1", None)]
        assert [(c.ref, c.author, c.text) for c in ws.comments] == [("B2", "me", "checked")]
    calamine = pytest.importorskip("python_calamine")
    book = calamine.CalamineWorkbook.from_path(str(tmp_path / "r.xlsx"))
    sheet = book.get_sheet_by_name("Data")
    assert sheet.to_python()[3][0] == "=== section ==="
    assert [tuple(map(tuple, r)) for r in sheet.merged_cell_ranges] == [((4, 0), (4, 3))]


def test_formats_are_stored_once(tmp_path):
    wb = corvel.new_workbook()
    ws = wb.create_sheet("S")
    same = [Format(bold=True, num_format="0.0"), Format(num_format="0.0", bold=True)]
    for fmt in same * 50:
        ws.append([1.25, dt.date(2024, 1, 1)], formats=fmt)
    ws.append([1], formats=wb.add_format({"bold": True}, num_format="0.0"))
    wb.save(tmp_path / "s.xlsx")
    check_package(tmp_path / "s.xlsx")
    import zipfile

    styles = zipfile.ZipFile(tmp_path / "s.xlsx").read("xl/styles.xml").decode()
    # The built-in formats, the bold header's, then one for the numbers and one
    # for the dates (which keep their number format "0.0" too: a format's own
    # number format wins over a date's).
    assert styles.count('formatCode="0.0"') == 1
    root = ET.fromstring(styles)
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    assert len(root.findall(f"{ns}cellXfs/{ns}xf")) == 7


@pytest.mark.parametrize("fields, error, match", [
    ({"num_format": 3}, TypeError, "num_format"),
    ({"num_format": "0\x01"}, ValueError, "num_format"),
    ({"bold": 1}, TypeError, "bold is True or False"),
    ({"font_size": 0}, ValueError, "font_size is from 1 to 409"),
    ({"font_size": "big"}, TypeError, "font_size"),
    ({"font_color": "reddish"}, ValueError, "font_color takes"),
    ({"bg_color": 0xFF0000}, TypeError, "bg_color"),
    ({"border": "wavy"}, ValueError, "border is one of"),
    ({"align": "middle"}, ValueError, "align is one of"),
    ({"underline": "triple"}, ValueError, "underline is one of"),
    ({"font_name": ""}, ValueError, "font_name"),
])
def test_format_arguments_are_checked(fields, error, match):
    with pytest.raises(error, match=match):
        Format(**fields)


def test_format_values():
    assert Format(font_color="#1f4e79") == Format(font_color="FF1F4E79") == Format(font_color="1F4E79")
    assert Format(underline=True).underline == "single" and Format(valign="vcenter").valign == "center"
    assert hash(Format(bold=True)) == hash(Format(bold=True))
    with pytest.raises(dataclasses_frozen()):
        Format().bold = True  # type: ignore[misc]
    assert repr(Format(bold=True)) == "Format(bold=True)"
    with pytest.raises(TypeError, match="no field 'colour'"):
        corvel.new_workbook().add_format({"colour": "red"})


def dataclasses_frozen():
    import dataclasses

    return dataclasses.FrozenInstanceError


@pytest.mark.parametrize("call, error, match", [
    (lambda ws: ws.set_column("A1", width=3), ValueError, "letters such as 'B'"),
    (lambda ws: ws.set_column("B", width=-1), ValueError, "width is a number of characters"),
    (lambda ws: ws.set_column("B", format="bold"), TypeError, "corvel.Format"),
    (lambda ws: ws.set_row(0, height=3), ValueError, "row must be within"),
    (lambda ws: ws.freeze_panes("A"), ValueError, "cell takes one cell"),
    (lambda ws: ws.autofilter(5), TypeError, "ref takes a cell range"),
    (lambda ws: ws.merge_range("A1"), ValueError, "spans two or more"),
    (lambda ws: (ws.merge_range("A1:B2"), ws.merge_range("B2:C3")), ValueError, "overlaps"),
    (lambda ws: ws.add_hyperlink("A1", ""), ValueError, "target cannot be empty"),
    (lambda ws: ws.add_comment("A1", "a\x00b"), ValueError, "text holds"),
    (lambda ws: ws.append([1, 2], formats=[Format()] * 3), ValueError, "3 formats for a row of 2"),
    (lambda ws: ws.append([1], formats="bold"), TypeError, "formats takes"),
    (lambda ws: (ws.append([1]), ws.set_column("A", width=3)), ValueError, "before the first append"),
    (lambda ws: (ws.append([1]), ws.set_row(1, height=3)), ValueError, "row 1 has been written"),
])
def test_formatting_arguments_are_checked(call, error, match):
    ws = corvel.new_workbook().create_sheet("S")
    with pytest.raises(error, match=match):
        call(ws)


def test_text_starting_with_equals_is_text(tmp_path):
    wb = corvel.open(SAMPLE, editable=True)
    wb["Sales"]["A7"] = Text("=== totals ===")
    wb["Sales"]["A8"] = "=1+1"
    assert wb["Sales"]["A7"].data_type == "s" and type(wb["Sales"]["A7"].value) is str
    wb.save(tmp_path / "t.xlsx")
    check_package(tmp_path / "t.xlsx")
    values = list(corvel.open(tmp_path / "t.xlsx", formulas=True)["Sales"].rows(7, 8, 1, 1))
    assert values == [("=== totals ===",), ("=1+1",)]


def test_formats_in_an_edited_workbook(tmp_path):
    if not os.path.exists(os.path.join(CORPUS, "WithMoreVariousData.xlsx")):
        pytest.skip("the shared corpus is missing")
    wb = corvel.open(os.path.join(CORPUS, "WithMoreVariousData.xlsx"), editable=True)
    ws = wb["Sheet1"]
    before = ws["A2"].format
    assert before.num_format == "General" and before.font_name == "Calibri"
    ws["A2"].format = Format(bold=True, num_format="0.000", bg_color="yellow")
    ws["A3"] = dt.date(2024, 5, 1)
    ws["A3"].format = Format(italic=True)  # a date in a format without a number format: a date format
    ws["A4"].number_format = "0.0%"  # keeps the rest of the format
    ws["A5"].format = None
    wb.save(tmp_path / "e.xlsx")
    check_package(tmp_path / "e.xlsx")
    for reopened in (corvel.open(tmp_path / "e.xlsx", editable=True)["Sheet1"],
                     corvel.open(tmp_path / "e.xlsx")["Sheet1"]):
        a2, a3, a4, a5 = (reopened.cell(f"A{r}") for r in range(2, 6))
        assert (a2.format.bold, a2.number_format, a2.format.bg_color) == (True, "0.000", "FFFFFF00")
        assert a3.format.italic and a3.number_format == "mm-dd-yy" and a3.value == dt.datetime(2024, 5, 1)
        assert a4.number_format == "0.0%" and a4.format.font_color == before.font_color
        assert a5.format.font_name == before.font_name  # the workbook's default format


@pytest.mark.skipif(not SOFFICE, reason="LibreOffice is not installed")
def test_libreoffice_shows_the_formats(tmp_path):
    report(tmp_path / "r.xlsx")
    profile = tmp_path / "profile"
    subprocess.run([SOFFICE, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "fods",
                    "--outdir", str(tmp_path), str(tmp_path / "r.xlsx")], check=True, capture_output=True, timeout=180)
    cells = fods_cells(tmp_path / "r.fods", "Data")
    text, style = cells[(1, 1)]
    assert text == "name" and style["bold"] and style["background"] == "#ddeeff"
    text, style = cells[(2, 2)]
    assert text.replace("\xa0", " ") == "1.50 €" and style["color"] == "#ff0000"
    assert cells[(2, 4)][0] == "2024-01-02"
    # A cell's own format replaces its column's: the italic sum shows no currency.
    assert cells[(4, 1)][0] == "=== section ===" and cells[(4, 2)][0] == "3.75"
    notes = ["".join(a.itertext()) for a in ET.parse(tmp_path / "r.fods").getroot().iter(
        "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}annotation")]
    assert any("checked" in note for note in notes)


def fods_cells(path, table_name):
    """{(row, column): (shown text, {"bold", "color", "background"})} of a
    table of a flat OpenDocument spreadsheet, as LibreOffice styled it."""
    ns = {"table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
          "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
          "fo": "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0",
          "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0"}
    q = lambda p, n: f"{{{ns[p]}}}{n}"  # noqa: E731
    root = ET.parse(path).getroot()
    styles = {}
    for st in root.iter(q("style", "style")):
        text = st.find(q("style", "text-properties"))
        cell = st.find(q("style", "table-cell-properties"))
        styles[st.get(q("style", "name"))] = {
            "bold": text is not None and text.get(q("fo", "font-weight")) == "bold",
            "color": text.get(q("fo", "color")) if text is not None else None,
            "background": cell.get(q("fo", "background-color")) if cell is not None else None}
    table = next(t for t in root.iter(q("table", "table")) if t.get(q("table", "name")) == table_name)
    defaults = []
    for col in table.iter(q("table", "table-column")):
        defaults += [col.get(q("table", "default-cell-style-name"))] * int(col.get(q("table", "number-columns-repeated"), 1))
    out = {}
    row_number = 0
    for row in table.iter(q("table", "table-row")):
        repeat = int(row.get(q("table", "number-rows-repeated"), 1))
        row_number += 1
        column = 0
        for cell in row:
            if cell.tag not in (q("table", "table-cell"), q("table", "covered-table-cell")):
                continue
            n = int(cell.get(q("table", "number-columns-repeated"), 1))
            for _ in range(n):
                column += 1
                name = cell.get(q("table", "style-name")) or (defaults[column - 1] if column <= len(defaults) else None)
                shown = "".join("".join(p.itertext()) for p in cell.findall(q("text", "p")))
                out[(row_number, column)] = (shown, styles.get(name, {"bold": False, "color": None, "background": None}))
        row_number += repeat - 1
    return out


@pytest.mark.parametrize("source", [SAMPLE, os.path.join(CORPUS, "WithMoreVariousData.xlsx")])
def test_formatting_calls_in_an_edited_workbook(source, tmp_path):
    # The sample has no styles part: it gains one.
    if not os.path.exists(source):
        pytest.skip("the shared corpus is missing")
    wb = corvel.open(source, editable=True)
    ws = wb[0]
    links_before = [(h.ref, h.target, h.location) for h in ws.hyperlinks]
    ws.set_column("B:C", width=20, format=Format(num_format="0.00"))
    ws.set_column("C", hidden=True)
    ws.set_row(2, height=30, format=Format(italic=True))
    ws.freeze_panes("B2")
    ws.autofilter("A1:D5")
    ws.merge_range("F1:G2")
    with pytest.raises(ValueError, match="overlaps"):
        ws.merge_range("G2:H3")
    ws.add_hyperlink("A1", "https://example.com/?q=1&r=2", tooltip="t")
    ws.add_hyperlink("A2", "#Other!A1")
    ws["A3"].format = Format(bold=True)
    copy = wb.copy_sheet(ws, "Copy")
    wb.save(tmp_path / "f.xlsx")
    check_package(tmp_path / "f.xlsx")
    with corvel.open(tmp_path / "f.xlsx") as back:
        for sheet in (back[0], back["Copy"]):
            assert (sheet.column_widths[2], sheet.column_widths[3], sheet.hidden_columns) == (20.0, 20.0, [3])
            assert sheet.row_heights[2] == 30.0 and sheet.frozen_panes == "B2" and sheet.filter_range == "A1:D5"
            assert sheet.merged_ranges[-1] == "F1:G2" and sheet.cell("A3").format.bold
            assert [(h.ref, h.target, h.location) for h in sheet.hyperlinks] == links_before + [
                ("A1", "https://example.com/?q=1&r=2", None), ("A2", None, "Other!A1")]
    assert copy.title == "Copy"
    calamine = pytest.importorskip("python_calamine")
    merged = calamine.CalamineWorkbook.from_path(str(tmp_path / "f.xlsx")).get_sheet_by_index(0).merged_cell_ranges
    assert ((0, 5), (1, 6)) in [tuple(map(tuple, r)) for r in merged]


@pytest.mark.parametrize("source", [SAMPLE, os.path.join(CORPUS, "WithMoreVariousData.xlsx")])
def test_comments_in_an_edited_workbook(source, tmp_path):
    # The sample has no comments: its sheet gains a comments part and a
    # drawing; the corpus file has both, and they gain the new comments.
    if not os.path.exists(source):
        pytest.skip("the shared corpus is missing")
    wb = corvel.open(source, editable=True)
    ws = wb[0]
    before = [(c.ref, c.author, c.text) for c in ws.comments]
    ws.add_comment("A1", "first", author="Ana")
    ws.add_comment("B2", " spaced ", author="Bo")
    with pytest.raises(ValueError, match="has a comment already"):
        ws.add_comment("A1", "again")
    wb.create_sheet("Notes on notes").add_comment("C3", "on a new sheet")
    for name in ("a.xlsx", "b.xlsx"):  # a second save adds them again to the parts as loaded
        wb.save(tmp_path / name)
        check_package(tmp_path / name)
        with corvel.open(tmp_path / name) as back:
            assert [(c.ref, c.author, c.text) for c in back[0].comments] == before + [
                ("A1", "Ana", "first"), ("B2", "Bo", " spaced ")]
            assert [(c.ref, c.text) for c in back["Notes on notes"].comments] == [("C3", "on a new sheet")]
