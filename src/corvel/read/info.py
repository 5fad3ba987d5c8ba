"""An overview of a workbook without loading its cells.

`workbook_info(file)` tells, for each worksheet: the used range its
dimension element declares and the one its cells really span, the non-cell
elements it holds (merged cells, column widths, conditional formats, data
validations, hyperlinks, drawings, tables, ... as names and counts), how
many rows carry their own formatting, and the style of the cells at the
corners of the used range.
"""

from __future__ import annotations

import json
from typing import IO, Any
import os
from collections import Counter
from dataclasses import asdict, dataclass, field

from corvel.container import parts
from corvel.container.archive import describe, open_package
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.errors import reading
from corvel.formula import get_column_letter
from corvel.read import dimension, helpers
from corvel.read.parser import WorksheetParser
from corvel.read.prescan import prescan
from corvel.read.sheet import ReadOnlySheet
from corvel.read.workbook import range_bounds, range_ref
from corvel.styles import Styles

# Elements that only wrap a list of items: their items are what is counted.

# Elements that only wrap a list of items: their items are what is counted.
CONTAINERS = frozenset({
    "mergeCells", "cols", "hyperlinks", "dataValidations", "tableParts", "ignoredErrors", "protectedRanges",
    "customSheetViews", "rowBreaks", "colBreaks", "controls", "oleObjects", "scenarios", "cellWatches",
    "extLst", "sheetViews",
})


def _local(tag):
    return tag.rsplit("}", 1)[-1]


@dataclass
class SheetInfo:
    """One worksheet of `workbook_info`.

    `declared` is the range the sheet's dimension element gives (None
    without one), `scanned` the range its cells span (None when it has no
    cells, or when the cells were not scanned).  `elements` counts the
    non-cell elements by name, in document order; for a list element such as
    mergeCells its items are counted (mergeCell: 3).  `corner_styles` maps
    each corner of the used range that holds a cell to its style id and
    number format.  `state` is "visible", "hidden" or "veryHidden".
    """

    name: str
    part: str
    size: int
    declared: str | None
    scanned: str | None
    elements: dict[str, int] = field(default_factory=dict)
    formatted_rows: int = 0
    corner_styles: dict[str, dict[str, Any]] = field(default_factory=dict)
    used_python: bool = False
    state: str = "visible"


def workbook_info(file: str | os.PathLike[str] | IO[bytes], scan: bool = True) -> list[SheetInfo]:
    """The overview of every worksheet of an .xlsx (a path or a binary file
    object).  With `scan=False` the cells are not read at all: `scanned` is
    None and the corners are those of the declared range."""
    out = []
    with open_package(file) as zf, reading(describe(file)):
        styles_part = parts.styles_part(zf)
        styles = Styles.from_xml(zf.read(styles_part)) if styles_part in zf.NameToInfo else Styles()
        strings = []
        if scan:
            ss = parts.shared_strings_part(zf)
            if ss in zf.NameToInfo:
                strings = helpers.read_shared_strings(lambda: zf.open(ss))
        epoch = MAC_EPOCH if parts.uses_1904_epoch(zf) else WINDOWS_EPOCH
        for name, part, kind, state in parts.sheets(zf):
            if kind == "worksheet":
                out.append(_sheet_info(zf, name, part, styles, strings, epoch, scan))
                out[-1].state = state
    return out


def _sheet_info(zf, name, part, styles, strings, epoch, scan):
    def open_part():
        return zf.open(part)

    scanned = None
    used_python = False
    if scan:
        parser = WorksheetParser(strings, epoch=epoch)
        ws = ReadOnlySheet.of_part(open_part, parser, name=name)
        scanned = ws._used_range(parser)
        used_python = ws.used_python
    declared = dimension.find_dimension(open_part)
    bounds = scanned if scan else range_bounds(declared)
    corners = []
    if bounds is not None:
        r0, r1, c0, c1 = bounds
        corners = list(dict.fromkeys([(r0, c0), (r0, c1), (r1, c0), (r1, c1)]))
    found = prescan(open_part, want_rows=True, corners=corners)

    elements = Counter()
    for elem in found.head + found.tail:
        local = _local(elem.tag)
        if local in CONTAINERS and len(elem):
            elements.update(_local(child.tag) for child in elem)
        else:
            elements[local] += 1
    corner_styles = {}
    for (row, col) in corners:
        if (row, col) in found.corners:
            s = found.corners[(row, col)]
            try:
                style = int(s) if s is not None else 0
            except ValueError:
                style = 0
            corner_styles[f"{get_column_letter(col)}{row}"] = {
                "style": style, "number_format": styles.number_format(style)}
    return SheetInfo(
        name=name, part=part, size=zf.getinfo(part).file_size, declared=declared, scanned=range_ref(scanned),
        elements=dict(elements), formatted_rows=len(found.rows), corner_styles=corner_styles,
        used_python=used_python or found.used_python)


def to_json(infos: list[SheetInfo]) -> str:
    """The overview as a JSON document (a list with one object per sheet)."""
    return json.dumps([asdict(i) for i in infos], indent=2, ensure_ascii=False)


def to_text(infos: list[SheetInfo]) -> str:
    """The overview as a readable table, one block per sheet."""
    lines = []
    for i in infos:
        shown_state = "" if i.state == "visible" else f", {i.state}"
        lines.append(f"{i.name}  ({i.part}, {i.size:,} bytes{shown_state})")
        lines.append(f"  used range   declared {i.declared or '-'}, scanned {i.scanned or '-'}")
        lines.append(f"  rows         {i.formatted_rows:,} with their own formatting")
        shown = ", ".join(f"{k} {v}" for k, v in i.elements.items()) or "-"
        lines.append(f"  elements     {shown}")
        corners = ", ".join(f"{k}: style {v['style']} ({v['number_format']})" for k, v in i.corner_styles.items())
        lines.append(f"  corners      {corners or '-'}")
    return "\n".join(lines)
