"""Read-only workbooks: sheets streamed row by row in bounded memory."""

from __future__ import annotations

import os
from typing import IO, Any, Iterator, Union

from corvel import package, reader
from corvel.archive import describe, open_package
from corvel.errors import reading
from corvel.formula import coordinate_to_tuple, get_column_letter
from corvel.styles import Styles
from corvel.utils.datetime import MAC_EPOCH, WINDOWS_EPOCH
from corvel.worksheet import ReadOnlyWorksheet, WorksheetParser

Source = Union[str, "os.PathLike[str]", IO[bytes]]
Bounds = tuple[int, int, int, int]


def range_ref(bounds: Bounds | None) -> str | None:
    """(min_row, max_row, min_col, max_col) as "A1:C9" ("A1" for one cell)."""
    if bounds is None:
        return None
    r0, r1, c0, c1 = bounds
    first, last = f"{get_column_letter(c0)}{r0}", f"{get_column_letter(c1)}{r1}"
    return first if first == last else f"{first}:{last}"


def range_bounds(ref: str | None) -> Bounds | None:
    """An "A1:C9" reference as (min_row, max_row, min_col, max_col), or None
    when it is not one."""
    try:
        ends = [coordinate_to_tuple(p.replace("$", "")) for p in ref.split(":")]  # type: ignore[union-attr]
    except (ValueError, AttributeError):
        return None
    rows, cols = [r for r, _ in ends], [c for _, c in ends]
    return min(rows), max(rows), min(cols), max(cols)


class ReadOnlySheet:
    """A worksheet of a read-only workbook.  Nothing is loaded: every call
    that reads cells streams the sheet's part once."""

    def __init__(self, workbook: ReadOnlyWorkbook, name: str, part: str) -> None:
        self.workbook = workbook
        self.name = name
        self.part = part

    def __repr__(self) -> str:
        return f"<ReadOnlySheet {self.name!r}>"

    def _where(self) -> str:
        return f"sheet {self.name!r} of {self.workbook._what}"

    def _open(self) -> IO[bytes]:
        return self.workbook._package().open(self.part)

    def _reader(self) -> ReadOnlyWorksheet:
        return ReadOnlyWorksheet(self._open, self.workbook._parser(), title=self.name)

    def rows(self, min_row: int = 1, max_row: int | None = None, min_col: int = 1, max_col: int | None = None,
             *, values: bool = True) -> Iterator[tuple[Any, ...]]:
        """The rows from `min_row` to `max_row`, one tuple each, of values
        (or of cells with `values=False`) from `min_col` to `max_col`.

        Iteration ends at the last row that holds a value (a cell, with
        `values=False`), or at `max_row`; rows between that the sheet lacks
        or holds empty come as empty rows.  A row ends at its last cell
        unless `max_col` is given, in which case every row has the same
        length, padded with None (or empty cells)."""
        if min_row < 1 or min_col < 1:
            raise ValueError("rows and columns count from 1")
        return self._reader().rows(min_row, max_row, min_col, max_col, values, where=self._where())

    def values(self) -> Iterator[tuple[Any, ...]]:
        """Every row's values (the same as `rows()`)."""
        return self.rows()

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        return self.rows()

    @property
    def dimension(self) -> str | None:
        """The used range the sheet declares ("A1:D5"), or None; the cells
        are not read."""
        with reading(self._where()):
            return reader.find_dimension(self._open)

    def used_range(self) -> Bounds | None:
        """(min_row, max_row, min_col, max_col) of the cells the sheet holds,
        found by reading them once; None for a sheet without cells."""
        with reading(self._where()):
            return self._reader().used_range()

    def to_pandas(self, header: bool = True) -> Any:
        """The sheet's values as a pandas DataFrame (pandas must be
        installed: pip install 'corvel[pandas]').  With `header` the first
        row names the columns."""
        import pandas as pd

        rows = list(self.rows())
        columns = None
        if header and rows:
            first = rows.pop(0)
            columns = [f"column{i}" if v is None else str(v) for i, v in enumerate(first, 1)]
        width = max([len(r) for r in rows] + [len(columns or ())], default=0)
        if columns is not None and len(columns) < width:
            columns += [f"column{i}" for i in range(len(columns) + 1, width + 1)]
        padded = [r + (None,) * (width - len(r)) if len(r) < width else r for r in rows]
        return pd.DataFrame.from_records(padded, columns=columns, nrows=len(padded)) if padded or columns \
            else pd.DataFrame()


class ReadOnlyWorkbook:
    """A workbook opened for reading: `sheet_names`, a sheet by name or
    position (`wb["Data"]`, `wb[0]`), iteration over the sheets.  Cells are
    read when a sheet's rows are iterated, never kept.  Use it as a context
    manager (or call `close`) to release the file."""

    def __init__(self, file: Source, *, formulas: bool = False) -> None:
        self.formulas = formulas
        self._what = describe(file)
        self._zf = open_package(file)
        try:
            with reading(self._what):
                self._sheets = [ReadOnlySheet(self, name, part) for name, part in package.worksheets(self._zf)]
                self.epoch = MAC_EPOCH if package.uses_1904_epoch(self._zf) else WINDOWS_EPOCH
        except BaseException:
            self._zf.close()
            raise
        self._strings: list[Any] | None = None
        self._styles: Styles | None = None

    # ---- shared state, read on first use --------------------------------------------

    def _package(self) -> Any:
        if self._zf is None:
            raise ValueError("the workbook is closed")
        return self._zf

    @property
    def styles(self) -> Styles:
        """The workbook's cell formats and number formats."""
        if self._styles is None:
            zf = self._package()
            with reading(self._what):
                part = package.styles_part(zf)
                self._styles = Styles.from_xml(zf.read(part)) if part is not None else Styles()
        return self._styles

    @property
    def shared_strings(self) -> list[Any]:
        if self._strings is None:
            zf = self._package()
            with reading(self._what):
                part = package.shared_strings_part(zf)
                self._strings = reader.read_shared_strings(lambda: zf.open(part)) if part is not None else []
        return self._strings

    def _parser(self) -> WorksheetParser:
        styles = self.styles
        return WorksheetParser(self.shared_strings, epoch=self.epoch, data_only=not self.formulas,
                               date_formats=styles.date_styles, timedelta_formats=styles.duration_styles)

    # ---- sheets ----------------------------------------------------------------------

    @property
    def sheet_names(self) -> list[str]:
        return [s.name for s in self._sheets]

    def __getitem__(self, key: str | int) -> ReadOnlySheet:
        if isinstance(key, int):
            return self._sheets[key]
        for s in self._sheets:
            if s.name == key:
                return s
        raise KeyError(f"no sheet named {key!r}; the sheets are {', '.join(map(repr, self.sheet_names))}")

    def __contains__(self, name: object) -> bool:
        return name in self.sheet_names

    def __iter__(self) -> Iterator[ReadOnlySheet]:
        return iter(self._sheets)

    def __len__(self) -> int:
        return len(self._sheets)

    def close(self) -> None:
        if self._zf is not None:
            self._zf.close()
            self._zf = None

    def __enter__(self) -> ReadOnlyWorkbook:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<ReadOnlyWorkbook {self.sheet_names}>"
