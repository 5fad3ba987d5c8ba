"""The workbook's styles part: cell formats and the number formats behind them.

A cell's `s` attribute indexes the cell formats (`<cellXfs>`).  Each cell
format becomes a `StyleArray`, the array of ids a cell keeps as its style;
the number format of each tells whether the cell's number is a date, a time
or a duration.
"""

import array
import re

from corvel.errors import DamagedWorkbookError
from corvel.xmlutil import MAIN_NS, fromstring

# The number formats every workbook has without declaring them.
BUILTIN_FORMATS = {
    0: "General", 1: "0", 2: "0.00", 3: "#,##0", 4: "#,##0.00", 9: "0%", 10: "0.00%", 11: "0.00E+00",
    12: "# ?/?", 13: "# ??/??", 14: "mm-dd-yy", 15: "d-mmm-yy", 16: "d-mmm", 17: "mmm-yy",
    18: "h:mm AM/PM", 19: "h:mm:ss AM/PM", 20: "h:mm", 21: "h:mm:ss", 22: "m/d/yy h:mm",
    37: "#,##0 ;(#,##0)", 38: "#,##0 ;[Red](#,##0)", 39: "#,##0.00;(#,##0.00)", 40: "#,##0.00;[Red](#,##0.00)",
    45: "mm:ss", 46: "[h]:mm:ss", 47: "mmss.0", 48: "##0.0E+0", 49: "@",
}

# How many cell formats (xf elements) a styles part may hold: four times
# what spreadsheet programs make.
MAX_FORMATS = 1 << 18

# Built-in number formats (ids below 164) that show dates or times.
BUILTIN_DATE_FORMATS = frozenset(range(14, 23)) | {45, 46, 47}
# ... of which these show durations (elapsed time).
BUILTIN_DURATION_FORMATS = frozenset({46})

_LITERALS = re.compile(r'"[^"]*"|\\.|_.|\*.')  # quoted text, escaped, padding and fill characters
# A bracketed section ends at the first "]"; one that meets another "[" first
# is not one (so that a run of "[" is scanned once, not once per "[").
_SECTIONS = re.compile(r"\[[^\]\[]*\]")
_ELAPSED = re.compile(r"\[(h+|m+|s+)\]", re.IGNORECASE)
_DATE_TOKENS = re.compile(r"[dmyhs]", re.IGNORECASE)


class StyleArray(array.array):
    """The style of a cell as ids into the workbook's style tables."""

    FIELDS = ("fontId", "fillId", "borderId", "numFmtId", "protectionId", "alignmentId", "pivotButton",
              "quotePrefix", "xfId")

    def __new__(cls, args=(0,) * 9):
        return super().__new__(cls, "i", args)

    def __getattr__(self, name):
        try:
            return self[StyleArray.FIELDS.index(name)]
        except ValueError:
            raise AttributeError(name) from None


def is_date_format(code):
    """Whether a custom number format code shows a date or a time."""
    code = _LITERALS.sub("", code.split(";")[0])
    if _ELAPSED.search(code):
        return True
    return bool(_DATE_TOKENS.search(_SECTIONS.sub("", code)))


def is_duration_format(code):
    return bool(_ELAPSED.search(_LITERALS.sub("", code.split(";")[0])))


# Added to alignmentId to tell apart cell formats whose ids are all equal.
DISTINCT_BASE = 1 << 24


def _distinct(styles):
    """The style arrays as cells keep them: the first cell format (the
    default) is all zeros, as an unstyled cell's is, and every other one is
    unlike it and unlike each other, so that a style array always names the
    cell format it came from."""
    out, seen = [], set()
    for i, style in enumerate(styles):
        if i == 0:
            style = StyleArray()
        elif not any(style) or tuple(style) in seen:
            style = StyleArray(tuple(style[:5]) + (style[5] + DISTINCT_BASE + i,) + tuple(style[6:]))
        seen.add(tuple(style))
        out.append(style)
    return out


