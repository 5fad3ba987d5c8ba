"""Sheets as columns: Arrow record batches built by the engine while the rows
stream, and the DataFrames of pandas and polars made from them.

A table covers the sheet from its first row and column A to the last row and
column holding a value (pandas' reading of a sheet); rows the sheet lacks are
rows of nulls.  Each column's type comes from its cells:

- integers only: int64; integers and fractions: float64;
- booleans: bool; numbers with a date format: timestamp (microseconds), with
  a time-of-day format: time, with a duration format: duration;
- text: string; any other mix of kinds: string, each value written as
  ``str()`` writes the value ``rows()`` gives;
- error values (``#N/A``, ``#DIV/0!``): null, or text with ``errors="text"``;
- no value at all: the null type.

``dtypes`` overrides the rule per column.
"""

from __future__ import annotations

import datetime
import importlib
import re
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.errors import reading
from corvel.read.helpers import reader_helpers

if TYPE_CHECKING:
    from corvel.read.sheet import ReadOnlySheet

MAX_COLUMN = 16384
MAX_ROW = 1_048_576
BATCH_ROWS = 65_536

_Reader = _corvel.RowReader

# Names a column type may be given by in `dtypes`, and the kind each means.
_KIND_NAMES = {
    "null": "null",
    "int64": "int64", "int": "int64", "Int64": "int64",
    "float64": "float64", "float": "float64", "Float64": "float64", "double": "float64",
    "bool": "bool", "boolean": "bool",
    "string": "string", "str": "string", "object": "string", "utf8": "string",
    "timestamp": "timestamp", "datetime": "timestamp", "datetime64": "timestamp",
    "datetime64[ns]": "timestamp", "datetime64[us]": "timestamp", "datetime64[ms]": "timestamp",
    "time": "time",
    "duration": "duration", "timedelta": "duration", "timedelta64[ns]": "duration",
    "timedelta64[us]": "duration",
}
_KIND_TYPES = {int: "int64", float: "float64", bool: "bool", str: "string", datetime.datetime: "timestamp",
               datetime.date: "timestamp", datetime.time: "time", datetime.timedelta: "duration"}


def missing_dependency(module: str, extra: str) -> ImportError:
    return ImportError(f"this needs {module}, which is not installed: pip install 'corvel[{extra}]'")


