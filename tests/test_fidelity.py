"""Saving an editable workbook loses nothing that was not changed.

Workbooks are generated as raw packages (every kind of cell as producers
store it: shared strings with runs and phonetic text, formulas with stored
results of each type, array formulas, dates as text), loaded, saved and read
back by corvel and by python-calamine.
"""

import datetime as dt
import io
import re
import xml.etree.ElementTree as ET
import zipfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import corvel
from corvel.__main__ import main
from corvel.edit.compare import sheet_differences
from corvel.formula import ArrayFormula

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
X14AC = "http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac"

# Shared-string items as producers write them: plain, with runs, with a
# phonetic guide, empty, with spaces kept.
ITEMS = [
    "<si><t>plain</t></si>",
    '<si><r><rPr><b/><sz val="11"/></rPr><t>bold</t></r><r><t xml:space="preserve"> and plain</t></r></si>',
    '<si><t>漢字</t><rPh sb="0" eb="2"><t>カンジ</t></rPh><phoneticPr fontId="1" type="noConversion"/></si>',
    "<si><t/></si>",
    '<si><t xml:space="preserve">  spaced  </t></si>',
    "<si><t>plain</t></si>",  # the same text twice: each index keeps its own item
    "<si><r><t>plain</t></r></si>",  # the same text again, as a run
]


# Inline texts with runs and with a phonetic guide.
RICH_INLINE = [
    '<is><r><rPr><b/><color rgb="FFFF0000"/></rPr><t>red</t></r><r><t xml:space="preserve"> text</t></r></is>',
    '<is><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh></is>',
]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _float_text(x):
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


# (t attribute, inner markup) of each kind of cell.
CELLS = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False).map(lambda x: ("", f"<v>{_float_text(x)}</v>")),
    st.integers(-(2**53), 2**53).map(lambda i: ("", f"<v>{i}</v>")),
    st.sampled_from(range(len(ITEMS))).map(lambda i: ("s", f"<v>{i}</v>")),
    st.text(st.characters(codec="utf-8", exclude_categories=("Cs", "Cc")), max_size=6).map(
        lambda s: ("inlineStr", f'<is><t xml:space="preserve">{esc(s)}</t></is>')),
    st.booleans().map(lambda b: ("b", f"<v>{int(b)}</v>")),
    st.sampled_from(["#N/A", "#DIV/0!", "#REF!"]).map(lambda e: ("e", f"<v>{e}</v>")),
    st.sampled_from([("", "<f>1+1</f><v>2</v>"), ("str", '<f>"x"&amp;"y"</f><v>xy</v>'),
                     ("e", "<f>1/0</f><v>#DIV/0!</v>"), ("b", "<f>TRUE()</f><v>1</v>"),
                     ("", "<f>PI()</f><v>3.1415926535897931</v>"), ("str", "<f>\"\"</f><v></v>"),
                     ("", '<f t="array" ref="{ref}">SUM(1,2)</f><v>3</v>')]),
    st.sampled_from(["2024-02-29T13:14:15", "1999-12-31"]).map(lambda d: ("d", f"<v>{d}</v>")),
    st.sampled_from(RICH_INLINE).map(lambda m: ("inlineStr", m)),
)


@st.composite
def sheets(draw):
    """{(row, column): (t, inner)} of a small sheet, with a shared formula
    down column D at times (its first cell, then cells naming it)."""
    cells = draw(st.dictionaries(st.tuples(st.integers(1, 6), st.integers(1, 3)), CELLS, min_size=1, max_size=14))
    first, last = sorted(draw(st.tuples(st.integers(1, 6), st.integers(1, 6))))
    if draw(st.booleans()):
        cells[(first, 4)] = ("", f'<f t="shared" ref="D{first}:D{last}" si="0">A{first}*2+1</f><v>1</v>')
        for r in range(first + 1, last + 1):
            cells[(r, 4)] = ("", '<f t="shared" si="0"/><v>1</v>')
    return cells


def coordinate(r, c):
    return f"{'ABCD'[c - 1]}{r}"


