"""Writing worksheets: the host's side of the native SheetWriter.

`writer_helpers(lxml)` gives the helpers the engine calls back into.  The
central one, `write_cell`, is this package's own serialiser of one cell,
built on ElementTree (the standard-library mode) or on lxml (lxml mode): the
engine writes every cell it can reproduce byte for byte as these would, and
hands every other cell to them.
"""

import datetime as _dt
import math
import re
import xml.etree.ElementTree as ET

from corvel.cell import is_number
from corvel.dates import to_excel
from corvel.formula import ArrayFormula, DataTableFormula
from corvel.styles import StyleArray

XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f]")
_ESCAPE_LIKE = re.compile(r"_(x[0-9A-Fa-f]{4}_)")


def escape_text(value):
    """Text as SpreadsheetML stores it: characters XML cannot carry become
    _xHHHH_, and the underscore of a literal _xHHHH_ becomes _x005F_."""
    value = _ESCAPE_LIKE.sub(r"_x005F_\1", value)
    return _CONTROL.sub(lambda m: f"_x{ord(m.group()):04X}_", value)


NON_FINITE = ("raise", "error", "empty")


def check_non_finite(rule):
    """`rule` if it names a way to store NaN and infinities (NON_FINITE)."""
    if rule not in NON_FINITE:
        raise ValueError(f"non_finite is one of {', '.join(map(repr, NON_FINITE))}, not {rule!r}")
    return rule


def _number(value):
    """The text of a number; None for NaN and the infinities."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if not isinstance(value, int):
        value = float(value)  # a float, or a Decimal, Fraction, numpy number
        if not math.isfinite(value):
            return None
        # The shortest text that reads back as the same double.
        text = repr(value)
        return text[:-2] if text.endswith(".0") else text
    return "%.16g" % value


def date_value_raw(ws, value):
    """(what a date cell stores, whether it is ISO text): ISO text when the
    workbook writes dates as text, else the serial; other values as they are."""
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)) and ws.parent.iso_dates:
        return value.isoformat(), True
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time, _dt.timedelta)):
        if isinstance(value, _dt.datetime) and value.tzinfo is not None:
            raise TypeError(f"datetime {value} has a time zone, which a spreadsheet's dates do not keep: "
                            "make it naive first (value.replace(tzinfo=None), after converting it)")
        return to_excel(value, ws.parent.epoch), False
    return value, False


def date_value(ws, cell):
    try:
        return date_value_raw(ws, cell._value)
    except TypeError as e:
        raise TypeError(f"cell {cell.coordinate}: {e}") from None


def _cell_element(E, ws, cell, styled, lxml):
    """The <c> element of a cell (ElementTree or lxml.etree as E)."""
    value, data_type = cell._value, cell.data_type
    stored = getattr(cell, "_stored", None)
    attrs = {"r": cell.coordinate}
    if styled:
        attrs["s"] = str(ws.parent._cell_styles.add(cell._style))
    if type(stored) is int and 0 <= stored < 2**31 and data_type == "s" and isinstance(value, str):
        # A text read from the shared-string table and not set since: its
        # index keeps the table's item, runs and phonetic text included.
        attrs["t"] = "s"
        el = E.Element("c", attrs)
        E.SubElement(el, "v").text = str(stored)
        return el
    if type(stored) is bytes and stored.startswith(b"is\0") and data_type == "s" and isinstance(value, str):
        # An inline text with runs, not set since: written as it was read.
        form = _inline_form(E, stored[3:])
        if form is not None:
            attrs["t"] = "inlineStr"
            el = E.Element("c", attrs)
            el.append(form)
            return el
    # A formula read and not set since keeps the result stored with it, a
    # date stored as ISO 8601 text that text.
    result_type, result = _stored_result(stored)
    if data_type == "d" and result_type == "d" and value is not None:
        attrs["t"] = "d"
        el = E.Element("c", attrs)
        E.SubElement(el, "v").text = result
        return el
    if data_type != "f" or value is None or value == "":
        result_type, result = "n", ""  # no formula to write a result beside
    elif result and result_type != "n":
        attrs["t"] = result_type
    if data_type != "f":
        attrs["t"] = "inlineStr" if data_type == "s" else data_type
    if data_type == "d":
        value, iso = date_value(ws, cell)
        if not iso:
            attrs["t"] = "n"
    if attrs.get("t") == "n":
        del attrs["t"]  # a number is a cell's default type
    el = E.Element("c", attrs)
    empty = "" if lxml else None
    if value == "" and data_type == "s":
        # An empty text is still a text: the cell reads back as ''.
        E.SubElement(E.SubElement(el, "is"), "t").text = empty
        return el
    if value is None or value == "":
        el.text = empty
        return el
    if isinstance(value, ArrayFormula):
        text = value.text or "="
        f = E.SubElement(el, "f", {"t": "array", "ref": value.ref})
        f.text = text[1:] if text.startswith("=") else text
        _result(E, el, result, empty)
    elif isinstance(value, DataTableFormula):
        attrs = {"t": "dataTable"}
        attrs.update((k, str(v) if not isinstance(v, bool) else "1") for k, v in value)
        E.SubElement(el, "f", attrs).text = empty
        _result(E, el, result, empty)
    elif data_type == "f":
        text = str(value)
        if _CONTROL.search(text):
            raise ValueError(f"cell {cell.coordinate}: a formula cannot hold control characters")
        E.SubElement(el, "f").text = text[1:]
        _result(E, el, result, empty)
    elif data_type == "s":
        text = escape_text(str(value))
        t = E.SubElement(E.SubElement(el, "is"), "t")
        if text != text.strip() and (lxml or text.strip()):
            t.set(XML_SPACE, "preserve")
        t.text = text
    else:
        if isinstance(value, (int, float)) or is_number(value):
            try:
                text = _number(value)
            except (OverflowError, ValueError) as e:  # an int past the range of doubles, a signalling NaN
                raise ValueError(f"cell {cell.coordinate}: this {type(value).__name__} cannot be written as a "
                                 f"number ({e})") from e
            if text is None:
                return _non_finite(E, el, ws, cell, value, empty)
        else:
            text = str(value)
            if _CONTROL.search(text):
                raise ValueError(f"cell {cell.coordinate}: a {data_type!r} value cannot hold control characters")
        E.SubElement(el, "v").text = text if text else empty
    return el


def _inline_form(E, markup):
    """The <is> element of an inline text kept as markup (unprefixed names,
    no namespace declarations), or None when the markup is not that."""
    if b"xmlns" in markup or b"<!" in markup.replace(b"<![CDATA[", b""):
        return None
    try:
        form = E.fromstring(markup)
    except Exception:  # noqa: BLE001 - markup that is not XML is not kept
        return None
    if form.tag != "is" or any(not isinstance(e.tag, str) or e.tag.startswith("{") for e in form.iter()):
        return None
    return form


def _stored_result(stored):
    """(t, text) of a cell's stored result as a load keeps it (bytes of a
    type, a NUL and the text); ("n", "") for anything else."""
    if type(stored) is not bytes:
        return "n", ""
    try:
        result_type, nul, result = stored.decode("utf-8").partition("\0")
    except UnicodeDecodeError:
        return "n", ""
    if not nul or not result_type or "\0" in result or _CONTROL.search(result + result_type) or re.search(
            "[\ud800-\udfff\ufffe\uffff]", result + result_type):
        return "n", ""
    return result_type, result


def _result(E, el, result, empty):
    """The <v> of a formula's stored result; spaces at either end kept as
    the file kept them."""
    v = E.SubElement(el, "v")
    v.text = result or empty
    if result and result != result.strip(" \t\n\r"):
        v.set(XML_SPACE, "preserve")


def _non_finite(E, el, ws, cell, value, empty):
    """The cell of a NaN or an infinity, by the workbook's rule for them."""
    rule = getattr(ws.parent, "_non_finite", "raise")
    if rule == "empty":
        el.attrib.pop("t", None)
        el.text = empty
        return el
    if rule == "error":
        el.set("t", "e")
        # What spreadsheet programs show for an impossible number and for a
        # division by zero, the two ways such numbers arise in a formula.
        E.SubElement(el, "v").text = "#NUM!" if math.isnan(float(value)) else "#DIV/0!"
        return el
    raise ValueError(f"cell {cell.coordinate}: {value!r} cannot be stored, a spreadsheet's numbers have no NaN or "
                     "infinity; save with non_finite='error' to store #NUM! (NaN) and #DIV/0! (infinity), or "
                     "non_finite='empty' to leave such cells empty")


