"""Reading worksheet parts: the parser settings, the pure-Python reader and
read-only row streaming through the engine with a transparent fallback."""

import warnings
import xml.etree.ElementTree as ET

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.cell import EMPTY_CELL, ReadOnlyCell
from corvel.errors import DamagedValueError, DamagedWorkbookError, reading
from corvel.formula import MAX_COLUMN, coordinate_to_tuple, get_column_letter
from corvel.reader import reader_helpers
from corvel.text import plain_content, rich_content
from corvel.utils.datetime import WINDOWS_EPOCH
from corvel.xmlutil import iterparse, parse_snippet

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
SHEET_DATA = f"{{{MAIN_NS}}}sheetData"
ROW = f"{{{MAIN_NS}}}row"
VALUE = f"{{{MAIN_NS}}}v"
FORMULA = f"{{{MAIN_NS}}}f"
INLINE = f"{{{MAIN_NS}}}is"
KNOWN_TYPES = ("n", "s", "f", "b", "e", "d", "inlineStr")
# The largest row number a sheet can have.
MAX_ROW = 1_048_576
# The elements besides its cells a worksheet may hold for an editable
# workbook to write back (each costs a few hundred bytes, however small).
MAX_KEPT_ELEMENTS = 1 << 18


class WorksheetParser:
    """The options a worksheet is read with, and the state of one read.

    `date_formats` and `timedelta_formats` are the style ids whose number
    format shows a date or a duration; `row_dimensions` receives the
    attributes of rows that carry formatting, keyed by str(row number).
    """

    def __init__(self, shared_strings=(), epoch=WINDOWS_EPOCH, data_only=False, rich_text=False,
                 formula_and_value=False, date_formats=(), timedelta_formats=()):
        self.shared_strings = shared_strings
        self.epoch = epoch
        self.data_only = data_only
        self.rich_text = rich_text
        self.formula_and_value = formula_and_value
        # Whether readers hand out the elements besides the rows.
        self.keep_elements = True
        self.date_formats = set(date_formats)
        self.timedelta_formats = set(timedelta_formats)
        self.row_dimensions = {}