def _flag(value):
    return 1 if value in ("1", "true") else 0


class StyleList(list):
    """The workbook's style arrays; `add` gives the index of an equal array,
    appending it when it is new."""

    def __init__(self, styles=()):
        super().__init__(styles)
        self._index = {}
        for i, s in enumerate(self):
            self._index.setdefault(tuple(s), i)

    def add(self, style):
        key = tuple(style)
        i = self._index.get(key)
        if i is None:
            i = len(self)
            self.append(StyleArray(style))
            self._index[key] = i
        return i


class Styles:
    """What the readers need from a styles part.

    `cell_styles` is the list of `StyleArray`s indexed by a cell's style id;
    `number_formats` maps custom format ids to their codes; `date_styles`
    and `duration_styles` are the style ids whose number format shows a date
    (or time) and a duration.
    """

    def __init__(self, cell_styles=None, number_formats=None, data=None, counts=(1, 2, 1)):
        found = cell_styles if cell_styles is not None else [StyleArray()]
        self.data = data  # the part as read, for the formats read when asked for
        self.counts = counts  # how many fonts, fills and borders the part declares
        self._reader = None
        self.cell_styles = _distinct(found)
        self.number_formats = number_formats or {}
        self.date_styles = set()
        self.duration_styles = set()
        self._format_ids = [style[3] for style in found]
        for i, style in enumerate(found):
            fid = style[3]
            code = self.number_formats.get(fid)
            if code is None:
                is_date, is_duration = fid in BUILTIN_DATE_FORMATS, fid in BUILTIN_DURATION_FORMATS
            else:
                is_date, is_duration = is_date_format(code), is_duration_format(code)
            if is_date:
                self.date_styles.add(i)
            if is_duration:
                self.duration_styles.add(i)

    def number_format(self, style_id):
        """The number format code of a cell style id ("General" when unknown)."""
        if not 0 <= style_id < len(self.cell_styles):
            return "General"
        fid = self._format_ids[style_id]
        return self.number_formats.get(fid, BUILTIN_FORMATS.get(fid, "General"))

    def format(self, style_id):
        """The `corvel.Format` of a cell style id (the default format when unknown)."""
        if self._reader is None:
            from corvel.format import FormatReader

            self._reader = FormatReader(self.data, self._format_ids, self.number_format)
        return self._reader.format(style_id)

    @classmethod
    def from_xml(cls, data):
        """Reads a styles part in the transitional or the strict namespace."""
        # Spreadsheet programs make at most 64,000 cell formats; a part with
        # very many more would take memory by the gigabyte to read.
        count = data.count(b"<xf") + data.count(b":xf")
        if count > MAX_FORMATS:
            raise DamagedWorkbookError(f"the styles part holds {count:,} cell formats, more than a workbook can "
                                       f"have ({MAX_FORMATS:,} at most are read)")
        root = fromstring(data, "the styles part")
        q = f"{{{MAIN_NS}}}"
        formats = {}
        for nf in root.iterfind(f"{q}numFmts/{q}numFmt"):
            try:
                formats[int(nf.get("numFmtId"))] = nf.get("formatCode", "")
            except (TypeError, ValueError):
                continue
        cell_styles = []
        for xf in root.iterfind(f"{q}cellXfs/{q}xf"):
            def num(name):
                # An id that is not a number, or none a style table can have
                # (past 32 bits), is read as the default.
                try:
                    value = int(xf.get(name, 0))
                except ValueError:
                    return 0
                return value if 0 <= value < 2**31 else 0
            cell_styles.append(StyleArray((num("fontId"), num("fillId"), num("borderId"), num("numFmtId"),
                                           0, 0, _flag(xf.get("pivotButton")), _flag(xf.get("quotePrefix")),
                                           num("xfId"))))
        counts = tuple(len(root.findall(f"{q}{group}/{q}{item}"))
                       for group, item in (("fonts", "font"), ("fills", "fill"), ("borders", "border")))
        return cls(cell_styles or None, formats, data, counts)
