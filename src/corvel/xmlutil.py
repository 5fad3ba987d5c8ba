"""XML helpers shared by the Python readers.

Every part the Python readers parse goes through here, which adds two rules
to ElementTree: a document that declares entities (a DOCTYPE) is refused
before a byte of it is parsed, never expanded; and element names in the
Strict spelling of the spreadsheet namespace are renamed to the
transitional one, so that the readers match one set of names.
"""

from __future__ import annotations

import codecs
import re
import xml.etree.ElementTree as ET
from typing import IO, Any, Iterator

from corvel.errors import DamagedWorkbookError, UnsafeXMLError, WorkbookError

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
STRICT_MAIN_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
_STRICT = "{" + STRICT_MAIN_NS + "}"
_MAIN = "{" + MAIN_NS + "}"
# What may come before the document element: the declaration, processing
# instructions, comments and white space.
_PROLOG_ITEM = re.compile(r"\s+|<\?.*?\?>|<!--.*?-->", re.S)


def _prolog_verdict(head: bytes, final: bool) -> str | None:
    """"doctype" when the prolog declares a document type, "ok" when the
    document element starts without one, None when more bytes are needed."""
    for bom, codec in ((codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be")):
        if head.startswith(bom):
            text = head[2:len(head) & ~1].decode(codec, "replace")
            break
    else:
        text = head.decode("utf-8", "replace").lstrip("\ufeff")
    pos = 0
    while m := _PROLOG_ITEM.match(text, pos):
        pos = m.end()
    rest = text[pos:]
    if rest.startswith("<!DOCTYPE"):
        return "doctype"
    if final:
        return "ok"
    if not rest or rest.startswith(("<?", "<!--")) or "<!DOCTYPE".startswith(rest) or "<!--".startswith(rest):
        return None
    return "ok"


def refuse_doctype(head: bytes, what: str = "the XML", final: bool = True) -> bool:
    """Raises UnsafeXMLError when `head` (the start of a document) declares
    a document type; returns whether that was decided from these bytes."""
    verdict = _prolog_verdict(head, final)
    if verdict == "doctype":
        raise UnsafeXMLError(f"{what} declares entities (a DOCTYPE), which corvel refuses to expand")
    return verdict is not None


class _Guarded:
    """A stream whose prolog has been checked, read from its start."""

    def __init__(self, source: IO[bytes], what: str) -> None:
        head = b""
        while True:
            chunk = source.read(1 << 16)
            head += chunk
            if refuse_doctype(head, what, final=not chunk):
                break
        self._head = head
        self._source = source

    def read(self, n: int = -1) -> bytes:
        if self._head:
            if n is None or n < 0:
                out, self._head = self._head + self._source.read(), b""
                return out
            out, self._head = self._head[:n], self._head[n:]
            return out
        return self._source.read(n)


def _rename(elem: ET.Element) -> None:
    tag = elem.tag
    if isinstance(tag, str) and tag.startswith(_STRICT):
        elem.tag = _MAIN + tag[len(_STRICT):]


# expat reads UTF-8, UTF-16 and single-byte encodings; a part that declares
# another fails with a ValueError (multi-byte codecs) or a LookupError (names
# no codec has) rather than a ParseError.
_ENCODING_ERRORS = (ValueError, LookupError)


def _encoding_error(e: Exception, what: str) -> DamagedWorkbookError:
    return DamagedWorkbookError(f"{what} declares an encoding that cannot be read ({e})")


def iterparse(source: IO[bytes], what: str = "the XML") -> Iterator[tuple[str, Any]]:
    """ElementTree's iterparse with "start" and "end" events, under the
    module's two rules."""
    try:
        for event, elem in ET.iterparse(_Guarded(source, what), events=("start", "end")):
            if event == "start":
                _rename(elem)
            yield event, elem
    except ET.ParseError as e:
        raise DamagedWorkbookError(f"{what} is not well-formed XML ({e})") from e
    except WorkbookError:
        raise  # the prolog check's own (UnsafeXMLError is a ValueError too)
    except _ENCODING_ERRORS as e:
        raise _encoding_error(e, what) from e


def fromstring(data: bytes, what: str = "the XML") -> ET.Element:
    """ElementTree's fromstring under the module's two rules."""
    refuse_doctype(data, what)
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise DamagedWorkbookError(f"{what} is not well-formed XML ({e})") from e
    except WorkbookError:
        raise  # the prolog check's own (UnsafeXMLError is a ValueError too)
    except _ENCODING_ERRORS as e:
        raise _encoding_error(e, what) from e
    for elem in root.iter():
        _rename(elem)
    return root


def parse_snippet(snippet: bytes, namespaces: list[tuple[str, str]]) -> ET.Element:
    """Parse a captured element with the namespace bindings that were in scope."""
    decls = "".join(
        f' xmlns{":" + p if p else ""}="{_attr_escape(uri)}"' for p, uri in namespaces
    )
    wrapper = f"<_{decls}>".encode() + snippet + b"</_>"
    root = ET.fromstring(wrapper)[0]
    for elem in root.iter():
        _rename(elem)
    return root


def _attr_escape(s: str) -> str:
    return (s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
            .replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;"))
