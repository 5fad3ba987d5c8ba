"""XML helpers shared by the Python readers.

Every part the Python readers parse goes through here, which adds two rules
to ElementTree: a document that declares entities (a DOCTYPE) is refused
before a byte of it is parsed, never expanded; and element names in the
Strict spelling of the spreadsheet namespace are renamed to the
transitional one, so that the readers match one set of names.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from xml.parsers import expat
from typing import IO, Any, Iterator

from corvel.errors import DamagedWorkbookError, UnsafeXMLError, WorkbookError, from_caller

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
STRICT_MAIN_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
_STRICT = "{" + STRICT_MAIN_NS + "}"
_MAIN = "{" + MAIN_NS + "}"

class _Started(Exception):
    """The document element started: the prolog is over."""


def _raise_started(*args: object) -> None:
    raise _Started


def _prolog_probe(what: str) -> Any:
    """An expat parser that reads a document only up to its first start tag,
    raising UnsafeXMLError at a document type declaration and _Started at
    the document element.  It is expat itself, so that it sees the document
    in the encoding the real parse will use (UTF-16 without a byte-order
    mark, a declared single-byte encoding) and never decides otherwise."""

    def doctype(*args: object) -> None:
        raise UnsafeXMLError(f"{what} declares entities (a DOCTYPE), which corvel refuses to expand")

    probe = expat.ParserCreate()
    probe.StartDoctypeDeclHandler = doctype
    probe.StartElementHandler = _raise_started
    return probe


def refuse_doctype(head: bytes, what: str = "the XML", final: bool = True, probe: Any = None) -> bool:
    """Raises UnsafeXMLError when `head` (the start of a document, or the
    next bytes of it for the `probe` given) declares a document type;
    returns whether that was decided from these bytes (a document that is
    not well-formed is left for the real parse to report)."""
    if probe is None:
        probe = _prolog_probe(what)
    try:
        probe.Parse(head, final)
    except _Started:
        return True
    except UnsafeXMLError:
        raise
    except expat.ExpatError:
        return True
    except (ValueError, LookupError):
        return True  # an encoding expat cannot read: the real parse says so
    return final


# The longest run of a part without markup (a text, a tag, a comment) the
# readers take.  A cell holds at most 32,767 characters, so only a crafted
# part comes near; the parser would hold such a run whole, and a zip can
# make it a thousand times its stored size.
MAX_RUN = 1 << 25


class _Guarded:
    """A stream whose prolog has been checked, read from its start, that
    refuses a run without markup longer than MAX_RUN."""

    def __init__(self, source: IO[bytes], what: str) -> None:
        chunks = []
        probe = _prolog_probe(what)
        while True:
            chunk = source.read(1 << 16)
            chunks.append(chunk)
            if refuse_doctype(chunk, what, final=not chunk, probe=probe):
                break
        self._head = b"".join(chunks)
        self._source = source
        self._what = what
        self._run = 0  # bytes read since the last "<"

    def read(self, n: int = -1) -> bytes:
        if self._head:
            if n is None or n < 0:
                out, self._head = self._head + self._source.read(), b""
            else:
                out, self._head = self._head[:n], self._head[n:]
        else:
            out = self._source.read(n)
        at = out.rfind(b"<")
        self._run = self._run + len(out) if at < 0 else len(out) - at - 1
        if self._run > MAX_RUN:
            raise DamagedWorkbookError(f"{self._what} holds a text or tag of more than {MAX_RUN >> 20} MiB, "
                                       f"far longer than the 32,767 characters a cell can hold")
        return out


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
        if from_caller(e):
            raise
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
        if from_caller(e):
            raise
        raise _encoding_error(e, what) from e
    for elem in root.iter():
        _rename(elem)
    return root


def parse_snippet(snippet: bytes, namespaces: list[tuple[str, str]]) -> ET.Element:
    """Parse a captured element with the namespace bindings that were in scope."""
    decls = "".join(
        f' xmlns{":" + p if p else ""}="{attr_escape(uri)}"' for p, uri in namespaces
    )
    wrapper = f"<_{decls}>".encode() + snippet + b"</_>"
    root = ET.fromstring(wrapper)[0]
    for elem in root.iter():
        _rename(elem)
    return root


def attr_escape(s: str) -> str:
    return (s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
            .replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;"))
