"""Workbook structure: sheet kinds and states, what sheets hold besides cells,
one vocabulary for read-only and editable sheets, and sheets added, copied,
moved, deleted and renamed in edited workbooks."""

import glob
import io
import itertools
import os
import shutil
import subprocess

import pytest
from package_check import check_package

import corvel
from corvel.cell import is_formula
from corvel.formula import Token, Tokenizer

CORPUS = os.environ.get("CORVEL_CORPUS") or os.path.join(os.path.dirname(__file__), "..", "..", "shared", "corpus")
POI = os.path.join(CORPUS, "poi", "test-data", "spreadsheet")
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "src", "corvel", "data", "sample.xlsx")
SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")


def corpus(name):
    path = os.path.join(POI, name)
    if not os.path.exists(path):
        pytest.skip(f"the shared corpus has no {name}")
    return path


@pytest.mark.parametrize("name, sheets", [
    ("WithChartSheet.xlsx", [("Sheet1", "worksheet", "visible"), ("Sheet6", "worksheet", "visible"),
                             ("Sheet5", "worksheet", "visible"), ("Sheet4", "worksheet", "visible"),
                             ("Sheet3", "worksheet", "visible"), ("Sheet2", "worksheet", "visible"),
                             ("Chart2", "chartsheet", "visible")]),
    ("TwoSheetsOneHidden.xlsx", [("Sheet1", "worksheet", "hidden"), ("Sheet2", "worksheet", "visible")]),
    ("46535.xlsx", [("Test", "worksheet", "visible"), ("CodeLists", "worksheet", "visible"),
                    ("Map", "worksheet", "hidden"), ("Others", "worksheet", "hidden"), ("TDS", "worksheet", "hidden")]),
])
def test_sheet_kinds_and_states(name, sheets):
    path = corpus(name)
    with corvel.open(path) as wb:
        assert [(s.name, s.kind, s.state) for s in wb] == sheets
        assert wb.sheet_names == [name for name, *_ in sheets]
        for sheet in wb:
            if sheet.kind != "worksheet":  # listed, and read as a sheet without cells
                assert list(sheet.rows()) == [] and sheet.to_arrow().num_rows == 0 and sheet.merged_ranges == []
    edited = corvel.open(path, editable=True)
    assert [(ws.title, ws.state) for ws in edited] == [(n, s) for n, k, s in sheets if k == "worksheet"]
    calamine = pytest.importorskip("python_calamine")
    book = calamine.CalamineWorkbook.from_path(path)
    assert [(m.name, str(m.visible).rsplit(".", 1)[-1].lower()) for m in book.sheets_metadata] == [
        (n, {"visible": "visible", "hidden": "hidden", "veryHidden": "veryhidden"}[s]) for n, _, s in sheets]


@pytest.mark.parametrize("name, sheet, expected", [
    ("WithMoreVariousData.xlsx", "Sheet1", {
        "hyperlinks": [("C4", "http://poi.apache.org/", None), ("C15", None, "Sheet1!A2")],
        "comments": [("C5", "Nick Burch", "Nick Burch:\nThis is a comment")]}),
    ("51626.xlsx", "Sheet1", {"row_heights": {1: 25.5}}),
    ("WithChartSheet.xlsx", "Sheet5", {"merged_ranges": ["B4:C4", "D4:E4", "F4:G4"]}),
    ("SimpleWithComments.xlsx", "Sheet1", {"comments": [("B1", "Yegor Kozlov", "Yegor Kozlov:\nfirst cell"),
                                                       ("B2", "Yegor Kozlov", "Yegor Kozlov:\nsecond cell")]}),
])
def test_structure_read_from_corpus(name, sheet, expected):
    path = corpus(name)
    for ws in (corvel.open(path)[sheet], corvel.open(path, editable=True)[sheet]):
        for attribute, want in expected.items():
            got = getattr(ws, attribute)
            if attribute == "hyperlinks":
                got = [(h.ref, h.target, h.location) for h in got][:len(want)]
            elif attribute == "comments":
                got = [(c.ref, c.author, c.text) for c in got][:len(want)]
            elif attribute == "row_heights":
                got = {r: h for r, h in got.items() if r in want}
            assert got == want, attribute
    edited = corvel.open(path, editable=True)[sheet]
    if "hyperlinks" in expected:
        ref, target, _ = expected["hyperlinks"][0]
        assert edited[ref].hyperlink.target == target and edited["A1"].hyperlink is None
    if "comments" in expected:
        ref, author, _ = expected["comments"][0]
        assert edited[ref].comment.author == author