class PythonSheetReader:
    """The worksheet reader in pure Python (ElementTree's iterparse).

    rows() yields (row index, [(row, column, value, data_type, style_id), ...])
    the way the engine's RowReader.next_raw does; other elements and date
    warnings are appended to `actions` as ("element", Element) and
    ("warn", message).
    """

    def __init__(self, source, parser, helpers=None, where="the worksheet", keep_elements=True):
        self.source = source
        # Whether the elements other than rows go to `actions` (a reader
        # that streams rows and hands out no elements keeps none).
        self.keep_elements = keep_elements
        self.where = where
        self.parser = parser
        self.h = helpers or reader_helpers()
        self.actions = []
        self.kept = 0
        self.row_counter = 0
        self.col_counter = 0
        self.shared_formulae = {}

    def rows(self, full=False):
        """Rows as (index, cells); a cell is (row, column, value, data_type,
        style_id), followed by (formula, cached_value) when `full`."""
        depth = 0
        in_sheet_data = False
        sheet_data = None
        in_row = 0  # the children of the row being read, counted as they start
        for event, element in iterparse(self.source, "the worksheet"):
            if event == "start":
                depth += 1
                if depth == 2 and element.tag == SHEET_DATA:
                    in_sheet_data = True
                    sheet_data = element
                elif depth == 4 and in_sheet_data:
                    in_row += 1
                    if in_row > MAX_COLUMN:
                        # Refused before the row's elements take memory without bound.
                        raise DamagedValueError(f"{self.where}: a row holds more cells than a sheet has columns "
                                                f"({MAX_COLUMN:,})")
                continue
            depth -= 1  # now the depth of the element's parent
            if depth == 1 and element.tag == SHEET_DATA:
                in_sheet_data = False
            elif in_sheet_data and depth == 2:
                # Done with: taken off sheetData so that the tree stays small.
                sheet_data.remove(element)
                in_row = 0
                if element.tag == ROW:
                    idx, cells = self.parse_row(element)
                    element.clear()
                    yield idx, cells if full else [c[:5] for c in cells]
                elif self.keep_elements:
                    self._keep(element)
            elif depth == 1 and self.keep_elements:
                self._keep(element)

    def _keep(self, element):
        self.kept += 1
        if self.kept > MAX_KEPT_ELEMENTS:
            raise DamagedWorkbookError(f"{self.where} holds more than {MAX_KEPT_ELEMENTS:,} elements besides its "
                                       f"cells, more than corvel keeps to write back")
        self.actions.append(("element", element))

    # ---- rows and cells ---------------------------------------------------------

    def parse_row(self, row):
        attrs = row.attrib
        if "r" in attrs:
            self.row_counter = self.h["row_index"](attrs["r"])
        else:
            self.row_counter += 1
            if self.row_counter > MAX_ROW:
                raise DamagedValueError(f"{self.where}: a row past row {MAX_ROW:,}, the last a sheet has")
        self.col_counter = 0
        if any(k not in ("r", "spans") for k in attrs if not k.startswith("{")):
            self.parser.row_dimensions[str(self.row_counter)] = dict(attrs)
        return self.row_counter, [self.parse_cell(c) for c in row]

    def parse_cell(self, element):
        h, p = self.h, self.parser
        coordinate = element.get("r") or None
        style = element.get("s")
        style_id = 0 if style is None else (h["int"](style) if style else "")
        data_type = element.get("t", "n")
        value_el = element.find(VALUE)
        value = value_el.text if value_el is not None else None
        formula = element.find(FORMULA)
        inline = None
        if data_type == "inlineStr":
            is_el = element.find(INLINE)
            if is_el is not None:
                inline = rich_content(is_el) if p.rich_text else plain_content(is_el)

        if coordinate:
            row, column = h["coordinate_to_tuple"](coordinate)
            self.col_counter = column
        else:
            self.col_counter += 1
            if self.col_counter > MAX_COLUMN:
                raise DamagedValueError(f"{self.where}: row {self.row_counter} holds a cell past column XFD, the "
                                        "last a sheet has")
            row, column = self.row_counter, self.col_counter

        # (formula, cached_value) as a read-only cell shows them when both
        # formulas and values are kept: the formula (or None) and the value.
        if formula is not None and (not p.data_only or p.formula_and_value):
            formula_value = self.formula(formula, coordinate)
            if not p.data_only:
                cached = value
                if p.formula_and_value:
                    cached = self.value(value, data_type, style_id, coordinate, inline, True)[0]
                return row, column, formula_value, "f", style_id, formula_value, cached
            value, data_type = self.value(value, data_type, style_id, coordinate, inline, False)
            return row, column, value, data_type, style_id, formula_value, value
        value, data_type = self.value(value, data_type, style_id, coordinate, inline, False)
        return row, column, value, data_type, style_id, None, value

    def formula(self, f, coordinate):
        h = self.h
        text = "=" + (f.text or "")
        kind = f.get("t")
        if kind == "array":
            return h["ArrayFormula"](ref=f.get("ref"), text=text)
        if kind == "shared":
            si = f.get("si")
            if si in self.shared_formulae:
                return self.shared_formulae[si].translate_formula(coordinate)
            if text != "=":
                self.shared_formulae[si] = h["Translator"](text, coordinate)
            return text
        if kind == "dataTable":
            return h["DataTableFormula"](**dict(f.attrib))
        return text

    def value(self, value, data_type, style_id, coordinate, inline, cached_formula_value):
        h, p = self.h, self.parser
        if data_type == "inlineStr":
            return (inline, "s") if inline is not None else (None, "inlineStr")
        if not value:
            return None, data_type
        if data_type == "n":
            number = h["float"](value) if any(c in value for c in ".eE") else h["int"](value)
            if isinstance(style_id, int) and style_id in p.date_formats:
                try:
                    return h["from_excel"](number, p.epoch, timedelta=style_id in p.timedelta_formats), "d"
                except (OverflowError, ValueError):
                    message = h["date_warning"](coordinate, number)
                    if not cached_formula_value:
                        self.actions.append(("warn", message))
                    return "#VALUE!", "e"
            return number, "n"
        if data_type == "s":
            index = h["int"](value)
            try:
                if index < 0:
                    raise IndexError(index)  # not counted from the end: damage, as past it
                return p.shared_strings[index], "s"
            except IndexError:
                where = coordinate or f"{get_column_letter(self.col_counter)}{self.row_counter}"
                what = "is past the end of the" if index >= 0 else "is negative, no index of the"
                raise DamagedWorkbookError(
                    f"{self.where}, cell {where}: shared string {index} {what} "
                    f"table of {len(p.shared_strings)} strings") from None
        if data_type == "b":
            return bool(h["int"](value)), "b"
        if data_type == "str":
            return value, "s"
        if data_type == "d":
            return h["from_ISO8601"](value), "d"
        return value, data_type


