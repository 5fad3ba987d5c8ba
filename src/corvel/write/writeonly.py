"""Write-only workbooks: rows streamed into new .xlsx files in bounded memory.

Each sheet's rows are serialised by the engine's SheetWriter as they are
appended and spooled to a temporary file; `save` packs the sheets with the
few other parts a new workbook needs.
"""

from __future__ import annotations

import datetime as _dt
import os
import re
import threading
from itertools import compress
from typing import IO, Any, Iterable

from corvel import _corvel
from corvel.cell import Cell, row_values
from corvel.container.zipwriter import Deflated, ZipWriter
from corvel.dates import WINDOWS_EPOCH
from corvel.styles import StyleArray, StyleList
from corvel.write.cells import check_non_finite, lxml_available, writer_helpers
from corvel.xmlutil import MAIN_NS

REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"

# The cell formats of a new workbook: the default, then one per kind of date
# value (built-in number formats), so that dates show as dates.
FORMATS = [0, 22, 14, 21, 46]
STYLES = [StyleArray((0, 0, 0, fmt, 0, 0, 0, 0, 0)) if fmt else StyleArray() for fmt in FORMATS]
# Then a header cell's: the default format in a bold font.
BOLD = StyleArray((1, 0, 0, 0, 0, 0, 0, 0, 0))
STYLES.append(BOLD)
_SIMPLE_TYPES = {int: "n", float: "n", bool: "b", str: "s"}
DATE_STYLE = {_dt.datetime: STYLES[1], _dt.date: STYLES[2], _dt.time: STYLES[3], _dt.timedelta: STYLES[4]}


def date_style(value: Any) -> StyleArray | None:
    """The style of a new cell holding `value`: the date, time or duration
    format of its kind (a subclass's too: pandas' Timestamp is a datetime),
    None for other values."""
    style = DATE_STYLE.get(type(value))
    if style is None and isinstance(value, _DATE_KINDS):
        style = next(DATE_STYLE[k] for k in _DATE_KINDS if isinstance(value, k))
    return style


# A datetime is a date too: looked for first.
_DATE_KINDS = (_dt.datetime, _dt.date, _dt.time, _dt.timedelta)
# The data type of a cell by the exact type of its value, for the types
# where the type alone decides it (a str's depends on the text too).
_NoneType = type(None)
_KNOWN_TYPES = {**_SIMPLE_TYPES, _NoneType: "n", **dict.fromkeys(DATE_STYLE, "d")}

# What spreadsheet programs refuse in a sheet title (a file with such a title
# needs repairing before they open it), and control characters, which XML
# cannot carry.
_TITLE_REFUSED = re.compile(r"[\\/?*\[\]:\x00-\x1f\ud800-\udfff\ufffe\uffff]")
_TITLE_LENGTH = 31
MAX_ROW = 1_048_576


def check_title(title: Any, taken: Iterable[str]) -> str:
    """`title` if it can name a new sheet beside those `taken` (compared
    regardless of case, as spreadsheet programs compare them); ValueError
    (TypeError for what is not a str) saying why not."""
    if not isinstance(title, str):
        raise TypeError(f"a sheet title is a str, not {type(title).__name__}")
    if not title:
        raise ValueError("a sheet title cannot be empty")
    if len(title) > _TITLE_LENGTH:
        raise ValueError(f"sheet title {title!r} is longer than {_TITLE_LENGTH} characters")
    if refused := _TITLE_REFUSED.search(title):
        raise ValueError(f"sheet title {title!r} holds {refused.group()!r}, which a sheet title cannot hold")
    if title[0] == "'" or title[-1] == "'":
        raise ValueError(f"sheet title {title!r} begins or ends with an apostrophe")
    if title.lower() in {name.lower() for name in taken}:
        raise ValueError(f"a sheet named {title!r} exists already")
    return title


