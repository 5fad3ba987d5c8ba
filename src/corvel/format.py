"""Cell formats: how a cell shows its value.

A `Format` is an immutable value (number format, font, fill, border,
alignment), equal to any other with the same fields, so that one format
given to a million cells is one entry of the styles part.  `FormatBook`
turns formats into the cell formats (`<xf>`) of a styles part, adding the
fonts, fills, borders and number formats they need, each once.
"""

from __future__ import annotations

import dataclasses
import re
from typing import Any

from corvel.styles import BUILTIN_FORMATS, DISTINCT_BASE, StyleArray, StyleList

BORDERS = ("thin", "medium", "dashed", "dotted", "thick", "double", "hair", "mediumDashed", "dashDot",
           "mediumDashDot", "dashDotDot", "mediumDashDotDot", "slantDashDot")
HORIZONTAL = ("general", "left", "center", "right", "fill", "justify", "centerContinuous", "distributed")
VERTICAL = ("top", "center", "bottom", "justify", "distributed")
UNDERLINES = ("single", "double", "singleAccounting", "doubleAccounting")
COLORS = {"black": "000000", "white": "FFFFFF", "red": "FF0000", "green": "008000", "blue": "0000FF",
          "yellow": "FFFF00", "gray": "808080", "grey": "808080", "silver": "C0C0C0", "orange": "FFA500",
          "purple": "800080", "navy": "000080", "brown": "800000", "cyan": "00FFFF", "magenta": "FF00FF",
          "lime": "00FF00", "pink": "FFC0CB"}