class ReadOnlyWorksheet:
    """Streams the rows of a worksheet part without loading it.

    `open_part()` opens a fresh binary stream of the part each time it is
    called.  Rows come from the engine; if it declines the input part way
    through, the pure-Python reader takes over from the start and the rows
    already handed out are skipped.  Non-cell elements are collected in
    `elements` (ElementTree elements) and date warnings are issued with
    warnings.warn, in document order.
    """

    def __init__(self, open_part, parser, title="Sheet"):
        self.open_part = open_part
        self.parser = parser
        self.title = title
        self.elements = []
        self.used_python = False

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

    def rows(self, min_row=1, max_row=None, min_col=1, max_col=None, values_only=True, where=None):
        """Yields the rows min_row..max_row as tuples (see iter_rows for the
        columns), stopping at the last row that holds a cell: rows the part
        lacks, or holds without cells (formatted rows), come as empty rows
        (padded to max_col when it is given) only when a row with cells
        follows them.  Past the sheet's largest row number (1,048,576) no
        empty rows are made up.  Errors while reading are reported as
        WorkbookErrors located at `where` (default: this sheet).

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
        row_dimensions = self.parser.row_dimensions
        self.parser.keep_elements = False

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

        where = where or f"sheet {self.title!r}"
        with reading(where):
            with self.open_part() as f:
                reader = _corvel.RowReader(f, self.parser, reader_helpers())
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
            with self.open_part() as f:
                # Its errors name the place as `reading` would, so that the
                # sheet is not named twice.
                reader = PythonSheetReader(f, self.parser, where=where, keep_elements=False)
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
                    cells = self._shape(raw, min_col, max_col, values_only)
                    owed = place(idx, cells)
                    if owed is None:
                        continue
                    for _ in range(owed):
                        yield blank
                    yield cells
                drain(reader.actions, warned)

    def iter_rows(self, min_col=1, max_col=None, values_only=False):
        """Yields (row index, tuple of cells or values) for each row.

        Columns outside min_col..max_col are left out; a row shorter than
        max_col is padded with empty cells (None for values).  With max_col
        None a row ends at its last cell.
        """
        filler = None if values_only else EMPTY_CELL
        yielded = replayed = 0
        with self.open_part() as f:
            reader = _corvel.RowReader(f, self.parser, reader_helpers())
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
        self.parser.row_dimensions.clear()
        with self.open_part() as f:
            reader = PythonSheetReader(f, self.parser, where=f"sheet {self.title!r}")
            for i, (idx, cells) in enumerate(reader.rows(full=True)):
                if i >= yielded:
                    replayed = self._replay(reader.actions, replayed)
                    yield idx, self._shape(cells, min_col, max_col, values_only)
            self._replay(reader.actions, replayed)

    def used_range(self):
        """(min_row, max_row, min_col, max_col) of the cells the part holds,
        empty ones with a style included, or None when it holds none.  Reads
        the part once, keeping nothing."""
        rows, cols = [], []

        def widen(idx, first, last):
            rows.append(idx)
            cols.extend((first, last))
            if len(rows) > 4096:  # keep the running bounds only
                rows[:] = [min(rows), max(rows)]
                cols[:] = [min(cols), max(cols)]

        absent = object()  # fills the gaps, so that cells holding None still count
        self.parser.keep_elements = False
        with self.open_part() as f:
            reader = _corvel.RowReader(f, self.parser, reader_helpers())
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
        with self.open_part() as f:
            for idx, cells in PythonSheetReader(f, self.parser, where=f"sheet {self.title!r}",
                                                keep_elements=False).rows():
                if cells:
                    widen(idx, min(c[1] for c in cells), max(c[1] for c in cells))
        return (min(rows), max(rows), min(cols), max(cols)) if rows else None

    def _shape(self, cells, min_col, max_col, values_only):
        """One row of the pure-Python reader as iter_rows yields it."""
        if not cells and not max_col:
            return ()
        last = max_col or max(c[1] for c in cells)  # cells may be listed out of order
        row = [None if values_only else EMPTY_CELL] * max(0, last - min_col + 1)
        with_formulas = self.parser.formula_and_value
        for r, c, value, data_type, style_id, formula, cached in cells:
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

    def values(self):
        for _, row in self.iter_rows(values_only=True):
            yield row
