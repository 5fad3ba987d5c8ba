"""Read-only sheets: rows streamed from a worksheet part without loading it."""

from __future__ import annotations

import io
import warnings
from typing import IO, TYPE_CHECKING, Any, Callable, Iterator

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.cell import EMPTY_CELL, ReadOnlyCell
from corvel.errors import DamagedWorkbookError, reading
from corvel.formula import MAX_COLUMN, MAX_ROW
from corvel.ranges import cell_position, index, rows_args
from corvel.read.dimension import find_dimension
from corvel.read.frames import BATCH_ROWS, Plan, Table, TableBatch, iter_tables, pandas_frame, read_table
from corvel.read.helpers import reader_helpers
from corvel.read.parser import PythonSheetReader, WorksheetParser
from corvel.read.prescan import prescan
from corvel.read.structure import Comment, Hyperlink, SheetStructure, read_structure, sheet_relationships
from corvel.xmlutil import parse_snippet

if TYPE_CHECKING:
    from corvel.read.workbook import ReadOnlyWorkbook

Bounds = tuple[int, int, int, int]
# What a sheet without cells (a chart sheet, a dialog sheet) reads as.
_NO_CELLS = b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>'


def sheet_index(key: Any, names: list[str]) -> int:
    """The position of a sheet given by name or by position (negative
    counting from the end); KeyError or IndexError saying what there is."""
    if isinstance(key, str):
        for i, name in enumerate(names):
            if name == key:
                return i
        raise KeyError(f"no sheet named {key!r}; the sheets are {', '.join(map(repr, names))}")
    if isinstance(key, bool) or not isinstance(key, int):
        raise TypeError(f"a sheet is picked by its name or its position, not by {type(key).__name__}")
    if not -len(names) <= key < len(names):
        raise IndexError(f"there is no sheet at position {key}: the workbook has {len(names)} sheet"
                         f"{'s' if len(names) != 1 else ''} (0 to {len(names) - 1})")
    return key % len(names)