_HEX = re.compile(r"#?([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})")
_KEYED = re.compile(r"(theme|indexed):(\d{1,3})")
_BUILTIN_IDS = {code: fid for fid, code in BUILTIN_FORMATS.items()}
_CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _color(name: str, value: Any) -> str | None:
    """A colour as the styles part names it: "FFRRGGBB" (opaque RGB), or
    "theme:N" / "indexed:N" as read from a file."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} is a colour given as text ('#1F4E79', 'red'), not {type(value).__name__}")
    if value.lower() in COLORS:
        return "FF" + COLORS[value.lower()]
    if m := _HEX.fullmatch(value):
        digits = m.group(1).upper()
        return digits if len(digits) == 8 else "FF" + digits
    if _KEYED.fullmatch(value):
        return value
    raise ValueError(f"{name} takes '#RRGGBB', 'AARRGGBB' or a colour name ({', '.join(sorted(COLORS))}), "
                     f"not {value!r}")


def _choice(name: str, value: Any, allowed: tuple[str, ...]) -> str | None:
    if value is None or value in allowed:
        return value
    raise ValueError(f"{name} is one of {', '.join(map(repr, allowed))}, not {value!r}")


@dataclasses.dataclass(frozen=True)
class Format:
    """How a cell shows its value; every field is optional.

    `num_format` is a number format code ("0.00", "yyyy-mm-dd", "#,##0 €");
    `bold`, `italic`, `underline` (True, or one of "single", "double",
    "singleAccounting", "doubleAccounting"), `font_name`, `font_size` and
    `font_color` describe the font; `bg_color` fills the cell; `border`
    draws the four sides ("thin", "medium", "thick", "dashed", "dotted",
    "double", "hair", ...) in `border_color`; `align` ("left", "center",
    "right", ...), `valign` ("top", "center", "bottom") and `text_wrap` place
    the text.  Colours are '#RRGGBB', 'AARRGGBB' or a name such as 'red'.

    Formats are immutable and compare by value: `fmt.replace(bold=True)`
    gives a changed copy.
    """

    num_format: str | None = None
    bold: bool = False
    italic: bool = False
    underline: str | None = None
    font_name: str | None = None
    font_size: float | None = None
    font_color: str | None = None
    bg_color: str | None = None
    border: str | None = None
    border_color: str | None = None
    align: str | None = None
    valign: str | None = None
    text_wrap: bool = False

    def __post_init__(self) -> None:
        put = lambda name, value: object.__setattr__(self, name, value)  # noqa: E731 - frozen fields
        if self.num_format is not None:
            if not isinstance(self.num_format, str):
                raise TypeError(f"num_format is a number format code such as '0.00', not "
                                f"{type(self.num_format).__name__}")
            if _CONTROL.search(self.num_format) or len(self.num_format) > 255:
                raise ValueError(f"num_format {self.num_format!r} is not a number format code (at most 255 "
                                 "characters, no control characters)")
        for name in ("bold", "italic", "text_wrap"):
            value = getattr(self, name)
            if not isinstance(value, bool):
                raise TypeError(f"{name} is True or False, not {value!r}")
        if self.underline is True:
            put("underline", "single")
        elif self.underline is False:
            put("underline", None)
        _choice("underline", self.underline, UNDERLINES)
        if self.font_name is not None and (not isinstance(self.font_name, str) or not self.font_name
                                           or len(self.font_name) > 31 or _CONTROL.search(self.font_name)):
            raise ValueError(f"font_name is a font's name of 1 to 31 characters, not {self.font_name!r}")
        if self.font_size is not None:
            if isinstance(self.font_size, bool) or not isinstance(self.font_size, (int, float)):
                raise TypeError(f"font_size is a number of points, not {type(self.font_size).__name__}")
            if not 1 <= self.font_size <= 409:
                raise ValueError(f"font_size is from 1 to 409 points, not {self.font_size!r}")
            put("font_size", float(self.font_size))
        for name in ("font_color", "bg_color", "border_color"):
            put(name, _color(name, getattr(self, name)))
        _choice("border", self.border, BORDERS)
        _choice("align", self.align, HORIZONTAL)
        if self.valign == "vcenter":  # XlsxWriter's name for it
            put("valign", "center")
        _choice("valign", self.valign, VERTICAL)

    def replace(self, **changes: Any) -> Format:
        """A copy with the given fields changed."""
        return dataclasses.replace(self, **changes)

    def __repr__(self) -> str:
        fields = [f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self)
                  if getattr(self, f.name) != f.default]
        return f"Format({', '.join(fields)})"


DEFAULT = Format()


def _esc(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _color_xml(tag: str, color: str) -> str:
    if color.startswith(("theme:", "indexed:")):
        kind, number = color.split(":")
        return f'<{tag} {kind}="{number}"/>'
    return f'<{tag} rgb="{color}"/>'


def font_xml(fmt: Format) -> str:
    parts = ["<font>"]
    if fmt.bold:
        parts.append("<b/>")
    if fmt.italic:
        parts.append("<i/>")
    if fmt.underline:
        parts.append("<u/>" if fmt.underline == "single" else f'<u val="{fmt.underline}"/>')
    size = fmt.font_size or 11.0
    parts.append(f'<sz val="{size:g}"/>')
    if fmt.font_color:
        parts.append(_color_xml("color", fmt.font_color))
    parts.append(f'<name val="{_esc(fmt.font_name or "Calibri")}"/><family val="2"/>')
    parts.append("</font>")
    return "".join(parts)


def fill_xml(fmt: Format) -> str:
    return (f'<fill><patternFill patternType="solid">{_color_xml("fgColor", fmt.bg_color or "FFFFFFFF")}'
            '<bgColor indexed="64"/></patternFill></fill>')


def border_xml(fmt: Format) -> str:
    color = _color_xml("color", fmt.border_color) if fmt.border_color else ""
    sides = "".join(f'<{side} style="{fmt.border}">{color}</{side}>' for side in ("left", "right", "top", "bottom"))
    return f"<border>{sides}<diagonal/></border>"


DEFAULT_FONT = font_xml(DEFAULT)


class FormatBook:
    """The formats a workbook gives its cells, as cell formats of its styles
    part.  `style(fmt)` gives the `StyleArray` a cell keeps for a format;
    `fonts`, `fills`, `borders`, `number_formats` and `xfs` are what the
    styles part gains (XML text), numbered on from the part's own."""

    def __init__(self, cell_styles: StyleList, *, fonts: int, fills: int, borders: int,
                 number_formats: dict[int, str]) -> None:
        self.cell_styles = cell_styles
        self.base = (fonts, fills, borders)
        self.fonts: list[str] = []
        self.fills: list[str] = []
        self.borders: list[str] = []
        self.number_formats: list[tuple[int, str]] = []
        self.xfs: list[tuple[int, str]] = []  # (index among the cell formats, <xf>)
        self._codes = {code: fid for fid, code in number_formats.items()}
        self._next_code = max([163, *number_formats]) + 1
        self._pieces: dict[tuple[str, str], int] = {}
        self._styles: dict[tuple[Format, int | None], StyleArray] = {}
        self.formats: dict[tuple[int, ...], Format] = {}  # a made style's fields -> its format

    def _piece(self, kind: str, xml: str, found: list[str], base: int) -> int:
        key = (kind, xml)
        index = self._pieces.get(key)
        if index is None:
            index = self._pieces[key] = base + len(found)
            found.append(xml)
        return index

    def number_format_id(self, code: str) -> int:
        fid = _BUILTIN_IDS.get(code)
        if fid is None:
            fid = self._codes.get(code)
        if fid is None:
            fid = self._codes[code] = self._next_code
            self._next_code += 1
            self.number_formats.append((fid, code))
        return fid

    def style(self, fmt: Format, date_format: int | None = None) -> StyleArray:
        """The style array of a cell shown in `fmt`; `date_format` is the
        built-in number format a date value takes where `fmt` gives none."""
        key = (fmt, date_format if fmt.num_format is None else None)
        style = self._styles.get(key)
        if style is not None:
            return style
        font = 0 if not (fmt.bold or fmt.italic or fmt.underline or fmt.font_name or fmt.font_size
                         or fmt.font_color) else self._piece("font", font_xml(fmt), self.fonts, self.base[0])
        fill = self._piece("fill", fill_xml(fmt), self.fills, self.base[1]) if fmt.bg_color else 0
        border = self._piece("border", border_xml(fmt), self.borders, self.base[2]) if fmt.border else 0
        if fmt.num_format is not None:
            numfmt = self.number_format_id(fmt.num_format)
        else:
            numfmt = date_format or 0
        attrs = f'numFmtId="{numfmt}" fontId="{font}" fillId="{fill}" borderId="{border}" xfId="0"'
        for flag, used in (("applyNumberFormat", numfmt), ("applyFont", font), ("applyFill", fill),
                           ("applyBorder", border)):
            if used:
                attrs += f' {flag}="1"'
        alignment = ""
        if fmt.align or fmt.valign or fmt.text_wrap:
            attrs += ' applyAlignment="1"'
            alignment = "<alignment" + (f' horizontal="{fmt.align}"' if fmt.align else "") + (
                f' vertical="{fmt.valign}"' if fmt.valign else "") + (' wrapText="1"' if fmt.text_wrap else "") + "/>"
        xf = f"<xf {attrs}>{alignment}</xf>" if alignment else f"<xf {attrs}/>"
        index = len(self.cell_styles)
        # The alignment slot tells this cell format apart from every other.
        style = StyleArray((font, fill, border, numfmt, 0, DISTINCT_BASE + index, 0, 0, 0))
        added = self.cell_styles.add(style)
        assert added == index
        self.xfs.append((index, xf))
        self._styles[key] = style
        self.formats[tuple(style)] = fmt if fmt.num_format is not None or not numfmt else fmt.replace(
            num_format=BUILTIN_FORMATS.get(numfmt, "General"))
        return style


