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
from corvel.format import DEFAULT_FONT, Format, FormatBook, check_format
from corvel.formula import get_column_letter
from corvel.ranges import cell_position, cell_range, columns_of, index, ref_text
from corvel.container.zipwriter import Deflated, ZipWriter
from corvel.dates import WINDOWS_EPOCH
from corvel.styles import StyleArray, StyleList
from corvel.write.cells import check_non_finite, serialiser_mode, writer_helpers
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
# The built-in number format a date value of each kind is shown in.
DATE_FORMAT_ID = {kind: style[3] for kind, style in DATE_STYLE.items()}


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
# The fonts, fills and borders every new workbook has; the formats given to
# cells add theirs after these.
BASE_FONTS = [DEFAULT_FONT, DEFAULT_FONT.replace("<font>", "<font><b/>")]
BASE_FILLS = ['<fill><patternFill patternType="none"/></fill>', '<fill><patternFill patternType="gray125"/></fill>']
BASE_BORDERS = ["<border><left/><right/><top/><bottom/><diagonal/></border>"]
BASE_XFS = ([f'<xf numFmtId="{fmt}" fontId="0" fillId="0" borderId="0" xfId="0"{_APPLY if fmt else ""}/>'
             for fmt in FORMATS] + ['<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>'])


def _esc(s: str) -> str:
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def styles_xml(book: FormatBook) -> str:
    """The styles part of a new workbook: its own cell formats, then those
    of the formats its cells were given."""
    def group(tag: str, items: list[str]) -> str:
        return f'<{tag} count="{len(items)}">{"".join(items)}</{tag}>'

    numfmts = "".join(f'<numFmt numFmtId="{fid}" formatCode="{_esc(code)}"/>' for fid, code in book.number_formats)
    return (f'<styleSheet xmlns="{MAIN_NS}">'
            + (f'<numFmts count="{len(book.number_formats)}">{numfmts}</numFmts>' if numfmts else "")
            + group("fonts", BASE_FONTS + book.fonts) + group("fills", BASE_FILLS + book.fills)
            + group("borders", BASE_BORDERS + book.borders)
            + '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            + group("cellXfs", BASE_XFS + [xf for _, xf in book.xfs])
            + '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>')


STYLES_XML = styles_xml(FormatBook(StyleList(STYLES), fonts=2, fills=2, borders=1, number_formats={}))

HYPERLINK_TYPE = f"{REL_NS}/hyperlink"
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")
_NOT_XML = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def check_text(name: str, value: Any, empty: bool = True) -> str:
    """Text a caller gives for a part of the file: a str XML can carry."""
    if not isinstance(value, str):
        raise TypeError(f"{name} takes text, not {type(value).__name__}")
    if not value and not empty:
        raise ValueError(f"{name} cannot be empty")
    if found := _NOT_XML.search(value):
        raise ValueError(f"{name} holds {found.group()!r}, which a workbook cannot store")
    return value


_VML_HEAD = (
    '<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" '
    'xmlns:x="urn:schemas-microsoft-com:office:excel"><o:shapelayout v:ext="edit"><o:idmap v:ext="edit" '
    'data="{n}"/></o:shapelayout><v:shapetype id="_x0000_t202" coordsize="21600,21600" o:spt="202" '
    'path="m,l,21600r21600,l21600,xe"><v:stroke joinstyle="miter"/><v:path gradientshapeok="t" '
    'o:connecttype="rect"/></v:shapetype>')


