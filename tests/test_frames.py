"""Sheets as columns: Arrow tables, pandas and polars frames, write_excel,
corvel convert's tables and corvel.dask, checked against rows() read by a
plain-Python statement of the typing rule, against pyarrow's validation and
against pandas' own reading of the shared corpus."""

import datetime as dt
import glob
import io
import math
import os
import zipfile

import pytest
from hypothesis import given, settings, strategies as st

import corvel
import corvel._corvel_testing as T
from corvel.errors import DamagedWorkbookError

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")

from package_check import check_package  # noqa: E402
from test_api import new_book  # noqa: E402
from test_dimension_and_corpus import CORPUS  # noqa: E402

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def package(sheet, strings=(), formats=(0,)):
    """A one-sheet workbook around the part `sheet` (text or bytes), with a
    shared-string table and one cell format per number format id."""
    files = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="a" Type="{REL}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="Data" sheetId="1" '
                           'r:id="s"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="s" Type="{REL}/worksheet" '
        f'Target="worksheets/sheet1.xml"/><Relationship Id="t" Type="{REL}/styles" Target="styles.xml"/>'
        f'<Relationship Id="u" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": sheet,
        "xl/styles.xml": f'<styleSheet xmlns="{MAIN}"><cellXfs count="{len(formats)}">'
                         + "".join(f'<xf numFmtId="{f}" applyNumberFormat="1"/>' for f in formats)
                         + "</cellXfs></styleSheet>",
        "xl/sharedStrings.xml": f'<sst xmlns="{MAIN}">' + "".join(f"<si><t>{t}</t></si>" for t in strings) + "</sst>",
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


# ---- the typing rule, stated plainly ---------------------------------------------------

KIND = {bool: "bool", int: "int64", float: "float64", str: "string", dt.datetime: "timestamp",
        dt.time: "time", dt.timedelta: "duration"}
ARROW = {"null": pa.null(), "bool": pa.bool_(), "int64": pa.int64(), "float64": pa.float64(),
         "string": pa.large_string(), "timestamp": pa.timestamp("us"), "time": pa.time64("us"),
         "duration": pa.duration("us")}


def column_type(values):
    kinds = {KIND[type(v)] for v in values if v is not None}
    if not kinds:
        return "null"
    if len(kinds) == 1:
        return kinds.pop()
    return "float64" if kinds == {"int64", "float64"} else "string"


def expected_table(rows, header):
    """What to_arrow should give for a sheet whose rows() are `rows`."""
    rows = [list(r) for r in rows]
    width = max((len(r) for r in rows), default=0)
    rows = [r + [None] * (width - len(r)) for r in rows]
    if header:
        head, rows = (rows[0], rows[1:]) if rows else ([], [])
        names, seen = [], {}
        for i, v in enumerate(head):
            name = f"Unnamed: {i}" if v is None or v == "" else str(v)
            if name in seen:
                n = seen[name]
                while f"{name}.{n}" in seen:
                    n += 1
                seen[name] = n + 1
                name = f"{name}.{n}"
            seen[name] = 1
            names.append(name)
    else:
        names = [str(i) for i in range(width)]
    arrays = []
    for i in range(width):
        values = [r[i] for r in rows]
        kind = column_type(values)
        if kind == "float64":
            values = [None if v is None else float(v) for v in values]
        elif kind == "string":
            values = [None if v is None else str(v) for v in values]
        arrays.append(pa.array(values, type=ARROW[kind]))
    return pa.table(arrays, names=names) if names else pa.table({})


def arrow(table):
    """The pyarrow table of a corvel table, every batch validated in full."""
    reader = pa.RecordBatchReader.from_stream(table)
    batches = list(reader)
    for b in batches:
        b.validate(full=True)
    return pa.Table.from_batches(batches, schema=reader.schema)


def book(rows_by_sheet):
    return io.BytesIO(new_book(rows_by_sheet))


# ---- generated sheets against the rule ------------------------------------------------

VALUES = st.one_of(
    st.none(), st.none(), st.booleans(), st.integers(-2**53, 2**53),
    st.floats(allow_nan=False, allow_infinity=False, width=64),
    st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\x00"), max_size=8)
    .filter(lambda s: not s.startswith("=")),
    st.datetimes(dt.datetime(1900, 3, 1), dt.datetime(9999, 12, 31)).map(lambda d: d.replace(microsecond=0)),
    st.sampled_from(["item", "item", "other"]),  # repeated texts
)
COLUMN_KINDS = st.sampled_from([VALUES, st.integers(-1000, 1000), st.floats(-1e6, 1e6), st.booleans(),
                                st.sampled_from(["a", "b", "c"])])


