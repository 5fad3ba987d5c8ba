"""The public API end to end: write, read (read-only, editable, pure Python),
edit, save, reopen; DataFrames; type information; the README's tour."""

import datetime as dt
import io
import os
import re
import subprocess
import sys
import zipfile
from unittest import mock

import pytest
from hypothesis import example, given, settings, strategies as st

from package_check import check_written

import corvel
from corvel.edit.workbook import load_workbook
from corvel.write.writeonly import WriteOnlyWorksheet

ROOT = os.path.join(os.path.dirname(__file__), "..")


VALUES = st.one_of(
    st.none(),
    st.integers(-(2**53), 2**53),
    st.floats(allow_nan=False, allow_infinity=False),
    st.booleans(),
    # a leading "=" makes a formula; an empty text is a text like any other
    st.text().filter(lambda s: not s.startswith("=")),
    st.datetimes(dt.datetime(1900, 3, 1), dt.datetime(9999, 12, 31)).map(lambda d: d.replace(microsecond=0)),
)
ROWS = st.lists(st.lists(VALUES, max_size=6), max_size=12)


def new_book(rows_by_sheet):
    wb = corvel.new_workbook()
    for name, rows in rows_by_sheet.items():
        ws = wb.create_sheet(name)
        for row in rows:
            ws.append(row)
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue()


def trim(row):
    row = list(row)
    while row and row[-1] is None:
        row.pop()
    return tuple(row)


def table(rows):
    out = [trim(r) for r in rows]
    while out and not out[-1]:
        out.pop()
    return out


@settings(max_examples=60)
@given(ROWS, ROWS)
def test_written_rows_read_back_the_same_every_way(first, second):
    data = new_book({"One": first, "Two & <more>": second})
    expected = {"One": table(first), "Two & <more>": table(second)}
    with corvel.open(io.BytesIO(data)) as wb:
        assert wb.sheet_names == ["One", "Two & <more>"]
        for sheet in wb:
            assert table(sheet.rows()) == expected[sheet.name]
    editable = corvel.open(io.BytesIO(data), editable=True)
    python = load_workbook(io.BytesIO(data), engine=False)
    for name, rows in expected.items():
        assert table(editable[name].values()) == rows
        assert table(python[name].values()) == rows


class Text(str):
    pass


# Columns whose values keep their types from row to row (the common table),
# with gaps, formulas among texts, and now and then another type.
COLUMN = st.sampled_from([
    st.integers(-5, 10**6), st.floats(-1e6, 1e6), st.booleans(),
    st.sampled_from(["a", "=A1*2", "b & <c>", "=", "_x0041_"]),
    st.datetimes(dt.datetime(1900, 3, 1), dt.datetime(2100, 1, 1)).map(lambda d: d.replace(microsecond=0)),
    st.dates(dt.date(1900, 3, 1)), st.just(Text("t")),
])


@st.composite
def typed_rows(draw):
    columns = draw(st.lists(COLUMN, min_size=1, max_size=5))
    return [[draw(st.none() | col) if draw(st.integers(0, 4)) else draw(VALUES) for col in columns]
            for _ in range(draw(st.integers(1, 8)))]


def sheet_part(data):
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        return zf.read("xl/worksheets/sheet1.xml")


@settings(max_examples=80)
@given(typed_rows())
@example([[1, "a", 2.5, dt.datetime(2024, 1, 2, 3, 4, 5)], [2, "=A2*2", 3.5, dt.datetime(2024, 1, 3)],
          [3, "b", 4.5, dt.date(2024, 1, 4)], [None, "c", None, dt.datetime(2024, 1, 5)], [4, None, 5.5, None],
          [Text("x"), "e", 6.5, dt.datetime(2024, 1, 7)], [5, "=B7", 7.5, dt.datetime(2024, 1, 8)]])
def test_rows_of_repeated_types_are_written_as_one_by_one(rows):
    """Rows whose values have the types of the row before reuse its cells;
    the sheet must be the bytes that writing every cell afresh gives."""
    assert_written_as_one_by_one(rows)