def notes_xml(notes: list[tuple[int, int, str, str]], sheet_number: int) -> tuple[str, str]:
    """The comments part of a sheet and the drawing that shows its notes."""
    authors = list(dict.fromkeys(author for *_, author in notes))
    comments = [f'<comments xmlns="{MAIN_NS}"><authors>'
                + "".join(f"<author>{_esc(a)}</author>" for a in authors) + "</authors><commentList>"]
    shapes = [_VML_HEAD.format(n=sheet_number)]
    for i, (row, column, text, author) in enumerate(notes):
        space = ' xml:space="preserve"' if text != text.strip() else ""
        comments.append(f'<comment ref="{get_column_letter(column)}{row}" authorId="{authors.index(author)}">'
                        f"<text><r><t{space}>{_esc(text)}</t></r></text></comment>")
        anchor = f"{column}, 15, {max(row - 2, 0)}, 10, {column + 2}, 15, {max(row - 2, 0) + 4}, 4"
        shapes.append(
            f'<v:shape id="_x0000_s{1024 * sheet_number + i + 1}" type="#_x0000_t202" style="position:absolute;'
            'margin-left:59.25pt;margin-top:1.5pt;width:108pt;height:59.25pt;z-index:1;visibility:hidden" '
            'fillcolor="#ffffe1" o:insetmode="auto"><v:fill color2="#ffffe1"/><v:shadow on="t" color="black" '
            'obscured="t"/><v:path o:connecttype="none"/><v:textbox style="mso-direction-alt:auto"><div '
            'style="text-align:left"></div></v:textbox><x:ClientData ObjectType="Note"><x:MoveWithCells/>'
            f"<x:SizeWithCells/><x:Anchor>{anchor}</x:Anchor><x:AutoFill>False</x:AutoFill>"
            f"<x:Row>{row - 1}</x:Row><x:Column>{column - 1}</x:Column></x:ClientData></v:shape>")
    comments.append("</commentList></comments>")
    shapes.append("</xml>")
    return "".join(comments), "".join(shapes)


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
        # Whether the engine holds the layout of _kinds (see append).
        self._engine_layout = False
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
        # What the sheet's formatting calls gave: column formats, the panes,
        # and the elements written after the rows.
        self._col_formats: dict[int, Format] = {}
        self._cols: dict[int, tuple[float | None, Format | None, bool]] = {}
        self._pane: tuple[int, int] | None = None
        self._filter: str | None = None
        self._merged: list[tuple[int, int, int, int]] = []
        self._links: list[tuple[str, str | None, str | None, str | None]] = []  # ref, url, location, tooltip
        self._notes: list[tuple[int, int, str, str]] = []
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

    def append(self, values: Iterable[Any], formats: Format | Iterable[Format | None] | None = None) -> None:
        """Writes the next row from an iterable of values (None leaves a cell
        empty; a str starting with "=" is a formula, a `corvel.Text` is
        always text; dates get a date format).  `formats` gives the row's
        cells a `corvel.Format`: one for every cell, or one per cell (None
        for a cell's column format); without one a cell takes its column's
        format (`set_column`)."""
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
            if formats is not None:
                try:
                    self._append_any(values, row, self._row_formats(formats, len(values)))
                except BaseException:
                    self._rows = row - 1
                    raise
                return
            # Rows whose values have the same types as the row before reuse its
            # cells as they are: only the row, the values and the kind of each
            # text (formula or not) change.  The cells are laid out for a row's
            # types when the row before had the same ones (rows of varying types
            # are written a cell at a time).
            # After many rows that never repeat their types, the types are not
            # even compared for a while.
            try:
                # Values of the types the row before had: the engine writes
                # them with the cells laid out for those types.
                if self._engine_layout and self._writer.write_values(values, row):
                    return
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
            cell._style = self._column_style(cell.column, kind) if self._col_formats else DATE_STYLE.get(kind)
        self._present = None if len(self._live) == len(kinds) else [kind is not _NoneType for kind in kinds]
        self._kinds = kinds
        self._writer.set_layout(kinds, [None if kind is _NoneType else cell for cell, kind in zip(pool, kinds)],
                                self._texts_as_text)
        self._engine_layout = True
        self._styled = self._styled or bool(self._col_formats) or any(kind in DATE_STYLE for kind in kinds)
        return True

    def _column_style(self, column: int, kind: type) -> StyleArray | None:
        """The style of a cell of this column holding a value of this type
        and given no format of its own."""
        fmt = self._col_formats.get(column)
        if fmt is None:
            return DATE_STYLE.get(kind)
        return self.parent._book.style(fmt, DATE_FORMAT_ID.get(kind))

    def _row_formats(self, formats: Any, n: int) -> list[Format | None]:
        if isinstance(formats, Format):
            return [formats] * n
        if isinstance(formats, (str, bytes)) or not hasattr(formats, "__iter__"):
            raise TypeError(f"formats takes a corvel.Format or one per cell, not {type(formats).__name__}")
        found = [check_format("formats", f) for f in formats]
        if len(found) > n:
            raise ValueError(f"formats gives {len(found)} formats for a row of {n} cells")
        return found + [None] * (n - len(found))

    def _append_any(self, values: list[Any] | tuple[Any, ...], row: int,
                    formats: list[Format | None] | None = None) -> None:
        """Writes a row of values of any types, one cell at a time."""
        self._kinds = None  # the cells are no longer as laid out
        if self._engine_layout:
            self._writer.set_layout((), [], False)
            self._engine_layout = False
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
        if formats is not None or self._col_formats:
            self._give_formats(pool, values, formats)
        self._writer.write_row(pool if len(pool) == len(values) else pool[:len(values)], row)

    def _give_formats(self, pool: list[Cell], values: Any, formats: list[Format | None] | None) -> None:
        """Styles the cells of a row written a cell at a time: each by its
        own format, else its column's."""
        book = self.parent._book
        self._styled = True
        for i, value in enumerate(values):
            cell = pool[i]
            fmt = formats[i] if formats is not None else None
            if fmt is None:
                if cell._value is None:
                    continue  # an empty cell shows its column's format without being written
                fmt = self._col_formats.get(cell.column)
                if fmt is None:
                    continue  # the date style given above, or none
            kind = next((k for k in _DATE_KINDS if isinstance(cell._value, k)), None)
            cell._style = book.style(fmt, DATE_FORMAT_ID.get(kind) if kind is not None else None)

    def _check_not_started(self, what: str) -> None:
        if self._closed:
            raise ValueError("the workbook has been saved; its sheets cannot be changed")
        if self._started:
            raise ValueError(f"{what} comes before the rows in a sheet: call it before the first append")

    def set_column(self, columns: Any, width: float | None = None, format: Format | None = None,
                   hidden: bool = False) -> None:
        """Gives columns ("B", "B:D", a number or a (first, last) pair) a
        width in characters, a format for their cells and empty cells, or
        hides them.  Call it before the first `append`: column settings
        come before the rows in a sheet."""
        first, last = columns_of(columns)
        if width is not None:
            if isinstance(width, bool) or not isinstance(width, (int, float)) or not 0 <= width <= 255:
                raise ValueError(f"width is a number of characters from 0 to 255, not {width!r}")
        check_format("format", format)
        if not isinstance(hidden, bool):
            raise TypeError(f"hidden is True or False, not {hidden!r}")
        with self._lock:
            self._check_not_started("set_column")
            for column in range(first, last + 1):
                self._cols[column] = (float(width) if width is not None else None, format, hidden)
                if format is not None:
                    self._col_formats[column] = format
                else:
                    self._col_formats.pop(column, None)
                if width is not None:
                    self._widths[column] = float(width)

    def set_row(self, row: int, height: float | None = None, format: Format | None = None,
                hidden: bool = False) -> None:
        """Gives a row not written yet a height in points, a format for its
        empty cells, or hides it."""
        row = index("row", row, MAX_ROW)
        if height is not None and (isinstance(height, bool) or not isinstance(height, (int, float))
                                   or not 0 <= height <= 409):
            raise ValueError(f"height is a number of points from 0 to 409, not {height!r}")
        check_format("format", format)
        with self._lock:
            if row <= self._rows:
                raise ValueError(f"row {row} has been written; set_row takes a row not appended yet "
                                 f"(the next is {self._rows + 1})")
            attrs: dict[str, str] = {}
            if height is not None:
                attrs["ht"], attrs["customHeight"] = f"{height:g}", "1"
            if hidden:
                attrs["hidden"] = "1"
            if format is not None:
                attrs["s"] = str(self.parent._cell_styles.add(self.parent._book.style(format)))
                attrs["customFormat"] = "1"
            if attrs:
                self.row_dimensions[row] = attrs
            else:
                self.row_dimensions.pop(row, None)

    def freeze_panes(self, cell: Any) -> None:
        """Keeps the rows above and the columns left of `cell` ("B2", or a
        (row, column) pair) in view while scrolling; "A2" freezes the first
        row.  Call it before the first `append`."""
        row, column = cell_position(cell)
        with self._lock:
            self._check_not_started("freeze_panes")
            self._pane = (row, column) if (row, column) != (1, 1) else None

    def autofilter(self, ref: str) -> None:
        """Puts filter buttons on the first row of `ref` ("A1:D100")."""
        bounds = cell_range(ref, "ref")
        with self._lock:
            self._check_open()
            self._filter = ref_text(bounds)

    def merge_range(self, ref: str) -> None:
        """Merges the cells of `ref` ("A1:D1") into one, which shows the value
        of its first cell; ranges may not overlap."""
        bounds = cell_range(ref, "ref")
        if bounds[0] == bounds[1] and bounds[2] == bounds[3]:
            raise ValueError(f"ref {ref!r} is one cell; a merged range spans two or more")
        r0, r1, c0, c1 = bounds
        with self._lock:
            self._check_open()
            for other in self._merged:
                if r0 <= other[1] and other[0] <= r1 and c0 <= other[3] and other[2] <= c1:
                    raise ValueError(f"ref {ref!r} overlaps the merged range {ref_text(other)!r}")
            self._merged.append(bounds)

    def add_hyperlink(self, cell: Any, target: str, tooltip: str | None = None) -> None:
        """Links a cell to `target`: a URL ("https://...", "mailto:...") or a
        place in the workbook ("Sheet2!A1", "#Sheet2!A1", a defined name)."""
        row, column = cell_position(cell)
        check_text("target", target, empty=False)
        if tooltip is not None:
            check_text("tooltip", tooltip)
        ref = f"{get_column_letter(column)}{row}"
        external = bool(_URL.match(target)) and not target.startswith("#")
        with self._lock:
            self._check_open()
            self._links.append((ref, target if external else None, None if external else target.lstrip("#"),
                                tooltip))

    def add_comment(self, cell: Any, text: str, author: str | None = None) -> None:
        """Gives a cell a comment (a note), shown when the pointer rests on it."""
        row, column = cell_position(cell)
        check_text("text", text)
        if author is not None:
            check_text("author", author)
        with self._lock:
            self._check_open()
            self._notes.append((row, column, text, author or ""))

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the workbook has been saved; its sheets cannot be changed")

    def _start_rows(self) -> None:
        """Writes what comes before the rows: the panes and the columns."""
        if self._pane is not None:
            row, column = self._pane
            split = (f' xSplit="{column - 1}"' if column > 1 else "") + (f' ySplit="{row - 1}"' if row > 1 else "")
            pane = "bottomRight" if row > 1 and column > 1 else "bottomLeft" if row > 1 else "topRight"
            top = f"{get_column_letter(column)}{row}"
            self._write(f'<sheetViews><sheetView workbookViewId="0"><pane{split} topLeftCell="{top}" '
                        f'activePane="{pane}" state="frozen"/><selection pane="{pane}" activeCell="{top}" '
                        f'sqref="{top}"/></sheetView></sheetViews>')
        if self._widths or self._cols:
            book, styles = self.parent._book, self.parent._cell_styles
            cols = []
            for c in sorted(set(self._widths) | set(self._cols)):
                width, fmt, hidden = self._cols.get(c, (self._widths.get(c), None, False))
                width = self._widths.get(c, width)
                attrs = f'min="{c}" max="{c}" width="{width if width is not None else 9.140625:.10g}"'
                if fmt is not None:
                    attrs += f' style="{styles.add(book.style(fmt))}"'
                if hidden:
                    attrs += ' hidden="1"'
                if width is not None:
                    attrs += ' customWidth="1"'
                cols.append(f"<col {attrs}/>")
            self._write("<cols>" + "".join(cols) + "</cols>")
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

    def _finish(self, sheet_number: int) -> tuple[Deflated, dict[str, str]]:
        """The sheet's part, and the parts it refers to by name -> XML."""
        if not self._started:
            self._start_rows()
        self._writer.flush()
        tail = ["</sheetData>"]
        if self._filter:
            tail.append(f'<autoFilter ref="{self._filter}"/>')
        if self._merged:
            tail.append(f'<mergeCells count="{len(self._merged)}">'
                        + "".join(f'<mergeCell ref="{ref_text(b)}"/>' for b in self._merged) + "</mergeCells>")
        rels: list[str] = []
        if self._links:
            links = []
            for ref, url, location, tooltip in self._links:
                attrs = f'ref="{ref}"'
                if url is not None:
                    rels.append(f'<Relationship Id="rId{len(rels) + 1}" Type="{HYPERLINK_TYPE}" '
                                f'Target="{_esc(url)}" TargetMode="External"/>')
                    attrs += f' r:id="rId{len(rels)}"'
                else:
                    attrs += f' location="{_esc(location or "")}"'
                if tooltip:
                    attrs += f' tooltip="{_esc(tooltip)}"'
                links.append(f"<hyperlink {attrs}/>")
            tail.append("<hyperlinks>" + "".join(links) + "</hyperlinks>")
        tail.append('<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>')
        extra: dict[str, str] = {}
        if self._notes:
            comments, vml = notes_xml(self._notes, sheet_number)
            extra[f"xl/comments{sheet_number}.xml"] = comments
            extra[f"xl/drawings/vmlDrawing{sheet_number}.vml"] = vml
            rels.append(f'<Relationship Id="rId{len(rels) + 1}" Type="{REL_NS}/comments" '
                        f'Target="../comments{sheet_number}.xml"/>')
            rels.append(f'<Relationship Id="rId{len(rels) + 1}" Type="{REL_NS}/vmlDrawing" '
                        f'Target="../drawings/vmlDrawing{sheet_number}.vml"/>')
            tail.append(f'<legacyDrawing r:id="rId{len(rels)}"/>')
        if rels:
            extra[f"xl/worksheets/_rels/sheet{sheet_number}.xml.rels"] = (
                f'<Relationships xmlns="{PKG_REL_NS}">' + "".join(rels) + "</Relationships>")
        tail.append("</worksheet>")
        self._file.write("".join(tail).encode("utf-8", "surrogatepass"))
        return self._file, extra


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
        self._book = FormatBook(self._cell_styles, fonts=len(BASE_FONTS), fills=len(BASE_FILLS),
                                borders=len(BASE_BORDERS), number_formats={})
        self._lxml = serialiser_mode(lxml)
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

    def add_format(self, properties: dict[str, Any] | None = None, **fields: Any) -> Format:
        """A `corvel.Format` from XlsxWriter-style properties
        (`add_format({"bold": True, "num_format": "0.00"})`) or keywords."""
        if properties is not None and not isinstance(properties, dict):
            raise TypeError(f"properties takes a dict of format fields, not {type(properties).__name__}")
        return make_format({**(properties or {}), **fields})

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
        with ZipWriter(target) as out:
            # From here the rows are spent, whether or not the save ends well
            # (a target that cannot be opened leaves them for another try).
            self._saved = True
            for ws in self.worksheets:
                ws._closed = True
                if not ws._started:
                    ws._start_rows()  # its column formats join the styles part written next
            for name, text in self._package_parts(n).items():
                out.write_bytes(name, text)
            extra: dict[str, str] = {}
            for i, ws in enumerate(self.worksheets, 1):
                part, refers = ws._finish(i)
                out.add_deflated(f"xl/worksheets/sheet{i}.xml", part)
                ws._file = None
                extra.update(refers)
            for name, text in extra.items():
                out.write_bytes(name, text)

    def _package_parts(self, n: int) -> dict[str, str]:
        """The parts besides the sheets and what they refer to, by name."""
        esc = _esc
        noted = [i for i, ws in enumerate(self.worksheets, 1) if ws._notes]
        comments = "".join(f'<Override PartName="/xl/comments{i}.xml" ContentType="application/vnd.openxmlformats-'
                           'officedocument.spreadsheetml.comments+xml"/>' for i in noted)
        vml = ('<Default Extension="vml" ContentType="application/vnd.openxmlformats-officedocument.vmlDrawing"/>'
               if noted else "")
        names = "".join(
            f'<definedName name="_xlnm._FilterDatabase" localSheetId="{i}" hidden="1">'
            f"{esc(quote_sheet(ws.title))}!{absolute(ws._filter)}</definedName>"
            for i, ws in enumerate(self.worksheets) if ws._filter)
        parts = {
            "[Content_Types].xml": (
                '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                '<Default Extension="xml" ContentType="application/xml"/>' + vml +
                '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                'spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/'
                'vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
                + "".join(f'<Override PartName="/xl/worksheets/sheet{i}.xml" ContentType="{SHEET_TYPE}"/>'
                          for i in range(1, n + 1)) + comments + "</Types>"),
            "_rels/.rels": (f'<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                            f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
            "xl/workbook.xml": (
                f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>'
                + "".join(f'<sheet name="{esc(ws.title)}" sheetId="{i}" r:id="rId{i}"/>'
                          for i, ws in enumerate(self.worksheets, 1)) + "</sheets>"
                + (f"<definedNames>{names}</definedNames>" if names else "") + "</workbook>"),
            "xl/_rels/workbook.xml.rels": (
                f'<Relationships xmlns="{PKG_REL_NS}">'
                + "".join(f'<Relationship Id="rId{i}" Type="{REL_NS}/worksheet" Target="worksheets/sheet{i}.xml"/>'
                          for i in range(1, n + 1))
                + f'<Relationship Id="rId{n + 1}" Type="{REL_NS}/styles" Target="styles.xml"/></Relationships>'),
            "xl/styles.xml": styles_xml(self._book),
        }
        return parts


def quote_sheet(title: str) -> str:
    """A sheet's name as a formula writes it: quoted unless it is a plain word."""
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.]*", title) and not re.fullmatch(r"[A-Za-z]{1,3}\d+|[RrCc]\d*", title):
        return title
    return "'" + title.replace("'", "''") + "'"


def absolute(ref: str) -> str:
    """"A1:D9" as "$A$1:$D$9"."""
    return ":".join(re.sub(r"([A-Z]+)(\d+)", r"$\1$\2", end) for end in ref.split(":"))


def make_format(fields: dict[str, Any]) -> Format:
    """A Format from a dict of fields; a TypeError naming an unknown one."""
    known = set(Format.__dataclass_fields__)
    unknown = [k for k in fields if k not in known]
    if unknown:
        raise TypeError(f"a format has no field {unknown[0]!r}; the fields are {', '.join(sorted(known))}")
    return Format(**fields)