@st.composite
def sheets(draw):
    """Rows of ragged width; some columns of one kind, others of any."""
    kinds = draw(st.lists(COLUMN_KINDS, min_size=1, max_size=6))
    rows = []
    for _ in range(draw(st.integers(0, 12))):
        width = draw(st.integers(0, len(kinds)))
        rows.append([draw(st.one_of(st.none(), kind)) for kind in kinds[:width]])
    return rows


@settings(max_examples=120)
@given(sheets(), st.booleans(), st.integers(1, 5))
def test_columns_follow_the_rule_over_the_rows(rows, header, batch_rows):
    with corvel.open(book({"S": rows})) as wb:
        sheet = wb[0]
        got = arrow(sheet.to_arrow(header=0 if header else None))
        want = expected_table(sheet.rows(), header)
        assert got.schema == want.schema
        assert got.equals(want), (got.to_pylist(), want.to_pylist())
        # Batches of any size share the schema and add up to the table.
        parts = [arrow(t) for t in sheet.iter_batches(batch_rows, header=0 if header else None)]
        assert all(p.schema == want.schema for p in parts)
        assert pa.concat_tables(parts).equals(want)


def test_consumers_take_the_stream_without_copying():
    data = book({"S": [["n", "x", "when"], [1, "a", dt.datetime(2024, 1, 2, 3, 4, 5)], [2, None, None],
                       [3, "c", dt.datetime(1999, 12, 31)]]})
    with corvel.open(data) as wb:
        sheet = wb[0]
        table = sheet.to_arrow()
        assert table.column_names == ["n", "x", "when"] and table.num_rows == 3
        assert table.types == ["int64", "string", "timestamp"]
        assert pa.table(sheet).equals(pa.table(table))  # the sheet itself is a stream
        pl = pytest.importorskip("polars")
        frame = pl.DataFrame(table)
        assert frame["n"].to_list() == [1, 2, 3] and frame["x"].to_list() == ["a", None, "c"]
        assert sheet.to_polars().equals(frame)
        duckdb = pytest.importorskip("duckdb")
        sales = table
        assert duckdb.sql("select sum(n), count(x) from sales").fetchall() == [(6, 2)]
        one = sheet.iter_batches(2)
        first = next(one)
        assert pa.record_batch(first).num_rows == 2  # a batch is also an Arrow array


@pytest.mark.parametrize("consume", ["drop", "pyarrow", "half", "polars", "batches"])
def test_exported_columns_are_released_once(consume):
    """Whatever a consumer does with the capsules, the columns' memory is
    freed once (a double release would be caught by the sanitizer build)."""
    if not T.malloc_in_use():
        pytest.skip("the allocator does not report its use here")
    rows = [[i, f"text {i % 50}", i / 3, i % 2 == 0] for i in range(100_000)]
    data = book({"S": rows}).getvalue()

    def use(sheet):
        table = sheet.to_arrow(header=None)
        assert table.num_rows == 100_000
        if consume == "drop":
            capsule = table.__arrow_c_stream__()
            del capsule
        elif consume == "pyarrow":
            assert pa.table(table).num_rows == 100_000
        elif consume == "half":
            reader = pa.RecordBatchReader.from_stream(table)
            reader.read_next_batch()
            del reader
        elif consume == "polars":
            pl = pytest.importorskip("polars")
            assert pl.DataFrame(table).height == 100_000
        else:
            for part in sheet.iter_batches(30_000, header=None):
                pa.record_batch(part)

    with corvel.open(io.BytesIO(data)) as wb:
        use(wb[0])  # the first time sets up what stays: shared strings, the consumer's own state
        before = T.malloc_in_use()
        for _ in range(3):
            use(wb[0])
        assert T.malloc_in_use() - before < 1_000_000


# ---- options ---------------------------------------------------------------------------

OPTIONS_ROWS = [["title", None, None, None], [None], ["id", "name", "id", None, "score"],
                [1, "a", 10, None, 1.5], [2, "b", 20, None, "n/a"], [3, None, 30, None, 2]]


