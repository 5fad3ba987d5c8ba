"""Locating the parts of a SpreadsheetML package (.xlsx zip container)."""

import posixpath
import xml.etree.ElementTree as ET

REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_DOC = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
              "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument")
WORKSHEET = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet",
             "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet")
STYLES = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles",
          "http://purl.oclc.org/ooxml/officeDocument/relationships/styles")
SHARED_STRINGS = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings",
                  "http://purl.oclc.org/ooxml/officeDocument/relationships/sharedStrings")
MAIN_NS = ("http://schemas.openxmlformats.org/spreadsheetml/2006/main",
           "http://purl.oclc.org/ooxml/spreadsheetml/main")
R_NS = ("http://schemas.openxmlformats.org/officeDocument/2006/relationships",
        "http://purl.oclc.org/ooxml/officeDocument/relationships")


def _rels_path(part):
    folder, name = posixpath.split(part)
    return posixpath.join(folder, "_rels", name + ".rels")


def _resolve(base_part, target):
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(base_part), target))


def _relationships(zf, part):
    """{id: (type, target part)} of a part's relationships."""
    try:
        root = ET.fromstring(zf.read(_rels_path(part)))
    except KeyError:
        return {}
    out = {}
    for rel in root.iter(f"{{{REL_NS}}}Relationship"):
        if rel.get("TargetMode") == "External":
            continue
        out[rel.get("Id")] = (rel.get("Type"), _resolve(part, rel.get("Target", "")))
    return out


def workbook_part(zf):
    for typ, target in _relationships(zf, "").values():
        if typ in OFFICE_DOC:
            return target
    return "xl/workbook.xml"


def worksheets(zf):
    """[(sheet name, part name)] in workbook order."""
    wb = workbook_part(zf)
    rels = _relationships(zf, wb)
    root = ET.fromstring(zf.read(wb))
    out = []
    for ns in MAIN_NS:
        for sheet in root.iter(f"{{{ns}}}sheet"):
            rid = next((sheet.get(f"{{{r}}}id") for r in R_NS if sheet.get(f"{{{r}}}id")), None)
            typ, target = rels.get(rid, (None, None))
            if typ in WORKSHEET and target in zf.NameToInfo:
                out.append((sheet.get("name"), target))
    return out


def shared_strings_part(zf):
    for typ, target in _relationships(zf, workbook_part(zf)).values():
        if typ in SHARED_STRINGS:
            return target
    return None


def styles_part(zf):
    for typ, target in _relationships(zf, workbook_part(zf)).values():
        if typ in STYLES:
            return target
    return None


def uses_1904_epoch(zf):
    """Whether the workbook counts dates from 1904 (workbookPr date1904)."""
    root = ET.fromstring(zf.read(workbook_part(zf)))
    for ns in MAIN_NS:
        pr = root.find(f"{{{ns}}}workbookPr")
        if pr is not None:
            return pr.get("date1904", "0").strip().lower() in ("1", "true")
    return False