def write_cell_et(ws, cell, styled):
    # ElementTree writes a carriage return in text as it is, which XML
    # readers read as a line feed: written as a reference, as lxml does.
    xml = ET.tostring(_cell_element(ET, ws, cell, styled, False), encoding="unicode").replace("\r", "&#13;")
    try:
        xml.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate: ElementTree writes it as it is, which no UTF-8
        # reader accepts.
        raise ValueError(f"cell {cell.coordinate}: the text holds a lone surrogate (a half of a UTF-16 pair), "
                         "which a workbook cannot store") from None
    return xml


def write_cell_lxml(ws, cell, styled):
    from lxml import etree

    return etree.tostring(_cell_element(etree, ws, cell, styled, True))


def serialiser_mode(lxml):
    """Whether to follow lxml's conventions: lxml's own choice (None: when
    it is installed) checked; TypeError for what is no choice, ImportError
    saying how to install lxml when it is asked for and missing."""
    if lxml is None:
        return lxml_available()
    if not isinstance(lxml, bool):
        raise TypeError(f"lxml is True, False or None (lxml's conventions when it is installed), not {lxml!r}")
    if lxml and not lxml_available():
        raise ImportError("lxml=True needs lxml, which is not installed: pip install 'corvel[lxml]'")
    return lxml


def lxml_available():
    """Whether the lxml package is installed: its serialiser conventions
    (characters past ASCII as references, empty elements written open and
    closed) are then the default ones."""
    import importlib.util

    return importlib.util.find_spec("lxml") is not None


def writer_helpers(lxml=False):
    """The helpers dict of SheetWriter for one serialiser mode."""
    return {
        "StyleArray": StyleArray,
        "write_cell": write_cell_lxml if lxml else write_cell_et,
        "date_value": date_value,
        "date_value_raw": date_value_raw,
    }