@pytest.mark.parametrize("options, names, types, first", [
    ({}, ["title", "Unnamed: 1", "Unnamed: 2", "Unnamed: 3", "Unnamed: 4"],
     ["string", "string", "string", "null", "string"], [None, None, None, None, None]),
    ({"skip_rows": 2}, ["id", "name", "id.1", "Unnamed: 3", "score"],
     ["int64", "string", "int64", "null", "string"], [1, "a", 10, None, "1.5"]),
    ({"header": 2}, ["id", "name", "id.1", "Unnamed: 3", "score"],
     ["int64", "string", "int64", "null", "string"], [1, "a", 10, None, "1.5"]),
    ({"header": None, "skip_rows": 3}, ["0", "1", "2", "3", "4"],
     ["int64", "string", "int64", "null", "string"], [1, "a", 10, None, "1.5"]),
    ({"header": 2, "n_rows": 2}, ["id", "name", "id.1", "Unnamed: 3", "score"],
     ["int64", "string", "int64", "null", "string"], [1, "a", 10, None, "1.5"]),
    ({"header": 2, "n_rows": 1}, ["id", "name", "id.1", "Unnamed: 3", "score"],
     ["int64", "string", "int64", "null", "float64"], [1, "a", 10, None, 1.5]),
    ({"header": 2, "columns": "B:C"}, ["name", "id.1"], ["string", "int64"], ["a", 10]),
    ({"header": 2, "columns": "A,E"}, ["id", "score"], ["int64", "string"], [1, "1.5"]),
    ({"header": 2, "columns": ["score", "id"]}, ["score", "id"], ["string", "int64"], ["1.5", 1]),
    ({"header": 2, "columns": [4, 0]}, ["id", "score"], ["int64", "string"], [1, "1.5"]),
    ({"header": 2, "columns": lambda n: n.startswith("id")}, ["id", "id.1"], ["int64", "int64"], [1, 10]),
    ({"header": 2, "dtypes": {"id": "float64", "score": "string", "Unnamed: 3": "int64"}},
     ["id", "name", "id.1", "Unnamed: 3", "score"], ["float64", "string", "int64", "int64", "string"],
     [1.0, "a", 10, None, "1.5"]),
    ({"header": 2, "dtypes": "string"}, ["id", "name", "id.1", "Unnamed: 3", "score"],
     ["string"] * 5, ["1", "a", "10", None, "1.5"]),
    ({"header": 2, "n_rows": 0}, ["id", "name", "id.1", "Unnamed: 3", "score"], ["null"] * 5, None),
    ({"header": None, "n_rows": 0}, [], [], None),
])
def test_reading_options(options, names, types, first):
    with corvel.open(book({"S": OPTIONS_ROWS})) as wb:
        table = wb[0].to_arrow(**options)
        assert table.column_names == names and table.types == types
        got = arrow(table)
        assert got.schema.names == names
        rows = got.to_pylist()
        if first is None:
            assert rows == []
        else:
            assert list(rows[0].values()) == first


@pytest.mark.parametrize("options, error, words", [
    ({"header": -1}, TypeError, "header takes"),
    ({"header": [0, 1]}, TypeError, "header takes"),
    ({"skip_rows": "2"}, TypeError, "skip_rows takes"),
    ({"n_rows": -1}, TypeError, "n_rows takes"),
    ({"columns": "A:"}, ValueError, "not a column range"),
    ({"columns": "D:B"}, ValueError, "ends before it starts"),
    ({"columns": "XFE"}, ValueError, "past the last column"),
    ({"columns": ["id", 2]}, TypeError, "not a mix"),
    ({"columns": 3}, TypeError, "columns takes"),
    ({"columns": ["nope"], "header": 2}, ValueError, "no column named 'nope'"),
    ({"dtypes": {"nope": "int64"}, "header": 2}, ValueError, "has no column 'nope'"),
    ({"dtypes": {"id": "complex"}, "header": 2}, ValueError, "is not a column type"),
    ({"dtypes": {"name": "float64"}, "header": 2}, ValueError, "the value 'a' in B4 cannot be read as float64"),
    ({"dtypes": {"score": "int64"}, "header": 2}, ValueError, "cannot be read as int64"),
    ({"errors": "raise"}, ValueError, "errors takes"),
])
def test_argument_errors_name_the_argument(options, error, words):
    with corvel.open(book({"S": OPTIONS_ROWS})) as wb:
        with pytest.raises(error, match=words.replace("(", r"\(").replace("[", r"\[")):
            wb[0].to_arrow(**options)
        assert wb[0].to_arrow().num_rows == 5  # the sheet reads again after the error


