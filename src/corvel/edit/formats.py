"""Cell formats an edited workbook adds to its styles part.

A date, time or duration set in a cell whose format shows none is given a
format that does: the cell's own format with a built-in date, time or
duration number format.  Such formats are appended to the styles part's cell
formats on save, each a copy of the format it derives from (font, fill,
border, alignment and protection kept) with the new number format.
"""

from __future__ import annotations

import datetime as _dt
import re

from corvel.edit.recalc import utf8
from corvel.styles import DISTINCT_BASE, StyleArray

# The built-in number format of each kind of date value; a datetime is a
# date too, so it is looked for first.
DATE_FORMATS = ((_dt.datetime, 22), (_dt.date, 14), (_dt.time, 21), (_dt.timedelta, 46))
_CELL_XFS = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)cellXfs(?=[\s/>])([^>]*?)(/?)>")
_COUNT = re.compile(rb"""(\scount\s*=\s*)(["'])[^"']*\2""")


def date_format(value):
    """The number format id for a date, time or duration; None otherwise."""
    for kind, fmt in DATE_FORMATS:
        if isinstance(value, kind):
            return fmt
    return None


class AddedFormats:
    """The cell formats a workbook gains while it is edited."""

    def __init__(self, workbook):
        self.workbook = workbook
        self.added = []  # (the format it derives from, number format id), in order
        self._index = {}

    def give_date_format(self, cell, value):
        """Gives `cell` a format showing `value` (a date, time or duration)
        unless its format shows dates or durations already."""
        wb = self.workbook
        if wb._styles_part is None:
            return  # a workbook without a styles part: the number stays a number
        styles = wb._cell_styles
        base = styles.add(cell._style) if cell._style is not None else 0
        if base in wb.styles.date_styles or base in wb.styles.duration_styles:
            return
        fmt = date_format(value)
        key = (base, fmt)
        index = self._index.get(key)
        if index is None:
            index = len(styles)
            style = StyleArray(styles[base])
            style[3] = fmt
            style[5] = DISTINCT_BASE + index  # unlike every other format
            styles.add(style)
            self._index[key] = index
            self.added.append(key)
            wb.styles.date_styles.add(index)
            if fmt == 46:
                wb.styles.duration_styles.add(index)
        cell._style = StyleArray(styles[index])

    def styles_part(self, data):
        """The styles part with the added cell formats appended to its
        cellXfs; None when the part is not in a form edited here."""
        data = utf8(data)
        if data is None:
            return None
        found = _CELL_XFS.search(data)
        if found is None or found.group(3):
            return None
        prefix = found.group(1)
        end = data.find(b"</" + prefix + b"cellXfs>", found.end())
        if end < 0:
            return None
        xf = re.compile(rb"<" + re.escape(prefix) + rb"xf(?=[\s/>])(?:[^>]*?/>|.*?</" + re.escape(prefix) + rb"xf\s*>)",
                        re.S)
        formats = [m.group(0) for m in xf.finditer(data, found.end(), end)]
        new = []
        for base, fmt in self.added:
            if base >= len(formats):
                return None
            new.append(_with_number_format(formats[base], fmt))
        attrs = found.group(2)
        count = str(len(formats) + len(new)).encode()
        attrs = _COUNT.sub(rb'\1"' + count + b'"', attrs, count=1) if _COUNT.search(attrs) else attrs
        start = data[:found.start()] + b"<" + prefix + b"cellXfs" + attrs + b">"
        return start + data[found.end():end] + b"".join(new) + data[end:]


def _with_number_format(xf, fmt):
    """An xf element's bytes with numFmtId `fmt`, applied."""
    head_end = xf.index(b">")
    head, rest = xf[:head_end], xf[head_end:]
    if head.endswith(b"/"):
        head, rest = head[:-1], b"/" + rest
    for name, value in ((b"numFmtId", str(fmt).encode()), (b"applyNumberFormat", b"1")):
        pattern = re.compile(rb"(\s" + name + rb"""\s*=\s*)(["'])[^"']*\2""")
        if pattern.search(head):
            head = pattern.sub(rb'\1"' + value + b'"', head, count=1)
        else:
            head += b" " + name + b'="' + value + b'"'
    return head + rest
