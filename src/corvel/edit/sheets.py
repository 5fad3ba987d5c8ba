"""Sheets added, copied, deleted, moved and renamed in an edited workbook:
the references that name a sheet, in formulas and in the parts around the
sheets, rewritten to follow.

A formula names a sheet before a "!": `Data!A1`, `'Q1 2024'!B2:C9`, a
range of sheets `Jan:Dec!A1`.  A renamed sheet's name is replaced there; a
whole reference to a deleted sheet becomes `#REF!`, the error spreadsheet
programs show for it.  Text in quotes and references to other workbooks
(`[1]Data!A1`) are left as they are.
"""

from __future__ import annotations

import re
from typing import Any

# A name written without quotes before "!" (a range of sheets too).
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_.\u00a1-\uffff]+(?::[A-Za-z0-9_.\u00a1-\uffff]+)?(?=!)")
_WORD_CHAR = re.compile(r"[A-Za-z0-9_.\u00a1-\uffff$]")
_NEEDS_NO_QUOTES = re.compile(r"[A-Za-z_\u00a1-\uffff][A-Za-z0-9_.\u00a1-\uffff]*")
_CELL_LIKE = re.compile(r"(?:[A-Za-z]{1,3}\d+|[Rr]\d*(?:[Cc]\d*)?|[Cc]\d*|TRUE|FALSE)", re.IGNORECASE)


def quote_name(name: str) -> str:
    """A sheet name (or a range of sheets "A:B") as a formula writes it."""
    parts = name.split(":")
    if all(_NEEDS_NO_QUOTES.fullmatch(p) and not _CELL_LIKE.fullmatch(p) for p in parts):
        return name
    return "'" + name.replace("'", "''") + "'"


def _closing(text: str, start: int, quote: str) -> int:
    """The index of the quote closing the one at `start` (doubled quotes
    inside are kept), or len(text)."""
    j = start + 1
    while j < len(text):
        if text[j] == quote:
            if text[j + 1:j + 2] == quote:
                j += 2
                continue
            return j
        j += 1
    return len(text)


def _bracket_end(text: str, start: int) -> int:
    depth, j = 0, start
    while j < len(text):
        if text[j] == "[":
            depth += 1
        elif text[j] == "]":
            depth -= 1
            if depth == 0:
                return j
        elif text[j] == "'" and text[j + 1:j + 2] in "[]#'":
            j += 1  # an escaped character of a structured reference
        j += 1
    return len(text)


_AFTER_BANG = re.compile(r"![$A-Za-z0-9_.:]*")


def _after_reference(formula: str, i: int) -> int:
    """Where the reference whose "!" is at `i` ends."""
    m = _AFTER_BANG.match(formula, i)
    return m.end() if m is not None else i


def _renamed(name: str, renames: dict[str, str | None]) -> str | None:
    """The new text of a sheet prefix (without "!"): the renamed name,
    "#REF" for a deleted sheet, None when unchanged."""
    sheets = name.split(":") if ":" in name else [name]
    out, changed = [], False
    for sheet in sheets:
        key = sheet.lower()
        if key in renames:
            new = renames[key]
            if new is None:
                return "#REF"
            out.append(new)
            changed = True
        else:
            out.append(sheet)
    return quote_name(":".join(out)) if changed else None


