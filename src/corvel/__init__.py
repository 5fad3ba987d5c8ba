"""corvel: fast, exact reading and writing of SpreadsheetML (.xlsx) workbooks.

    import corvel

    with corvel.open("book.xlsx") as wb:          # read-only, streaming
        for row in wb["Data"].rows():
            ...

    wb = corvel.open("book.xlsx", editable=True)  # every cell, editable
    wb["Data"]["B7"] = 42
    wb.save("edited.xlsx")

    wb = corvel.new_workbook()                    # write-only, streaming
    wb.create_sheet("Data").append([1, "two", 3.0])
    wb.save("new.xlsx")

The hot loops run in the native engine ``corvel._corvel``; whenever the engine
cannot vouch for an input it raises ``NativeFallback`` and the pure-Python code
path of this package does the work instead, with the same result.
"""

from __future__ import annotations

import builtins as _builtins
from typing import Literal as _Literal
from typing import overload as _overload

from corvel._corvel import NativeFallback
from corvel.cell import Text
from corvel.format import Format
from corvel.edit.workbook import Workbook
from corvel.edit.worksheet import Worksheet
from corvel.read.frames import Table, read_excel
from corvel.read.info import SheetInfo, workbook_info
from corvel.read.sheet import ReadOnlySheet
from corvel.read.structure import Comment, DefinedName, Hyperlink
from corvel.read.workbook import ReadOnlyWorkbook, Source
from corvel.write.frames import write_excel
from corvel.write.writeonly import WriteOnlyWorkbook, WriteOnlyWorksheet

__all__ = [
    "open", "new_workbook", "workbook_info", "read_excel", "write_excel", "Table",
    "ReadOnlyWorkbook", "ReadOnlySheet", "Workbook", "Worksheet", "WriteOnlyWorkbook", "WriteOnlyWorksheet",
    "SheetInfo", "NativeFallback", "Format", "Text", "Hyperlink", "Comment", "DefinedName",
]
__version__ = "0.1.0"

_open = _builtins.open


def __dir__() -> list[str]:
    # The public names only: not the subpackages, which importing them
    # makes attributes too.
    return sorted([*__all__, "__version__"])


@_overload
def open(file: Source, *, editable: _Literal[False] = False, formulas: bool = False) -> ReadOnlyWorkbook: ...
@_overload
def open(file: Source, *, editable: _Literal[True], formulas: bool = True) -> Workbook: ...


def open(file: Source, *, editable: bool = False, formulas: bool | None = None) -> ReadOnlyWorkbook | Workbook:
    """Opens an .xlsx workbook from a path or a binary file object.

    Read-only by default: sheets stream their rows in bounded memory, and a
    formula cell gives the result the file stores (its formula with
    `formulas=True`).  With `editable=True` every sheet is loaded, cells can
    be read and set, and `save` writes the workbook back with nothing lost;
    an editable workbook keeps formulas as the values of their cells.
    """
    for name, flag in (("editable", editable), ("formulas", formulas)):
        if flag is not None and not isinstance(flag, bool):
            raise TypeError(f"{name} is True or False, not {flag!r}")
    if editable:
        if formulas is False:
            raise ValueError("an editable workbook keeps its formulas, which saving writes back; "
                             "open it read-only to get the stored results")
        from corvel.edit.workbook import load_workbook

        return load_workbook(file)
    return ReadOnlyWorkbook(file, formulas=bool(formulas))


def new_workbook(*, lxml: bool | None = None, non_finite: str = "raise") -> WriteOnlyWorkbook:
    """A new, empty workbook written row by row: `create_sheet(name)` gives
    sheets to `append` rows to, `save(target)` writes the .xlsx.  `lxml`
    picks the serialiser conventions (lxml's by default when it is
    installed).  A spreadsheet's numbers have no NaN or infinity: appending
    one raises ValueError naming the cell, unless `non_finite` is "error"
    (stored as the error values #NUM! for NaN and #DIV/0! for an infinity)
    or "empty" (the cell is left empty)."""
    return WriteOnlyWorkbook(lxml=lxml, non_finite=non_finite)


del annotations  # the future import's flag is no name of corvel's