_APPLY = ' applyNumberFormat="1"'
STYLES_XML = (
    f'<styleSheet xmlns="{MAIN_NS}"><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>'
    '<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>'
    '</fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    f'<cellXfs count="{len(FORMATS) + 1}">'
    + "".join(f'<xf numFmtId="{fmt}" fontId="0" fillId="0" borderId="0" xfId="0"{_APPLY if fmt else ""}/>'
              for fmt in FORMATS)
    + '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>'
)


class WriteOnlyWorksheet:
    """A sheet of a write-only workbook: rows go in with `append` and cannot
    be read back."""

    def __init__(self, workbook, title, lxml):
        self.parent = workbook
        self.title = title
        self.row_dimensions = {}
        self._cells = {}
        self._rows = 0
        self._pool = []
        # The types the cells are laid out for, and those of the last row
        # written (see append).
        self._kinds: tuple[type, ...] | None = None
        self._last_kinds: tuple[type, ...] | None = None
        self._misses = self._skip = 0
        self._live: list[Cell] = []
        self._texts: list[Cell] = []
        self._present: list[bool] | None = None
        # Whether a cell of the pool may still have a date's style.
        self._styled = False
        # Deflated as it comes: the spool holds compressed bytes only.
        self._file = Deflated()
        self._file.write(f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                         f'<worksheet xmlns="{MAIN_NS}" xmlns:r="{REL_NS}">'.encode())
        # Column widths (column number -> width in characters), written before
        # the first row; whether that row has been written.
        self._widths: dict[int, float] = {}
        self._started = False
        # Texts starting with "=" are formulas unless this is set.
        self._texts_as_text = False
        self._writer = _corvel.SheetWriter(self, self._write, lxml, writer_helpers(lxml))
        self._lock = workbook._lock
        self._closed = False  # set by the workbook's save

    @property
    def title(self) -> str:
        """The sheet's name; setting it renames the sheet (the new title is
        checked as `create_sheet` checks one)."""
        return self._title

    @title.setter
    def title(self, title: str) -> None:
        if self.parent._saved:
            raise ValueError("the workbook has been saved; its sheets cannot be renamed")
        taken = [ws.title for ws in self.parent.worksheets if ws is not self]
        self._title = check_title(title, taken)

    def _write(self, piece):
        self._file.write(piece if isinstance(piece, bytes) else piece.encode("utf-8"))

    def append(self, values: Iterable[Any]) -> None:
        """Writes the next row from an iterable of values (None leaves a cell
        empty; a str starting with "=" is a formula; dates get a date
        format)."""
        # The workbook's lock: a row is written whole when threads share the
        # sheet, and not at all once the workbook is saved.
        with self._lock:
            if self._closed:
                raise ValueError("the workbook has been saved; no more rows can be added")
            if not isinstance(values, (list, tuple)):
                values = row_values(values)
            if self._rows >= MAX_ROW:
                raise ValueError(f"sheet {self.title!r} is full: a sheet holds at most {MAX_ROW:,} rows")
            if not self._started:
                self._start_rows()
            self._rows = row = self._rows + 1
            # Rows whose values have the same types as the row before reuse its
            # cells as they are: only the row, the values and the kind of each
            # text (formula or not) change.  The cells are laid out for a row's
            # types when the row before had the same ones (rows of varying types
            # are written a cell at a time).
            # After many rows that never repeat their types, the types are not
            # even compared for a while.
            try:
                if self._skip:
                    self._skip -= 1
                    self._append_any(values, row)
                    return
                kinds = tuple(map(type, values))
                if kinds != self._kinds:
                    repeated, self._last_kinds = kinds == self._last_kinds, kinds
                    if not (repeated and self._lay_out(kinds)):
                        self._misses += 1
                        if self._misses == 16:
                            self._misses, self._skip = 0, 256
                        self._append_any(values, row)
                        return
                self._misses = 0
                cells = self._live
                for cell, value in zip(cells, compress(values, self._present) if self._present else values):
                    cell.row = row
                    cell._value = value
                # ">" > text > "=" is text[:1] == "=" and len(text) > 1 in one
                # comparison chain: a formula.  (Text that starts with a letter
                # fails the first comparison and needs no second.)
                if not self._texts_as_text:
                    for cell in self._texts:
                        cell.data_type = "f" if ">" > cell._value > "=" else "s"
                self._writer.write_row(cells, row)
            except BaseException:
                self._rows = row - 1  # a row that fails is not written and takes no row number
                raise

    def _lay_out(self, kinds: tuple[type, ...]) -> bool:
        """Prepares the pool's cells for rows of values of these types; False
        when a type is not one whose cells depend on the type alone."""
        self._kinds = None
        if not all(kind in _KNOWN_TYPES for kind in kinds):
            return False
        pool = self._pool
        while len(pool) < len(kinds):
            pool.append(Cell(self, 0, len(pool) + 1))
        self._live, self._texts = [], []
        for cell, kind in zip(pool, kinds):
            if kind is _NoneType:
                continue
            self._live.append(cell)
            if kind is str:
                self._texts.append(cell)
                cell.data_type = "s"
            else:
                cell.data_type = _KNOWN_TYPES[kind]
            cell._style = DATE_STYLE.get(kind)
        self._present = None if len(self._live) == len(kinds) else [kind is not _NoneType for kind in kinds]
        self._kinds = kinds
        self._styled = self._styled or any(kind in DATE_STYLE for kind in kinds)
        return True

    def _append_any(self, values: list[Any] | tuple[Any, ...], row: int) -> None:
        """Writes a row of values of any types, one cell at a time."""
        self._kinds = None  # the cells are no longer as laid out
        pool = self._pool
        # The writer is done with a row's cells when write_row returns, so one
        # cell per column serves every row.
        while len(pool) < len(values):
            pool.append(Cell(self, 0, len(pool) + 1))
        if self._styled:
            # Only dates have a style: cleared here when a row had one, not
            # for every cell of every row.
            for cell in pool:
                cell._style = None
            self._styled = False
        # A None value is handed over as it is: the writer leaves out a cell
        # with no value and no style.  The common types are tested one by
        # one: cheaper than a lookup by type.
        for cell, value in zip(pool, values):
            cell._value = value
            kind = type(value)
            if kind is str:
                cell.data_type = "f" if ">" > value > "=" and not self._texts_as_text else "s"
            elif kind is float or kind is int:
                cell.data_type = "n"
            elif value is None:
                continue
            elif kind is bool:
                cell.data_type = "b"
            else:
                cell.row = row  # for the error that names the cell
                cell.value = value  # numpy's and pandas' values become Python's; TypeError for others
                style = date_style(cell._value)
                if style is not None:
                    cell._style = style
                    self._styled = True
            cell.row = row
        self._writer.write_row(pool if len(pool) == len(values) else pool[:len(values)], row)

    def _start_rows(self) -> None:
        """Writes what comes before the rows: the column widths."""
        if self._widths:
            self._write("<cols>" + "".join(
                f'<col min="{c}" max="{c}" width="{w:.4g}" customWidth="1"/>' for c, w in sorted(self._widths.items()))
                + "</cols>")
        self._write("<sheetData>")
        self._started = True

    def _append_header(self, names: list[str]) -> None:
        """Writes the next row as texts in bold, as a table's header."""
        with self._lock:
            if self._closed:
                raise ValueError("the workbook has been saved; no more rows can be added")
            if not self._started:
                self._start_rows()
            self._rows = row = self._rows + 1
            self._kinds = None
            cells = [Cell(self, row, i) for i in range(1, len(names) + 1)]
            for cell, name in zip(cells, names):
                cell._value, cell.data_type, cell._style = name, "s", BOLD
            self._writer.write_row(cells, row)

    def _finish(self):
        if not self._started:
            self._start_rows()
        self._writer.flush()
        self._file.write(b"</sheetData></worksheet>")
        return self._file