def assert_written_as_one_by_one(rows):
    quick = new_book({"Data": rows})
    with mock.patch.object(WriteOnlyWorksheet, "_lay_out", lambda self, kinds: False):
        assert sheet_part(quick) == sheet_part(new_book({"Data": rows}))


def test_long_runs_of_changing_types_then_a_table():
    # Rows whose types change every time make the writer stop comparing them
    # for a while; the table after them is written the same either way.
    changing = [[i, "x"] if i % 2 else ["=A1", 2.5, None] for i in range(300)]
    table = [[i, f"t{i}", i / 4, dt.date(2024, 1, 1 + i % 28)] for i in range(300)]
    assert_written_as_one_by_one(changing + table + changing[:20])


def test_rows_ranges_and_cells():
    data = new_book({"Data": [[1, 2, 3], [], [None, "b"], [4]]})
    with corvel.open(io.BytesIO(data)) as wb:
        sheet = wb[0]
        assert sheet is wb["Data"] and "Data" in wb and len(wb) == 1
        assert list(sheet.rows()) == [(1, 2, 3), (), (None, "b"), (4,)]
        assert list(sheet.rows(2, 3, 2, 3)) == [(None, None), ("b", None)]
        assert list(sheet.rows(min_row=3)) == [(None, "b"), (4,)]
        cells = list(sheet.rows(values=False))
        assert [c.coordinate for c in cells[0]] == ["A1", "B1", "C1"] and cells[2][1].value == "b"
        assert sheet.used_range() == (1, 4, 1, 3)
        with pytest.raises(KeyError, match="no sheet named 'Nope'; the sheets are 'Data'"):
            wb["Nope"]
        with pytest.raises(ValueError):
            list(sheet.rows(min_row=0))
    with pytest.raises(ValueError, match="closed"):
        list(sheet.rows())


