"""RowReader under hostile calls: odd arguments and classes, exceptions that
must pass through, a reader that has failed, and reference cycles."""

import gc
import io
import weakref

import pytest

from corvel import _corvel
from corvel.cell import EMPTY_CELL, ReadOnlyCell
from corvel.errors import DamagedValueError
from corvel.read.helpers import reader_helpers
from corvel.read.parser import WorksheetParser
from corvel.read.sheet import ReadOnlySheet

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def sheet(rows):
    return f'<worksheet xmlns="{MAIN}"><sheetData>{rows}</sheetData></worksheet>'.encode()


ONE_ROW = sheet('<row r="1"><c r="A1"><v>1</v></c><c r="C1"><v>3</v></c></row>')


def reader_for(data, parser=None, helpers=None):
    return _corvel.RowReader(io.BytesIO(data), parser or WorksheetParser(["s"]), helpers or reader_helpers())


# ---- arguments and classes ---------------------------------------------------------


class WithExtras:
    __slots__ = ("parent", "row", "column", "_value", "data_type", "_style_id", "a", "b", "c")


def test_slot_description_follows_the_extra_names():
    data = sheet("".join(f'<row r="{i}"><c><v>{i}</v></c></row>' for i in range(1, 5)))
    reader = reader_for(data)
    calls = [["a", "b", "c"], None, ["c"], ["a", "b", "c"]]
    for extra in calls:
        _, (cell,) = reader.next_row("ws", 1, None, False, WithExtras, None, extra_none=extra)
        for name in "abc":
            if extra and name in extra:
                assert getattr(cell, name) is None
            else:
                with pytest.raises(AttributeError):
                    getattr(cell, name)


def test_a_name_given_twice_keeps_the_later_value():
    _, (cell,) = reader_for(ONE_ROW).next_row("ws", 1, 1, False, ReadOnlyCell, None, extra_none=["parent"])
    assert cell.parent is None and cell.value == 1


INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def python_shape(min_col, max_col, last=3):
    """How the package's pure-Python path sizes the row of ONE_ROW."""
    return [None] * max(0, (max_col or last) - min_col + 1)


@pytest.mark.parametrize(
    "min_col, max_col",
    [
        (INT64_MIN, None),
        (INT64_MIN, INT64_MAX),
        (INT64_MIN + 1, -1),
        (INT64_MAX, None),
        (INT64_MAX, INT64_MAX),
        (-5, INT64_MIN),
        (2, 1),
        (3, 3),
        (-1, 2),
    ],
)
def test_column_bounds_anywhere_in_the_64_bit_range(min_col, max_col):
    try:
        expected = python_shape(min_col, max_col)
    except (OverflowError, MemoryError) as e:
        expected = type(e)
    reader = reader_for(ONE_ROW)
    if isinstance(expected, type):
        with pytest.raises(expected):
            reader.next_row("ws", min_col, max_col, True, ReadOnlyCell, None)
        return
    _, row = reader.next_row("ws", min_col, max_col, True, ReadOnlyCell, None)
    for c, value in ((1, 1), (3, 3)):
        if min_col <= c <= (max_col or 3):
            expected[c - min_col] = value
    assert row == tuple(expected)


@pytest.mark.parametrize("bound", [2**63, -(2**63) - 1])
def test_column_bounds_beyond_64_bits_are_refused(bound):
    reader = reader_for(ONE_ROW)
    with pytest.raises(OverflowError):
        reader.next_row("ws", bound, None, True, ReadOnlyCell, None)
    with pytest.raises(OverflowError):
        reader.next_row("ws", 1, bound, True, ReadOnlyCell, None)
    assert reader.next_row("ws", 1, None, True, ReadOnlyCell, None) == (1, (1, None, 3))


class Wide:
    __slots__ = ("parent", "row", "column", "_value", "data_type", "_style_id", "x1", "x2", "x3", "x4")


class Narrow:
    __slots__ = ("parent", "row", "column", "data_type", "_style_id")


