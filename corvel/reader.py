"""Reading worksheet metadata: the native engine first, pure Python when it declines."""

import xml.etree.ElementTree as ET

from corvel import _corvel
from corvel._corvel import NativeFallback

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
DIMENSION = f"{{{MAIN_NS}}}dimension"
SHEET_DATA = f"{{{MAIN_NS}}}sheetData"


def parse_snippet(snippet, namespaces):
    """Parse a captured element with the namespace bindings that were in scope."""
    decls = "".join(
        f' xmlns{":" + p if p else ""}="{_attr_escape(uri)}"' for p, uri in namespaces
    )
    wrapper = f"<_{decls}>".encode() + snippet + b"</_>"
    return ET.fromstring(wrapper)[0]


def _attr_escape(s):
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")


def find_dimension_py(source):
    """The `ref` of the worksheet's dimension element before the end of sheetData, or None.

    Pure-Python path (ElementTree over expat), used when the engine declines.
    """
    parser = ET.XMLPullParser(events=("start", "end"))
    inside = False
    while True:
        chunk = source.read(65536)
        if chunk:
            parser.feed(chunk)
        else:
            parser.close()
        for event, elem in parser.read_events():
            if event == "start" and elem.tag == DIMENSION:
                inside = True
            elif event == "end" and elem.tag == DIMENSION and inside:
                return elem.get("ref")
            elif event == "end" and elem.tag == SHEET_DATA:
                return None
        if not chunk:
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
