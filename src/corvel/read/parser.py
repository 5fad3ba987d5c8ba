"""Reading worksheet parts: the parser settings the engine and the host read
with, and the pure-Python reader that takes over where the engine declines."""

import xml.etree.ElementTree as ET

from corvel.dates import WINDOWS_EPOCH
from corvel.errors import DamagedValueError, DamagedWorkbookError
from corvel.formula import MAX_COLUMN, MAX_ROW, get_column_letter
from corvel.read.helpers import reader_helpers
from corvel.read.strings import plain_content, rich_content
from corvel.xmlutil import MAIN_NS, STRICT_MAIN_NS, iterparse

SHEET_DATA = f"{{{MAIN_NS}}}sheetData"
ROW = f"{{{MAIN_NS}}}row"
VALUE = f"{{{MAIN_NS}}}v"
FORMULA = f"{{{MAIN_NS}}}f"
INLINE = f"{{{MAIN_NS}}}is"
RUN = f"{{{MAIN_NS}}}r"
PHONETIC = f"{{{MAIN_NS}}}rPh"
XML = "http://www.w3.org/XML/1998/namespace"
KNOWN_TYPES = ("n", "s", "f", "b", "e", "d", "inlineStr")
# The elements besides its cells a worksheet may hold for an editable
# workbook to write back (each costs a few hundred bytes, however small).
MAX_KEPT_ELEMENTS = 1 << 18


def style_for_id(styles, style_id):
    """The style array of a cell read with `style_id`.  A cell whose style id
    lies outside the cell formats (some producers write such files), is
    negative or empty is read with the default format, as spreadsheet
    programs show it, instead of failing the whole sheet; a negative id does
    not count from the end."""
    if isinstance(style_id, int) and 0 <= style_id < len(styles):
        return styles[style_id]
    if len(styles) and (isinstance(style_id, int) or style_id == ""):
        return styles[0]
    return styles[style_id]


def inline_form(is_el):
    """How an editable sheet writes back an inline text with runs or a
    phonetic guide: "is", a NUL and the markup of its element in the main
    namespace, unprefixed; None for a plain text or one holding elements of
    other namespaces."""
    if is_el is None or not any(child.tag in (RUN, PHONETIC) for child in is_el):
        return None
    copy = ET.Element("is")
    stack = [(is_el, copy)]
    while stack:
        source, target = stack.pop()
        for child in source:
            ns, _, local = child.tag[1:].partition("}") if child.tag.startswith("{") else ("", "", "")
            if ns not in (MAIN_NS, STRICT_MAIN_NS) or any(k.startswith("{") and not k.startswith(f"{{{XML}}}")
                                                          for k in child.attrib):
                return None
            made = ET.SubElement(target, local, dict(child.attrib))
            made.text, made.tail = child.text, child.tail
            stack.append((child, made))
    return b"is\0" + ET.tostring(copy)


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
        # Whether row_dimensions receives every row with attributes besides
        # r (an editable sheet read in Python keeps them all), not only those
        # that carry formatting.
        self.keep_all_row_attributes = False
        # {namespace URI: prefix} the worksheet's root binds: the engine
        # keeps the attributes of rows (spans, other namespaces) for an
        # editable sheet when it is set.
        self.namespace_prefixes = None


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
        style_id), followed by (formula, cached_value, stored) when `full`:
        `stored` is how an editable sheet writes the cell back while it is
        unchanged (a formula's t and stored result as bytes joined by a
        NUL, so too a date stored as text, a shared string's index), or
        None."""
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
        if any(k not in ("r", "spans") for k in attrs if not k.startswith("{")) or (
                self.parser.keep_all_row_attributes and len(attrs) > ("r" in attrs)):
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
        # The last item: how the cell is stored, for an editable sheet to
        # write it back so while it is unchanged (a formula's type and stored
        # result, a shared string's index).
        if formula is not None and (not p.data_only or p.formula_and_value):
            formula_value = self.formula(formula, coordinate)
            if not p.data_only:
                cached = value
                stored = f"{data_type}\0{value}".encode() if value else None
                if p.formula_and_value:
                    cached = self.value(value, data_type, style_id, coordinate, inline, True)[0]
                return row, column, formula_value, "f", style_id, formula_value, cached, stored
            value, data_type = self.value(value, data_type, style_id, coordinate, inline, False)
            return row, column, value, data_type, style_id, formula_value, value, None
        stored = value if data_type == "s" else f"d\0{value}".encode() if data_type == "d" and value else None
        if data_type == "inlineStr" and inline is not None:
            stored = inline_form(element.find(INLINE))
        value, data_type = self.value(value, data_type, style_id, coordinate, inline, False)
        if type(stored) is str:
            stored = h["int"](stored)
        return row, column, value, data_type, style_id, None, value, stored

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
