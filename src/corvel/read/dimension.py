"""A worksheet's declared used range (its `dimension` element), read
without its cells: the engine first, pure Python when it declines."""

from corvel import _corvel
from corvel._corvel import NativeFallback
from corvel.xmlutil import MAIN_NS, iterparse, parse_snippet

DIMENSION = f"{{{MAIN_NS}}}dimension"
SHEET_DATA = f"{{{MAIN_NS}}}sheetData"


def find_dimension_py(source):
    """The `ref` of the worksheet's dimension element before the end of sheetData, or None.

    Pure-Python path (ElementTree over expat), used when the engine declines.
    """
    inside = False
    for event, elem in iterparse(source, "the worksheet"):
        if event == "start" and elem.tag == DIMENSION:
            inside = True
        elif event == "end" and elem.tag == DIMENSION and inside:
            return elem.get("ref")
        elif event == "end" and elem.tag == SHEET_DATA:
            return None
    return None


def find_dimension(open_part):
    """The dimension `ref` of a worksheet part; `open_part()` opens a fresh stream."""
    with open_part() as f:
        try:
            found = _corvel.find_dimension(f)
        except NativeFallback:
            found = False
    if found is False:
        with open_part() as f:
            return find_dimension_py(f)
    if found is None:
        return None
    return parse_snippet(*found).get("ref")