def test_errors_dates_and_unusual_cells():
    cells = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
             '<c r="D1" t="s"><v>3</v></c></row>'
             '<row r="2"><c r="A2" t="e"><v>#N/A</v></c><c r="B2" s="1"><v>45000.5</v></c>'
             '<c r="C2" s="2"><v>0.25</v></c><c r="D2" s="3"><v>1.5</v></c></row>'
             '<row r="3"><c r="A3"><v>4</v></c><c r="B3" s="1"><v>1</v></c><c r="C3" s="2"><v>0.75</v></c>'
             '<c r="D3" t="inlineStr"><is><t>x</t></is></c></row>'
             '<row r="5"><c r="A5"><f>A3</f><v>4</v></c><c r="B5" s="1"/></row>')
    data = package(sheet_xml(cells), strings=["err", "when", "clock", "mixed"], formats=[0, 22, 21, 46])
    with corvel.open(io.BytesIO(data)) as wb:
        got = arrow(wb[0].to_arrow()).to_pylist()
        assert got[0] == {"err": None, "when": dt.datetime(2023, 3, 15, 12), "clock": dt.time(6),
                          "mixed": "1 day, 12:00:00"}
        assert got[1] == {"err": 4, "when": dt.datetime(1900, 1, 1), "clock": dt.time(18), "mixed": "x"}
        assert got[2] == dict.fromkeys(got[0])
        assert got[3] == {"err": 4, "when": None, "clock": None, "mixed": None}
        assert [r["err"] for r in arrow(wb[0].to_arrow(errors="text")).to_pylist()] == ["#N/A", "4", None, "4"]
        assert arrow(wb[0].to_arrow(dtypes={"err": "string"})).column("err").to_pylist() == [None, "4", None, "4"]


def sheet_xml(cells):
    return ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
            + cells + "</sheetData></worksheet>")


def test_a_sheet_the_engine_declines_reads_the_same():
    rows = '<row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c></row>' + "".join(
        f'<row r="{r}"><c r="A{r}"><v>{r}</v></c></row>' for r in range(2, 40))
    plain = package(sheet_xml(rows))
    utf16 = package(('<?xml version="1.0" encoding="UTF-16"?>' + sheet_xml(rows)).encode("utf-16"))
    with corvel.open(io.BytesIO(plain)) as a, corvel.open(io.BytesIO(utf16)) as b:
        sheet = b[0]
        assert arrow(sheet.to_arrow()).equals(arrow(a[0].to_arrow()))
        assert sheet.used_python
        assert pa.concat_tables(arrow(t) for t in sheet.iter_batches(7)).equals(arrow(a[0].to_arrow()))
    backwards = package(sheet_xml('<row r="3"><c r="A3"><v>3</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>'))
    with corvel.open(io.BytesIO(backwards)) as wb, pytest.raises(DamagedWorkbookError, match="out of order"):
        wb[0].to_arrow()


# ---- pandas and polars in and out ----------------------------------------------------------

def test_write_excel_then_read_excel_gives_the_frame_back(tmp_path):
    frame = pd.DataFrame({
        "id": [1, 2, 3, 4],
        "price": [1.5, float("nan"), 3.25, -0.1],
        "name": ["a", None, "=not a formula", "x" * 300],
        "ok": [True, False, True, False],
        "when": pd.to_datetime(["2020-01-01", "2021-02-03 04:05:06.5", None, "1999-12-31 23:59:59"], format="ISO8601"),
        "count": pd.array([1, None, 3, 4], dtype="Int64"),
        "kind": pd.Categorical(["x", "y", "x", "z"]),
    })
    path = tmp_path / "frame.xlsx"
    corvel.write_excel(frame, path)
    check_package(path)
    back = corvel.read_excel(path, dtype={"count": "Int64"})
    expected = frame.assign(kind=frame["kind"].astype(str), count=frame["count"].astype("float64"))
    pd.testing.assert_frame_equal(back, expected, check_dtype=False)
    assert back["id"].dtype == "int64" and back["ok"].dtype == bool
    assert back["when"].dtype.kind == "M"
    with corvel.open(path) as wb:
        header = next(wb[0].rows(values=False))
        assert {c.style_id for c in header} == {5}  # bold
        assert wb.styles.number_format(next(wb[0].rows(2, 2, values=False))[4].style_id) == "m/d/yy h:mm"
    with zipfile.ZipFile(path) as z:
        assert b'<col min="1" max="1" width=' in z.read("xl/worksheets/sheet1.xml")
    calamine = pytest.importorskip("python_calamine")
    assert calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()[3][2] == "=not a formula"