def test_defined_names():
    path = corpus("46535.xlsx")
    for wb in (corvel.open(path), corvel.open(path, editable=True)):
        names = wb.defined_names
        assert corvel.DefinedName("AirportCode", "CodeLists!$A$2:$B$2439", None, False) in names
        assert corvel.DefinedName("Airport", "[1]Codelist!$A$2:$A$11012", "TDS", False) in names


# ---- one vocabulary ----------------------------------------------------------------------

def _shape(rows):
    return [tuple("=" if is_formula(v) else v for v in row) for row in rows]


def test_read_only_and_editable_sheets_give_the_same_rows():
    files = sorted(glob.glob(os.path.join(POI, "*.xlsx")))[:80]
    if not files:
        pytest.skip("the shared corpus is missing")
    compared = 0
    for path in files:
        try:
            ro, ed = corvel.open(path, formulas=True), corvel.open(path, editable=True)
        except corvel.errors.WorkbookError:
            continue
        for ws in ed:
            for args in [(), ("B2:D5",), ("B:C",), ("2:3",), (2, None, "B", "C")]:
                assert _shape(ro[ws.title].rows(*args)) == _shape(ws.rows(*args)), (path, ws.title, args)
                compared += 1
    assert compared > 100


def test_rows_and_cells_by_range():
    wb = corvel.open(SAMPLE, editable=True)
    ro = corvel.open(SAMPLE)
    for sheet in (wb["Sales"], ro["Sales"]):
        assert list(sheet.rows("B2:C3")) == [(23, 2.5), (33, 3.75)]
        assert list(sheet.rows(2, 3, "B", "c")) == [(23, 2.5), (33, 3.75)]
        assert [c.coordinate for c in next(sheet.rows("A1:B1", values=False))] == ["A1", "B1"]
        assert sheet.cell("B2").value == sheet.cell(2, 2).value == 23
        assert sheet.cell("B2").number_format == "General"
    assert wb["Sales"].dimension == "A1:D5" and wb["Sales"].used_range() == (1, 5, 1, 4)


@pytest.mark.parametrize("call, error, match", [
    (lambda s: list(s.rows(min_col="B2")), ValueError, "min_col takes a column number or letters"),
    (lambda s: list(s.rows(min_row="x1y")), ValueError, "range takes a cell range"),
    (lambda s: list(s.rows("B2:D9", max_row=3)), TypeError, "not both"),
    (lambda s: list(s.rows(0)), ValueError, "min_row must be within"),
    (lambda s: list(s.rows(max_col=1.5)), TypeError, "max_col takes a whole number or column letters"),
    (lambda s: s.cell("B"), ValueError, "one cell"),
    (lambda s: s.cell(1, "XFE"), ValueError, "column must be within"),
])
@pytest.mark.parametrize("editable", [False, True])
def test_argument_errors_say_what_is_taken(call, error, match, editable):
    sheet = corvel.open(SAMPLE, editable=editable)["Sales"]
    with pytest.raises(error, match=match):
        call(sheet)


@pytest.mark.parametrize("editable", [False, True])
def test_sheets_by_position(editable):
    wb = corvel.open(SAMPLE, editable=editable)
    assert wb[-1] is wb[1]
    with pytest.raises(IndexError, match="no sheet at position 5: the workbook has 2 sheets"):
        wb[5]
    if not editable:
        with pytest.raises(TypeError, match="by its name or its position"):
            wb[1.0]


@pytest.mark.parametrize("module", ["corvel", "corvel.errors", "corvel.dask"])
def test_public_modules_show_public_names_only(module):
    import importlib

    mod = importlib.import_module(module)
    shown = [n for n in dir(mod) if not n.startswith("_")]
    assert sorted(shown) == sorted(mod.__all__)
    assert all(hasattr(mod, n) for n in mod.__all__)


# ---- sheet management ---------------------------------------------------------------

def _operands(formula):
    """The formula's tokens as the tokenizer reads them."""
    return [(t.value, t.type, t.subtype) for t in Tokenizer(formula if formula.startswith("=") else "=" + formula).items]


