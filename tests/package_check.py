"""What spreadsheet programs require of a written workbook's parts, checked
with the standard library alone (zipfile, expat via ElementTree): every
writer test runs `check_package` on what it wrote.

- every part is well-formed XML (the .vml drawings too) and has a content type;
- every relationship's internal target exists;
- the workbook lists sheets with unique names (regardless of case), unique
  sheetIds and relationship ids that resolve to parts of the right kind;
- defined names scoped to a sheet name one that exists;
- the styles part's counts match its children, and every cell format names
  fonts, fills, borders and number formats that exist;
- every cell's style index names a cell format, and merged ranges do not overlap.
"""

import posixpath
import re
import xml.etree.ElementTree as ET
import zipfile

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PKG = "{http://schemas.openxmlformats.org/package/2006/relationships}"
CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"
SHEET_TYPES = {"worksheet", "chartsheet", "dialogsheet", "xlMacrosheet", "xlIntlMacrosheet"}
BUILTIN_FORMAT_IDS = set(range(0, 50))


def _rels_path(part):
    folder, name = posixpath.split(part)
    return posixpath.join(folder, "_rels", name + ".rels")


def _ref_bounds(ref):
    def one(text):
        m = re.fullmatch(r"\$?([A-Z]{1,3})\$?(\d+)", text)
        assert m, f"{text!r} is not a cell reference"
        col = 0
        for ch in m.group(1):
            col = col * 26 + ord(ch) - 64
        return int(m.group(2)), col

    first, _, last = ref.partition(":")
    (r0, c0), (r1, c1) = one(first), one(last or first)
    return min(r0, r1), max(r0, r1), min(c0, c1), max(c0, c1)


