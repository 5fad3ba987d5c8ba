"""Locating the parts of a SpreadsheetML package (.xlsx zip container).

Parts are found through relationships, never by a fixed path.  Part names
are matched as the packaging conventions define them: without regard to
case, with relationship targets relative to their source part or absolute,
and with zip entries stored under `\\` separators tolerated.  Every function
returns the archive's own entry names, so that callers open them as they are.
"""

import posixpath

from corvel.errors import DamagedWorkbookError
from corvel.xmlutil import MAIN_NS, STRICT_MAIN_NS, fromstring

REL_NS = ("http://schemas.openxmlformats.org/package/2006/relationships",)
OFFICE_DOC = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
              "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument")
WORKSHEET = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet",
             "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet")
STYLES = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles",
          "http://purl.oclc.org/ooxml/officeDocument/relationships/styles")
SHARED_STRINGS = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings",
                  "http://purl.oclc.org/ooxml/officeDocument/relationships/sharedStrings")
CHARTSHEET = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet",
              "http://purl.oclc.org/ooxml/officeDocument/relationships/chartsheet")
DIALOGSHEET = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/dialogsheet",
               "http://purl.oclc.org/ooxml/officeDocument/relationships/dialogsheet")
MACROSHEET = ("http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet",
              "http://schemas.microsoft.com/office/2006/relationships/xlIntlMacrosheet")
SHEET_KINDS = {**dict.fromkeys(WORKSHEET, "worksheet"), **dict.fromkeys(CHARTSHEET, "chartsheet"),
               **dict.fromkeys(DIALOGSHEET, "dialogsheet"), **dict.fromkeys(MACROSHEET, "macrosheet")}
SHEET_STATES = ("visible", "hidden", "veryHidden")
R_NS = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships",
        "http://purl.oclc.org/ooxml/officeDocument/relationships")


def _key(name):
    return name.replace("\\", "/").lstrip("/").lower()


def entry_name(zf, part):
    """The archive's entry name for a part name, or None when there is none."""
    if part in zf.NameToInfo:
        return part
    index = getattr(zf, "_corvel_names", None)
    if index is None:
        index = {}
        for name in zf.NameToInfo:
            index.setdefault(_key(name), name)
        zf._corvel_names = index
    return index.get(_key(part))


def rels_path(part):
    """The name of the part holding the relationships of `part`."""
    folder, name = posixpath.split(part.replace("\\", "/"))
    return posixpath.join(folder, "_rels", name + ".rels")


def _resolve(base_part, target):
    target = target.replace("\\", "/")
    if target.startswith("/"):
        return posixpath.normpath(target).lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(base_part.replace("\\", "/")), target))


def relationships(zf, part):
    """{id: (type, entry name or None)} of a part's relationships."""
    rels = entry_name(zf, rels_path(part))
    if rels is None:
        return {}
    root = fromstring(zf.read(rels), f"part {rels!r}")
    out = {}
    for rel in root.iter():
        if not isinstance(rel.tag, str) or not rel.tag.endswith("}Relationship") and rel.tag != "Relationship":
            continue
        if rel.get("TargetMode") == "External":
            continue
        target = _resolve(part, rel.get("Target", ""))
        out[rel.get("Id")] = (rel.get("Type"), entry_name(zf, target))
    return out


def workbook_part(zf):
    """The workbook part's entry name; DamagedWorkbookError when there is none."""
    cached = getattr(zf, "_corvel_workbook", None)
    if cached:
        return cached
    found = None
    for typ, target in relationships(zf, "").values():
        if typ in OFFICE_DOC and target is not None:
            found = target
            break
    if found is None:
        found = entry_name(zf, "xl/workbook.xml")
    if found is None:
        raise DamagedWorkbookError("the package has no workbook part (no officeDocument relationship, "
                                   "no xl/workbook.xml)")
    zf._corvel_workbook = found
    return found


def _workbook_root(zf):
    part = workbook_part(zf)
    return fromstring(zf.read(part), f"part {part!r}")


def worksheets(zf):
    """[(sheet name, entry name)] of the worksheets, in workbook order."""
    return [(name, part) for name, part, kind, _ in sheets(zf) if kind == "worksheet"]


def sheets(zf):
    """[(sheet name, entry name or None, kind, state)] of every sheet in tab
    order: kind is "worksheet", "chartsheet", "dialogsheet" or "macrosheet",
    state "visible", "hidden" or "veryHidden"."""
    wb = workbook_part(zf)
    rels = relationships(zf, wb)
    root = _workbook_root(zf)
    out = []
    for sheet in root.iter(f"{{{MAIN_NS}}}sheet"):
        name = sheet.get("name")
        if name is None:
            raise DamagedWorkbookError(f"part {wb!r} lists a sheet without a name")
        rid = next((sheet.get(f"{{{r}}}id") for r in R_NS if sheet.get(f"{{{r}}}id")), None)
        if rid not in rels:
            raise DamagedWorkbookError(f"sheet {name!r} refers to relationship {rid!r}, which part {wb!r} "
                                       "does not have")
        typ, target = rels[rid]
        kind = SHEET_KINDS.get(typ)
        state = sheet.get("state", "visible")
        state = state if state in SHEET_STATES else "visible"
        if kind == "worksheet":
            if target is None:
                raise DamagedWorkbookError(f"the part of sheet {name!r} is missing from the package")
            out.append((name, target, kind, state))
        elif kind is not None:
            out.append((name, target, kind, state))
    return out


def _related(zf, types):
    for typ, target in relationships(zf, workbook_part(zf)).values():
        if typ in types and target is not None:
            return target
    return None


def shared_strings_part(zf):
    """The shared-string table's entry name, or None."""
    return _related(zf, SHARED_STRINGS)


def styles_part(zf):
    """The styles part's entry name, or None."""
    return _related(zf, STYLES)


def is_strict(zf):
    """Whether the workbook part is written in Strict Office Open XML."""
    part = workbook_part(zf)
    with zf.open(part) as f:
        head = f.read(4096)
    return STRICT_MAIN_NS.encode() in head


def uses_1904_epoch(zf):
    """Whether the workbook counts dates from 1904 (workbookPr date1904)."""
    pr = _workbook_root(zf).find(f"{{{MAIN_NS}}}workbookPr")
    if pr is not None:
        return pr.get("date1904", "0").strip().lower() in ("1", "true")
    return False
