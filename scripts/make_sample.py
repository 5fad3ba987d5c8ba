"""Writes src/corvel/data/sample.xlsx, the small workbook the CLI uses by default.

    python scripts/make_sample.py
"""

import os
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

CONTENT_TYPES = DECL + (
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/worksheets/sheet2.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    "</Types>"
)
ROOT_RELS = DECL + (
    f'<Relationships xmlns="{PKG}">'
    f'<Relationship Id="rId1" Type="{R}/officeDocument" Target="xl/workbook.xml"/>'
    "</Relationships>"
)
WORKBOOK = DECL + (
    f'<workbook xmlns="{MAIN}" xmlns:r="{R}"><sheets>'
    '<sheet name="Sales" sheetId="1" r:id="rId1"/>'
    '<sheet name="Notes" sheetId="2" r:id="rId2"/>'
    "</sheets></workbook>"
)
WORKBOOK_RELS = DECL + (
    f'<Relationships xmlns="{PKG}">'
    f'<Relationship Id="rId1" Type="{R}/worksheet" Target="worksheets/sheet1.xml"/>'
    f'<Relationship Id="rId2" Type="{R}/worksheet" Target="worksheets/sheet2.xml"/>'
    f'<Relationship Id="rId3" Type="{R}/sharedStrings" Target="sharedStrings.xml"/>'
    "</Relationships>"
)
STRINGS = ["Region", "Units", "Price", "North", "South", "East", "West"]
SHARED = DECL + (
    f'<sst xmlns="{MAIN}" count="{len(STRINGS)}" uniqueCount="{len(STRINGS)}">'
    + "".join(f"<si><t>{s}</t></si>" for s in STRINGS)
    + "</sst>"
)


def sales_sheet():
    rows = ['<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
            '<c r="D1" t="inlineStr"><is><t>Total</t></is></c></row>']
    for i, region in enumerate(range(3, 7), start=2):
        rows.append(
            f'<row r="{i}"><c r="A{i}" t="s"><v>{region}</v></c><c r="B{i}"><v>{10 * i + 3}</v></c>'
            f'<c r="C{i}"><v>{1.25 * i}</v></c><c r="D{i}"><f>B{i}*C{i}</f><v>{(10 * i + 3) * 1.25 * i}</v></c></row>'
        )
    return DECL + (
        f'<worksheet xmlns="{MAIN}" xmlns:r="{R}"><dimension ref="A1:D5"/>'
        '<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetData>'
        + "".join(rows)
        + '</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'
        "</worksheet>"
    )


NOTES = DECL + (
    f'<worksheet xmlns="{MAIN}"><sheetData><row r="2"><c r="B2" t="inlineStr"><is><t>'
    "Figures are illustrative.</t></is></c></row></sheetData></worksheet>"
)


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "src", "corvel", "data", "sample.xlsx")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, text in [
            ("[Content_Types].xml", CONTENT_TYPES),
            ("_rels/.rels", ROOT_RELS),
            ("xl/workbook.xml", WORKBOOK),
            ("xl/_rels/workbook.xml.rels", WORKBOOK_RELS),
            ("xl/sharedStrings.xml", SHARED),
            ("xl/worksheets/sheet1.xml", sales_sheet()),
            ("xl/worksheets/sheet2.xml", NOTES),
        ]:
            # Fixed timestamps keep the file byte-identical across runs.
            zf.writestr(zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0)), text)
    print(os.path.normpath(out))


if __name__ == "__main__":
    main()