class ReadOnlySheet:
    """A worksheet of a read-only workbook.  Nothing is loaded: every call
    that reads cells streams the sheet's part once.

    Rows come from the engine; if it declines the part part way through,
    the pure-Python reader takes over from the start and the rows already
    handed out are skipped.  Date warnings are issued with warnings.warn, in
    document order.
    """

    def __init__(self, workbook: ReadOnlyWorkbook, name: str, part: str | None, kind: str = "worksheet",
                 state: str = "visible") -> None:
        self.workbook = workbook
        self.name = name
        self.part = part
        self.kind = kind
        self.state = state
        self._structure: SheetStructure | None = None
        self._where = f"sheet {name!r} of {workbook._what}"
        # A fresh stream of the part, and the parser of one read.
        if kind == "worksheet":
            self._open_part: Callable[[], IO[bytes]] = lambda: workbook._package().open(part)
        else:
            self._open_part = lambda: io.BytesIO(_NO_CELLS)
        self._new_parser: Callable[[], WorksheetParser] = workbook._parser
        self.elements: list[Any] = []  # what iter_rows met besides the rows
        self.used_python = False  # whether the pure-Python reader took over

    @classmethod
    def of_part(cls, open_part: Callable[[], IO[bytes]], parser: WorksheetParser, name: str = "Sheet") -> ReadOnlySheet:
        """A sheet read from `open_part()` (a fresh binary stream per call)
        with `parser`, for tools that hold a part without its workbook."""
        sheet = cls.__new__(cls)
        sheet.workbook = None  # type: ignore[assignment]
        sheet.name = name
        sheet.part = None
        sheet._where = f"sheet {name!r}"
        sheet._open_part = open_part
        sheet._new_parser = lambda: parser
        sheet.elements = []
        sheet.used_python = False
        sheet.kind, sheet.state, sheet._structure = "worksheet", "visible", None
        return sheet

    def __repr__(self) -> str:
        return f"<ReadOnlySheet {self.name!r}>"

    def rows(self, min_row: int | str = 1, max_row: int | None = None, min_col: int | str = 1,
             max_col: int | str | None = None, *, values: bool = True) -> Iterator[tuple[Any, ...]]:
        """The rows from `min_row` to `max_row`, one tuple each, of values
        (or of cells with `values=False`) from `min_col` to `max_col`
        (numbers, or letters for columns); or over a range given as text:
        `rows("B2:D9")`, `rows("B:D")`, `rows("3:7")`.

        Iteration ends at the last row that holds a value (a cell, with
        `values=False`), or at `max_row`; rows between that the sheet lacks
        or holds empty come as empty rows.  A row ends at its last cell
        unless `max_col` is given, in which case every row has the same
        length, padded with None (or empty cells)."""
        if not (type(min_row) is int and type(min_col) is int and 1 <= min_row and 1 <= min_col
                and (max_row is None or type(max_row) is int and max_row >= 1)
                and (max_col is None or type(max_col) is int and max_col >= 1) and type(values) is bool):
            min_row, max_row, min_col, max_col = rows_args(min_row, max_row, min_col, max_col)
            if not isinstance(values, bool):
                raise TypeError(f"values is True or False, not {values!r}")
        return self._rows(self._new_parser(), min_row, max_row, min_col, max_col, values)

    def cell(self, row: int | str, column: int | str | None = None) -> Any:
        """The cell at `row`, `column` (or "B7"): a read-only cell, or an
        empty one where the sheet has none.  The sheet is read up to that
        row: to visit many cells, iterate `rows()` instead."""
        if isinstance(row, str) and column is None:
            row, column = cell_position(row)
        else:
            row, column = index("row", row, MAX_ROW), index("column", column, MAX_COLUMN, True)
        for cells in self.rows(row, row, column, column, values=False):
            return cells[0]
        return EMPTY_CELL

    def values(self) -> Iterator[tuple[Any, ...]]:
        """Every row's values (the same as `rows()`)."""
        return self.rows()

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        return self.rows()

    @property
    def dimension(self) -> str | None:
        """The used range the sheet declares ("A1:D5"), or None; the cells
        are not read."""
        with reading(self._where):
            return find_dimension(self._open_part)

    def used_range(self) -> Bounds | None:
        """(min_row, max_row, min_col, max_col) of the cells the sheet holds,
        found by reading them once; None for a sheet without cells."""
        with reading(self._where):
            return self._used_range(self._new_parser())

    # ---- structure ----------------------------------------------------------------

    def _structure_of(self) -> SheetStructure:
        """What the sheet holds besides its cells, read once (one pass over
        the part that builds no cells) when first asked for."""
        if self._structure is None:
            if self.kind != "worksheet" or self.workbook is None or self.part is None:
                self._structure = SheetStructure()
            else:
                with reading(self._where):
                    scan = prescan(self._open_part, want_rows=True)
                    read = self.workbook._read_part
                    rels = sheet_relationships(read, self.part)
                    self._structure = read_structure(scan.head + scan.tail, scan.rows, rels, read)
        return self._structure

    @property
    def merged_ranges(self) -> list[str]:
        """The merged ranges ("A1:D1"), in the order the sheet lists them."""
        return list(self._structure_of().merged_ranges)

    @property
    def hyperlinks(self) -> list[Hyperlink]:
        """The sheet's links (`Hyperlink`: ref, target URL or location, tooltip)."""
        return list(self._structure_of().hyperlinks)

    @property
    def comments(self) -> list[Comment]:
        """The sheet's comments (`Comment`: ref, author, text)."""
        return list(self._structure_of().comments)

    @property
    def column_widths(self) -> dict[int, float]:
        """Widths in characters of the columns that have one, by column number."""
        return dict(self._structure_of().column_widths)

    @property
    def hidden_columns(self) -> list[int]:
        return list(self._structure_of().hidden_columns)

    @property
    def row_heights(self) -> dict[int, float]:
        """Heights in points of the rows that have one, by row number."""
        return dict(self._structure_of().row_heights)

    @property
    def hidden_rows(self) -> list[int]:
        return list(self._structure_of().hidden_rows)

    @property
    def frozen_panes(self) -> str | None:
        """The first cell not frozen ("A2": the first row stays in view), or None."""
        return self._structure_of().frozen_panes

    @property
    def filter_range(self) -> str | None:
        """The range the sheet's filter buttons cover, or None."""
        return self._structure_of().filter_range

    # ---- columns ----------------------------------------------------------------

    def to_arrow(self, *, header: int | None = 0, skip_rows: int = 0, n_rows: int | None = None,
                 columns: Any = None, dtypes: Any = None, errors: str = "null") -> Table:
        """The sheet's values as columns, built by the engine while the rows
        stream: a `corvel.Table`, which pyarrow, polars, pandas and DuckDB
        take through the Arrow PyCapsule interface without copying.

        The table starts at the sheet's first row and column A.  `header`
        is the index of the row naming the columns (after `skip_rows`), or
        None for columns named "0", "1", ...; `n_rows` limits the data rows;
        `columns` picks columns by letters ("A:D", "A,C,E:F"), by names or by
        0-based positions; `dtypes` gives a column's type by name (a dict)
        or every column's; error values (#N/A, ...) are nulls, or their
        text with `errors="text"`.  Each column's type otherwise follows
        its cells: see the README."""
        return read_table(self, Plan(header=header, skip_rows=skip_rows, n_rows=n_rows, columns=columns,
                                     dtypes=dtypes, errors=errors))

    def iter_batches(self, rows: int = BATCH_ROWS, *, header: int | None = 0, skip_rows: int = 0,
                     n_rows: int | None = None, columns: Any = None, dtypes: Any = None,
                     errors: str = "null") -> Iterator[TableBatch]:
        """The sheet as tables of at most `rows` rows each (arguments as for
        `to_arrow`), all of one schema, in bounded memory however long the
        sheet is: the sheet is read twice, first to find each column's
        type, keeping nothing."""
        if isinstance(rows, bool) or not isinstance(rows, int) or not 1 <= rows <= 1 << 24:
            raise TypeError(f"rows takes a number of rows per batch, from 1 to 16777216, not {rows!r}")
        plan = Plan(header=header, skip_rows=skip_rows, n_rows=n_rows, columns=columns, dtypes=dtypes,
                    errors=errors)
        return iter_tables(self, plan, rows)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The sheet's columns (as `to_arrow()` reads them) as an Arrow C stream."""
        return self.to_arrow().__arrow_c_stream__(requested_schema)

    def to_pandas(self, header: int | bool | None = 0, **options: Any) -> Any:
        """The sheet's values as a pandas DataFrame (pandas and pyarrow must
        be installed: pip install 'corvel[pandas]'), read as `to_arrow` reads
        them (the same options); `header=False` is `header=None`."""
        if header is True:
            header = 0
        elif header is False:
            header = None
        options.setdefault("errors", "null")
        return pandas_frame(self, Plan(header=header, skip_rows=options.pop("skip_rows", 0),
                                       n_rows=options.pop("n_rows", None), columns=options.pop("columns", None),
                                       dtypes=options.pop("dtypes", None), **options))

    def to_polars(self, **options: Any) -> Any:
        """The sheet's values as a polars DataFrame (pip install
        'corvel[polars]'), read as `to_arrow` reads them."""
        return self.to_arrow(**options).to_polars()

    # ---- streaming ----------------------------------------------------------------

    def _replay(self, actions, start):
        """Replays actions[start:]; returns the index to continue from."""
        for action in actions[start:]:
            if action[0] == "warn":
                warnings.warn(action[1])
            elif len(action) == 3:  # the engine's raw element
                self.elements.append(parse_snippet(action[1], action[2]))
            else:
                self.elements.append(action[1])
        return max(start, len(actions))

    def _rows(self, parser, min_row=1, max_row=None, min_col=1, max_col=None, values_only=True):
        """Yields the rows min_row..max_row as tuples (see iter_rows for the
        columns) read with `parser`, stopping at the last row that holds a cell: rows the part
        lacks, or holds without cells (formatted rows), come as empty rows
        (padded to max_col when it is given) only when a row with cells
        follows them.  Past the sheet's largest row number (1,048,576) no
        empty rows are made up.  Errors while reading are reported as
        WorkbookErrors located at this sheet.

        The engine's loop is inlined here rather than layered on iter_rows:
        a generator per layer costs a measurable share of a row's time.
        """
        filler = None if values_only else EMPTY_CELL
        blank = () if max_col is None else (filler,) * max(0, max_col - min_col + 1)
        state = [min_row, 0]  # the next row number, blank rows owed

        def place(idx, cells):
            """How many blank rows to yield before `cells`; None to skip it."""
            expected = state[0]
            if idx < expected:
                if idx >= min_row and cells and not all(c is filler for c in cells):
                    # A row listed after a later one: its place has passed.
                    raise DamagedWorkbookError(
                        f"row {idx} is listed after row {expected - 1}: rows out of order cannot be streamed; "
                        "open the workbook with editable=True, which reads them in order")
                return None
            if not cells or (cells[0] is filler and cells[-1] is filler and all(c is filler for c in cells)):
                state[1] += idx + 1 - expected
                state[0] = idx + 1
                return None
            owed = state[1] + idx - expected if idx <= MAX_ROW else 0
            state[0], state[1] = idx + 1, 0
            return owed

        # Streaming keeps nothing but the row at hand: the elements besides
        # the rows are not collected, date warnings are issued as they come,
        # and the attributes of formatted rows are let go.
        consumed = warned = 0
        row_dimensions = parser.row_dimensions
        parser.keep_elements = False

        def drain(actions, skip=0):
            """Issues the warnings of `actions` (past the first `skip`), empties
            it; returns how many were issued or skipped."""
            count = 0
            for action in actions:
                if action[0] == "warn":
                    if count >= skip:
                        warnings.warn(action[1])
                    count += 1
            del actions[:]
            return count

        where = self._where
        with reading(where):
            with self._open_part() as f:
                reader = _corvel.RowReader(f, parser, reader_helpers())
                next_row, actions = reader.next_row, reader.actions
                try:
                    while (row := next_row(self, min_col, max_col, values_only, ReadOnlyCell, filler)) is not None:
                        consumed += 1
                        if actions:
                            warned += drain(actions)
                        if len(row_dimensions) > 1024:
                            row_dimensions.clear()
                        idx, cells = row
                        if max_row is not None and idx > max_row:
                            return
                        if idx == state[0] and not state[1] and cells and cells[0] is not filler:
                            state[0] = idx + 1  # the common case: the next row, not blank
                            yield cells
                            continue
                        owed = place(idx, cells)
                        if owed is None:
                            continue
                        for _ in range(owed):
                            yield blank
                        yield cells
                    drain(actions)
                    return
                except NativeFallback:
                    pass
            # The engine declined part way: the pure-Python reader starts over,
            # skipping the rows (and the warnings) the engine had already read.
            self.used_python = True
            row_dimensions.clear()
            with self._open_part() as f:
                # Its errors name the place as `reading` would, so that the
                # sheet is not named twice.
                reader = PythonSheetReader(f, parser, where=where, keep_elements=False)
                for i, (idx, raw) in enumerate(reader.rows(full=True)):
                    if reader.actions:
                        warned -= drain(reader.actions, warned)
                        warned = max(warned, 0)
                    if len(row_dimensions) > 1024:
                        row_dimensions.clear()
                    if i < consumed:
                        continue
                    if max_row is not None and idx > max_row:
                        return
                    cells = self._shape(parser, raw, min_col, max_col, values_only)
                    owed = place(idx, cells)
                    if owed is None:
                        continue
                    for _ in range(owed):
                        yield blank
                    yield cells
                drain(reader.actions, warned)

    def iter_rows(self, min_col=1, max_col=None, values_only=False):
        """Yields (row index, tuple of cells or values) for each row; the
        elements besides the rows are collected in `elements`.

        Columns outside min_col..max_col are left out; a row shorter than
        max_col is padded with empty cells (None for values).  With max_col
        None a row ends at its last cell.
        """
        parser = self._new_parser()
        filler = None if values_only else EMPTY_CELL
        yielded = replayed = 0
        with self._open_part() as f:
            reader = _corvel.RowReader(f, parser, reader_helpers())
            next_row, actions = reader.next_row, reader.actions
            try:
                while True:
                    row = next_row(self, min_col, max_col, values_only, ReadOnlyCell, filler)
                    if len(actions) > replayed:
                        replayed = self._replay(actions, replayed)
                    if row is None:
                        return
                    yield row
                    yielded += 1
            except NativeFallback:
                pass
        # The engine declined part way: the pure-Python reader starts over,
        # skipping the rows (and replaying only the actions) not yet seen.
        self.used_python = True
        parser.row_dimensions.clear()
        with self._open_part() as f:
            reader = PythonSheetReader(f, parser, where=self._where)
            for i, (idx, cells) in enumerate(reader.rows(full=True)):
                if i >= yielded:
                    replayed = self._replay(reader.actions, replayed)
                    yield idx, self._shape(parser, cells, min_col, max_col, values_only)
            self._replay(reader.actions, replayed)

    def _used_range(self, parser):
        """(min_row, max_row, min_col, max_col) of the cells the part holds,
        empty ones with a style included, or None when it holds none.  Reads
        the part once with `parser`, keeping nothing."""
        rows, cols = [], []

        def widen(idx, first, last):
            rows.append(idx)
            cols.extend((first, last))
            if len(rows) > 4096:  # keep the running bounds only
                rows[:] = [min(rows), max(rows)]
                cols[:] = [min(cols), max(cols)]

        absent = object()  # fills the gaps, so that cells holding None still count
        parser.keep_elements = False
        with self._open_part() as f:
            reader = _corvel.RowReader(f, parser, reader_helpers())
            try:
                while (row := reader.next_row(self, 1, None, True, ReadOnlyCell, absent)) is not None:
                    idx, values = row
                    if values:
                        first = next(i for i, v in enumerate(values) if v is not absent)
                        widen(idx, first + 1, len(values))
                return (min(rows), max(rows), min(cols), max(cols)) if rows else None
            except NativeFallback:
                pass
        self.used_python = True
        rows.clear()
        cols.clear()
        with self._open_part() as f:
            for idx, cells in PythonSheetReader(f, parser, where=self._where,
                                                keep_elements=False).rows():
                if cells:
                    widen(idx, min(c[1] for c in cells), max(c[1] for c in cells))
        return (min(rows), max(rows), min(cols), max(cols)) if rows else None

    def _shape(self, parser, cells, min_col, max_col, values_only):
        """One row of the pure-Python reader as iter_rows yields it."""
        if not cells and not max_col:
            return ()
        last = max_col or max(c[1] for c in cells)  # cells may be listed out of order
        row = [None if values_only else EMPTY_CELL] * max(0, last - min_col + 1)
        with_formulas = parser.formula_and_value
        for r, c, value, data_type, style_id, formula, cached, *_ in cells:
            if not min_col <= c <= last:
                continue
            if values_only:
                row[c - min_col] = value
                continue
            cell = ReadOnlyCell(self, r, c, value, data_type, style_id)
            if with_formulas:
                cell.formula = formula
                cell.cached_value = cached
            row[c - min_col] = cell
        return tuple(row)