def sheet_xml(cells):
    rows = {}
    for (r, c), (t, inner) in sorted(cells.items()):
        ref = coordinate(r, c)
        tattr = f' t="{t}"' if t else ""
        rows.setdefault(r, []).append(f'<c r="{ref}"{tattr}>{inner.replace("{ref}", ref)}</c>')
    body = "".join(f'<row r="{r}" spans="1:4" x14ac:dyDescent="0.25">{"".join(cs)}</row>'
                   for r, cs in sorted(rows.items()))
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{MAIN}" xmlns:r="{REL}" '
            f'xmlns:x14ac="{X14AC}"><dimension ref="A1"/><sheetData>{body}</sheetData>'
            '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>')


def package(first, second):
    """A workbook of two sheets, with a calculation chain when a sheet has
    formulas."""
    formulas = [(1, r, c) for (r, c), (_, inner) in first.items() if "<f" in inner]
    formulas += [(2, r, c) for (r, c), (_, inner) in second.items() if "<f" in inner]
    files = {
        "[Content_Types].xml": f'<Types xmlns="{CT}"><Default Extension="rels" ContentType="application/'
        'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'spreadsheetml.sheet.main+xml"/>'
        + ('<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.'
           'spreadsheetml.calcChain+xml"/>' if formulas else "") + "</Types>",
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><workbookPr/><sheets>'
                           '<sheet name="One" sheetId="1" r:id="rId1"/><sheet name="Two" sheetId="2" r:id="rId2"/>'
                           '</sheets><calcPr calcId="191029"/></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}">'
        f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{REL}/worksheet" Target="worksheets/sheet2.xml"/>'
        f'<Relationship Id="rId3" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
        f'<Relationship Id="rId4" Type="{REL}/styles" Target="styles.xml"/>'
        + (f'<Relationship Id="rId5" Type="{REL}/calcChain" Target="calcChain.xml"/>' if formulas else "")
        + "</Relationships>",
        "xl/worksheets/sheet1.xml": sheet_xml(first),
        "xl/worksheets/sheet2.xml": sheet_xml(second),
        "xl/sharedStrings.xml": f'<sst xmlns="{MAIN}" count="{len(ITEMS)}">{"".join(ITEMS)}</sst>',
        "xl/styles.xml": f'<styleSheet xmlns="{MAIN}"><cellXfs count="2"><xf numFmtId="0" fontId="0"/>'
                         '<xf numFmtId="4" fontId="0" applyNumberFormat="1"><alignment wrapText="1"/></xf>'
                         '</cellXfs></styleSheet>',
    }
    if formulas:
        files["xl/calcChain.xml"] = (f'<calcChain xmlns="{MAIN}">'
                                     + "".join(f'<c r="{coordinate(r, c)}" i="{i}"/>' for i, r, c in formulas)
                                     + "</calcChain>")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


def readings(data):
    """Each sheet read three ways: stored values, formulas (corvel) and
    values (python-calamine)."""
    out = []
    for formulas in (False, True):
        with corvel.open(io.BytesIO(data), formulas=formulas) as wb:
            out.append([[tuple(r) for r in ws.rows()] for ws in wb])
    try:
        import python_calamine as calamine
    except ImportError:
        return out  # the second reader is missing: corvel's readings alone
    book = calamine.CalamineWorkbook.from_filelike(io.BytesIO(data))
    out.append([book.get_sheet_by_name(n).to_python(skip_empty_area=False) for n in ("One", "Two")])
    return out