# A descriptor lent from a wider class would write past the end of a Narrow.
Narrow._value = Wide.__dict__["_value"]


class NarrowSub(Wide):
    pass


def test_descriptors_of_unrelated_classes_are_refused():
    with pytest.raises(TypeError, match="^descriptor '_value' for 'Wide' objects doesn't apply to a 'Narrow' object$"):
        reader_for(ONE_ROW).next_row("ws", 1, None, False, Narrow, None)
    _, (cell, _, _) = reader_for(ONE_ROW).next_row("ws", 1, None, False, NarrowSub, None)
    assert type(cell) is NarrowSub and cell._value == 1


# ---- exceptions --------------------------------------------------------------------


class RaisingSource(io.BytesIO):
    """Raises `exc` on the read after `after` successful ones."""

    def __init__(self, data, exc, after=0):
        super().__init__(data)
        self.exc, self.after = exc, after

    def read(self, n=-1):
        if self.after == 0:
            raise self.exc
        self.after -= 1
        return super().read(n)


NOT_EXCEPTIONS = [KeyboardInterrupt, SystemExit, GeneratorExit]


@pytest.mark.parametrize("exc", NOT_EXCEPTIONS)
def test_non_exceptions_pass_through_unchanged(exc):
    reader = _corvel.RowReader(RaisingSource(ONE_ROW, exc()), WorksheetParser(), reader_helpers())
    with pytest.raises(exc):
        reader.next_row("ws", 1, None, True, ReadOnlyCell, None)

    def interrupting_int(text):
        raise exc

    helpers = dict(reader_helpers(), int=interrupting_int)
    reader = reader_for(sheet("<row><c><v>1_0</v></c></row>"), helpers=helpers)
    with pytest.raises(exc):
        reader.next_raw()
    # A failed reader reports the interruption as a failed read from then on.
    with pytest.raises(_corvel.NativeFallback, match=f"^native reader error: {exc.__name__}: "):
        reader.next_raw()


@pytest.mark.parametrize("exc", NOT_EXCEPTIONS)
def test_the_package_does_not_fall_back_on_an_interrupt(exc):
    ws = ReadOnlySheet.of_part(lambda: RaisingSource(ONE_ROW, exc()), WorksheetParser())
    with pytest.raises(exc):
        [row for _, row in ws.iter_rows(values_only=True)]
    assert not ws.used_python


class BadStr(ValueError):
    def __init__(self, str_exc):
        super().__init__()
        self.str_exc = str_exc

    def __str__(self):
        raise self.str_exc


def test_wrapped_errors_keep_the_original_as_cause():
    reader = reader_for(sheet("<row><c><v>inf</v></c></row>"))
    with pytest.raises(_corvel.NativeFallback) as info:
        reader.next_raw()
    assert str(info.value) == "native reader error: DamagedValueError: 'inf' is not a whole number"
    assert type(info.value.__cause__) is DamagedValueError and info.value.__suppress_context__


def test_str_failures_of_wrapped_errors():
    reader = _corvel.RowReader(RaisingSource(ONE_ROW, BadStr(RuntimeError())), WorksheetParser(), reader_helpers())
    with pytest.raises(_corvel.NativeFallback, match=r"^native reader error: BadStr: <exception str\(\) failed>$"):
        reader.next_raw()
    reader = _corvel.RowReader(RaisingSource(ONE_ROW, BadStr(KeyboardInterrupt())), WorksheetParser(),
                               reader_helpers())
    with pytest.raises(KeyboardInterrupt):
        reader.next_raw()


# ---- a failed reader stays failed --------------------------------------------------


def many_rows(n, tail=""):
    return sheet("".join(f'<row r="{i}"><c><v>{i}</v></c></row>' for i in range(1, n + 1)) + tail)