def rewrite_references(formula: str, renames: dict[str, str | None]) -> str | None:
    """`formula` with its references to the sheets of `renames` (lowercased
    old name -> new name, or None for a deleted sheet) rewritten; None when
    it names none of them."""
    lowered = formula.lower()
    if not any(old in lowered or old.replace("'", "''") in lowered for old in renames):
        return None
    out: list[str] = []
    i, n, changed = 0, len(formula), False
    external = False  # the name after "[1]" is another workbook's sheet
    while i < n:
        ch = formula[i]
        starts_word = i == 0 or not _WORD_CHAR.match(formula[i - 1])
        if ch == '"':
            j = _closing(formula, i, '"')
            out.append(formula[i:j + 1])
            i = j + 1
            continue
        if ch == "'":
            j = _closing(formula, i, "'")
            name = formula[i + 1:j].replace("''", "'")
            if formula[j + 1:j + 2] == "!" and not external and not name.startswith("["):
                new = _renamed(name, renames)
                if new is not None:
                    changed = True
                    i = j + 1
                    if new == "#REF":  # the reference goes whole
                        out.append("#REF!")
                        i = _after_reference(formula, i)
                    else:
                        out.append(new)
                    continue
            external = False
            out.append(formula[i:j + 1])
            i = j + 1
            continue
        if ch == "[":
            j = _bracket_end(formula, i)
            # "[1]Data!A1": a book index before a name; "Table[Col]": a table's column.
            external = starts_word and formula[j + 1:j + 2] not in ("", "!") and bool(
                _PLAIN_NAME.match(formula, j + 1) or formula[j + 1:j + 2] == "'")
            out.append(formula[i:j + 1])
            i = j + 1
            continue
        if starts_word or external:
            m = _PLAIN_NAME.match(formula, i)
            if m is not None:
                if not external:
                    new = _renamed(m.group(), renames)
                    if new is not None:
                        changed = True
                        i = m.end()
                        if new == "#REF":
                            out.append("#REF!")
                            i = _after_reference(formula, i)
                        else:
                            out.append(new)
                        continue
                external = False
                out.append(m.group())
                i = m.end()
                continue
        m = _WORD_CHAR.match(formula, i)
        if m is not None:
            # The rest of a word, copied whole so that its end is not taken
            # for the start of a name.
            j = i
            while j < n and _WORD_CHAR.match(formula[j]):
                j += 1
            out.append(formula[i:j])
            i = j
            continue
        out.append(ch)
        i += 1
    return "".join(out) if changed else None


def rewrite_value(value: Any, renames: dict[str, str | None]) -> Any:
    """A cell value with its formula's references rewritten, or None when
    it is not a formula naming those sheets."""
    from corvel.cell import is_formula
    from corvel.formula import ArrayFormula

    if isinstance(value, ArrayFormula):
        text = rewrite_references(value.text or "", renames)
        return None if text is None else ArrayFormula(value.ref, text)
    if isinstance(value, str) and is_formula(value):
        return rewrite_references(value, renames)
    return None


# ---- the parts around the sheets ------------------------------------------------------

_FORMULA_ELEMENT = re.compile(
    rb"(<((?:[A-Za-z_][\w.-]*:)?)(formula1|formula2|formula|f)(?=[\s>])[^>]*>)(.*?)(</\2\3\s*>)", re.S)
_ENTITIES = ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"))


def _unescape(text: bytes) -> str:
    out = text.replace(b"&lt;", b"<").replace(b"&gt;", b">").replace(b"&quot;", b'"').replace(b"&apos;", b"'")
    out = re.sub(rb"&#(x[0-9A-Fa-f]+|\d+);",
                 lambda m: chr(int(m.group(1)[1:], 16) if m.group(1)[:1] == b"x" else int(m.group(1))).encode(), out)
    return out.replace(b"&amp;", b"&").decode("utf-8")


def _escape(text: str) -> bytes:
    out = text.encode("utf-8")
    for raw, entity in _ENTITIES:
        out = out.replace(raw, entity)
    return out


def rewrite_formula_elements(xml: bytes, renames: dict[str, str | None]) -> bytes | None:
    """XML with the formulas of its formula elements (data validations,
    conditional formats, a chart's series) rewritten; None when unchanged."""
    changed = False

    def rewritten(escaped: bytes) -> str | None:
        nonlocal changed
        try:
            new = rewrite_references(_unescape(escaped), renames)
        except (UnicodeDecodeError, ValueError):
            return None
        changed = changed or new is not None
        return new

    def one(m: re.Match[bytes]) -> bytes:
        new = rewritten(m.group(4)) if b"<" not in m.group(4) else None  # text-only elements
        return m.group(0) if new is None else m.group(1) + _escape(new) + m.group(5)

    def location(m: re.Match[bytes]) -> bytes:
        new = rewritten(m.group(3))
        return m.group(0) if new is None else m.group(1) + b'"' + _esc_attr(new).encode() + b'"'

    out = _FORMULA_ELEMENT.sub(one, xml)
    out = _LOCATION.sub(location, out)  # a link to a place in the workbook
    return out if changed else None


_LOCATION = re.compile(rb"""(<(?:[A-Za-z_][\w.-]*:)?hyperlink(?=[\s/>])[^>]*?\slocation\s*=\s*)(["'])(.*?)\2""")


_DEFINED_NAME = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)definedName(?=[\s/>])([^>]*?)(?:/>|>(.*?)</\1definedName\s*>)",
                           re.S)
_LOCAL = re.compile(rb"""\slocalSheetId\s*=\s*(["'])\s*(\d+)\s*\1""")


