"""A worksheet's non-cell elements, formatted rows and corner styles, read
in one quick pass that builds no cells."""

from dataclasses import dataclass, field

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.read.helpers import _COORDINATE, _ROW_INDEX, reader_helpers
from corvel.xmlutil import MAIN_NS, iterparse, parse_snippet

SHEET_DATA = f"{{{MAIN_NS}}}sheetData"
ROW = f"{{{MAIN_NS}}}row"
CELL = f"{{{MAIN_NS}}}c"


@dataclass
class SheetScan:
    """What a pre-scan found in a worksheet part.

    `head` and `tail` are the elements before and after the cells
    (ElementTree elements), `rows` the formatted rows as (row number,
    [(attribute, value), ...]) with prefixed attributes named "{uri}local",
    and `corners` maps each requested (row, column) that holds a cell to the
    cell's style attribute text (None when it has none).
    """

    head: list = field(default_factory=list)
    tail: list = field(default_factory=list)
    rows: list = field(default_factory=list)
    corners: dict = field(default_factory=dict)
    used_python: bool = False


def prescan_py(source, want_rows=False, corners=(), row_index=_ROW_INDEX):
    """The pure-Python pre-scan (ElementTree), with the engine's result shape
    except that `head` and `tail` hold elements instead of raw XML."""
    wanted = {(int(r), int(c)) for r, c in corners or ()}
    scan = SheetScan(used_python=True)
    depth = 0
    root = sheet_data = None
    met = False
    row = col = 0
    for event, elem in iterparse(source, "the worksheet"):
        if event == "start":
            depth += 1
            if depth == 1:
                root = elem
            elif depth == 2 and elem.tag == SHEET_DATA and not met:
                sheet_data = elem
            continue
        depth -= 1
        if depth == 1:
            if elem is sheet_data:
                met = True
                sheet_data = None
            else:
                (scan.tail if met else scan.head).append(elem)
            root.remove(elem)
        elif sheet_data is not None and depth == 2 and elem.tag == ROW:
            r = elem.get("r")
            row = row + 1 if r is None else int(row_index(r))
            if want_rows and any(k not in ("r", "spans") for k in elem.attrib if k[0] != "{"):
                scan.rows.append((row, list(elem.attrib.items())))
            col = 0
            for c in elem.iter(CELL):
                ref = c.get("r") or None  # an empty reference counts as none, as the readers count it
                if ref is None:
                    col += 1
                    key = (row, col)
                else:
                    key = _COORDINATE(ref)
                    col = key[1]
                if key in wanted:
                    scan.corners[key] = c.get("s")
            sheet_data.clear()  # memory stays flat however many rows
    return scan


def prescan(open_part, want_rows=False, corners=()):
    """Pre-scans a worksheet part; `open_part()` opens a fresh binary stream.

    The engine scans; when it declines, the pure-Python pre-scan does.
    """
    corners = list(corners or ())
    with open_part() as f:
        try:
            found = _corvel.prescan_sheet(f, bool(want_rows), corners, reader_helpers())
        except NativeFallback:
            found = None
    if found is None:
        with open_part() as f:
            return prescan_py(f, want_rows, corners)
    return SheetScan(
        head=[parse_snippet(x, ns) for x, ns in found["head"]],
        tail=[parse_snippet(x, ns) for x, ns in found["tail"]],
        rows=found["rows"],
        corners=found["corners"],
    )
