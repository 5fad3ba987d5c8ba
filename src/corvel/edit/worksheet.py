"""Editable worksheets: cells by position or coordinate, kept elements and
row attributes, written back on save.

A worksheet's cells live in the engine's `CellStore`, which behaves like the
`{(row, column): Cell}` dict a worksheet keeps but holds each cell as a small
record until Python touches it.  When the engine declines a sheet
(`NativeFallback`), the pure-Python reader loads that sheet into a plain dict
of the same `Cell`s instead.  Every element of a worksheet other than its
cells is kept as raw XML with its namespaces, in document order, so that it
can be written back as it was.
"""

from __future__ import annotations

import datetime
import hashlib
import operator
import pickle
import posixpath
import re
import warnings
import xml.etree.ElementTree as ET
from typing import Any, Iterable, Iterator
from xml.parsers import expat

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.cell import EMPTY_CELL, Cell, is_formula, row_values
from corvel.container import parts
from corvel.formula import MAX_COLUMN, MAX_ROW, get_column_letter
from corvel.read.helpers import reader_helpers
from corvel.container.parts import SHEET_STATES
from corvel.edit import sheets
from corvel.format import check_format
from corvel.ranges import cell_position, cell_range, columns_of, index, parse_range, ref_text, rows_args
from corvel.read.parser import PythonSheetReader, style_for_id
from corvel.read.structure import read_structure, sheet_relationships
from corvel.styles import StyleArray
from corvel.write.writeonly import _URL as URL
from corvel.write.writeonly import DATE_FORMAT_ID, check_text, check_title, notes_xml
from corvel.write.cells import writer_helpers
from corvel.xmlutil import MAIN_NS, STRICT_MAIN_NS, attr_escape, parse_snippet

_DATES = (datetime.date, datetime.time, datetime.timedelta)

# Children of a worksheet that come before its cells; every other kept
# element comes after them.
BEFORE_CELLS = frozenset({"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"})
_XMLNS = re.compile(rb'xmlns(?::([A-Za-z_][\w.-]*))?\s*=\s*(["\'])(.*?)\2', re.S)


DEFAULT_ROOT = _DEFAULT_ROOT = (f'<worksheet xmlns="{MAIN_NS}" xmlns:r="{parts.R_NS[0]}">'.encode(), "worksheet",
                 {"": MAIN_NS, "r": parts.R_NS[0]})


_DECLARED = re.compile(rb'^(?:\xef\xbb\xbf)?<\?xml[^>]*?encoding\s*=\s*["\']([A-Za-z0-9._-]+)')


def _root_start(data):
    """The root element's start tag (UTF-8 bytes), its qualified name and
    its namespace bindings {prefix: uri}, read from the head of a part; a
    plain worksheet root when the head cannot be read so (the readers report
    a broken part themselves)."""
    declared = _DECLARED.match(data)
    if (b"\0" in data[:4] or data.startswith((b"\xff\xfe", b"\xfe\xff"))
            or declared and declared.group(1).lower().replace(b"_", b"-") not in (b"utf-8", b"utf8")):
        # Another encoding than the UTF-8 the part is written back in: the
        # tag is rebuilt from what expat reads.
        return _root_start_decoded(data)
    pos = 0
    try:
        while True:
            lt = data.index(b"<", pos)
            if data.startswith(b"<?", lt):
                pos = data.index(b"?>", lt) + 2
            elif data.startswith(b"<!--", lt):
                pos = data.index(b"-->", lt) + 3
            elif data.startswith(b"<!", lt):
                pos = data.index(b">", lt) + 1
            else:
                break
        quote, i = None, lt
        while True:
            c = data[i:i + 1]
            if not c:
                return _DEFAULT_ROOT
            if quote:
                if c == quote:
                    quote = None
            elif c in (b'"', b"'"):
                quote = c
            elif c == b">":
                break
            i += 1
        tag = data[lt:i + 1]
        m = re.match(rb"<([^\s/>]+)", tag)
        if m is None:
            return _DEFAULT_ROOT
        bindings = {(m.group(1) or b"").decode(): m.group(3).decode() for m in _XMLNS.finditer(tag)}
        return tag, m.group(1).decode(), bindings
    except (ValueError, UnicodeDecodeError):
        return _DEFAULT_ROOT


def _root_start_decoded(data):
    """_root_start for a part in an encoding expat reads (UTF-16, a declared
    single-byte encoding), with the tag rebuilt in UTF-8."""
    found = []

    def start(name, attrs):
        found.append((name, attrs))
        raise StopIteration

    probe = expat.ParserCreate()
    probe.ordered_attributes = True
    probe.StartElementHandler = start
    try:
        probe.Parse(data, False)
    except (StopIteration, expat.ExpatError, ValueError, LookupError):
        pass
    if not found:
        return _DEFAULT_ROOT
    name, attrs = found[0]
    pairs = list(zip(attrs[::2], attrs[1::2]))
    tag = "<" + name + "".join(f' {k}="{attr_escape(v)}"' for k, v in pairs) + ">"
    bindings = {k[6:] if k.startswith("xmlns:") else "": v for k, v in pairs if k == "xmlns" or k.startswith("xmlns:")}
    return tag.encode("utf-8"), name, bindings




def check_index(name, value, limit):
    """A row or column number given by the caller, as an int: a whole number
    (numpy's included) within 1..limit; TypeError or ValueError naming the
    argument."""
    if isinstance(value, bool):
        raise TypeError(f"{name} is a whole number, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} is a whole number, not {type(value).__name__}") from None
    if not 1 <= value <= limit:
        raise ValueError(f"{name} must be within 1..{limit:,}, not {value:,}")
    return value