def item_of_each_text_cell(data, part):
    """{coordinate: markup of the shared-string item the cell names}."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        items = re.findall(rb"<si>.*?</si>|<si/>", z.read("xl/sharedStrings.xml"), re.S)
        root = ET.fromstring(z.read(part))
    return {c.get("r"): items[int(c.find(f"{{{MAIN}}}v").text)]
            for c in root.iter(f"{{{MAIN}}}c") if c.get("t") == "s"}


def saved(wb):
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


EDITS = st.one_of(
    st.none(),
    st.tuples(st.integers(1, 7), st.integers(1, 4),
              st.one_of(st.integers(-5, 5), st.sampled_from(["new text", "=1+2", "=A1&\"z\"", 2.5]))),
)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(sheets(), sheets(), st.booleans(), EDITS)
def test_load_save_load_keeps_every_cell_as_stored(first, second, rewrite, edit):
    original = package(first, second)
    wb = corvel.open(io.BytesIO(original), editable=True)
    old_value = None
    if edit:
        r, c, value = edit
        old_value = wb["One"].cell(r, c).value
        wb["One"].cell(r, c).value = value
    elif rewrite:
        wb["One"]._touched = True  # written from its cells, as an edited sheet is
    data = saved(wb)

    with zipfile.ZipFile(io.BytesIO(original)) as a, zipfile.ZipFile(io.BytesIO(data)) as b:
        # The untouched sheet is copied as stored, so are the strings.
        assert a.read("xl/worksheets/sheet2.xml") == b.read("xl/worksheets/sheet2.xml")
        assert a.read("xl/sharedStrings.xml") == b.read("xl/sharedStrings.xml")
        if not edit and not rewrite:
            assert a.read("xl/worksheets/sheet1.xml") == b.read("xl/worksheets/sheet1.xml")
        # Every row keeps the attributes it was read with.
        row_tags = lambda z: {m.group(1): m.group(0) for m in re.finditer(rb'<row r="(\d+)"[^>]*>', z.read(
            "xl/worksheets/sheet1.xml"))}
        kept = row_tags(a)
        assert {k: v for k, v in row_tags(b).items() if k in kept} == kept
        formula = lambda v: isinstance(v, ArrayFormula) or str(v).startswith("=")  # noqa: E731
        formula_changed = bool(edit) and (formula(old_value) or formula(edit[2]))
        assert ("xl/calcChain.xml" in b.namelist()) == ("xl/calcChain.xml" in a.namelist() and not formula_changed)
        assert (b"calcChain" in b.read("[Content_Types].xml")) == ("xl/calcChain.xml" in b.namelist())
        assert (b"calcChain" in b.read("xl/_rels/workbook.xml.rels")) == ("xl/calcChain.xml" in b.namelist())
        assert (b'fullCalcOnLoad="1"' in b.read("xl/workbook.xml")) == bool(edit)

    def cells(reading):
        """{(sheet, row, column): value} of the cells with a value."""
        return {(i, r, c): v for i, sheet in enumerate(reading) for r, row in enumerate(sheet, 1)
                for c, v in enumerate(row, 1) if v not in (None, "")}

    for before, after in zip(readings(original), readings(data)):
        before, after = cells(before), cells(after)
        if edit:  # exactly the edited cell reads otherwise
            before.pop((0, edit[0], edit[1]), None)
            after.pop((0, edit[0], edit[1]), None)
        assert after == before
    with zipfile.ZipFile(io.BytesIO(original)) as a, zipfile.ZipFile(io.BytesIO(data)) as b:
        def shared(z):
            """The cells of column D written in the shared form."""
            return [r.decode() for r in re.findall(rb'<c r="(D\d)"><f t="shared"', z.read("xl/worksheets/sheet1.xml"))]

        edited_cell = f"{'ABCD'[edit[1] - 1]}{edit[0]}" if edit else None
        if shared(a) and edited_cell == shared(a)[0]:
            # The group's first cell edited: the others become formulas of their own.
            assert shared(b) == []
        else:
            # The group keeps its shared form, but for an edited cell of it.
            assert shared(b) == [c for c in shared(a) if c != edited_cell]
        # Inline texts with runs keep their markup, but for an edited cell.
        rich = lambda z: {m.group(1): m.group(2) for m in re.finditer(  # noqa: E731
            rb'<c r="(\w+)" t="inlineStr">(<is><(?:r>|t>[^<]*</t><rPh).*?</is>)</c>', z.read("xl/worksheets/sheet1.xml"))}
        expected_rich = {k: v for k, v in rich(a).items() if not edit or k.decode() != edited_cell}
        assert rich(b) == expected_rich
    if not edit:
        # Every text cell still names an item with the very markup it named.
        assert item_of_each_text_cell(data, "xl/worksheets/sheet1.xml") == \
            item_of_each_text_cell(original, "xl/worksheets/sheet1.xml")
        assert sheet_differences(original, data, "One") == []


def book(sheet_body, styles='<cellXfs count="1"><xf numFmtId="0"/></cellXfs>'):
    return package_with(sheet_body, styles)


def package_with(sheet_body, styles):
    files = {
        "[Content_Types].xml": f'<Types xmlns="{CT}"/>',
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="a" Type="{REL}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="Data" sheetId="1" '
                           'r:id="s"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="s" Type="{REL}/worksheet" '
                                      f'Target="worksheets/sheet1.xml"/><Relationship Id="t" Type="{REL}/styles" '
                                      'Target="styles.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{MAIN}"><sheetData>{sheet_body}</sheetData></worksheet>',
        "xl/styles.xml": f'<styleSheet xmlns="{MAIN}">{styles}</styleSheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


def edited(data, edit, **save):
    wb = corvel.open(io.BytesIO(data), editable=True)
    edit(wb["Data"])
    out = io.BytesIO()
    wb.save(out, **save)
    with corvel.open(io.BytesIO(out.getvalue())) as back:
        return list(back["Data"].rows()), out.getvalue()


np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


@pytest.mark.parametrize(
    "values, expected",
    [
        # dates, times and durations get a format that shows them
        ([dt.datetime(2026, 1, 7), dt.time(6, 30), dt.timedelta(hours=36)],
         (dt.datetime(2026, 1, 7), dt.time(6, 30), dt.timedelta(hours=36))),
        ([pd.Timestamp("2026-01-07 08:00"), np.datetime64("2026-01-08T09:00:00.250"), pd.Timedelta(minutes=90),
          np.timedelta64(2, "h")],
         (dt.datetime(2026, 1, 7, 8), dt.datetime(2026, 1, 8, 9, 0, 0, 250000), dt.timedelta(minutes=90),
          dt.timedelta(hours=2))),
        # numpy's numbers and booleans are numbers and booleans
        ([np.int64(7), np.float32(0.5), np.bool_(False), np.uint8(255)], (7, 0.5, False, 255)),
        # missing values leave the cell empty
        (["a", pd.NA, pd.NaT, np.datetime64("NaT"), None, "b"], ("a", None, None, None, None, "b")),
        # a carriage return is kept in both serialiser modes
        (["a\r\nb", "\r"], ("a\r\nb", "\r")),
    ],
)
@pytest.mark.parametrize("lxml", [False, True])
def test_written_values_read_back_as_they_were(values, expected, lxml):
    rows, _ = edited(book(""), lambda ws: ws.append(values), lxml=lxml)
    assert rows == [expected]
    new = corvel.new_workbook(lxml=lxml)
    new.create_sheet("Data").append(values)
    out = io.BytesIO()
    new.save(out)
    with corvel.open(io.BytesIO(out.getvalue())) as back:
        assert list(back["Data"].rows()) == [expected]


def test_a_date_keeps_the_format_its_cell_has():
    styles = ('<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts><cellXfs count="3">'
              '<xf numFmtId="0"/><xf numFmtId="164" applyNumberFormat="1"/>'
              '<xf numFmtId="2" fontId="0"><alignment horizontal="center"/></xf></cellXfs>')
    data = book('<row r="1"><c r="A1" s="1"><v>1</v></c><c r="B1" s="2"><v>1</v></c></row>', styles)

    def edit(ws):
        ws["A1"] = dt.date(2026, 1, 2)
        ws["B1"] = dt.date(2026, 1, 3)
        ws["C1"] = dt.date(2026, 1, 4)
        ws["D1"] = dt.date(2026, 1, 5)

    rows, out = edited(data, edit)
    assert rows == [tuple(dt.datetime(2026, 1, d) for d in (2, 3, 4, 5))]
    with zipfile.ZipFile(io.BytesIO(out)) as z:
        styles_part, sheet = z.read("xl/styles.xml"), z.read("xl/worksheets/sheet1.xml")
    # A1 keeps its own date format; B1's format gains a date format in a
    # copy that keeps its alignment; C1 and D1 share one new format.
    assert b'<c r="A1" s="1"' in sheet
    assert styles_part.endswith(b'<xf numFmtId="14" fontId="0" applyNumberFormat="1"><alignment horizontal="center"/>'
                                b'</xf><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>')
    assert b'<cellXfs count="5">' in styles_part
    assert re.findall(rb'<c r="[B-D]1" s="(\d)"', sheet) == [b"3", b"4", b"4"]


@pytest.mark.parametrize("value", [b"bytes", [1, 2], 1j, object(), {1: 2}])
def test_values_a_cell_cannot_hold_are_refused_naming_the_cell(value):
    wb = corvel.open(io.BytesIO(book("")), editable=True)
    with pytest.raises(TypeError, match="^cell B3: a value of type"):
        wb["Data"]["B3"] = value
    new = corvel.new_workbook().create_sheet("Data")
    with pytest.raises(TypeError, match="^cell B1: a value of type"):
        new.append([1, value])


@pytest.mark.parametrize("lxml", [False, True])
def test_nan_and_infinity_are_refused_unless_a_rule_is_given(lxml):
    data = book("")
    with pytest.raises(ValueError, match="^cell A1: nan cannot be stored"):
        edited(data, lambda ws: ws.append([float("nan")]), lxml=lxml)
    rows, _ = edited(data, lambda ws: ws.append([float("nan"), float("inf"), 1]), lxml=lxml, non_finite="error")
    assert rows == [("#NUM!", "#DIV/0!", 1)]
    rows, _ = edited(data, lambda ws: ws.append([float("nan"), float("-inf"), 1]), lxml=lxml, non_finite="empty")
    assert rows == [(None, None, 1)]
    with pytest.raises(ValueError, match="non_finite is one of"):
        edited(data, lambda ws: None, non_finite="zero")
    new = corvel.new_workbook(lxml=lxml, non_finite="error")
    sheet = new.create_sheet("Data")
    sheet.append([np.float64("nan"), 2])
    out = io.BytesIO()
    new.save(out)
    with corvel.open(io.BytesIO(out.getvalue())) as back:
        assert list(back["Data"].rows()) == [("#NUM!", 2)]
    strict = corvel.new_workbook(lxml=lxml).create_sheet("Data")
    with pytest.raises(ValueError, match="^cell B1: inf cannot be stored"):
        strict.append([1, float("inf")])


@pytest.mark.parametrize(
    "body, edit, expected",
    [
        # an empty style attribute: read with the default format
        ('<row r="1"><c r="A1" s=""><v>5</v></c><c r="B1" s="" t="inlineStr"><is><t>x</t></is></c></row>',
         lambda ws: ws.append([1]), [(5, "x"), (1,)]),
        # a date stored as text keeps its form while unchanged
        ('<row r="1"><c r="A1" t="d"><v>2024-02-29T10:00:00</v></c></row>', lambda ws: ws.append([1]),
         [(dt.datetime(2024, 2, 29, 10),), (1,)]),
    ],
)
def test_unusual_cells_open_and_save(body, edit, expected):
    rows, out = edited(book(body), edit)
    assert rows == expected
    if "t=\"d\"" in body:
        with zipfile.ZipFile(io.BytesIO(out)) as z:
            assert b'<c r="A1" t="d"><v>2024-02-29T10:00:00</v></c>' in z.read("xl/worksheets/sheet1.xml")


def test_roundtrip_reports_each_sheet_and_fails_on_a_difference(tmp_path, capsys, monkeypatch):
    path = tmp_path / "book.xlsx"
    path.write_bytes(package({(1, 1): ("s", "<v>0</v>"), (1, 2): ("", "<f>1+1</f><v>2</v>")},
                             {(1, 1): ("", "<v>1</v>")}))
    assert main(["roundtrip", str(path), str(tmp_path / "copy.xlsx")]) == 0
    assert capsys.readouterr().out.count("copied as stored") == 2
    assert main(["roundtrip", "--rewrite", str(path), str(tmp_path / "copy.xlsx")]) == 0
    assert capsys.readouterr().out.count("rewritten; every cell reads back the same") == 2

    # The comparison finds a changed result, a changed formula, an item
    # that is not the one named before.
    other = package({(1, 1): ("s", "<v>6</v>"), (1, 2): ("", "<f>1+2</f><v>3</v>")}, {(1, 1): ("", "<v>1</v>")})
    found = sheet_differences(path.read_bytes(), other, "One")
    assert found == ["B1: stored value 2 became 3", "B1: formula '=1+1' became '=1+2'",
                     "A1: shared-string item 0 is not the item it names now"]

    monkeypatch.setattr("corvel.edit.compare.sheet_differences", lambda *a: ["B1: stored value 2 became None"])
    assert main(["roundtrip", "--rewrite", str(path), str(tmp_path / "copy.xlsx")]) == 1
    assert "B1: stored value 2 became None" in capsys.readouterr().out


W = f'<workbook xmlns="{MAIN}"'


@pytest.mark.parametrize(
    "part, expected",
    [
        (f'{W}><sheets/><calcPr calcId="1"/></workbook>', f'{W}><sheets/><calcPr calcId="1" fullCalcOnLoad="1"/></workbook>'),
        (f"{W}><sheets/><calcPr fullCalcOnLoad='0' calcId=\"1\"></calcPr></workbook>",
         f'{W}><sheets/><calcPr fullCalcOnLoad="1" calcId="1"></calcPr></workbook>'),
        # none yet: placed where the schema wants it, before what follows it
        (f"{W}><sheets/><definedNames/><oleSize ref=\"A1\"/><extLst/></workbook>",
         f'{W}><sheets/><definedNames/><calcPr fullCalcOnLoad="1"/><oleSize ref="A1"/><extLst/></workbook>'),
        (f"{W}><sheets/></workbook >", f'{W}><sheets/><calcPr fullCalcOnLoad="1"/></workbook >'),
        (f'<x:workbook xmlns:x="{MAIN}"><x:sheets/><x:extLst/></x:workbook>',
         f'<x:workbook xmlns:x="{MAIN}"><x:sheets/><x:calcPr fullCalcOnLoad="1"/><x:extLst/></x:workbook>'),
        # another encoding: written back as UTF-8, saying so
        (('<?xml version="1.0" encoding="UTF-16"?>' + f"{W}><sheets/></workbook>").encode("utf-16"),
         '<?xml version="1.0" encoding="UTF-8"?>' + f'{W}><sheets/><calcPr fullCalcOnLoad="1"/></workbook>'),
    ],
)
def test_the_workbook_part_asks_for_a_recalculation(part, expected):
    from corvel.edit.recalc import ask_full_calc

    assert ask_full_calc(part if isinstance(part, bytes) else part.encode()) == expected.encode()


def test_the_calculation_chain_goes_with_its_relationship_and_content_type():
    data = package({(1, 1): ("", "<f>1+1</f><v>2</v>")}, {(1, 1): ("", "<v>1</v>")})
    # Single quotes, an Override in another case, a relationship element closed apart.
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        files = {n: z.read(n) for n in z.namelist()}
    files["xl/_rels/workbook.xml.rels"] = files["xl/_rels/workbook.xml.rels"].replace(
        f'<Relationship Id="rId5" Type="{REL}/calcChain" Target="calcChain.xml"/>'.encode(),
        f"<Relationship Id='rId5' Type='{REL}/calcChain' Target='calcChain.xml'></Relationship>".encode())
    files["[Content_Types].xml"] = files["[Content_Types].xml"].replace(b"/xl/calcChain.xml", b"/XL/CalcChain.xml")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, body in files.items():
            z.writestr(name, body)
    wb = corvel.open(io.BytesIO(out.getvalue()), editable=True)
    wb["One"]["A1"] = "=2+2"
    with zipfile.ZipFile(io.BytesIO(saved(wb))) as z:
        assert "xl/calcChain.xml" not in z.namelist()
        assert b"calcChain" not in z.read("xl/_rels/workbook.xml.rels")
        assert b"alcChain" not in z.read("[Content_Types].xml")
        assert b'<Relationship Id="rId4"' in z.read("xl/_rels/workbook.xml.rels")
