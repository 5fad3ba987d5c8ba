"""The workbook overview, through the function and the command line."""

import dataclasses
import json

import pytest

from corvel.__main__ import main
from corvel.read.info import workbook_info
from test_workbook import make_xlsx

STYLES = ('<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
          '<numFmts><numFmt numFmtId="164" formatCode="0.000"/></numFmts>'
          '<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>')
SHEET = ('<dimension ref="A1:Z99"/><cols><col min="1" max="2" width="9"/><col min="3" max="3" width="4"/></cols>'
         '<sheetData><row r="2" ht="30" customHeight="1"><c r="B2" s="1"><v>45000</v></c><c r="E2"/></row>'
         '<row r="3" spans="2:5"><c r="C3"><v>1</v></c></row>'
         '<row r="7"><c r="B7" s="2"/>{inside}<c r="D7" t="b"><v>0</v></c><c s="1"/></row></sheetData>'
         '<mergeCells count="2"><mergeCell ref="B2:C2"/><mergeCell ref="B7:C7"/></mergeCells>'
         '<conditionalFormatting sqref="B2"><cfRule type="cellIs" priority="1"/></conditionalFormatting>'
         '<conditionalFormatting sqref="C3"><cfRule type="cellIs" priority="2"/></conditionalFormatting>'
         '<drawing r:id="rId1" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"/>')


@pytest.mark.parametrize("inside", ["", "<!-- the engine declines this; Python reads it -->"])
def test_overview(inside):
    (info,) = workbook_info(make_xlsx(SHEET.format(inside=inside), STYLES))
    assert (info.name, info.part, info.declared, info.scanned) == ("Data", "xl/sheets/data.xml", "A1:Z99", "B2:E7")
    assert info.elements == {"dimension": 1, "col": 2, "mergeCell": 2, "conditionalFormatting": 2, "drawing": 1}
    assert info.formatted_rows == 1
    # E2 has no style; E7 is a cell without r after D7
    assert info.corner_styles == {"B2": {"style": 1, "number_format": "mm-dd-yy"},
                                  "E2": {"style": 0, "number_format": "General"},
                                  "B7": {"style": 2, "number_format": "0.000"},
                                  "E7": {"style": 1, "number_format": "mm-dd-yy"}}
    assert info.used_python == bool(inside)

    (quick,) = workbook_info(make_xlsx(SHEET.format(inside=inside), STYLES), scan=False)
    assert quick.scanned is None and quick.corner_styles == {}  # A1:Z99's corners hold no cells
    assert dataclasses.replace(quick, scanned=info.scanned, corner_styles=info.corner_styles,
                               used_python=info.used_python) == info


def test_command_line(tmp_path, capsys):
    path = tmp_path / "book.xlsx"
    path.write_bytes(make_xlsx(SHEET.format(inside=""), STYLES).getvalue())
    assert main(["info", str(path), "--json"]) == 0
    (sheet,) = json.loads(capsys.readouterr().out)
    assert sheet["scanned"] == "B2:E7" and sheet["elements"]["mergeCell"] == 2
    assert main(["info", str(path)]) == 0
    text = capsys.readouterr().out
    assert "declared A1:Z99, scanned B2:E7" in text and "B2: style 1 (mm-dd-yy)" in text
    assert main(["info"]) == 0  # the bundled sample
    assert "Sales" in capsys.readouterr().out
