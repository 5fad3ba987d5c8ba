"""Read-only workbooks: sheets streamed row by row in bounded memory."""

from __future__ import annotations

import os
from typing import IO, Any, Iterator, Union

from corvel.container import parts
from corvel.container.archive import describe, open_package
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.errors import reading
from corvel.formula import coordinate_to_tuple, get_column_letter
from corvel.read import helpers
from corvel.read.parser import WorksheetParser
from corvel.read.sheet import Bounds, ReadOnlySheet, sheet_index
from corvel.read.structure import DefinedName, defined_names
from corvel.styles import Styles

Source = Union[str, "os.PathLike[str]", IO[bytes]]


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
                self._sheets = [ReadOnlySheet(self, name, part, kind, state)
                                for name, part, kind, state in parts.sheets(self._zf)]
                self.epoch = MAC_EPOCH if parts.uses_1904_epoch(self._zf) else WINDOWS_EPOCH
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
                part = parts.styles_part(zf)
                self._styles = Styles.from_xml(zf.read(part)) if part is not None else Styles()
        return self._styles

    @property
    def shared_strings(self) -> list[Any]:
        if self._strings is None:
            zf = self._package()
            with reading(self._what):
                part = parts.shared_strings_part(zf)
                self._strings = helpers.read_shared_strings(lambda: zf.open(part)) if part is not None else []
        return self._strings

    def _parser(self) -> WorksheetParser:
        styles = self.styles
        return WorksheetParser(self.shared_strings, epoch=self.epoch, data_only=not self.formulas,
                               date_formats=styles.date_styles, timedelta_formats=styles.duration_styles)

    # ---- sheets ----------------------------------------------------------------------

    @property
    def sheet_names(self) -> list[str]:
        """Every sheet's name in tab order, chart sheets and hidden sheets included."""
        return [s.name for s in self._sheets]

    @property
    def defined_names(self) -> list[DefinedName]:
        """The names the workbook defines (`DefinedName`: name, value, the
        sheet it is scoped to or None, hidden)."""
        zf = self._package()
        with reading(self._what):
            return defined_names(zf.read(parts.workbook_part(zf)), self.sheet_names)

    def _read_part(self, name: str) -> bytes | None:
        zf = self._package()
        entry = parts.entry_name(zf, name)
        return zf.read(entry) if entry is not None else None

    def __getitem__(self, key: str | int) -> ReadOnlySheet:
        return self._sheets[sheet_index(key, self.sheet_names)]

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