def check_package(path):
    """Raises AssertionError naming the first requirement the workbook at
    `path` (a path or a binary file object) misses; returns the zip's names."""
    with zipfile.ZipFile(path) as zf:
        names = set(zf.namelist())
        assert "[Content_Types].xml" in names, "no [Content_Types].xml"
        types = ET.fromstring(zf.read("[Content_Types].xml"))
        defaults = {d.get("Extension").lower() for d in types.iter(f"{CT}Default")}
        overrides = {o.get("PartName").lstrip("/").lower(): o.get("ContentType") for o in types.iter(f"{CT}Override")}
        for name in names:
            if name.endswith("/") or name == "[Content_Types].xml":
                continue
            ext = name.rsplit(".", 1)[-1].lower()
            assert name.lower() in overrides or ext in defaults, f"part {name!r} has no content type"
            if ext in ("xml", "rels", "vml"):
                ET.fromstring(zf.read(name))  # well-formed
        for name in overrides:
            assert any(n.lower() == name for n in names), f"content type listed for missing part {name!r}"
        rels = {}
        for name in names:
            if not name.endswith(".rels"):
                continue
            folder = posixpath.dirname(posixpath.dirname(name))
            source = posixpath.join(folder, posixpath.basename(name)[:-5])
            found = {}
            for rel in ET.fromstring(zf.read(name)).iter(f"{PKG}Relationship"):
                rid = rel.get("Id")
                assert rid not in found, f"{name}: relationship id {rid!r} twice"
                target = rel.get("Target")
                if rel.get("TargetMode") != "External":
                    resolved = (target.lstrip("/") if target.startswith("/")
                                else posixpath.normpath(posixpath.join(posixpath.dirname(source), target)))
                    assert resolved in names, f"{name}: relationship {rid!r} targets missing part {resolved!r}"
                    target = resolved
                found[rid] = (rel.get("Type").rsplit("/", 1)[-1], target)
            rels[source] = found
        workbook = next(t for typ, t in rels[""].values() if typ == "officeDocument")
        root = ET.fromstring(zf.read(workbook))
        sheets = root.findall(f"{MAIN}sheets/{MAIN}sheet")
        assert sheets, "the workbook lists no sheet"
        seen_names, seen_ids = set(), set()
        for sheet in sheets:
            name, sheet_id, rid = sheet.get("name"), sheet.get("sheetId"), sheet.get(f"{R}id")
            assert name and name.lower() not in seen_names, f"sheet name {name!r} missing or repeated"
            assert sheet_id not in seen_ids, f"sheetId {sheet_id} repeated"
            seen_names.add(name.lower())
            seen_ids.add(sheet_id)
            typ, _ = rels[workbook].get(rid, (None, None))
            assert typ in SHEET_TYPES, f"sheet {name!r}: relationship {rid!r} is not a sheet's"
        if not any(s.get("state", "visible") == "visible" for s in sheets):
            raise AssertionError("no sheet is visible")
        for dn in root.iter(f"{MAIN}definedName"):
            local = dn.get("localSheetId")
            assert local is None or 0 <= int(local) < len(sheets), f"defined name {dn.get('name')!r} scoped past the sheets"
        xf_count = 1
        styles = next((t for typ, t in rels[workbook].values() if typ == "styles"), None)
        if styles is not None:
            st = ET.fromstring(zf.read(styles))
            counts = {}
            for group, item in (("numFmts", "numFmt"), ("fonts", "font"), ("fills", "fill"), ("borders", "border"),
                                ("cellStyleXfs", "xf"), ("cellXfs", "xf")):
                el = st.find(f"{MAIN}{group}")
                n = len(el.findall(f"{MAIN}{item}")) if el is not None else 0
                if el is not None and el.get("count") is not None:
                    assert int(el.get("count")) == n, f"styles: {group} count {el.get('count')} for {n} children"
                counts[group] = n
            custom = {int(nf.get("numFmtId")) for nf in st.iter(f"{MAIN}numFmt")}
            for xf in st.findall(f"{MAIN}cellXfs/{MAIN}xf"):
                for attr, group in (("fontId", "fonts"), ("fillId", "fills"), ("borderId", "borders")):
                    assert int(xf.get(attr, 0)) < max(counts[group], 1), f"styles: an xf's {attr} is past the {group}"
                fid = int(xf.get("numFmtId", 0))
                assert fid in BUILTIN_FORMAT_IDS or fid in custom, f"styles: number format {fid} is not defined"
            xf_count = max(counts["cellXfs"], 1)
        for typ, part in rels[workbook].values():
            if typ != "worksheet":
                continue
            ws = ET.fromstring(zf.read(part))
            for c in ws.iter(f"{MAIN}c"):
                assert int(c.get("s", 0)) < xf_count, f"{part}: cell {c.get('r')} has style {c.get('s')} of {xf_count}"
            merged = [_ref_bounds(m.get("ref")) for m in ws.iter(f"{MAIN}mergeCell")]
            for i, a in enumerate(merged):
                for b in merged[:i]:
                    assert not (a[0] <= b[1] and b[0] <= a[1] and a[2] <= b[3] and b[2] <= a[3]), \
                        f"{part}: merged ranges overlap"
            for link in ws.iter(f"{MAIN}hyperlink"):
                rid = link.get(f"{R}id")
                assert rid is None or rels.get(part, {}).get(rid, ("",))[0] == "hyperlink", \
                    f"{part}: link {link.get('ref')} names no hyperlink relationship"
            for child in ws:
                rid = child.get(f"{R}id")
                if rid is not None:
                    assert rid in rels.get(part, {}), f"{part}: {child.tag} names missing relationship {rid!r}"
        return names


def check_written(written, source=None):
    """check_package on a workbook written from `source` (a path), when the
    source itself meets the requirements: what was sound stays sound."""
    if source is not None:
        try:
            check_package(source)
        except (AssertionError, ET.ParseError, KeyError, StopIteration, ValueError, zipfile.BadZipFile):
            return None
    if hasattr(written, "seek"):
        written.seek(0)
    return check_package(written)