def _esc_attr(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def rewrite_workbook_part(data: bytes, sheets: list[tuple[str, str, str, str]], old_positions: dict[int, int],
                          renames: dict[str, str | None]) -> bytes | None:
    """The workbook part with its list of sheets replaced by `sheets`
    ((name, sheetId, state, relationship id) in tab order), its defined
    names following the sheets (`old_positions`: old tab position -> new;
    names scoped to a sheet not there go) and their formulas rewritten; the
    open tab reset.  None when the part is not in a form edited here."""
    found = re.search(rb"<((?:[A-Za-z_][\w.-]*:)?)sheets(?=[\s>])[^>]*>.*?</\1sheets\s*>", data, re.S)
    if found is None:
        return None
    prefix = found.group(1).decode()
    r_prefix = None
    for m in re.finditer(rb'xmlns:([A-Za-z_][\w.-]*)\s*=\s*["\']([^"\']*)["\']', data[:found.start()]):
        if m.group(2).decode() in ("http://schemas.openxmlformats.org/officeDocument/2006/relationships",
                                   "http://purl.oclc.org/ooxml/officeDocument/relationships"):
            r_prefix = m.group(1).decode()
    declare = ""
    if r_prefix is None:
        r_prefix, declare = "r", ' xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
    items = "".join(
        f'<{prefix}sheet name="{_esc_attr(name)}" sheetId="{sheet_id}"'
        + (f' state="{state}"' if state != "visible" else "") + f'{declare} {r_prefix}:id="{_esc_attr(rid)}"/>'
        for name, sheet_id, state, rid in sheets)
    data = data[:found.start()] + f"<{prefix}sheets>{items}</{prefix}sheets>".encode() + data[found.end():]

    def name(m: re.Match[bytes]) -> bytes:
        attrs, text = m.group(2), m.group(3)
        local = _LOCAL.search(attrs)
        if local is not None:
            position = old_positions.get(int(local.group(2)))
            if position is None:
                return b""  # scoped to a deleted sheet: it goes with it
            attrs = attrs[:local.start()] + f' localSheetId="{position}"'.encode() + attrs[local.end():]
        if text is not None and b"<" not in text:
            try:
                new = rewrite_references(_unescape(text), renames)
            except (UnicodeDecodeError, ValueError):
                new = None
            if new is not None:
                text = _escape(new)
        p = m.group(1)
        if text is None:
            return b"<" + p + b"definedName" + attrs + b"/>"
        return b"<" + p + b"definedName" + attrs + b">" + text + b"</" + p + b"definedName>"

    data = _DEFINED_NAME.sub(name, data)
    # An emptied list of names is no list: the schema wants one name at least.
    data = re.sub(rb"<((?:[A-Za-z_][\w.-]*:)?)definedNames(?=[\s>])[^>]*>\s*</\1definedNames\s*>", b"", data)
    # The open tab and the first tab shown point at positions that moved.
    data = re.sub(rb"""(<(?:[A-Za-z_][\w.-]*:)?workbookView(?=[\s/>])[^>]*?)\s(activeTab|firstSheet)\s*=\s*(["'])[^"']*\3""",
                  rb"\1", data)
    data = re.sub(rb"""(<(?:[A-Za-z_][\w.-]*:)?workbookView(?=[\s/>])[^>]*?)\s(activeTab|firstSheet)\s*=\s*(["'])[^"']*\3""",
                  rb"\1", data)
    return data


def add_relationships(data: bytes, new: list[tuple[str, str, str]], dropped: set[str]) -> bytes:
    """A relationships part with (id, type, target) added and the ids in
    `dropped` removed."""
    if dropped:
        def keep(m: re.Match[bytes]) -> bytes:
            rid = re.search(rb"""\sId\s*=\s*(["'])(.*?)\1""", m.group(0))
            return b"" if rid is not None and rid.group(2).decode() in dropped else m.group(0)

        data = re.sub(rb"<((?:[A-Za-z_][\w.-]*:)?)Relationship(?=[\s/>])[^>]*?(?:/>|>.*?</\1Relationship\s*>)",
                      keep, data, flags=re.S)
    items = "".join(f'<Relationship Id="{rid}" Type="{typ}" Target="{_esc_attr(target)}"/>'
                    for rid, typ, target in new).encode()
    end = data.rfind(b"</")
    return data[:end] + items + data[end:]


def edit_content_types(data: bytes, added: list[tuple[str, str]], removed: set[str]) -> bytes:
    """[Content_Types].xml with overrides (part name, type) added and those
    of the `removed` part names (lowercase, without "/") taken out."""
    def keep(m: re.Match[bytes]) -> bytes:
        name = re.search(rb"""\sPartName\s*=\s*(["'])(.*?)\1""", m.group(0))
        gone = name is not None and name.group(2).decode().lstrip("/").lower() in removed
        return b"" if gone else m.group(0)

    if removed:
        data = re.sub(rb"<((?:[A-Za-z_][\w.-]*:)?)Override(?=[\s/>])[^>]*?(?:/>|>.*?</\1Override\s*>)", keep, data,
                      flags=re.S)
    items = "".join(f'<Override PartName="/{_esc_attr(name)}" ContentType="{typ}"/>' for name, typ in added).encode()
    end = data.rfind(b"</")
    return data[:end] + items + data[end:]


_SHEET_ATTRIBUTE = re.compile(rb"""(<(?:[A-Za-z_][\w.-]*:)?worksheetSource(?=[\s/>])[^>]*?\ssheet\s*=\s*)(["'])(.*?)\2""")


def rewrite_sheet_attributes(xml: bytes, renames: dict[str, str | None]) -> bytes | None:
    """A pivot cache's source with its sheet renamed; None when unchanged."""
    changed = False

    def one(m: re.Match[bytes]) -> bytes:
        nonlocal changed
        try:
            name = _unescape(m.group(3))
        except (UnicodeDecodeError, ValueError):
            return m.group(0)
        new = renames.get(name.lower(), name)
        if new is None or new == name:
            return m.group(0)
        changed = True
        return m.group(1) + b'"' + _esc_attr(new).encode() + b'"'

    out = _SHEET_ATTRIBUTE.sub(one, xml)
    return out if changed else None


def add_comments(data: bytes, notes: list[tuple[int, int, str, str]]) -> bytes:
    """A comments part with `notes` ((row, column, text, author)) added, and
    their authors."""
    from corvel.formula import get_column_letter

    m = re.search(rb"<((?:[A-Za-z_][\w.-]*:)?)comments(?=[\s>])", data)
    p = m.group(1) if m else b""
    authors = [_unescape(a) for a in re.findall(rb"<" + re.escape(p) + rb"author(?=[\s>])[^>]*>(.*?)</" + re.escape(p)
                                                 + rb"author\s*>", data, re.S)]
    new_authors = [a for a in dict.fromkeys(author for *_, author in notes) if a not in authors]
    if new_authors:
        block = b"".join(b"<" + p + b"author>" + _escape(a) + b"</" + p + b"author>" for a in new_authors)
        end = data.find(b"</" + p + b"authors>")
        if end < 0:
            start = data.find(b">", m.end()) + 1 if m else 0
            data = data[:start] + b"<" + p + b"authors>" + block + b"</" + p + b"authors>" + data[start:]
        else:
            data = data[:end] + block + data[end:]
        authors += new_authors
    items = b"".join(
        b"<" + p + b'comment ref="' + f"{get_column_letter(c)}{r}".encode() + b'" authorId="'
        + str(authors.index(author)).encode() + b'"><' + p + b"text><" + p + b"r><" + p + b"t"
        + (b' xml:space="preserve"' if text != text.strip() else b"") + b">" + _escape(text) + b"</" + p + b"t></"
        + p + b"r></" + p + b"text></" + p + b"comment>" for r, c, text, author in notes)
    end = data.find(b"</" + p + b"commentList>")
    if end < 0:
        end = data.rfind(b"</")
        return data[:end] + b"<" + p + b"commentList>" + items + b"</" + p + b"commentList>" + data[end:]
    return data[:end] + items + data[end:]


def add_note_shapes(data: bytes, notes: list[tuple[int, int, str, str]]) -> bytes:
    """A drawing of notes with a shape for each of `notes` added."""
    from corvel.write.writeonly import notes_xml

    shapes = notes_xml(notes, 9)[1]
    shapes = shapes[shapes.index("<v:shape "):shapes.rindex("</xml>")]
    # Shape ids past those the drawing has.
    used = [int(n) for n in re.findall(rb"_x0000_s(\d+)", data)]
    numbers = iter(range(max(used + [4096]) + 1, 1 << 30))
    shapes = re.sub(r"_x0000_s\d+", lambda m: f"_x0000_s{next(numbers)}", shapes)
    end = data.rfind(b"</")
    return data[:end] + shapes.encode("utf-8") + data[end:]