def _expected(formula, old, new):
    """The formula with its references to sheet `old` renamed to `new` (None:
    #REF!), worked out token by token from the tokenizer's reading."""
    tokens = Tokenizer(formula if formula.startswith("=") else "=" + formula).items
    for t in tokens:
        if t.type != Token.OPERAND or t.subtype != Token.RANGE or "!" not in t.value:
            continue
        prefix, _, rest = t.value.rpartition("!")
        name = prefix[1:-1].replace("''", "'") if prefix.startswith("'") else prefix
        if name.startswith("["):
            continue
        sheets = name.split(":")
        if old.lower() not in [s.lower() for s in sheets]:
            continue
        if new is None:
            t.value = "#REF!"
        else:
            renamed = ":".join(new if s.lower() == old.lower() else s for s in sheets)
            t.value = "'" + renamed.replace("'", "''") + "'!" + rest
    # Read again, so that both sides are tokens of a formula as written.
    rendered = "=" + "".join(t.value for t in tokens)
    return [(_unquoted(t.value), t.type) for t in Tokenizer(rendered).items]


def _unquoted(value):
    """An operand with its sheet name unquoted: quoting is optional for some names."""
    prefix, bang, rest = value.rpartition("!")
    if bang and prefix.startswith("'") and prefix.endswith("'"):
        return prefix[1:-1].replace("''", "'") + "!" + rest
    return value


def _formulas(wb):
    return {(ws.title, r, c): v for ws in wb for r, row in enumerate(ws.iter_rows(values_only=True), 1)
            for c, v in enumerate(row, 1) if v is not None}


REFERENCING = ["StructuredRefs-lots-with-lookups.xlsx", "tile-range-test.xlsx", "Intersection-52111-xssf.xlsx",
               "46535.xlsx", "WithMoreVariousData.xlsx", "Tables.xlsx"]


@pytest.mark.parametrize("name", REFERENCING)
@pytest.mark.parametrize("delete", [False, True])
def test_rename_and_delete_rewrite_every_reference(name, delete, tmp_path):
    path = corpus(name)
    before = corvel.open(path, editable=True)
    values = _formulas(before)
    names = before.defined_names
    counts = {ws.title: sum(f"{ws.title}!".lower() in str(v).lower() or f"{ws.title}'!".lower() in str(v).lower()
                            for v in values.values()) + sum(ws.title.lower() in d.value.lower() for d in names)
              for ws in before}
    old = max(counts, key=counts.get)
    new = None if delete else "It's new"
    wb = corvel.open(path, editable=True)
    if delete:
        wb.remove_sheet(old)
    else:
        wb[old].title = new
    wb.save(tmp_path / "out.xlsx")
    check_package(tmp_path / "out.xlsx")
    after = corvel.open(tmp_path / "out.xlsx", editable=True)
    got = _formulas(after)
    for (title, r, c), value in values.items():
        if title == old:
            if delete:
                continue
            title = new
        now = got.get((title, r, c))
        if is_formula(value) and isinstance(value, str):
            assert _expected(now, "\0", None) == _expected(value, old, new), (title, r, c, value, now)
        else:
            assert now == value or str(now) == str(value), (title, r, c)
    assert [ws.title for ws in after] == [new if (t == old and not delete) else t for t in before.sheet_names
                                          if not (delete and t == old)]
    for dn_before, dn_after in zip([d for d in names if not (delete and d.sheet == old)], after.defined_names):
        assert dn_after.name == dn_before.name
        assert _expected(dn_after.value, "\0", None) == _expected(dn_before.value, old, new)
        assert dn_after.sheet == (new if dn_before.sheet == old else dn_before.sheet)
    assert after.defined_names == wb.defined_names  # what the edited workbook said it would save