class Stream(io.RawIOBase):
    """A pipe's view of bytes: read only, no seeking."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


def test_workbook_sources(tmp_path):
    data = new_book({"Data": [[1, "x"]]})
    path = tmp_path / "book.xlsx"
    path.write_bytes(data)
    # A stream (a pipe, a socket) reads like a file; a path may be bytes.
    for source in (lambda: Stream(data), lambda: os.fsencode(path)):
        with corvel.open(source()) as wb:
            assert list(wb[0].rows()) == [(1, "x")]
        assert list(corvel.open(source(), editable=True)[0].values()) == [(1, "x")]
        assert corvel.workbook_info(source())[0].name == "Data"
    # What is neither fails in a sentence, not inside the package.
    for source, error, words in [(data, ValueError, "a path cannot hold a NUL character"),
                                 (5, TypeError, "from a path or a binary file object, not int")]:
        for attempt in (corvel.open, lambda s: corvel.open(s, editable=True), corvel.workbook_info):
            with pytest.raises(error, match=re.escape(words)):
                attempt(source)


def test_formulas_and_dates_follow_the_workbook():
    data = new_book({"Data": [[2, "=A1*3", dt.datetime(2024, 5, 6, 7, 8, 9), dt.timedelta(hours=36)]]})
    with corvel.open(io.BytesIO(data)) as wb:
        # a new workbook stores no formula results
        assert list(wb[0].rows()) == [(2, None, dt.datetime(2024, 5, 6, 7, 8, 9), dt.timedelta(hours=36))]
    with corvel.open(io.BytesIO(data), formulas=True) as wb:
        assert list(wb[0].rows())[0][1] == "=A1*3"
    with pytest.raises(ValueError, match="keeps its formulas"):
        corvel.open(io.BytesIO(data), editable=True, formulas=False)


def test_edit_save_reopen_keeps_changes_and_untouched_parts(tmp_path):
    base = new_book({"Data": [["name", "n"], ["a", 1], ["b", 2]], "Other": [[1.5]]})
    # parts corvel knows nothing about must come through unchanged
    src = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(base)) as zin, zipfile.ZipFile(src, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info, zin.read(info))
        zout.writestr("xl/media/image1.png", bytes(range(256)) * 40)
        zout.writestr("customXml/item1.xml", "<x>\u00e9</x>")
    path = tmp_path / "book.xlsx"
    path.write_bytes(src.getvalue())

    with corvel.open(path, editable=True) as wb:
        ws = wb["Data"]
        assert ws["B3"].value == 2 and ws.cell(2, 1).value == "a"
        ws["B3"] = 20
        ws.cell(5, 3, "new")
        ws.append(["c", 3])
        wb.save(tmp_path / "edited.xlsx")
        out = io.BytesIO()
        wb.save(out)
    assert out.getvalue()[:2] == b"PK"
    check_written(tmp_path / "edited.xlsx", path)
    with corvel.open(tmp_path / "edited.xlsx") as back:
        assert list(back["Data"].rows()) == [("name", "n"), ("a", 1), ("b", 20), (), (None, None, "new"), ("c", 3)]
        assert list(back["Other"].rows()) == [(1.5,)]
    with zipfile.ZipFile(path) as before, zipfile.ZipFile(tmp_path / "edited.xlsx") as after:
        assert after.testzip() is None
        for name in before.namelist():
            if name not in ("xl/worksheets/sheet1.xml", "xl/workbook.xml"):
                assert after.read(name) == before.read(name), name
        # values changed: spreadsheet programs are asked to recalculate
        assert b'<calcPr fullCalcOnLoad="1"/>' in after.read("xl/workbook.xml")


def test_dataframe_equals_the_rows():
    pd = pytest.importorskip("pandas")
    data = new_book({"Data": [["name", "n", None], ["a", 1, 2.5], ["b", None, None], [None, 3]]})
    with corvel.open(io.BytesIO(data)) as wb:
        df = wb[0].to_pandas()
        assert list(df.columns) == ["name", "n", "Unnamed: 2"]  # pandas' name for a column without one
        assert df.shape == (3, 3) and df["n"].tolist()[0] == 1 and pd.isna(df["n"].tolist()[1])
        raw = wb[0].to_pandas(header=False)
        assert raw.shape == (4, 3) and raw.iloc[0, 0] == "name"
    empty = new_book({"Empty": []})
    with corvel.open(io.BytesIO(empty)) as wb:
        assert wb[0].to_pandas().empty


def test_types_check_with_mypy(tmp_path):
    pytest.importorskip("mypy")
    usage = tmp_path / "usage.py"
    usage.write_text(
        "import corvel\n"
        "def total(path: str) -> float:\n"
        "    with corvel.open(path) as wb:\n"
        "        names: list[str] = wb.sheet_names\n"
        "        return sum(v for row in wb[names[0]].rows() for v in row if isinstance(v, (int, float)))\n"
        "def edit(path: str) -> None:\n"
        "    wb = corvel.open(path, editable=True)\n"
        "    wb['Data']['B7'] = 3\n"
        "    wb.save(path)\n"
        "def new(path: str) -> None:\n"
        "    wb = corvel.new_workbook()\n"
        "    wb.create_sheet('Data').append([1, 'two'])\n"
        "    wb.save(path)\n"
        "bad: int = corvel.open('x.xlsx').sheet_names\n")
    cmd = [sys.executable, "-m", "mypy", "--config-file", os.path.join(ROOT, "pyproject.toml"),
           "--cache-dir", str(tmp_path / "cache")]
    package = subprocess.run(cmd + ["-p", "corvel"], capture_output=True, text=True, cwd=tmp_path)
    assert package.returncode == 0, package.stdout
    used = subprocess.run(cmd + [str(usage)], capture_output=True, text=True, cwd=tmp_path)
    # exactly the deliberate mistake is found
    assert used.stdout.count("error:") == 1 and "usage.py:14" in used.stdout, used.stdout


def test_readme_tour_runs(tmp_path, monkeypatch):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