def test_write_excel_takes_polars_and_arrow_and_refuses_time_zones(tmp_path):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"a": [1, None, 3], "b": ["x", "y", None],
                          "t": [dt.datetime(2020, 1, 1), None, dt.datetime(2021, 6, 1, 12)]})
    corvel.write_excel(frame, tmp_path / "p.xlsx", sheet_name="Data")
    check_package(tmp_path / "p.xlsx")
    with corvel.open(tmp_path / "p.xlsx") as wb:
        assert wb.sheet_names == ["Data"]
        assert wb[0].to_polars().equals(frame)
    corvel.write_excel(frame.to_arrow(), tmp_path / "a.xlsx")
    check_package(tmp_path / "a.xlsx")
    assert corvel.read_excel(tmp_path / "a.xlsx").equals(corvel.read_excel(tmp_path / "p.xlsx"))
    zoned = pd.DataFrame({"t": pd.to_datetime(["2020-01-01"]).tz_localize("Europe/Paris")})
    with pytest.raises(ValueError, match="column 't' holds times in the time zone Europe/Paris"):
        corvel.write_excel(zoned, tmp_path / "z.xlsx")
    with pytest.raises(TypeError, match="write_excel takes a pandas or polars DataFrame"):
        corvel.write_excel([[1, 2]], tmp_path / "l.xlsx")


def test_read_excel_sheets_and_arguments(tmp_path):
    path = tmp_path / "two.xlsx"
    path.write_bytes(book({"A": [["x"], [1]], "B": [["y"], ["t"]]}).getvalue())
    assert list(corvel.read_excel(path, sheet_name=None)) == ["A", "B"]
    both = corvel.read_excel(path, sheet_name=[1, "A"])
    assert list(both) == [1, "A"] and both[1]["y"].tolist() == ["t"]
    assert corvel.read_excel(path, header=None).columns.tolist() == [0]
    with pytest.raises(TypeError, match="skiprows takes a number"):
        corvel.read_excel(path, skiprows=[1])
    with pytest.raises(IndexError, match="the workbook has 2 sheets"):
        corvel.read_excel(path, sheet_name=2)
    with pytest.raises(KeyError, match="no sheet named 'C'"):
        corvel.read_excel(path, sheet_name="C")


def corpus_sheets():
    out = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "**", "*.xlsx"), recursive=True)):
        if os.path.getsize(path) < 300_000:
            out.append(path)
    return out


def normal(v):
    """A cell as both readers can be compared on: missing is None, numbers
    are floats, texts are texts."""
    if v is None or v is pd.NaT or v is pd.NA or v == "" or (isinstance(v, float) and math.isnan(v)):
        return None  # pandas reads an empty text as NaN; corvel keeps ""
    if isinstance(v, (bool, int, float)) and not isinstance(v, bool):
        return float(v)
    if isinstance(v, pd.Timestamp):
        return v.to_pydatetime()
    return v


def same_cell(ours, theirs):
    """Equal, or equal by the rules where corvel reads a cell otherwise:
    a mixed column is text (pandas keeps each value's type), a column of
    booleans and gaps stays boolean (pandas makes it 1.0/0.0, as it does
    with the booleans of a mixed column)."""
    a, b = normal(ours), normal(theirs)
    if a == b or (a in ("True", "False") and b == float(a == "True")):
        return True
    if isinstance(b, dt.time) and str(a).startswith("1899-12-"):
        # A serial of 0 or less with a date format: corvel reads the date it
        # counts to (1899-12-30 for 0), pandas a time of day.
        return str(a)[11:19] == b.isoformat()[:8]
    if isinstance(a, str) and b is not None:
        if a == str(theirs):
            return True
        try:  # a number of a mixed column, as text
            return isinstance(b, float) and float(a) == b
        except ValueError:
            return False
    return isinstance(a, bool) and b == float(a)