def test_adding_copying_moving_and_hiding_sheets(tmp_path):
    wb = corvel.open(os.path.join(POI, "WithMoreVariousData.xlsx") if os.path.exists(
        os.path.join(POI, "WithMoreVariousData.xlsx")) else SAMPLE, editable=True)
    first = wb.sheet_names[0]
    fresh = wb.create_sheet("Summary", 0)
    fresh["A1"] = f"='{first}'!A2*2"
    copy = wb.copy_sheet(first)
    assert copy.title == f"{first} (2)" and wb.sheet_names[:3] == ["Summary", first, copy.title]
    wb.move_sheet(copy, -1)
    wb[first].state = "hidden"
    with pytest.raises(ValueError, match="exists already"):
        wb.create_sheet(first.upper())
    with pytest.raises(ValueError, match="holds"):
        wb.create_sheet("a/b")
    for title in wb.sheet_names[:-1]:
        if wb[title].state == "visible":
            wb[title].state = "veryHidden"
    with pytest.raises(ValueError, match="last visible worksheet"):
        wb[wb.sheet_names[-1]].state = "hidden"
    wb["Summary"].state = "visible"
    wb.save(tmp_path / "a.xlsx")
    wb.save(tmp_path / "b.xlsx")  # a second save lists the new sheets again
    for name in ("a.xlsx", "b.xlsx"):
        check_package(tmp_path / name)
        with corvel.open(tmp_path / name) as back:
            assert back.sheet_names == wb.sheet_names
            assert [s.state for s in back] == [ws.state for ws in wb]
            assert list(back[copy.title].rows()) == list(back[first].rows())
            assert back[copy.title].hyperlinks == back[first].hyperlinks
            assert back[copy.title].comments == []  # a copy goes without the comments part
    only = corvel.open(SAMPLE, editable=True)
    only.remove_sheet("Notes")
    with pytest.raises(ValueError, match="only worksheet"):
        del only["Sales"]


@pytest.mark.skipif(not SOFFICE, reason="LibreOffice is not installed")
def test_libreoffice_computes_through_renamed_and_deleted_sheets(tmp_path):
    from test_libreoffice import as_csv

    wb = corvel.open(SAMPLE, editable=True)
    notes = wb["Notes"]
    notes["A1"] = "=Sales!B2*2"
    notes["A2"] = "=SUM(Sales!B2:B3)"
    wb["Sales"].title = "Q1 'Sales' data"
    extra = wb.create_sheet("Gone")
    extra["A1"] = 5
    notes["A3"] = "=Gone!A1+1"
    wb.remove_sheet("Gone")
    assert notes["A1"].value == "='Q1 ''Sales'' data'!B2*2" and notes["A3"].value == "=#REF!+1"
    wb.move_sheet("Notes", 0)
    wb.save(tmp_path / "r.xlsx")
    check_package(tmp_path / "r.xlsx")
    rows = as_csv(tmp_path / "r.xlsx", tmp_path)  # the first sheet: Notes
    assert [r[0] for r in rows[:3]] == ["46", "56", "#REF!"]


@pytest.mark.parametrize("call, error, match", [
    (lambda: corvel.open(SAMPLE, editable="yes"), TypeError, "editable is True or False"),
    (lambda: corvel.open(SAMPLE, formulas=1), TypeError, "formulas is True or False"),
    (lambda: corvel.new_workbook(lxml="x"), TypeError, "lxml is True, False or None"),
    (lambda: corvel.new_workbook().create_sheet("S").append(5), TypeError, "a row is an iterable of values"),
    (lambda: corvel.new_workbook().save(123), TypeError, "saved to a path or a binary file object, not int"),
    (lambda: corvel.open(SAMPLE, editable=True).save(None), TypeError, "saved to a path or a binary file object"),
    (lambda: corvel.open(SAMPLE, editable=True)["Sales"][5], TypeError, "cell takes a cell such as 'B7'"),
    (lambda: corvel.open(SAMPLE, editable=True)["Sales"]["ZZZZ1"], ValueError, "cell takes a cell range"),
    (lambda: list(corvel.open(SAMPLE)["Sales"].rows(values="x")), TypeError, "values is True or False"),
    (lambda: list(corvel.open(SAMPLE)["Sales"].rows(max_row=-1)), ValueError, "max_row must be within"),
    (lambda: corvel.open(SAMPLE, editable=True).move_sheet("Sales", "x"), TypeError, "index takes a position"),
    (lambda: setattr(corvel.open(SAMPLE, editable=True)["Sales"], "state", "gone"), ValueError, "state is one of"),
])
def test_public_calls_say_what_their_arguments_take(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_lxml_asked_for_where_it_is_missing(monkeypatch):
    # Found by fuzz_formats: a lxml=True workbook failed on its first row
    # with ModuleNotFoundError where lxml is not installed.
    import corvel.write.cells

    monkeypatch.setattr(corvel.write.cells, "lxml_available", lambda: False)
    with pytest.raises(ImportError, match=r"pip install 'corvel\[lxml\]'"):
        corvel.new_workbook(lxml=True)
    with pytest.raises(ImportError, match="lxml=True needs lxml"):
        corvel.open(SAMPLE, editable=True).save(io.BytesIO(), lxml=True)
    corvel.new_workbook(lxml=None).save(io.BytesIO())  # lxml's conventions only when it is there