def _import(module: str, extra: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise missing_dependency(module, extra) from None


def kind_of(dtype: Any, what: str) -> str:
    """The column kind a `dtypes` value names."""
    if isinstance(dtype, type) and dtype in _KIND_TYPES:
        return _KIND_TYPES[dtype]
    name = dtype if isinstance(dtype, str) else str(getattr(dtype, "name", dtype))
    if name in _KIND_NAMES:
        return _KIND_NAMES[name]
    raise ValueError(f"{what}: {dtype!r} is not a column type; use one of "
                     "'int64', 'float64', 'bool', 'string', 'timestamp', 'time', 'duration'")


def merged_kind(kinds: Iterable[str]) -> str:
    """The kind of a column whose batches have `kinds`."""
    seen = {k for k in kinds if k != "null"}
    if not seen:
        return "null"
    if len(seen) == 1:
        return seen.pop()
    return "float64" if seen == {"int64", "float64"} else "string"


# ---- column letters and selections ------------------------------------------------------

def column_letters(col: int) -> str:
    letters = ""
    while col:
        col, rem = divmod(col - 1, 26)
        letters = chr(65 + rem) + letters
    return letters


def column_number(letters: str, what: str) -> int:
    text = letters.strip().upper()
    if not text or not text.isascii() or not text.isalpha():
        raise ValueError(f"{what}: {letters!r} is not a column letter")
    col = 0
    for ch in text:
        col = col * 26 + ord(ch) - 64
    if col > MAX_COLUMN:
        raise ValueError(f"{what}: column {letters!r} is past the last column, XFD")
    return col


_RANGE = re.compile(r"^\s*([A-Za-z]+)\s*(?::\s*([A-Za-z]+)\s*)?$")


def letter_columns(spec: str, what: str) -> list[int]:
    """The sheet columns of "A:D" or "A,C,E:F"."""
    out: list[int] = []
    for part in spec.split(","):
        m = _RANGE.match(part)
        if not m:
            raise ValueError(f"{what}: {spec!r} is not a column range such as 'A:D' or 'A,C,E:F'")
        first = column_number(m.group(1), what)
        last = column_number(m.group(2), what) if m.group(2) else first
        if last < first:
            raise ValueError(f"{what}: the range {part.strip()!r} ends before it starts")
        out.extend(range(first, last + 1))
    return sorted(set(out))


def header_names(values: Sequence[Any], width: int) -> list[str]:
    """Column names from a header row: its values as text, "Unnamed: i" where
    it is empty, later repeats of a name suffixed ".1", ".2", ... (pandas'
    names)."""
    names = []
    seen: dict[str, int] = {}
    for i in range(width):
        v = values[i] if i < len(values) else None
        name = f"Unnamed: {i}" if v is None or v == "" else str(v)
        if name in seen:
            base, n = name, seen[name]
            while f"{base}.{n}" in seen:
                n += 1
            seen[base] = n + 1
            name = f"{base}.{n}"
        seen[name] = 1
        names.append(name)
    return names


# ---- the table ----------------------------------------------------------------------------

class Table:
    """Columns read from a sheet: record batches of one schema, handed to
    Arrow consumers without copying through the Arrow PyCapsule interface
    (``pyarrow.table(t)``, ``polars.DataFrame(t)``, ``duckdb.sql("from t")``).

    `column_names` and `types` (the type name of each column) describe it;
    `num_rows` counts its rows."""

    def __init__(self, batches: list[Any], names: list[str], columns: list[int], kinds: list[str]) -> None:
        self._batches = batches
        self.column_names = names
        self._columns = columns
        self.types = kinds
        self.num_rows = sum(b.num_rows for b in batches)

    def __repr__(self) -> str:
        cols = ", ".join(f"{n}: {k}" for n, k in zip(self.column_names, self.types))
        return f"<corvel.Table {self.num_rows} rows; {cols}>"

    def __len__(self) -> int:
        return self.num_rows

    @property
    def num_columns(self) -> int:
        return len(self.column_names)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The table as an Arrow C stream (a PyCapsule).  A requested schema
        is not applied: consumers cast what they need."""
        return _Reader.arrow_stream(self._batches, self.column_names, self._columns, self.types)

    def __arrow_c_schema__(self) -> Any:
        empty = _Reader.batch_of((), 0, 1, 1, 0, False)
        for i, kind in enumerate(self.types):
            empty.cast(i, kind, "")
        return _Reader.arrow_array(empty, self.column_names, list(range(len(self.types))), self.types)[0]

    def to_pyarrow(self) -> Any:
        """A ``pyarrow.Table`` sharing the columns' memory."""
        pa = _import("pyarrow", "arrow")
        return pa.RecordBatchReader.from_stream(self).read_all()

    def to_pandas(self) -> Any:
        """A pandas DataFrame of the columns (pandas and pyarrow must be
        installed); a column without values reads as floats (NaN), as
        pandas reads one."""
        return self._pandas(keep=True)

    def _pandas(self, keep: bool) -> Any:
        _import("pandas", "pandas")
        pa = _import("pyarrow", "pandas")
        stream = _Capsule(self.__arrow_c_stream__())
        if not keep:  # the stream holds the batches alone, and lets each go once pyarrow has it
            self._batches = []
        table = pa.RecordBatchReader.from_stream(stream).read_all()
        del stream
        # pandas takes the numeric columns of a one-batch table without
        # copying them, and the Arrow columns it copies are let go one by one.
        frame = table.to_pandas(self_destruct=True, split_blocks=True)
        del table
        for i, kind in enumerate(self.types):
            if kind == "null":
                frame.isetitem(i, frame.iloc[:, i].astype("float64"))
        return frame

    def to_polars(self) -> Any:
        """A polars DataFrame of the columns (polars must be installed)."""
        pl = _import("polars", "polars")
        return pl.DataFrame(self)


_T = TypeVar("_T", bound=Table)


class TableBatch(Table):
    """One batch of a sheet's columns, as `iter_batches` yields them: a
    table that is also one Arrow record batch (``pyarrow.record_batch(b)``)."""

    def __arrow_c_array__(self, requested_schema: Any = None) -> Any:
        """The batch as Arrow C schema and array capsules."""
        return _Reader.arrow_array(self._batches[0], self.column_names, self._columns, self.types)


class _Capsule:
    """An Arrow C stream capsule made once, handed to one consumer."""

    def __init__(self, capsule: Any) -> None:
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self.capsule


# ---- reading -----------------------------------------------------------------------------

class Plan:
    """What a read asks for, checked before the sheet is read."""

    def __init__(self, *, header: int | None, skip_rows: int, n_rows: int | None, columns: Any,
                 dtypes: Any, errors: str) -> None:
        if header is not None and (isinstance(header, bool) or not isinstance(header, int) or header < 0):
            raise TypeError(f"header takes the index of the header row (0 for the first) or None, not {header!r}")
        if isinstance(skip_rows, bool) or not isinstance(skip_rows, int) or skip_rows < 0:
            raise TypeError(f"skip_rows takes a number of rows, 0 or more, not {skip_rows!r}")
        if n_rows is not None and (isinstance(n_rows, bool) or not isinstance(n_rows, int) or n_rows < 0):
            raise TypeError(f"n_rows takes a number of rows, 0 or more, or None, not {n_rows!r}")
        if errors not in ("null", "text"):
            raise ValueError(f"errors takes 'null' (error values read as nulls) or 'text', not {errors!r}")
        self.header = header
        self.skip_rows = skip_rows
        self.n_rows = n_rows
        self.errors_as_text = errors == "text"
        self.columns = columns
        self.dtypes = dtypes
        self.batch_rows = BATCH_ROWS
        # Sheet columns to read when the selection says so before the header is read.
        self.first_col, self.last_col = 1, 0
        if isinstance(columns, str):
            cols = letter_columns(columns, "columns")
            self.first_col, self.last_col = cols[0], cols[-1]
        elif columns is not None and not callable(columns):
            if isinstance(columns, (bytes, Mapping)) or not isinstance(columns, Iterable):
                raise TypeError("columns takes None, column letters ('A:D'), or a list of names or of "
                                f"0-based positions, not {type(columns).__name__}")
            self.columns = list(columns)
            if self.columns and all(isinstance(c, int) and not isinstance(c, bool) for c in self.columns):
                if min(self.columns) < 0 or max(self.columns) >= MAX_COLUMN:
                    raise ValueError("columns: positions count from 0 and end at 16383 (column XFD)")
                self.first_col, self.last_col = min(self.columns) + 1, max(self.columns) + 1
            elif not all(isinstance(c, str) for c in self.columns):
                raise TypeError("columns takes a list of names or a list of 0-based positions, not a mix")
        if dtypes is not None and not isinstance(dtypes, Mapping):
            kind_of(dtypes, "dtypes")

    @property
    def data_start(self) -> int:
        """The sheet row of the first data row."""
        return self.skip_rows + (self.header + 2 if self.header is not None else 1)

    @property
    def last_row(self) -> int:
        """The sheet row of the last data row, 0 for no limit (n_rows=0
        reads no row at all: the readers stop before asking)."""
        return 0 if self.n_rows is None else self.data_start + self.n_rows - 1

    def layout(self, header: Sequence[Any], width: int) -> tuple[list[str], list[int], dict[int, str]]:
        """The names, the batch columns and the forced kinds of the table
        whose header row holds `header` and whose rows reach `width` columns."""
        width = max(width, len(header))
        if self.last_col:
            width = max(width, self.last_col)
        if self.header is None:
            names = [str(i) for i in range(width)]
        else:
            names = header_names(header, width)
        picked = list(range(width))
        if callable(self.columns):
            picked = [i for i in picked if self.columns(names[i])]
        elif isinstance(self.columns, str) or (self.columns and isinstance(self.columns[0], int)):
            wanted = (letter_columns(self.columns, "columns") if isinstance(self.columns, str)
                      else sorted(set(c + 1 for c in self.columns)))
            picked = [c - 1 for c in wanted]
            for i in picked:
                if i >= len(names):
                    names.extend(str(j) if self.header is None else f"Unnamed: {j}" for j in range(len(names), i + 1))
        elif self.columns is not None:
            where = {n: i for i, n in enumerate(names)}
            absent = [n for n in self.columns if n not in where]
            if absent:
                raise ValueError(f"columns: no column named {', '.join(map(repr, absent))}; "
                                 f"the sheet's columns are {', '.join(map(repr, names))}")
            picked = [where[n] for n in self.columns]
        forced: dict[int, str] = {}
        if isinstance(self.dtypes, Mapping):
            where = {n: i for i, n in enumerate(names)}
            for key, dtype in self.dtypes.items():
                if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(names):
                    index = key
                elif key in where:
                    index = where[key]
                else:
                    raise ValueError(f"dtypes: the sheet has no column {key!r}")
                forced[index] = kind_of(dtype, f"dtypes[{key!r}]")
        elif self.dtypes is not None:
            forced = {i: kind_of(self.dtypes, "dtypes") for i in picked}
        return [names[i] for i in picked], picked, forced


class _EngineRows:
    """The header and the batches of one read, from the engine."""

    def __init__(self, sheet: ReadOnlySheet, plan: Plan) -> None:
        self.sheet, self.plan = sheet, plan

    def __iter__(self) -> Iterator[Any]:
        """Yields the header row's values (or ()), then the batches."""
        plan, sheet = self.plan, self.sheet
        parser = sheet._new_parser()
        parser.keep_elements = False
        with sheet._open_part() as f:
            reader = _corvel.RowReader(f, parser, reader_helpers())
            actions = reader.actions
            header: tuple[Any, ...] = ()
            if plan.header is not None:
                # The header row as a batch of its own, read as text where
                # it holds errors: every value names a column.
                row = plan.skip_rows + plan.header + 1
                batch = reader.next_batch(1, row, row, 1, 0, True)
                _warn(actions)
                if batch is not None:
                    header = batch.row_values(0)
            yield header
            if plan.n_rows == 0:
                return
            first = plan.data_start
            last = plan.last_row
            # The rows the sheet declares: the columns take room for them at once.
            from corvel.read.workbook import range_bounds

            declared = range_bounds(sheet.dimension) if plan.batch_rows > 1 else None
            expect = declared[1] if declared else 0
            while not last or first <= last:
                batch = reader.next_batch(plan.batch_rows, first, last, plan.first_col, plan.last_col,
                                          plan.errors_as_text, expect)
                _warn(actions)
                if batch is None:
                    return
                yield batch
                if batch.num_rows < plan.batch_rows:
                    return
                first += plan.batch_rows


def _warn(actions: list[Any]) -> None:
    for action in actions:
        if action[0] == "warn":
            warnings.warn(action[1])
    del actions[:]


class _PythonRows:
    """The header and the batches of one read, from ``rows()``: the natural
    Python reading of the same sheet, used when the engine declines it."""

    def __init__(self, sheet: ReadOnlySheet, plan: Plan) -> None:
        self.sheet, self.plan = sheet, plan

    def __iter__(self) -> Iterator[Any]:
        plan = self.plan
        rows = enumerate(self.sheet.rows(values=False), 1)
        header: tuple[Any, ...] = ()
        if plan.header is not None:
            for number, cells in rows:
                if number == plan.skip_rows + plan.header + 1:
                    header = tuple(c.value for c in cells)
                    break
        yield header
        if plan.n_rows == 0:
            return
        first, last = plan.data_start, plan.last_row
        pending: list[tuple[int, int, Any, bool]] = []
        used = 0
        for number, cells in rows:
            if number < first:
                continue
            if last and number > last:
                used = last - first + 1  # rows past it hold values: the limit is reached
                break
            at = number - first
            if at >= plan.batch_rows:
                yield self._batch(pending, plan.batch_rows, first)
                first += plan.batch_rows
                at -= plan.batch_rows
                pending, used = [], 0
            for col, cell in enumerate(cells, 1):
                if cell.value is None or col < plan.first_col or (plan.last_col and col > plan.last_col):
                    continue
                pending.append((at, col, cell.value, cell.data_type == "e"))
                used = at + 1
        if used:
            yield self._batch(pending, used, first)

    def _batch(self, cells: list[tuple[int, int, Any, bool]], rows: int, first: int) -> Any:
        return _Reader.batch_of(cells, rows, first, self.plan.first_col, self.plan.last_col,
                                self.plan.errors_as_text)


def _parts(sheet: ReadOnlySheet, plan: Plan) -> Iterator[Any]:
    """The header, then the batches, from the engine or, when it declines
    the sheet part way, from the Python reader, which skips what the
    engine handed out."""
    done = -1
    try:
        for done, part in enumerate(_EngineRows(sheet, plan)):
            yield part
        return
    except NativeFallback:
        pass
    sheet.used_python = True
    for i, part in enumerate(_PythonRows(sheet, plan)):
        if i > done:
            yield part


def _width(batches: Iterable[Any]) -> int:
    return max((b.first_col - 1 + len(b.kinds()) for b in batches), default=0)


def _finish(batches: list[Any], names: list[str], picked: list[int], kinds: list[str], labels: list[str],
            epoch: Any, cls: type[_T]) -> _T:
    """The table of `batches`, each column cast to its kind."""
    first_col = batches[0].first_col if batches else 1
    columns = [c - (first_col - 1) for c in picked]
    for batch in batches:
        have = batch.kinds()
        for col, kind, label in zip(columns, kinds, labels):
            if col >= len(have) or have[col] != kind:
                batch.cast(col, kind, label, epoch)
    if not batches:  # no data rows: an empty batch keeps the schema
        batches = [_Reader.batch_of((), 0, 1, 1, 0, False)]
        columns = picked
        for col, kind in zip(columns, kinds):
            batches[0].cast(col, kind, "")
    return cls(batches, names, columns, kinds)


def pandas_frame(sheet: ReadOnlySheet, plan: Plan) -> Any:
    """The sheet as a pandas DataFrame, which shares the memory of the
    one-batch table's numeric and text columns instead of copying it."""
    table = read_table(sheet, plan)
    frame = table._pandas(keep=False)
    if plan.header is None:
        frame.columns = range(frame.shape[1])
    return frame


def read_table(sheet: ReadOnlySheet, plan: Plan) -> Table:
    """The whole sheet as one table, of one batch: contiguous columns, which
    consumers take as they are."""
    plan.batch_rows = MAX_ROW
    epoch = sheet.workbook.epoch if sheet.workbook is not None else None
    with reading(sheet._where):
        parts = _parts(sheet, plan)
        header = next(parts)
        batches = list(parts)
    names, picked, forced = plan.layout(header, _width(batches))
    kinds = []
    for i in picked:
        kinds.append(forced.get(i) or merged_kind(
            b.kinds()[i - b.first_col + 1] if i - b.first_col + 1 < len(b.kinds()) else "null" for b in batches))
    labels = [f"{n!r} ({column_letters(i + 1)})" for n, i in zip(names, picked)]
    return _finish(batches, names, picked, kinds, labels, epoch, Table)


def iter_tables(sheet: ReadOnlySheet, plan: Plan, rows: int = BATCH_ROWS) -> Iterator[TableBatch]:
    """The sheet as tables of at most `rows` rows, one schema for all: a
    first pass finds each column's type, keeping no batch, then the second
    yields the batches."""
    plan.batch_rows = rows
    epoch = sheet.workbook.epoch if sheet.workbook is not None else None
    with reading(sheet._where):
        parts = _parts(sheet, plan)
        header = next(parts)
        seen: dict[int, set[str]] = {}
        width = 0
        for batch in parts:
            width = max(width, _width([batch]))
            for i, kind in enumerate(batch.kinds()):
                seen.setdefault(i + batch.first_col - 1, set()).add(kind)
    names, picked, forced = plan.layout(header, width)
    kinds = [forced.get(i) or merged_kind(seen.get(i, ())) for i in picked]
    labels = [f"{n!r} ({column_letters(i + 1)})" for n, i in zip(names, picked)]
    count = 0
    with reading(sheet._where):
        parts = _parts(sheet, plan)
        next(parts)
        for batch in parts:
            count += 1
            yield _finish([batch], names, picked, kinds, labels, epoch, TableBatch)
    if not count:
        yield _finish([], names, picked, kinds, labels, epoch, TableBatch)


# ---- pandas' way in -------------------------------------------------------------------

def read_excel(io: Any, sheet_name: str | int | list[str | int] | None = 0, *, header: int | None = 0,
               usecols: Any = None, nrows: int | None = None, skiprows: int | None = None, dtype: Any = None,
               errors: str = "null") -> Any:
    """Reads sheets of a workbook (a path or a binary file object) into pandas
    DataFrames, with pandas' argument names and meanings: `sheet_name` a
    name, a 0-based position, a list of them (a dict of frames by the names
    or positions given) or None (a dict of every sheet's frame by name);
    `header` the index of the header row or None; `usecols` column letters
    ("A:D"), names or positions; `nrows` the number of data rows; `skiprows`
    the number of rows skipped before the header; `dtype` a type for every
    column or a dict of types by name.  Columns are typed as
    `ReadOnlySheet.to_arrow` types them; error values read as NaN unless
    `errors="text"`."""
    from corvel.read.workbook import ReadOnlyWorkbook

    if skiprows is not None and (isinstance(skiprows, bool) or not isinstance(skiprows, int)):
        raise TypeError(f"skiprows takes a number of rows to skip before the header, not {skiprows!r}")
    options = dict(header=header, skip_rows=skiprows or 0, n_rows=nrows, columns=usecols, dtypes=dtype,
                   errors=errors)
    Plan(**options)  # the arguments are checked before the file is opened
    _import("pandas", "pandas")
    _import("pyarrow", "pandas")
    with ReadOnlyWorkbook(io) as wb:
        def frame(key: str | int) -> Any:
            if isinstance(key, bool) or not isinstance(key, (str, int)):
                raise TypeError(f"sheet_name takes a sheet's name or 0-based position, not {key!r}")
            if isinstance(key, int) and not -len(wb.sheet_names) <= key < len(wb.sheet_names):
                raise IndexError(f"sheet_name={key}: the workbook has {len(wb.sheet_names)} sheets")
            return pandas_frame(wb[key], Plan(**options))

        if sheet_name is None:
            return {name: frame(name) for name in wb.sheet_names}
        if isinstance(sheet_name, list):
            return {key: frame(key) for key in sheet_name}
        return frame(sheet_name)