READ_OTHERWISE = {
    # Two zip members name the sheet's part in different cases; corvel reads
    # the one the relationship names exactly, calamine the other (empty) one.
    "duplicate-filename-case-insensitive.xlsx",
}


@pytest.mark.skipif(not corpus_sheets(), reason="corpus not available")
def test_read_excel_agrees_with_pandas_on_the_corpus():
    """Wherever pandas (calamine) and corvel both read a corpus sheet, they
    read the same cells, by the rules above; the files read otherwise are
    listed with the reason."""
    compared = 0
    for path in corpus_sheets():
        try:
            with corvel.open(path) as wb:
                if not wb.sheet_names or os.path.basename(path) in READ_OTHERWISE:
                    continue
                name = wb.sheet_names[0]
            ours = corvel.read_excel(path, sheet_name=name, header=None)
        except (corvel.errors.WorkbookError, KeyError, IndexError):
            continue
        try:
            theirs = pd.read_excel(path, sheet_name=name, engine="calamine", header=None)
        except Exception:
            continue
        theirs = theirs.dropna(how="all").dropna(axis=1, how="all")
        ours = ours.map(lambda v: None if isinstance(v, str) and not v else v)
        ours = ours.dropna(how="all").dropna(axis=1, how="all")
        assert ours.shape == theirs.shape, path
        for a, b in zip(ours.itertuples(index=False), theirs.itertuples(index=False)):
            for x, y in zip(a, b):
                assert same_cell(x, y), (path, x, y)
        compared += 1
    assert compared > 50


# ---- corvel convert and corvel.dask ----------------------------------------------------

def test_convert_writes_rectangular_csv_and_parquet(tmp_path):
    from corvel.__main__ import main

    src = tmp_path / "r.xlsx"
    src.write_bytes(book({"S": [["a"], [1, 2, 3], [None, "x"], ["long", None, None, None, 9]]}).getvalue())
    assert main(["convert", str(src), str(tmp_path / "r.csv")]) == 0
    lines = (tmp_path / "r.csv").read_text().splitlines()
    assert lines == ["a,,,,", "1,2,3,,", ",x,,,", "long,,,,9"]
    frame = pd.read_csv(tmp_path / "r.csv")
    assert frame.shape == (3, 5)
    assert main(["convert", str(src), str(tmp_path / "r.parquet")]) == 0
    pq = pytest.importorskip("pyarrow.parquet")
    with corvel.open(src) as wb:
        assert pq.read_table(tmp_path / "r.parquet").equals(arrow(wb[0].to_arrow()))


def test_dask_reads_a_glob_from_memory():
    dd = pytest.importorskip("dask.dataframe")
    fsspec = pytest.importorskip("fsspec")
    import corvel.dask

    fs = fsspec.filesystem("memory")
    for i in range(3):
        fs.pipe(f"/reports/r{i}.xlsx", book({"S": [["n", "who"], [i, "a"], [i + 10, "b"]]}).getvalue())
    frame = corvel.dask.read_excel("memory://reports/*.xlsx", include_path_column=True)
    assert isinstance(frame, dd.DataFrame) and frame.npartitions == 3
    got = frame.compute()
    assert sorted(got["n"].tolist()) == [0, 1, 2, 10, 11, 12]
    assert set(got["path"]) == {f"/reports/r{i}.xlsx" for i in range(3)}
    with pytest.raises(FileNotFoundError, match="no workbook matches"):
        corvel.dask.read_excel("memory://nothing/*.xlsx")


@pytest.fixture
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        yield client


def test_dask_reads_every_sheet_on_a_cluster(tmp_path, cluster):
    pytest.importorskip("dask.dataframe")
    import corvel.dask

    for i in range(4):
        (tmp_path / f"book{i}.xlsx").write_bytes(
            book({"One": [["k", "v"], [i, 1.5]], "Two": [["k", "v"], [i, 2.5]]}).getvalue())
    frame = corvel.dask.read_excel(str(tmp_path / "*.xlsx"), sheet_name=None)
    assert frame.npartitions == 8
    got = frame.compute()
    assert sorted(got["k"].tolist()) == sorted(list(range(4)) * 2) and got["v"].sum() == 16
    assert set(cluster.run(lambda: 1)) and len(cluster.scheduler_info()["workers"]) == 2