def check_format(name: str, value: Any) -> Format | None:
    if value is None or isinstance(value, Format):
        return value
    raise TypeError(f"{name} takes a corvel.Format (or None), not {type(value).__name__}")


def _read_color(el: Any) -> str | None:
    if el is None:
        return None
    if el.get("rgb"):
        rgb = el.get("rgb").upper()
        return rgb if _HEX.fullmatch(rgb) and len(rgb) == 8 else None
    for kind in ("theme", "indexed"):
        value = el.get(kind)
        if value is not None and value.isdigit() and len(value) <= 3:
            return f"{kind}:{value}"
    return None


class FormatReader:
    """The formats of a styles part's cell formats, read when first asked
    for: reading rows never pays for them."""

    def __init__(self, data: bytes | None, format_ids: list[int], number_format: Any) -> None:
        self._data = data
        self._format_ids = format_ids
        self._number_format = number_format
        self._parsed: tuple[list[Any], list[Any], list[Any], list[Any]] | None = None
        self._cache: dict[int, Format] = {}

    def _parse(self) -> tuple[list[Any], list[Any], list[Any], list[Any]]:
        if self._parsed is None:
            from corvel.xmlutil import MAIN_NS, fromstring

            q = f"{{{MAIN_NS}}}"
            root = fromstring(self._data, "the styles part") if self._data else None

            def find(path: str) -> list[Any]:
                return list(root.iterfind(path)) if root is not None else []

            self._parsed = (find(f"{q}fonts/{q}font"), find(f"{q}fills/{q}fill"), find(f"{q}borders/{q}border"),
                            find(f"{q}cellXfs/{q}xf"))
        return self._parsed

    def format(self, style_id: int) -> Format:
        found = self._cache.get(style_id)
        if found is not None:
            return found
        from corvel.xmlutil import MAIN_NS

        q = f"{{{MAIN_NS}}}"
        fonts, fills, borders, xfs = self._parse()
        fields: dict[str, Any] = {"num_format": self._number_format(style_id)}
        xf = xfs[style_id] if 0 <= style_id < len(xfs) else None

        def pick(items: list[Any], name: str) -> Any:
            try:
                i = int(xf.get(name, 0)) if xf is not None else 0
            except ValueError:
                return None
            return items[i] if 0 <= i < len(items) else None

        font = pick(fonts, "fontId")
        if font is not None:
            on = lambda tag: (e := font.find(q + tag)) is not None and e.get("val", "1") not in ("0", "false")  # noqa: E731
            fields["bold"], fields["italic"] = on("b"), on("i")
            u = font.find(q + "u")
            if u is not None and u.get("val", "single") in UNDERLINES:
                fields["underline"] = u.get("val", "single")
            if (sz := font.find(q + "sz")) is not None:
                try:
                    size = float(sz.get("val", ""))
                    fields["font_size"] = size if 1 <= size <= 409 else None
                except ValueError:
                    pass
            if (name := font.find(q + "name")) is not None and name.get("val"):
                fields["font_name"] = name.get("val")[:31]
            fields["font_color"] = _read_color(font.find(q + "color"))
        fill = pick(fills, "fillId")
        pattern = fill.find(q + "patternFill") if fill is not None else None
        if pattern is not None and pattern.get("patternType") == "solid":
            fields["bg_color"] = _read_color(pattern.find(q + "fgColor"))
        border = pick(borders, "borderId")
        if border is not None:
            for side in ("left", "right", "top", "bottom"):
                el = border.find(q + side)
                if el is not None and el.get("style") in BORDERS:
                    fields["border"] = el.get("style")
                    fields["border_color"] = _read_color(el.find(q + "color"))
                    break
        alignment = xf.find(q + "alignment") if xf is not None else None
        if alignment is not None:
            if alignment.get("horizontal") in HORIZONTAL:
                fields["align"] = alignment.get("horizontal")
            if alignment.get("vertical") in VERTICAL:
                fields["valign"] = alignment.get("vertical")
            fields["text_wrap"] = alignment.get("wrapText") in ("1", "true")
        if fields.get("font_name") and _CONTROL.search(fields["font_name"]):
            del fields["font_name"]
        try:
            found = Format(**fields)
        except (TypeError, ValueError):  # a part holding what no format can: its number format alone
            try:
                found = Format(num_format=fields["num_format"])
            except (TypeError, ValueError):
                found = DEFAULT
        self._cache[style_id] = found
        return found