def check_position(row, column):
    return check_index("row", row, MAX_ROW), check_index("column", column, MAX_COLUMN)


class KeptElement:
    """A worksheet element other than the cells, as raw XML and the namespace
    bindings in scope where it stood ((prefix, uri) pairs)."""

    __slots__ = ("xml", "namespaces")

    def __init__(self, xml, namespaces):
        self.xml = xml
        self.namespaces = namespaces

    @property
    def tag(self):
        return self.element().tag

    @property
    def local_name(self):
        """The element's name without prefix, read from its start tag."""
        m = re.match(rb"<([^\s/>]+)", self.xml)
        return m.group(1).rsplit(b":", 1)[-1].decode("utf-8", "replace") if m else ""

    def element(self):
        """The element parsed (ElementTree)."""
        return parse_snippet(self.xml, self.namespaces)

    def __repr__(self):
        return f"<KeptElement {self.tag}>"


class Worksheet:
    """An editable worksheet.

    `cell(row, column)` gives the cell at a position (creating it when it is
    not there), `ws["B7"]` the same by coordinate; `iter_rows` yields rows of
    cells or values; `elements` are the kept non-cell elements in document
    order (those before the cells, then those after).
    """

    _title: str

    def __init__(self, workbook, title):
        self.parent = workbook
        self.title = title
        self._cells = _corvel.CellStore()
        self.elements = []
        self.row_dimensions = {}
        self.used_python = False
        self._part = None
        self._root = None  # (start tag, qualified name, bindings) of the part's root
        # The last row holding a cell, kept up to date by cell() once append
        # has looked for it (None: not known), so that appending rows does
        # not scan every cell each time.
        self._last_row = None
        # Whether a cell was added or given a value since the load, and what
        # the load left of the rest (see _unchanged).
        self._touched = False
        self._as_loaded = None
        self._state = "visible"
        self._copied_rels = None  # the relationships part of a copied sheet
        self._new_links = []  # (relationship id, URL) of the links add_hyperlink added
        # The comments add_comment added, and where they go: ("append",
        # comments part, drawing part) or ("create", comments part, drawing
        # part, [(relationship id, type, target)]).
        self._new_notes = []
        self._notes_plan = None

    def __repr__(self):
        return f'<Worksheet "{self.title}">'

    @property
    def title(self) -> str:
        """The sheet's name.  Setting it renames the sheet, and every
        formula, defined name, validation and chart that names the sheet
        follows."""
        return self._title

    @title.setter
    def title(self, title: str) -> None:
        if not hasattr(self, "_title"):
            self._title = title
            return
        wb = self.parent
        with wb._lock:
            if title == self._title:
                return
            others = [name for name in wb._tab_names if name != self._title]
            old, self._title = self._title, check_title(title, others)
            wb._renamed(self, old, self._title)

    @property
    def state(self) -> str:
        """"visible", "hidden" or "veryHidden" (shown only to macros)."""
        return self._state

    @state.setter
    def state(self, state: str) -> None:
        if state not in SHEET_STATES:
            raise ValueError(f"state is one of {', '.join(map(repr, SHEET_STATES))}, not {state!r}")
        wb = self.parent
        with wb._lock:
            if state != "visible" and not any(w.state == "visible" for w in wb.worksheets if w is not self):
                raise ValueError(f"sheet {self._title!r} is the last visible worksheet; a workbook shows one at least")
            if state != self._state:
                self._state = state
                wb._tabs_changed = True

    def _follow(self, renames):
        """Rewrites the references to renamed or deleted sheets (lowercased
        old name -> new name, None for deleted) in this sheet's formulas and
        kept elements (validations, conditional formats)."""
        cells = self._cells
        found = []
        bounds = self._dimensions()
        if bounds is not None:
            r0, r1, c0, c1 = bounds
            fast = not isinstance(cells, dict) and not cells._in_dict_mode()
            if (r1 - r0 + 1) * (c1 - c0 + 1) > 4 * len(cells):
                positions = [k for k in list(cells) if isinstance(k, tuple)]
                values = ((r, c, self._value_at(r, c, fast)) for r, c in positions)
            else:
                values = ((r, c, v) for r, row in zip(range(r0, r1 + 1), self.iter_rows(r0, r1, c0, c1, True))
                          for c, v in enumerate(row, c0))
            for r, c, value in values:
                if value is not None and type(value) not in (int, float, bool):
                    new = sheets.rewrite_value(value, renames)
                    if new is not None:
                        found.append((r, c, new))
        for r, c, new in found:
            self._cell(r, c, None).value = new
        for kept in self.elements:
            new = sheets.rewrite_formula_elements(kept.xml, renames)
            if new is not None:
                kept.xml = new

    def _copy_into(self, ws):
        """Gives `ws` (a new sheet) this sheet's cells, rows and kept
        elements, except those that refer to other parts (drawings,
        comments, tables); its links keep their targets."""
        for key in list(self._cells):
            src = self._cells[key]
            cell = ws._cell(src.row, src.column, None)
            cell._value, cell.data_type, cell._stored = src._value, src.data_type, src._stored
            cell._style = _style_copy(src._style) if src._style is not None else None
        ws.row_dimensions = {k: dict(v) if isinstance(v, dict) else v for k, v in self.row_dimensions.items()}
        ws._root = self._root or DEFAULT_ROOT
        for kept in self.elements:
            name = kept.local_name
            if name in _REFERS_TO_PARTS:
                continue
            xml = kept.xml
            if name != "hyperlinks":
                # A link to a part the copy does not have (printer settings).
                xml = re.sub(rb"""\s[A-Za-z_][\w.-]*:id\s*=\s*(["'])[^"']*\1""", b"", xml)
            if name == "sheetViews":
                xml = re.sub(rb"""\stabSelected\s*=\s*(["'])[^"']*\1""", b"", xml)
            ws.elements.append(KeptElement(xml, list(kept.namespaces)))
        ws._copied_rels = None
        ws._new_links = list(self._new_links)
        if any(k.local_name == "hyperlinks" for k in ws.elements) and self._part:
            rels = sheet_relationships(self.parent._read_part, self._part)
            links = [(rid, typ, target) for rid, (typ, target, external) in rels.items()
                     if external and typ.endswith("/hyperlink")]
            if links:
                ws._copied_rels = (
                    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                    + "".join(f'<Relationship Id="{attr_escape(rid)}" Type="{attr_escape(typ)}" '
                              f'Target="{attr_escape(target)}" TargetMode="External"/>'
                              for rid, typ, target in links) + "</Relationships>")
        ws._touched = True

    # ---- structure -------------------------------------------------------------------

    def _structure(self):
        """What the sheet holds besides its cells, as its kept elements and
        row attributes now are."""
        elements = []
        for kept in self.elements:
            if kept.local_name in _STRUCTURE:
                try:
                    elements.append(kept.element())
                except Exception:  # noqa: BLE001 - an element that is not XML describes nothing
                    continue
        rows = [(r, list(a.items())) for r, a in self.row_dimensions.items()
                if type(r) is int and isinstance(a, dict) and ("ht" in a or "hidden" in a)]
        wb = self.parent
        rels = sheet_relationships(wb._read_part, self._part) if self._part else {}
        return read_structure(elements, rows, rels, wb._read_part)

    merged_ranges = property(lambda self: self._structure().merged_ranges,
                             doc="The merged ranges (\"A1:D1\"), in the order the sheet lists them.")
    hyperlinks = property(lambda self: self._structure().hyperlinks, doc="The sheet's links (`Hyperlink`).")
    comments = property(lambda self: self._structure().comments, doc="The sheet's comments (`Comment`).")
    column_widths = property(lambda self: self._structure().column_widths,
                             doc="Widths in characters of the columns that have one, by column number.")
    hidden_columns = property(lambda self: self._structure().hidden_columns)
    row_heights = property(lambda self: self._structure().row_heights,
                           doc="Heights in points of the rows that have one, by row number.")
    hidden_rows = property(lambda self: self._structure().hidden_rows)
    frozen_panes = property(lambda self: self._structure().frozen_panes,
                            doc="The first cell not frozen (\"A2\": the first row stays in view), or None.")
    filter_range = property(lambda self: self._structure().filter_range,
                            doc="The range the sheet's filter buttons cover, or None.")

    # ---- formatting, as a new workbook's sheets take it --------------------------

    def set_column(self, columns: Any, width: float | None = None, format: Any = None, hidden: bool = False) -> None:
        """Gives columns ("B", "B:D", a number or a (first, last) pair) a
        width in characters, a format for their empty cells, or hides them;
        what else the columns had is kept."""
        first, last = columns_of(columns)
        if width is not None and (isinstance(width, bool) or not isinstance(width, (int, float))
                                  or not 0 <= width <= 255):
            raise ValueError(f"width is a number of characters from 0 to 255, not {width!r}")
        check_format("format", format)
        if not isinstance(hidden, bool):
            raise TypeError(f"hidden is True or False, not {hidden!r}")
        wb = self.parent
        with wb._lock:
            found = self._kept("cols")
            spans = []  # (min, max, {attribute: value}) as the sheet has them
            if found is not None:
                for m in re.finditer(rb"<(?:[A-Za-z_][\w.-]*:)?col(?=[\s/>])([^>]*?)/?>", found.xml):
                    attrs = dict((k.decode(), v.decode()) for k, _, v in re.findall(
                        rb"""([A-Za-z_][\w.:-]*)\s*=\s*(["'])(.*?)\2""", m.group(1)))
                    try:
                        spans.append((int(attrs.pop("min")), int(attrs.pop("max")), attrs))
                    except (KeyError, ValueError):
                        continue
            style = None if format is None else str(wb._cell_styles.add(wb._formats.format_book().style(format)))
            out = []
            for lo, hi, attrs in spans:  # the parts of spans outside first..last stay as they were
                if hi < first or lo > last:
                    out.append((lo, hi, attrs))
                    continue
                if lo < first:
                    out.append((lo, first - 1, attrs))
                if hi > last:
                    out.append((last + 1, hi, attrs))
            changed = {}
            for lo, hi, attrs in spans:
                if hi >= first and lo <= last:
                    changed = dict(attrs)
                    break
            changed.setdefault("width", "9.140625")
            if width is not None:
                changed["width"], changed["customWidth"] = f"{float(width):.10g}", "1"
            if style is not None:
                changed["style"] = style
            if hidden:
                changed["hidden"] = "1"
            else:
                changed.pop("hidden", None)
            out.append((first, last, changed))
            out.sort(key=lambda span: span[0])
            items = "".join(f'<col min="{lo}" max="{hi}"' + "".join(f' {k}="{attr_escape(v)}"' for k, v in a.items())
                            + "/>" for lo, hi, a in out)
            self._put("cols", f"<cols>{items}</cols>")

    def set_row(self, row: int, height: float | None = None, format: Any = None, hidden: bool = False) -> None:
        """Gives a row a height in points, a format for its empty cells, or hides it."""
        row = index("row", row, MAX_ROW)
        if height is not None and (isinstance(height, bool) or not isinstance(height, (int, float))
                                   or not 0 <= height <= 409):
            raise ValueError(f"height is a number of points from 0 to 409, not {height!r}")
        check_format("format", format)
        if not isinstance(hidden, bool):
            raise TypeError(f"hidden is True or False, not {hidden!r}")
        wb = self.parent
        with wb._lock:
            self._row_dimensions_by_number()
            attrs = dict(self.row_dimensions.get(row) or {})
            if height is not None:
                attrs["ht"], attrs["customHeight"] = f"{height:g}", "1"
            if hidden:
                attrs["hidden"] = "1"
            else:
                attrs.pop("hidden", None)
            if format is not None:
                attrs["s"] = str(wb._cell_styles.add(wb._formats.format_book().style(format)))
                attrs["customFormat"] = "1"
            self.row_dimensions[row] = attrs

    def freeze_panes(self, cell: Any) -> None:
        """Keeps the rows above and the columns left of `cell` ("B2") in view
        while scrolling ("A1" unfreezes); the sheet's other view settings stay."""
        row, column = cell_position(cell)
        with self.parent._lock:
            found = self._kept("sheetViews")
            head = b'<sheetView workbookViewId="0">'
            if found is not None:
                m = re.search(rb"<(?:[A-Za-z_][\w.-]*:)?sheetView(?=[\s/>])([^>]*?)/?>", found.xml)
                if m is not None:
                    head = b"<sheetView" + m.group(1) + b">"
            pane = ""
            if (row, column) != (1, 1):
                split = (f' xSplit="{column - 1}"' if column > 1 else "") + (f' ySplit="{row - 1}"' if row > 1 else "")
                which = "bottomRight" if row > 1 and column > 1 else "bottomLeft" if row > 1 else "topRight"
                top = f"{get_column_letter(column)}{row}"
                pane = (f'<pane{split} topLeftCell="{top}" activePane="{which}" state="frozen"/>'
                        f'<selection pane="{which}" activeCell="{top}" sqref="{top}"/>')
            self._put("sheetViews", "<sheetViews>" + head.decode("utf-8") + pane + "</sheetView></sheetViews>")

    def autofilter(self, ref: str) -> None:
        """Puts filter buttons on the first row of `ref` ("A1:D100")."""
        bounds = cell_range(ref, "ref")
        with self.parent._lock:
            self._put("autoFilter", f'<autoFilter ref="{ref_text(bounds)}"/>')

    def merge_range(self, ref: str) -> None:
        """Merges the cells of `ref` ("A1:D1") into one; ranges may not overlap."""
        r0, r1, c0, c1 = bounds = cell_range(ref, "ref")
        if r0 == r1 and c0 == c1:
            raise ValueError(f"ref {ref!r} is one cell; a merged range spans two or more")
        with self.parent._lock:
            merged = self.merged_ranges
            for other in merged:
                o = cell_range(other)
                if r0 <= o[1] and o[0] <= r1 and c0 <= o[3] and o[2] <= c1:
                    raise ValueError(f"ref {ref!r} overlaps the merged range {other!r}")
            refs = [*merged, ref_text(bounds)]
            self._put("mergeCells", f'<mergeCells count="{len(refs)}">'
                      + "".join(f'<mergeCell ref="{r}"/>' for r in refs) + "</mergeCells>")

    def add_hyperlink(self, cell: Any, target: str, tooltip: str | None = None) -> None:
        """Links a cell to a place in the workbook ("Sheet2!A1", "#Sheet2!A1",
        a defined name) or to a URL ("https://...")."""
        row, column = cell_position(cell)
        check_text("target", target, empty=False)
        if tooltip is not None:
            check_text("tooltip", tooltip)
        ref = f"{get_column_letter(column)}{row}"
        with self.parent._lock:
            found = self._kept("hyperlinks")
            items = b""
            if found is not None:
                m = re.search(rb"<((?:[A-Za-z_][\w.-]*:)?)hyperlinks(?=[\s>])[^>]*>(.*)</\1hyperlinks\s*>", found.xml,
                              re.S)
                if m is None:
                    raise ValueError(f"sheet {self.title!r}: its links are not in a form corvel can add to")
                items = m.group(2)
            attrs = f'ref="{ref}"'
            if URL.match(target) and not target.startswith("#"):
                rid = f"rIdL{len(self._new_links) + 1}"
                while rid.encode() in (found.xml if found is not None else b""):
                    rid += "x"
                self._new_links.append((rid, target))
                attrs += f' r:id="{rid}"'
            else:
                attrs += f' location="{attr_escape(target.lstrip("#"))}"'
            if tooltip:
                attrs += f' tooltip="{attr_escape(tooltip)}"'
            self._put("hyperlinks", "<hyperlinks>" + items.decode("utf-8") + f"<hyperlink {attrs}/></hyperlinks>",
                      relationships=True)

    def add_comment(self, cell: Any, text: str, author: str | None = None) -> None:
        """Gives a cell a comment (a note), shown when the pointer rests on
        it; a cell that has one keeps it (ValueError)."""
        row, column = cell_position(cell)
        check_text("text", text)
        if author is not None:
            check_text("author", author)
        with self.parent._lock:
            if self._comment_at(row, column) is not None or any(
                    (r, c) == (row, column) for r, c, *_ in self._new_notes):
                raise ValueError(f"cell {get_column_letter(column)}{row} has a comment already")
            if self._notes_plan is None:
                self._notes_plan = self._plan_notes()
            self._new_notes.append((row, column, text, author or ""))
            self._touched = True

    def _plan_notes(self):
        """Where this sheet's new comments go: its comments part and its
        drawing of notes when it has both; new ones when it has neither."""
        wb = self.parent
        rels = sheet_relationships(wb._read_part, self._part) if self._part else {}
        comments = next((t for typ, t, ext in rels.values() if typ.endswith("/comments") and not ext), None)
        drawing = next((t for typ, t, ext in rels.values() if typ.endswith("/vmlDrawing") and not ext), None)
        if comments and drawing:
            return ("append", comments, drawing)
        if comments or drawing or self._kept("legacyDrawing") is not None:
            raise ValueError(f"sheet {self.title!r} has a drawing of notes or controls that corvel cannot add "
                             "comments to")
        n = wb._new_part_number("xl/comments{}.xml", "xl/drawings/vmlDrawing{}.vml")
        folder = posixpath.dirname(self._part) if self._part else "xl/worksheets"
        taken = set(rels) | {rid for rid, _ in self._new_links}
        k = 1
        while f"rIdN{k}" in taken or f"rIdN{k + 1}" in taken:
            k += 2
        comments, drawing = f"xl/comments{n}.xml", f"xl/drawings/vmlDrawing{n}.vml"
        added = [(f"rIdN{k}", f"{parts.R_NS[0]}/comments", posixpath.relpath(comments, folder)),
                 (f"rIdN{k + 1}", f"{parts.R_NS[0]}/vmlDrawing", posixpath.relpath(drawing, folder))]
        self._put("legacyDrawing", f'<legacyDrawing r:id="rIdN{k + 1}"/>', relationships=True)
        return ("create", comments, drawing, added, n)

    def _notes_parts(self, read):
        """{part name: bytes} of the comments and drawing parts with the new
        comments; `read(name)` gives a part's bytes as the save has them."""
        if not self._new_notes:
            return {}
        plan = self._notes_plan
        if plan[0] == "create":
            comments, drawing = notes_xml(self._new_notes, plan[4])
            return {plan[1]: comments.encode("utf-8"), plan[2]: drawing.encode("utf-8")}
        comments, drawing = read(plan[1]), read(plan[2])
        if comments is None or drawing is None:
            raise ValueError(f"sheet {self.title!r}: its comments part is missing; the workbook was not saved")
        return {plan[1]: sheets.add_comments(comments, self._new_notes),
                plan[2]: sheets.add_note_shapes(drawing, self._new_notes)}

    def _relationships(self, existing):
        """The sheet's relationships part (bytes or None) with the links
        add_hyperlink added and the parts of new comments."""
        extra = self._notes_plan[3] if self._notes_plan and self._notes_plan[0] == "create" and self._new_notes else []
        if not self._new_links and not extra:
            return existing
        items = "".join(f'<Relationship Id="{rid}" Type="{parts.R_NS[0]}/hyperlink" Target="{attr_escape(url)}" '
                        'TargetMode="External"/>' for rid, url in self._new_links).encode("utf-8")
        items += "".join(f'<Relationship Id="{rid}" Type="{typ}" Target="{attr_escape(target)}"/>'
                         for rid, typ, target in extra).encode("utf-8")
        if existing is None:
            return (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="'
                    b'http://schemas.openxmlformats.org/package/2006/relationships">' + items + b"</Relationships>")
        if isinstance(existing, str):
            existing = existing.encode("utf-8")
        end = existing.rfind(b"</")
        return existing[:end] + items + existing[end:]

    def _kept(self, name):
        return next((e for e in self.elements if e.local_name == name), None)

    def _put(self, name, xml, relationships=False):
        """Puts a kept element in place of the one of its name, or where the
        sheet's order of elements wants it; in the main namespace however
        the part's root binds it."""
        bindings = (self._root or DEFAULT_ROOT)[2]
        main = bindings.get("") if bindings.get("") in (MAIN_NS, STRICT_MAIN_NS) else None
        namespaces = [("", main or MAIN_NS)]
        head_end = xml.index(">") if not xml.startswith("<" + name + "/") else len(name) + 1
        declare = "" if main else f' xmlns="{MAIN_NS}"'
        if relationships:
            declare += f' xmlns:r="{parts.R_NS[1] if main == STRICT_MAIN_NS else parts.R_NS[0]}"'
            namespaces.append(("r", parts.R_NS[0]))
        if declare:
            xml = xml[:head_end].rstrip("/") + declare + ("/" if xml[head_end - 1] == "/" else "") + xml[head_end:]
        element = KeptElement(xml.encode("utf-8"), namespaces)
        for i, kept in enumerate(self.elements):
            if kept.local_name == name:
                self.elements[i] = element
                return
        rank = ORDER.index(name)
        at = next((i for i, kept in enumerate(self.elements)
                   if kept.local_name in ORDER and ORDER.index(kept.local_name) > rank), len(self.elements))
        self.elements.insert(at, element)

    def _hyperlink_at(self, row, column):
        return _covering(self._structure().hyperlinks, row, column)

    def _comment_at(self, row, column):
        return _covering(self._structure().comments, row, column)

    def _format_of(self, cell):
        with self.parent._lock:
            return self.parent._formats.format_of(cell._style)

    def _set_format(self, cell, fmt):
        check_format("format", fmt)
        wb = self.parent
        with wb._lock:
            if fmt is None:
                style = None
            else:
                kind = next((k for k in _DATE_KINDS if isinstance(cell._value, k)), None)
                style = StyleArray(wb._formats.format_book().style(fmt, DATE_FORMAT_ID.get(kind)))
            cell._style = style
            self._touched = True

    # ---- cells -----------------------------------------------------------------------

    def cell(self, row: int | str, column: int | str | None = None, value: Any = None) -> Cell:
        """The cell at (row, column), 1-based, or at "B7"; created empty when
        absent.  A `value` other than None is stored in it."""
        if not (type(row) is int and type(column) is int and 0 < row <= MAX_ROW and 0 < column <= MAX_COLUMN):
            if isinstance(row, str) and column is None:
                row, column = cell_position(row)
            else:
                row, column = index("row", row, MAX_ROW), index("column", column, MAX_COLUMN, True)
        with self.parent._lock:
            return self._cell(row, column, value)

    def _cell(self, row, column, value):
        key = (row, column)
        cell = self._cells.get(key)
        if cell is None:
            cell = Cell(self, row, column)
            self._cells[key] = cell
            if self._last_row is not None and row > self._last_row:
                self._last_row = row
        if value is not None:
            cell.value = value
        return cell

    def _cell_changed(self, cell, old, new):
        """Called by a cell of this sheet given a value."""
        self._touched = True
        wb = self.parent
        if isinstance(new, _DATES):
            wb._formats.give_date_format(cell, new)
        wb._values_changed = True
        if not wb._formulas_changed and (is_formula(old) or is_formula(new)):
            wb._formulas_changed = True

    def _remember_loaded(self):
        """Notes what the load gave besides the cells, for _unchanged."""
        self._touched = False
        self._as_loaded = (_kept_state(self.elements), _digest(self.row_dimensions), self._root)

    def _unchanged(self):
        """Whether nothing of the sheet changed since the load: its cells,
        its kept elements, its row attributes.  Such a sheet is saved by
        copying its part as stored.  Cells made empty by cell() or
        iter_rows() change nothing: a cell without a value or a style is not
        written."""
        if self._touched or self._as_loaded is None:
            return False
        kept, rows, root = self._as_loaded
        return root is self._root and _kept_state(self.elements) == kept and _digest(self.row_dimensions) == rows

    def __getitem__(self, coordinate: str) -> Cell:
        row, column = cell_position(coordinate)
        return self.cell(row, column)

    def __setitem__(self, coordinate: str, value: Any) -> None:
        self[coordinate].value = value

    @property
    def dimensions(self) -> tuple[int, int, int, int] | None:
        """The used range as (min_row, max_row, min_col, max_col), or None."""
        with self.parent._lock:
            return self._dimensions()

    def _dimensions(self, values_only=False):
        """The used range; with `values_only`, of the cells holding a value
        (a sheet stretched by empty formatted cells is not iterated over)."""
        cells = self._cells
        if isinstance(cells, dict) or cells._in_dict_mode():
            # Keys of any kind: the cells themselves know where they are.
            placed = [cells[k] for k in list(cells)]
            if values_only:
                placed = [c for c in placed if c.value is not None]
            if not placed:
                return None
            rows = [c.row for c in placed]
            cols = [c.column for c in placed]
            return min(rows), max(rows), min(cols), max(cols)
        return cells._value_bounds() if values_only else cells._bounds()

    def used_range(self) -> tuple[int, int, int, int] | None:
        """(min_row, max_row, min_col, max_col) of the cells the sheet holds
        (empty ones with a style included), or None for a sheet without cells."""
        return self.dimensions

    @property
    def dimension(self) -> str | None:
        """The used range as text ("A1:D9"), or None."""
        d = self.dimensions
        return None if d is None else ref_text((d[0], d[1], d[2], d[3]))

    def rows(self, min_row: int | str = 1, max_row: int | None = None, min_col: int | str = 1,
             max_col: int | str | None = None, *, values: bool = True) -> Iterator[tuple[Any, ...]]:
        """The rows from `min_row` to `max_row`, one tuple each, of values
        (or of cells with `values=False`) from `min_col` to `max_col`
        (numbers, or letters for columns); or over a range given as text:
        `rows("B2:D9")`, `rows("B:D")`, `rows("3:7")`.  As a read-only
        sheet's rows: they end at the last row holding a value, and a row
        ends at its last cell unless `max_col` is given."""
        min_row, max_row, min_col, max_col = rows_args(min_row, max_row, min_col, max_col)
        if not isinstance(values, bool):
            raise TypeError(f"values is True or False, not {values!r}")
        with self.parent._lock:
            bounds, filled = self._dimensions(), self._dimensions(values_only=True)
        if max_row is None:
            max_row = filled[1] if filled else 0
        if max_row < min_row:
            return
        ragged = max_col is None
        last_col = max_col if max_col is not None else (bounds[3] if bounds else 0)
        if last_col < min_col:
            return  # no cells: no rows
        cells = self._cells
        blank: tuple[Any, ...] = () if ragged else (None,) * (last_col - min_col + 1)
        owed = 0  # empty rows yielded only when a row with content follows them
        if not values and not ragged:
            blank = (EMPTY_CELL,) * (last_col - min_col + 1)
        for r in range(min_row, max_row + 1):
            # A row ends at its last cell; looked for without making cells.
            last = last_col
            while last >= min_col and (r, last) not in cells:
                last -= 1
            if last < min_col:
                owed += 1
                continue
            # Up to the last cell only: reading makes no cells past it.
            row = next(self.iter_rows(r, r, min_col, last, values_only=values))
            if values and all(v is None for v in row):
                owed += 1
                continue
            if not ragged and last < last_col:
                row += (None if values else EMPTY_CELL,) * (last_col - last)
            for _ in range(owed):
                yield blank
            owed = 0
            yield row

    @property
    def max_row(self) -> int:
        d = self.dimensions
        return d[1] if d else 1

    @property
    def max_column(self) -> int:
        d = self.dimensions
        return d[3] if d else 1

    def iter_rows(self, min_row: int = 1, max_row: int | None = None, min_col: int = 1, max_col: int | None = None,
                  values_only: bool = False) -> Iterator[tuple[Any, ...]]:
        """Rows of cells (or values) over the given range, by default the used
        range; missing cells in the range are created empty, as `cell()`
        does, except that values over a range mostly without cells (a sheet
        with a cell far from the others) are read without creating any."""
        # By default the rows end at the last one holding a value (empty
        # formatted cells far below the data are not iterated over) and the
        # columns at the last column holding a cell.
        if max_row is None or max_col is None:
            with self.parent._lock:
                filled, bounds = self._dimensions(values_only=True), self._dimensions()
            if max_row is None:
                max_row = filled[1] if filled else 1
            if max_col is None:
                max_col = bounds[3] if bounds else 1
        min_row, max_row = check_index("min_row", min_row, MAX_ROW), check_index("max_row", max_row, MAX_ROW)
        min_col, max_col = check_index("min_col", min_col, MAX_COLUMN), check_index("max_col", max_col, MAX_COLUMN)
        store = self._cells
        fast = not isinstance(store, dict) and not store._in_dict_mode()
        # Filling such a range with empty cells would take memory for every
        # position of it (billions for a cell at XFD1048576).
        area = max(0, max_row - min_row + 1) * max(0, max_col - min_col + 1)
        sparse = values_only and (not fast or 2 * len(store) < area)
        lock = self.parent._lock
        for r in range(min_row, max_row + 1):
            # The lock is held while a row is made, not across the yield: a
            # thread reading rows and one setting cells take turns.
            with lock:
                if sparse:
                    row = tuple(self._value_at(r, c, fast) for c in range(min_col, max_col + 1))
                elif fast:
                    row, created = store._row(r, min_col, max_col, values_only)
                    if created and self._last_row is not None and r > self._last_row:
                        self._last_row = r
                else:
                    cells = tuple(self._cell(r, c, None) for c in range(min_col, max_col + 1))
                    row = tuple(c.value for c in cells) if values_only else cells
            yield row

    def _value_at(self, row, column, fast):
        """The value at a position; None where there is no cell (none is made)."""
        key = (row, column)
        if key not in self._cells:
            return None
        return self._cells._row(row, column, column, True)[0][0] if fast else self._cells[key].value

    def values(self) -> Iterator[tuple[Any, ...]]:
        yield from self.iter_rows(values_only=True)

    def append(self, values: Iterable[Any]) -> None:
        """Adds a row below the last row that holds cells (row 1 of an empty
        sheet); None leaves a cell empty."""
        values = row_values(values)
        with self.parent._lock:
            if self._last_row is None:
                bounds = self._dimensions()
                self._last_row = 0 if bounds is None else bounds[1]
            row = self._last_row + 1
            if row > MAX_ROW:
                raise ValueError(f"sheet {self.title!r} is full: a sheet holds at most {MAX_ROW:,} rows")
            if len(values) > MAX_COLUMN:
                raise ValueError(f"a row holds at most {MAX_COLUMN:,} cells, not {len(values):,}")
            for column, value in enumerate(values, 1):
                if value is not None:
                    self._cell(row, column, value)

    # ---- loading -----------------------------------------------------------------------

    def _replay(self, actions):
        for action in actions:
            if action[0] == "warn":
                warnings.warn(action[1])
            elif len(action) == 3:
                self.elements.append(KeptElement(action[1], action[2]))
            else:
                self.elements.append(KeptElement(ET.tostring(action[1]), []))

    def _load(self, open_part, parser, styles):
        """Loads the cells of a worksheet part; falls back to the pure-Python
        reader when the engine declines."""
        with open_part() as f:
            self._root = _root_start(f.read(1 << 16))
        actions = []
        # Row attributes of other namespaces are kept with the prefixes the
        # root binds (the rows are written below it).
        parser.namespace_prefixes = {uri: p for p, uri in self._root[2].items() if p}
        try:
            with open_part() as f:
                _corvel.bind_cells(f, parser, self, self._cells, self.parent._cell_styles, Cell, reader_helpers(),
                                   actions)
        except (NativeFallback, IndexError):
            # IndexError: a shared string past the end of the table; the
            # pure-Python reader names the cell in a clear error.
            self._load_python(open_part, parser, styles)
            return
        self._keep_row_dimensions(parser.row_dimensions)
        self._replay(actions)
        self._remember_loaded()

    def _load_python(self, open_part, parser, styles):
        if self._root is None:
            with open_part() as f:
                self._root = _root_start(f.read(1 << 16))
        self.used_python = True
        parser.row_dimensions.clear()
        parser.keep_all_row_attributes = True
        cells = {}
        with open_part() as f:
            reader = PythonSheetReader(f, parser, where=f"sheet {self.title!r}")
            for _, row in reader.rows(full=True):
                for r, c, value, data_type, style_id, _, _, stored in row:
                    cell = Cell(self, r, c, style_array=_style_copy(style_for_id(self.parent._cell_styles, style_id)))
                    cell._value = value
                    cell.data_type = data_type
                    cell._stored = stored
                    cells[(r, c)] = cell
        self._cells = cells
        self._keep_row_dimensions(parser.row_dimensions)
        self._replay(reader.actions)
        self._remember_loaded()

    def _keep_row_dimensions(self, found):
        """Row attributes by row number, with qualified attribute names as the
        part's root binds them (the row number itself is not kept)."""
        prefixes = {uri: p for p, uri in (self._root[2] if self._root else {}).items() if p}
        dims = {}
        for row, attrs in found.items():
            kept = {}
            for name, value in attrs.items():
                if name.startswith("{"):
                    uri, local = name[1:].split("}", 1)
                    if uri not in prefixes:
                        continue  # bound below the root: cannot be written back
                    name = f"{prefixes[uri]}:{local}"
                if name != "r":
                    kept[name] = value
            dims[int(row)] = kept
        self.row_dimensions = dims

    # ---- saving ------------------------------------------------------------------------

    def _rows(self):
        """(row, cells) in order, for cells kept under keys of any kind."""
        by_row = {}
        for key in list(self._cells):
            cell = self._cells[key]
            by_row.setdefault(cell.row, []).append(cell)
        for row in sorted(by_row):
            yield row, sorted(by_row[row], key=lambda c: c.column)

    def _row_dimensions_by_number(self):
        """row_dimensions with every key a row number (an int; text such as
        "3" is read as one); ValueError naming a key that is none."""
        dims = self.row_dimensions
        if all(type(k) is int and 1 <= k <= MAX_ROW for k in dims):
            return
        fixed = {}
        for key, value in dims.items():
            try:
                row = int(key) if isinstance(key, (str, bytes)) else operator.index(key)
            except (TypeError, ValueError):
                raise ValueError(f"sheet {self.title!r}: row_dimensions key {key!r} is not a row number") from None
            if not 1 <= row <= MAX_ROW:
                raise ValueError(f"sheet {self.title!r}: row_dimensions key {key!r} is not a row of a sheet "
                                 f"(1 to {MAX_ROW:,})")
            fixed[row] = value
        self.row_dimensions = fixed

    def _write_xml(self, out, lxml=False):
        """Writes the worksheet part to `out` (a binary stream)."""
        self._row_dimensions_by_number()
        tag, qname, bindings = self._root
        prefix = qname.split(":")[0] + ":" if ":" in qname else ""
        out.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + tag)
        before = [e for e in self.elements if _local(e) in BEFORE_CELLS]
        after = [e for e in self.elements if _local(e) not in BEFORE_CELLS]
        for e in before:
            if _local(e) == "dimension":
                d = self.dimensions
                ref = "A1" if d is None else f"{get_column_letter(d[2])}{d[0]}:{get_column_letter(d[3])}{d[1]}"
                out.write(f'<{prefix}dimension ref="{ref}"/>'.encode())
            else:
                out.write(e.xml)
        # Rows and cells are written unprefixed: in the main namespace by
        # default unless the root binds it to a prefix only.
        first = [bindings.get("") != MAIN_NS and bindings.get("") != STRICT_MAIN_NS]
        main = bindings.get(qname.split(":")[0], MAIN_NS) if prefix else MAIN_NS

        def write(piece):
            data = piece if isinstance(piece, bytes) else piece.encode("utf-8", "surrogatepass")
            if first[0] and data.startswith(b"<sheetData>"):
                data = f'<sheetData xmlns="{main}">'.encode() + data[len(b"<sheetData>"):]
            first[0] = False
            out.write(data)

        writer = _corvel.SheetWriter(self, write, lxml, writer_helpers(lxml))
        writer.write_sheet_data(self._rows)
        for e in after:
            out.write(e.xml)
        out.write(f"</{qname}>".encode())


