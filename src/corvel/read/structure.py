"""What a sheet holds besides its cells: merged ranges, hyperlinks,
comments, column widths, row heights, frozen panes, the filter; and the
workbook's defined names.  Read from the elements around a worksheet's
cells (see `corvel.read.prescan`) and the parts the worksheet refers to."""

from __future__ import annotations

import posixpath
from dataclasses import dataclass, field
from typing import Any, Callable

from corvel.container import parts
from corvel.formula import get_column_letter
from corvel.ranges import parse_range
from corvel.xmlutil import MAIN_NS, fromstring

_Q = f"{{{MAIN_NS}}}"
COMMENTS = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments",
            "http://purl.oclc.org/ooxml/officeDocument/relationships/comments")


@dataclass(frozen=True)
class Hyperlink:
    """A cell's link: `target` is a URL (an external link), `location` a
    place in the workbook ("Sheet2!A1"); `tooltip` and `display` as stored."""

    ref: str
    target: str | None = None
    location: str | None = None
    tooltip: str | None = None
    display: str | None = None


@dataclass(frozen=True)
class Comment:
    """A cell's comment (note): its author and its text."""

    ref: str
    author: str
    text: str


@dataclass(frozen=True)
class DefinedName:
    """A name the workbook defines: what it refers to (a formula's text
    without "="), the sheet it is scoped to (None for the whole workbook),
    and whether it is hidden."""

    name: str
    value: str
    sheet: str | None = None
    hidden: bool = False


@dataclass
class SheetStructure:
    merged_ranges: list[str] = field(default_factory=list)
    hyperlinks: list[Hyperlink] = field(default_factory=list)
    comments: list[Comment] = field(default_factory=list)
    column_widths: dict[int, float] = field(default_factory=dict)
    hidden_columns: list[int] = field(default_factory=list)
    row_heights: dict[int, float] = field(default_factory=dict)
    hidden_rows: list[int] = field(default_factory=list)
    frozen_panes: str | None = None
    filter_range: str | None = None


def _local(tag: Any) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _number(text: Any) -> float | None:
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if value == value and abs(value) != float("inf") else None


def _flag(text: Any) -> bool:
    return text in ("1", "true")


def _ref(text: Any) -> str | None:
    """A range reference as stored, if it is one."""
    if not isinstance(text, str):
        return None
    try:
        parse_range(text)
    except (TypeError, ValueError):
        return None
    return text.replace("$", "")


def sheet_relationships(read: Callable[[str], bytes | None], part: str) -> dict[str, tuple[str, str, bool]]:
    """{id: (type, target, external)} of a part's relationships, external ones
    included (their target as stored), others resolved to part names."""
    data = read(parts.rels_path(part))
    if data is None:
        return {}
    out = {}
    for rel in fromstring(data, f"the relationships of {part!r}").iter():
        rid = rel.get("Id")
        if _local(rel.tag) != "Relationship" or rid is None:
            continue
        external = rel.get("TargetMode") == "External"
        target = rel.get("Target", "")
        if not external:
            base = posixpath.dirname(part)
            target = (posixpath.normpath(target.lstrip("/")) if target.startswith("/")
                      else posixpath.normpath(posixpath.join(base, target)))
        out[rid] = (rel.get("Type", ""), target, external)
    return out


def read_structure(elements: list[Any], formatted_rows: list[tuple[int, list[tuple[str, str]]]],
                   rels: dict[str, tuple[str, str, bool]], read: Callable[[str], bytes | None]) -> SheetStructure:
    """The structure of a sheet from the elements around its cells
    (ElementTree), its rows with attributes and its relationships; `read`
    gives a part's bytes by name (None when it is missing)."""
    found = SheetStructure()
    for elem in elements:
        name = _local(elem.tag)
        if name == "mergeCells":
            found.merged_ranges.extend(r for c in elem if (r := _ref(c.get("ref"))) is not None)
        elif name == "hyperlinks":
            for link in elem:
                ref = _ref(link.get("ref"))
                if ref is None:
                    continue
                rid = next((link.get(f"{{{ns}}}id") for ns in parts.R_NS if link.get(f"{{{ns}}}id")), None)
                target = rels[rid][1] if rid in rels and rels[rid][2] else None
                found.hyperlinks.append(Hyperlink(ref, target, link.get("location"), link.get("tooltip"),
                                                  link.get("display")))
        elif name == "cols":
            for col in elem:
                try:
                    first, last = int(col.get("min", "")), int(col.get("max", ""))
                except ValueError:
                    continue
                if not 1 <= first <= last <= 16_384:
                    continue
                width = _number(col.get("width")) if _flag(col.get("customWidth")) or col.get("width") else None
                for c in range(first, last + 1):
                    if width is not None:
                        found.column_widths[c] = width
                    if _flag(col.get("hidden")):
                        found.hidden_columns.append(c)
        elif name == "sheetViews":
            view = elem.find(f"{_Q}sheetView")
            pane = view.find(f"{_Q}pane") if view is not None else None
            if pane is not None and pane.get("state") in ("frozen", "frozenSplit"):
                x, y = _number(pane.get("xSplit", "0")) or 0, _number(pane.get("ySplit", "0")) or 0
                if (x or y) and 0 <= x < 16_384 and 0 <= y < 1_048_576:
                    found.frozen_panes = f"{get_column_letter(int(x) + 1)}{int(y) + 1}"
        elif name == "autoFilter":
            found.filter_range = _ref(elem.get("ref"))
    for row, attrs in formatted_rows:
        attr = dict(attrs)
        if "ht" in attr and (height := _number(attr["ht"])) is not None:
            found.row_heights[row] = height
        if _flag(attr.get("hidden")):
            found.hidden_rows.append(row)
    for typ, target, external in rels.values():
        if typ in COMMENTS and not external:
            data = read(target)
            if data is not None:
                found.comments.extend(read_comments(data, target))
    return found


def read_comments(data: bytes, part: str) -> list[Comment]:
    root = fromstring(data, f"part {part!r}")
    authors = [a.text or "" for a in root.iterfind(f"{_Q}authors/{_Q}author")]
    out = []
    for c in root.iterfind(f"{_Q}commentList/{_Q}comment"):
        ref = _ref(c.get("ref"))
        if ref is None:
            continue
        try:
            author = authors[int(c.get("authorId", "0"))]
        except (ValueError, IndexError):
            author = ""
        text = c.find(f"{_Q}text")
        # The text and its runs, without the phonetic guides beside them.
        body = "".join(t.text or "" for t in text.findall(f"{_Q}t") + text.findall(f"{_Q}r/{_Q}t")
                       ) if text is not None else ""
        out.append(Comment(ref, author, body))
    return out


def defined_names(workbook_xml: bytes, sheet_names: list[str]) -> list[DefinedName]:
    """The defined names of a workbook part, with their scopes by sheet name."""
    root = fromstring(workbook_xml, "the workbook part")
    out = []
    for dn in root.iterfind(f"{_Q}definedNames/{_Q}definedName"):
        name = dn.get("name")
        if not name:
            continue
        scope = None
        local = dn.get("localSheetId")
        if local is not None:
            try:
                scope = sheet_names[int(local)]
            except (ValueError, IndexError):
                continue  # scoped to a sheet the workbook does not have
        out.append(DefinedName(name, dn.text or "", scope, _flag(dn.get("hidden"))))
    return out
