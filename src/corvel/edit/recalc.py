"""Keeping a saved workbook's calculation state consistent with its cells.

When a cell's value changes, the formulas that depend on it hold stale
stored results: the workbook part is saved asking spreadsheet programs to
recalculate everything when they open it (`fullCalcOnLoad` on `calcPr`).
When a formula is added, removed or changed, the calculation chain (the
order in which the program last calculated the formula cells) no longer
names the right cells, and Excel reports a file whose chain names a cell
without a formula as damaged: the chain part is left out, with its
relationship and its content type.

Each function edits the part's bytes where needed and leaves every other
byte as it was; None means the part is not in a form this module edits.
"""

from __future__ import annotations

import re

from corvel.container import parts

CALC_CHAIN = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain",
              "http://purl.oclc.org/ooxml/officeDocument/relationships/calcChain")

# The children of a workbook that come after calcPr, in their order.
_AFTER_CALC_PR = ("oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr", "smartTagTypes", "webPublishing",
                  "fileRecoveryPr", "webPublishObjects", "extLst")
_CALC_PR = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)calcPr(?=[\s/>])([^>]*?)(/?)>")
_FULL_CALC = re.compile(rb"""(\sfullCalcOnLoad\s*=\s*)(["'])[^"']*\2""")
_SHEETS = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)sheets(?=[\s/>])")
_ENCODING = re.compile(rb"""^(<\?xml[^>]*?encoding\s*=\s*)(["'])[A-Za-z0-9._-]+\2""")


def utf8(data: bytes) -> bytes | None:
    """The part as UTF-8 (its declaration saying so), or None when it is in
    an encoding whose tags are not ASCII bytes and it cannot be decoded."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or b"\0" in data[:4]:
        try:
            text = data.decode("utf-16")
        except UnicodeDecodeError:
            return None
        return _ENCODING.sub(rb"\1\2UTF-8\2", text.lstrip("\ufeff").encode("utf-8"), count=1)
    return data


def ask_full_calc(workbook_xml: bytes) -> bytes | None:
    """The workbook part with fullCalcOnLoad="1" on its calcPr (which is
    added when it has none)."""
    data = utf8(workbook_xml)
    if data is None:
        return None
    found = _CALC_PR.search(data)
    if found:
        prefix, attrs, close = found.groups()
        if _FULL_CALC.search(attrs):
            attrs = _FULL_CALC.sub(rb'\1"1"', attrs, count=1)
        else:
            attrs += b' fullCalcOnLoad="1"'
        return data[:found.start()] + b"<" + prefix + b"calcPr" + attrs + close + b">" + data[found.end():]
    sheets = _SHEETS.search(data)
    if sheets is None:
        return None
    prefix = sheets.group(1)
    tag = b"<" + prefix + b'calcPr fullCalcOnLoad="1"/>'
    after = re.compile(b"<" + re.escape(prefix) + b"(?:" + b"|".join(n.encode() for n in _AFTER_CALC_PR)
                       + b")(?=[\\s/>])|</" + re.escape(prefix) + b"workbook\\s*>")
    at = after.search(data, sheets.end())
    if at is None:
        return None
    return data[:at.start()] + tag + data[at.start():]


def _without_element(data: bytes, local: bytes, attr: bytes, wanted) -> tuple[bytes, int]:
    """`data` without the elements `local` (any prefix) whose attribute
    `attr` satisfies `wanted`, and how many were taken out."""
    pattern = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)" + local + rb"(?=[\s/>])([^>]*?)(?:/>|>\s*</\1" + local
                         + rb"\s*>)")
    value = re.compile(rb"\s" + attr + rb"""\s*=\s*(["'])(.*?)\1""", re.S)
    removed = 0

    def drop(m):
        nonlocal removed
        v = value.search(m.group(2))
        if v is not None and wanted(v.group(2).decode("utf-8", "replace")):
            removed += 1
            return b""
        return m.group(0)

    return pattern.sub(drop, data), removed


def drop_calc_chain(zf, replaced: dict[str, bytes]) -> str | None:
    """Leaves the calculation chain out of the saved package: returns its
    entry name (not to be copied) after putting in `replaced` the workbook's
    relationships and the content types without it; None when there is no
    chain, or when the parts naming it are not in a form edited here (the
    chain is then kept as it is)."""
    wb = parts.workbook_part(zf)
    rels_name = parts.entry_name(zf, parts.rels_path(wb))
    if rels_name is None:
        return None
    ids = {rid: target for rid, (typ, target) in parts.relationships(zf, wb).items()
           if typ in CALC_CHAIN and target is not None}
    if not ids:
        return None
    chain = next(iter(ids.values()))
    rels = utf8(replaced.get(rels_name, zf.read(rels_name)))
    types_name = parts.entry_name(zf, "[Content_Types].xml")
    types = utf8(replaced.get(types_name, zf.read(types_name))) if types_name else b""
    if rels is None or types is None:
        return None
    rels, n = _without_element(rels, b"Relationship", b"Id", lambda v: v in ids)
    if n != len(ids):
        return None
    key = "/" + chain.replace("\\", "/").lstrip("/").lower()
    types, _ = _without_element(types, b"Override", b"PartName", lambda v: v.strip().lower() == key)
    replaced[rels_name] = rels
    if types_name:
        replaced[types_name] = types
    return chain
