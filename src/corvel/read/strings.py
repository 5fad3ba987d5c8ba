"""Plain and rich content of SpreadsheetML text elements (<si>, <is>), in Python.

The plain content of a text element is the text of its last direct <t> child
followed by the text of the last <t> of each <r> run, in order; phonetic runs
(<rPh>) and properties contribute nothing.  "Text of <t>" is the character
data before its first child element, as ElementTree's `.text` gives it.
Element names are matched by local name only.
"""

import re
import xml.etree.ElementTree as ET
from typing import NamedTuple

from corvel.xmlutil import MAIN_NS, iterparse, parse_snippet


# Run properties this package represents in rich text: the font attributes of
# a run, each with the attributes that carry its value.
FONT_PROPERTIES = {
    "rFont": {"val"}, "charset": {"val"}, "family": {"val"}, "b": {"val"}, "i": {"val"},
    "strike": {"val"}, "outline": {"val"}, "shadow": {"val"}, "condense": {"val"}, "extend": {"val"},
    "color": {"auto", "indexed", "rgb", "theme", "tint"}, "sz": {"val"}, "u": {"val"},
    "vertAlign": {"val"}, "scheme": {"val"},
}

# Child names whose presence the engine must hand back as raw XML.  This
# package reads every unknown child of an item or a run as ignorable (as the
# engine does), so no name needs it; the sets exist so that a reader with a
# richer model can claim names without changing the engine.
TEXT_DANGEROUS: frozenset[str] = frozenset()
RICH_DANGEROUS: frozenset[str] = frozenset()


def localname(tag):
    return tag.rpartition("}")[2]


def _last_t(element):
    text = None
    for child in element:
        if localname(child.tag) == "t":
            text = child.text or ""
    return text


_X_ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def _unescape_one(m):
    code = int(m.group(1), 16)
    return m.group() if 0xD800 <= code <= 0xDFFF else chr(code)


def unescape_text(text):
    """SpreadsheetML text as the str it stands for: every _xHHHH_ is the
    character HHHH (so _x005F_ is "_"), read left to right; escapes of
    surrogates, which a str cannot hold alone, stay as they are."""
    return _X_ESCAPE.sub(_unescape_one, text) if "_x" in text else text


def plain_content(element):
    """Plain content of an <si>/<is> ElementTree element, unescaped."""
    parts = [_last_t(element) or ""]
    for child in element:
        if localname(child.tag) == "r":
            parts.append(_last_t(child) or "")
    return unescape_text("".join(parts))


def text_content(xml, namespaces):
    """Plain content of a raw inline string (<is>) element."""
    return plain_content(parse_snippet(xml, namespaces))


def si_content(xml, namespaces):
    """Shared-string value of a raw <si> element: its plain content."""
    return plain_content(parse_snippet(xml, namespaces))


class TextBlock(NamedTuple):
    """A run of rich text: its font properties ({name: {attr: value}}) and text."""

    font: dict
    text: str


class RichText(list):
    """Rich text as a list of plain str pieces and TextBlock runs."""

    def __str__(self):
        return "".join(p if isinstance(p, str) else p.text for p in self)


def rich_content(element):
    rich = RichText()
    head = _last_t(element)
    if head:
        rich.append(unescape_text(head))
    for child in element:
        if localname(child.tag) != "r":
            continue
        text = unescape_text(_last_t(child) or "")
        font = {}
        for prop in child:
            if localname(prop.tag) == "rPr":
                font = {localname(p.tag): dict(p.attrib) for p in prop}
        rich.append(TextBlock(font, text) if font else text)
    return rich


def rich_inline(xml, namespaces):
    """Rich value of a raw inline string element."""
    return rich_content(parse_snippet(xml, namespaces))


def validate_rpr(xml, namespaces):
    """True when this package represents a run's properties (<rPr>) exactly.

    Rule: every child is a main-namespace font property from FONT_PROPERTIES,
    at most once, carrying only that property's attributes, with no text and
    no children of its own; the <rPr> itself has no attributes.
    """
    try:
        rpr = parse_snippet(xml, namespaces)
    except ET.ParseError:
        return False
    if rpr.attrib or (rpr.text or "").strip():
        return False
    seen = set()
    for prop in rpr:
        ns, _, name = prop.tag[1:].partition("}") if prop.tag.startswith("{") else ("", "", prop.tag)
        allowed = FONT_PROPERTIES.get(name)
        if ns != MAIN_NS or allowed is None or name in seen or len(prop):
            return False
        if not set(prop.attrib) <= allowed or (prop.text or "").strip() or (prop.tail or "").strip():
            return False
        seen.add(name)
    return True


def read_shared_strings_py(source):
    """The shared-string list of an sst part, in pure Python (ElementTree).

    Only <si> children of the root count; every item is its plain content.
    """
    si_tag = f"{{{MAIN_NS}}}si"
    strings = []
    depth = 0
    root = None
    for event, elem in iterparse(source, "the shared-string table"):
        if event == "start":
            depth += 1
            if depth == 1:
                root = elem
            continue
        depth -= 1
        if depth == 1 and elem.tag == si_tag:
            strings.append(plain_content(elem))
            root.remove(elem)  # keep memory flat on large tables
    return strings