# Kept elements that refer to other parts through relationships: a copy of a
# sheet goes without them.
_REFERS_TO_PARTS = frozenset({"drawing", "legacyDrawing", "legacyDrawingHF", "tableParts", "picture", "oleObjects",
                              "controls", "webPublishItems", "drawingHF"})
# The order a worksheet's children take around its cells ("sheetData").
ORDER = ("sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
         "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews",
         "mergeCells", "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions",
         "pageMargins", "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches",
         "ignoredErrors", "smartTags", "drawing", "drawingHF", "legacyDrawing", "legacyDrawingHF", "picture",
         "oleObjects", "controls", "webPublishItems", "tableParts", "extLst")
_STRUCTURE = frozenset({"mergeCells", "hyperlinks", "cols", "sheetViews", "autoFilter"})
_DATE_KINDS = (datetime.datetime, datetime.date, datetime.time, datetime.timedelta)


def _covering(items, row, column):
    """The first item whose ref covers the cell, or None."""
    for item in items:
        r0, r1, c0, c1 = parse_range(item.ref)
        if r0 <= row <= r1 and c0 <= column <= c1:
            return item
    return None


def _kept_state(elements):
    """What identifies the kept elements as they are: each element with its
    bytes and namespaces (bytes cannot change in place)."""
    return [(e, e.xml, tuple(e.namespaces)) for e in elements]


def _digest(row_dimensions):
    """A digest of the row attributes; None when they cannot be pickled
    (something the load did not put there: counted as a change)."""
    try:
        return hashlib.blake2b(pickle.dumps(row_dimensions, protocol=5), digest_size=20).digest()
    except Exception:
        return object()


def _local(kept):
    return kept.local_name


def _style_copy(style):
    return type(style)(style)


