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
from corvel.format import FormatBook
from corvel.styles import BUILTIN_FORMATS, DISTINCT_BASE, StyleArray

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
        self.added = []  # (its index, the format it derives from, number format id), in order
        self._index = {}
        self._base = {}  # index of an added format -> (the format it derives from, number format id)
        self.book = None  # the FormatBook of the formats given to cells, made when first needed
        self.new_part = False  # whether the styles part is one the workbook gains

    def format_book(self):
        """The book the formats given to cells go into."""
        wb = self.workbook
        if self.book is None:
            if wb._styles_part is None:
                # A workbook without a styles part gains one, holding the
                # default format every workbook has.
                self.new_part = True
                wb._styles_part = "xl/styles.xml"
            fonts, fills, borders = wb.styles.counts
            self.book = FormatBook(wb._cell_styles, fonts=fonts, fills=fills, borders=borders,
                                   number_formats=wb.styles.number_formats)
        return self.book

    @property
    def changed(self):
        return bool(self.added) or (self.book is not None and bool(self.book.xfs))

    def format_of(self, style):
        """The Format of a cell's style array (None: the default format)."""
        wb = self.workbook
        index = 0 if style is None else wb._cell_styles._index.get(tuple(style), 0)
        if index < len(wb.styles.cell_styles):
            return wb.styles.format(index)
        if self.book is not None and tuple(style) in self.book.formats:
            return self.book.formats[tuple(style)]
        base, fmt = self._base.get(index, (0, 0))
        return self.format_of(wb._cell_styles[base]).replace(num_format=BUILTIN_FORMATS.get(fmt, "General"))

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
            self._base[index] = key
            self.added.append((index, base, fmt))
            wb.styles.date_styles.add(index)
            if fmt == 46:
                wb.styles.duration_styles.add(index)
        cell._style = StyleArray(styles[index])

    def styles_part(self, data):
        """The styles part with the added cell formats appended to its
        cellXfs (and the fonts, fills, borders and number formats they use
        to theirs); None when the part is not in a form edited here."""
        data = utf8(data)
        if data is None:
            return None
        book = self.book
        if book is not None:
            for group, item, pieces in (("borders", "border", book.borders), ("fills", "fill", book.fills),
                                        ("fonts", "font", book.fonts)):
                if pieces:
                    data = _append(data, group, item, [p.encode() for p in pieces])
                    if data is None:
                        return None
            if book.number_formats:
                numfmts = [f'<numFmt numFmtId="{fid}" formatCode="{_esc(code)}"/>'.encode()
                           for fid, code in book.number_formats]
                edited = _append(data, "numFmts", "numFmt", numfmts)
                if edited is None:
                    edited = _open_group(data, "numFmts", numfmts)
                if edited is None:
                    return None
                data = edited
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
        first_new = len(formats)
        entries = [(index, base, fmt) for index, base, fmt in self.added]
        if book is not None:
            entries += [(index, None, xml) for index, xml in book.xfs]
        for index, base, fmt in sorted(entries, key=lambda e: e[0]):
            if index != len(formats) or base is not None and base >= len(formats):
                return None
            if base is None:
                piece = fmt.encode()
                formats.append(piece.replace(b"<xf", b"<" + prefix + b"xf").replace(
                    b"<alignment", b"<" + prefix + b"alignment").replace(b"</xf>", b"</" + prefix + b"xf>"))
            else:
                formats.append(_with_number_format(formats[base], fmt))
        new = formats[first_new:]
        attrs = found.group(2)
        count = str(len(formats)).encode()
        attrs = _COUNT.sub(rb'\1"' + count + b'"', attrs, count=1) if _COUNT.search(attrs) else attrs
        start = data[:found.start()] + b"<" + prefix + b"cellXfs" + attrs + b">"
        return start + data[found.end():end] + b"".join(new) + data[end:]


# The styles part a workbook without one gains: the default format alone.
NEW_STYLES = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              b'<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font>'
              b'<sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts><fills count="2"><fill><patternFill '
              b'patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1">'
              b'<border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf '
              b'numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" '
              b'fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" '
              b'xfId="0" builtinId="0"/></cellStyles></styleSheet>')


def _esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _group(data, group):
    """(match of the group's start tag, the offset of its end tag) or None."""
    start = re.search(rb"<((?:[A-Za-z_][\w.-]*:)?)" + group.encode() + rb"(?=[\s/>])([^>]*?)(/?)>", data)
    if start is None or start.group(3):
        return None
    end = data.find(b"</" + start.group(1) + group.encode() + b">", start.end())
    return (start, end) if end >= 0 else None


def _append(data, group, item, pieces):
    """The part with `pieces` (unprefixed XML) appended to a group's children
    and its count set to the children it then has; None without the group."""
    found = _group(data, group)
    if found is None:
        return None
    start, end = found
    prefix = start.group(1)
    if prefix:
        pieces = [re.sub(rb"<(/?)(?=[A-Za-z])", b"<\\1" + prefix, p) for p in pieces]
    existing = len(re.findall(rb"<" + re.escape(prefix) + item.encode() + rb"(?=[\s/>])", data[start.end():end]))
    attrs = start.group(2)
    count = str(existing + len(pieces)).encode()
    attrs = _COUNT.sub(rb'\1"' + count + b'"', attrs, count=1) if _COUNT.search(attrs) else attrs
    head = data[:start.start()] + b"<" + prefix + group.encode() + attrs + b">"
    return head + data[start.end():end] + b"".join(pieces) + data[end:]


def _open_group(data, group, pieces):
    """The part with a new group holding `pieces` as the first child of its root."""
    root = re.search(rb"<((?:[A-Za-z_][\w.-]*:)?)styleSheet(?=[\s>])[^>]*>", data)
    if root is None:
        return None
    prefix = root.group(1)
    if prefix:
        pieces = [re.sub(rb"<(/?)(?=[A-Za-z])", b"<\\1" + prefix, p) for p in pieces]
    block = (b"<" + prefix + group.encode() + b' count="' + str(len(pieces)).encode() + b'">' + b"".join(pieces)
             + b"</" + prefix + group.encode() + b">")
    return data[:root.end()] + block + data[root.end():]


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