class WriteOnlyWorkbook:
    """A new workbook written row by row: `create_sheet(title)` gives sheets
    to `append` rows to, `save(target)` writes the .xlsx (a path or a binary
    file object), once: the rows are not kept, so memory stays bounded
    however many rows are written."""

    def __init__(self, lxml: bool | None = None, non_finite: str = "raise") -> None:
        self._non_finite = check_non_finite(non_finite)
        self.epoch = WINDOWS_EPOCH
        self.iso_dates = False
        self._cell_styles = StyleList(STYLES)
        self._lxml = lxml_available() if lxml is None else lxml
        self.worksheets: list[WriteOnlyWorksheet] = []
        # Set when saving starts handing the sheets' rows over.
        self._saved = False
        # Held by append, create_sheet and save: rows appended from several
        # threads are written one whole row at a time, and a save waits for
        # the row being written (later appends are refused).
        self._lock = threading.RLock()

    @property
    def sheet_names(self) -> list[str]:
        return [ws.title for ws in self.worksheets]

    def create_sheet(self, title: str | None = None) -> WriteOnlyWorksheet:
        with self._lock:
            return self._create_sheet(title)

    def _create_sheet(self, title: str | None) -> WriteOnlyWorksheet:
        if self._saved:
            raise ValueError("the workbook has been saved; no more sheets can be added")
        taken = self.sheet_names
        if title is None or title == "":  # the first free SheetN
            n = len(taken) + 1
            while f"sheet{n}" in {name.lower() for name in taken}:
                n += 1
            title = f"Sheet{n}"
        ws = WriteOnlyWorksheet(self, check_title(title, taken), self._lxml)
        self.worksheets.append(ws)
        return ws

    def save(self, target: str | os.PathLike[str] | IO[bytes]) -> None:
        with self._lock:
            self._save(target)

    def _save(self, target: str | os.PathLike[str] | IO[bytes]) -> None:
        if self._saved:
            raise ValueError("the workbook has been saved: a write-only workbook keeps no rows to save again")
        if not self.worksheets:
            self._create_sheet(None)
        n = len(self.worksheets)
        esc = lambda s: s.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")  # noqa: E731
        parts = {
            "[Content_Types].xml": (
                '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                '<Default Extension="xml" ContentType="application/xml"/>'
                '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                'spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/'
                'vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
                + "".join(f'<Override PartName="/xl/worksheets/sheet{i}.xml" ContentType="{SHEET_TYPE}"/>'
                          for i in range(1, n + 1)) + "</Types>"),
            "_rels/.rels": (f'<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                            f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
            "xl/workbook.xml": (
                f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>'
                + "".join(f'<sheet name="{esc(ws.title)}" sheetId="{i}" r:id="rId{i}"/>'
                          for i, ws in enumerate(self.worksheets, 1)) + "</sheets></workbook>"),
            "xl/_rels/workbook.xml.rels": (
                f'<Relationships xmlns="{PKG_REL_NS}">'
                + "".join(f'<Relationship Id="rId{i}" Type="{REL_NS}/worksheet" Target="worksheets/sheet{i}.xml"/>'
                          for i in range(1, n + 1))
                + f'<Relationship Id="rId{n + 1}" Type="{REL_NS}/styles" Target="styles.xml"/></Relationships>'),
            "xl/styles.xml": STYLES_XML,
        }
        with ZipWriter(target) as out:
            for name, text in parts.items():
                out.write_bytes(name, text)
            # From here the rows are spent, whether or not the save ends well
            # (a target that cannot be opened leaves them for another try).
            self._saved = True
            for ws in self.worksheets:
                ws._closed = True
            for i, ws in enumerate(self.worksheets, 1):
                out.add_deflated(f"xl/worksheets/sheet{i}.xml", ws._finish())
                ws._file = None