@pytest.mark.parametrize(
    "data, first",
    [
        (many_rows(4000, "<row><c>\x01</c></row>"), _corvel.NativeFallback),  # malformed after held rows
        (many_rows(4000, '<row><c t="s"><v>7</v></c></row>'), _corvel.NativeFallback),  # a helper's IndexError
    ],
)
def test_failed_reader_stays_failed(data, first):
    reader = reader_for(data)
    rows = 0
    with pytest.raises(first) as info:
        while reader.next_raw() is not None:
            rows += 1
    assert 0 < rows < 4000
    for call in (reader.next_raw, lambda: reader.next_row("ws", 1, None, True, ReadOnlyCell, None)):
        with pytest.raises(_corvel.NativeFallback) as again:
            call()
        assert str(again.value) == str(info.value)


def test_error_while_shaping_a_row_fails_the_reader():
    strings = ["a", "b"]
    reader = reader_for(sheet('<row><c t="s"><v>1</v></c></row><row/>'), parser=WorksheetParser(strings))
    strings.clear()  # the row now points past the table
    with pytest.raises(IndexError):
        reader.next_row("ws", 1, None, True, ReadOnlyCell, None)
    with pytest.raises(_corvel.NativeFallback, match="^native reader error: IndexError: ") as info:
        reader.next_row("ws", 1, None, True, ReadOnlyCell, None)
    assert type(info.value.__cause__) is IndexError


def test_reentrant_use_does_not_fail_the_reader():
    data = sheet("<row><c><v>1_0</v></c></row><row><c><v>2</v></c></row>")
    seen = []

    def reentrant_int(text):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            reader.next_raw()
        seen.append(text)
        return int(text)

    reader = reader_for(data, helpers=dict(reader_helpers(), int=reentrant_int))
    assert reader.next_raw() == (1, [(1, 1, 10, "n", 0)])
    assert reader.next_raw() == (2, [(2, 1, 2, "n", 0)])
    assert seen == ["1_0"]


# ---- garbage collection ------------------------------------------------------------


class Marker:
    pass


@pytest.mark.parametrize("where", ["actions", "source", "shared_strings", "helpers", "queued rows"])
def test_reader_in_a_cycle_is_collected(where):
    marker = Marker()
    strings = ["s"]
    helpers = reader_helpers()
    src = io.BytesIO(many_rows(3000))
    reader = _corvel.RowReader(src, WorksheetParser(strings), helpers)
    marker.reader = reader
    if where == "actions":
        reader.actions.append(marker)
    elif where == "source":
        src.marker = marker
    elif where == "shared_strings":
        strings.append(marker)
    elif where == "helpers":
        helpers["extra"] = marker  # not read by the engine: kept only through the dict it copied from
        helpers["int"] = lambda text, m=marker: int(text)
    else:
        reader.next_raw()  # rows of the first blocks now wait in the queue
        strings.append(marker)
    ref = weakref.ref(marker)
    del marker, reader, src, strings, helpers
    gc.collect()
    assert ref() is None


def test_reader_reached_while_its_cycle_is_torn_down():
    reader = reader_for(ONE_ROW)
    cycle = [reader]
    reader.actions.append(cycle)
    # Reach the reader from a finaliser that runs while the cycle is torn down.
    found = []

    class Finaliser:
        def __del__(self):
            try:
                found.append(self.reader.next_raw())
            except Exception as e:  # noqa: BLE001 - any clean error will do, a crash will not
                found.append(type(e))

    f = Finaliser()
    f.reader = reader
    cycle.append(f)
    del reader, cycle, f
    gc.collect()
    # The source was finalised (closed) with the cycle, or the reader cleared.
    assert found in ([ValueError], [_corvel.NativeFallback])


def test_rows_through_the_package_are_cells_of_the_worksheet():
    ws = ReadOnlySheet.of_part(lambda: io.BytesIO(ONE_ROW), WorksheetParser())
    ((idx, (a, b, c)),) = list(ws.iter_rows())
    assert idx == 1 and b is EMPTY_CELL and a.parent is ws and (a.coordinate, c.value) == ("A1", 3)
