"""Editable workbooks: every worksheet loaded (see `corvel.edit.worksheet`),
saved with every part it does not rewrite copied as it was stored."""

from __future__ import annotations

import io
import os
import posixpath
import re
import threading
from typing import IO, cast

from corvel.container import parts
from corvel.container.archive import describe, is_path, open_package
from corvel.container.zipwriter import ZipWriter
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.edit import recalc
from corvel.edit import sheets
from corvel.edit.formats import NEW_STYLES, AddedFormats
from corvel.edit.worksheet import DEFAULT_ROOT, Worksheet
from corvel.errors import DamagedWorkbookError, WorkbookNotFoundError, reading
from corvel.read.helpers import read_shared_strings
from corvel.read.parser import WorksheetParser
from corvel.read.sheet import sheet_index
from corvel.read.structure import DefinedName, defined_names
from corvel.styles import StyleList, Styles
from corvel.write.cells import check_non_finite, serialiser_mode
from corvel.write.writeonly import check_title
from corvel.xmlutil import MAIN_NS, fromstring

SHEET_CONTENT_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"


class Tab:
    """A sheet as the workbook part lists it: name, kind, entry name,
    relationship id, sheetId, state, and its Worksheet (None for a sheet not
    edited, such as a chart sheet)."""

    __slots__ = ("name", "kind", "part", "rid", "sheet_id", "state", "ws")

    def __init__(self, name, kind, part, rid, sheet_id, state, ws):
        self.name, self.kind, self.part, self.rid = name, kind, part, rid
        self.sheet_id, self.state, self.ws = sheet_id, state, ws


def _listed_sheets(zf):
    """{sheet name: (relationship id, sheetId)} as the workbook part lists them."""
    root = fromstring(zf.read(parts.workbook_part(zf)), "the workbook part")
    out = {}
    for sheet in root.iter(f"{{{MAIN_NS}}}sheet"):
        rid = next((sheet.get(f"{{{r}}}id") for r in parts.R_NS if sheet.get(f"{{{r}}}id")), None)
        try:
            sheet_id = int(sheet.get("sheetId", ""))
        except ValueError:
            sheet_id = None
        out.setdefault(sheet.get("name"), (rid, sheet_id))
    return out


class Workbook:
    """An editable workbook loaded from an .xlsx file: `sheet_names`, a sheet
    by name (`wb["Sheet1"]`) or position (`wb.worksheets[0]`)."""

    def __init__(self):
        self.worksheets = []
        self.epoch = WINDOWS_EPOCH
        self.iso_dates = False
        self.shared_strings = []
        self.styles = Styles()
        self._cell_styles = StyleList(self.styles.cell_styles)
        self._source = None  # the loaded package's bytes
        # Whether a cell was given a value since the load, and whether a
        # formula was among the old or the new values: spreadsheet programs
        # are then asked to recalculate, and the calculation chain is dropped.
        self._values_changed = False
        self._formulas_changed = False
        self._non_finite = "raise"  # see save
        self._styles_part = None
        self._formats = AddedFormats(self)
        self._verified = frozenset()  # the parts whose CRC-32 the load checked
        # Held by every call that reads or changes cells, and by save: threads
        # sharing the workbook wait for each other's call to end.
        self._lock = threading.RLock()
        # Every sheet in tab order as loaded (see Tab), and whether sheets were
        # added, deleted, moved or renamed since; the renames and deletions
        # (lowercased old name -> new name, None for deleted) that the parts
        # around the sheets are to follow on save.
        self._tabs = []
        self._loaded_tabs = []
        self._tabs_changed = False
        self._renames = {}

    def save(self, target: str | os.PathLike[str] | IO[bytes], lxml: bool | None = None,
             non_finite: str = "raise") -> None:
        """Writes the workbook to `target` (a path or a binary file object).
        A worksheet none of whose cells, rows or kept elements changed is
        copied as stored, like every part the workbook does not rewrite;
        the others are written from their cells and kept elements.  `lxml`
        picks the serialiser conventions (lxml's or the standard library's;
        by default lxml's when the lxml package is installed).  A NaN or an
        infinity in a cell raises ValueError naming it, unless `non_finite`
        is "error" (stored as #NUM! and #DIV/0!) or "empty"."""
        lxml = serialiser_mode(lxml)
        check_non_finite(non_finite)
        with self._lock:
            self._non_finite = non_finite
            try:
                self._save(target, lxml)
            finally:
                self._non_finite = "raise"

    def _save(self, target, lxml):
        sheets = {ws._part: ws for ws in self.worksheets}
        with open_package(io.BytesIO(self._source)) as src, ZipWriter(target) as out:
            replaced, dropped = self._calculation_parts(src)
            gone, new_parts = set(), []
            if self._tabs_changed:
                gone, new_parts = self._sheet_parts(src, replaced)
            # The relationships of the links and comments added to loaded sheets,
            # and the parts of the comments.
            added_rels = {}
            self._notes_parts(src, replaced)
            for ws in self.worksheets:
                if (ws._new_links or ws._new_notes) and ws._part is not None:
                    name = parts.rels_path(ws._part)
                    entry = parts.entry_name(src, name)
                    edited = ws._relationships(src.read(entry) if entry is not None else None)
                    if entry is not None:
                        replaced[entry] = edited
                    else:
                        added_rels[name] = edited
            for info in src.infolist():
                if src.NameToInfo.get(info.filename) is not info or info.filename == dropped:
                    continue  # a name stored twice: the entry readers see is the last one
                if info.filename.lower() in gone:
                    continue
                if info.filename in replaced:
                    out.write_bytes(info.filename, replaced[info.filename], info.date_time)
                    continue
                ws = sheets.get(info.filename)
                if ws is None or ws._unchanged():
                    # The parts the load read whole were checked then.
                    out.copy_member(src, info, verified=info.filename in self._verified)
                    continue
                with out.open(info.filename, info.date_time) as f:
                    ws._write_xml(f, lxml)
            for name, ws, rels in new_parts:
                with out.open(name) as f:
                    ws._write_xml(f, lxml)
                rels = ws._relationships(rels)
                if rels is not None:
                    out.write_bytes(parts.rels_path(name), rels)
            for name, rels in added_rels.items():
                out.write_bytes(name, rels)
            for name, data in replaced.items():
                if name not in src.NameToInfo:  # a part the workbook gains (its styles)
                    out.write_bytes(name, data)

    def _sheet_parts(self, src, replaced):
        """After sheets were added, deleted, moved or renamed: the workbook
        part, its relationships, the content types and the charts edited
        into `replaced`; returns (the lowercased entry names left out, [(entry
        name, new worksheet, its relationships part or None)])."""
        wb_part = parts.workbook_part(src)
        rels_name = parts.rels_path(wb_part)
        folder = posixpath.dirname(wb_part)
        taken = {name.lower() for name in src.NameToInfo}
        rels_entry = parts.entry_name(src, rels_name) or rels_name
        # The calculation chain's removal may have edited these two already.
        rels_data = replaced.get(rels_entry) or src.read(rels_entry)
        existing_ids = set(re.findall(rb'Id\s*=\s*["\']([^"\']+)', rels_data))
        new_rels, new_parts, added_types = [], [], []
        used_ids = {t.sheet_id for t in self._tabs if t.sheet_id}
        n = 0
        # What the sheets added since the load are listed under, this save only.
        assigned = {id(t): (t.rid, t.sheet_id) for t in self._tabs}
        for tab in self._tabs:
            if tab.rid is not None:
                continue
            n += 1
            while f"xl/worksheets/sheet{n}.xml" in taken or f"{folder}/worksheets/sheet{n}.xml".lower() in taken:
                n += 1
            name = posixpath.join(folder, f"worksheets/sheet{n}.xml") if folder else f"worksheets/sheet{n}.xml"
            taken.add(name.lower())
            k = 1
            while f"rIdS{k}".encode() in existing_ids:
                k += 1
            rid = f"rIdS{k}"
            existing_ids.add(rid.encode())
            sheet_id = max(used_ids | {0}) + 1
            used_ids.add(sheet_id)
            assigned[id(tab)] = (rid, sheet_id)
            new_rels.append((rid, parts.WORKSHEET[0], name[len(folder) + 1:] if folder else name))
            added_types.append((name, SHEET_CONTENT_TYPE))
            new_parts.append((name, tab.ws, tab.ws._copied_rels))
        alive = {t.rid for t in self._tabs}
        deleted = [t for t in self._loaded_tabs if t.rid not in alive]
        gone = set()
        for tab in deleted:
            if tab.part:
                gone.add(tab.part.lower())
                gone.add(parts.rels_path(tab.part).lower())
        positions = {old: new for new, tab in enumerate(self._tabs)
                     for old, loaded in enumerate(self._loaded_tabs) if loaded is tab}
        listed = [(t.name, str(assigned[id(t)][1]), t.state if t.ws is None else t.ws.state, assigned[id(t)][0])
                  for t in self._tabs]
        data = replaced.get(wb_part, src.read(wb_part))
        edited = sheets.rewrite_workbook_part(data, listed, positions, self._renames)
        if edited is None:
            raise ValueError(f"the workbook part {wb_part!r} is not in a form corvel can list the changed sheets "
                             "in; the workbook was not saved")
        replaced[wb_part] = edited
        replaced[rels_entry] = sheets.add_relationships(rels_data, new_rels, {t.rid for t in deleted})
        types = parts.entry_name(src, "[Content_Types].xml") or "[Content_Types].xml"
        replaced[types] = sheets.edit_content_types(replaced.get(types) or src.read(types), added_types, gone)
        if self._renames:
            for info in src.infolist():
                if info.filename.lower().startswith(("xl/charts/chart", "xl/pivotcache/")) and \
                        info.filename.lower().endswith(".xml"):
                    data = src.read(info.filename)
                    new = sheets.rewrite_formula_elements(data, self._renames)
                    if info.filename.lower().startswith("xl/pivotcache/"):
                        new = sheets.rewrite_sheet_attributes(new if new is not None else data, self._renames)
                    if new is not None:
                        replaced[info.filename] = new
        return gone, new_parts

    # ---- sheets --------------------------------------------------------------------

    def create_sheet(self, title: str | None = None, index: int | None = None) -> Worksheet:
        """A new, empty worksheet named `title` (the first free "SheetN" by
        default), placed at `index` among the worksheets (last by default)."""
        with self._lock:
            ws = Worksheet(self, self._free_title(title))
            ws._root = DEFAULT_ROOT
            ws._touched = True
            self._insert(ws, index)
            return ws

    def copy_sheet(self, sheet: str | Worksheet, title: str | None = None) -> Worksheet:
        """A copy of a worksheet (its cells, formats, rows and columns,
        merged ranges, links, views and validations; not its drawings,
        comments or tables), placed after it, named `title` or "<name> (2)"."""
        with self._lock:
            source = self._worksheet(sheet)
            if title is None:
                n = 2
                while f"{source.title} ({n})".lower() in {t.lower() for t in self._tab_names}:
                    n += 1
                title = f"{source.title} ({n})"[-31:]
            ws = Worksheet(self, self._free_title(title))
            source._copy_into(ws)
            self._insert(ws, self.worksheets.index(source) + 1)
            return ws

    def remove_sheet(self, sheet: str | Worksheet) -> None:
        """Deletes a worksheet, with the names scoped to it; formulas
        elsewhere that refer to it become #REF! references."""
        with self._lock:
            ws = self._worksheet(sheet)
            if len(self.worksheets) == 1:
                raise ValueError(f"sheet {ws.title!r} is the workbook's only worksheet; a workbook keeps one at least")
            tab = next(t for t in self._tabs if t.ws is ws)
            self._tabs.remove(tab)
            self.worksheets.remove(ws)
            self._tabs_changed = True
            self._follow({ws.title.lower(): None})

    def __delitem__(self, key: str) -> None:
        self.remove_sheet(key)

    def move_sheet(self, sheet: str | Worksheet, index: int) -> None:
        """Moves a worksheet to `index` among the worksheets (0 first, -1 last)."""
        with self._lock:
            ws = self._worksheet(sheet)
            index = self._position(index, len(self.worksheets))
            order = [w for w in self.worksheets if w is not ws]
            order.insert(index, ws)
            # The worksheets take the slots worksheets had; other sheets stay put.
            tabs = {id(t.ws): t for t in self._tabs if t.ws is not None}
            slots = iter(tabs[id(w)] for w in order)
            self._tabs = [next(slots) if t.ws is not None else t for t in self._tabs]
            self.worksheets[:] = order
            self._tabs_changed = True

    def _position(self, index, length):
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"index takes a position among the worksheets, not {type(index).__name__}")
        if not -length <= index < length:
            raise IndexError(f"index {index} is not a position among the {length} worksheets")
        return index % length

    def _worksheet(self, sheet):
        if isinstance(sheet, Worksheet):
            if sheet not in self.worksheets:
                raise ValueError(f"sheet {sheet.title!r} is not a worksheet of this workbook")
            return sheet
        return self[sheet]

    def _free_title(self, title):
        if title is None or title == "":
            n = len(self._tab_names) + 1
            while f"sheet{n}" in {t.lower() for t in self._tab_names}:
                n += 1
            title = f"Sheet{n}"
        return check_title(title, self._tab_names)

    def _insert(self, ws, index):
        index = len(self.worksheets) if index is None else (
            len(self.worksheets) if index == len(self.worksheets) else self._position(index, len(self.worksheets)))
        tab = Tab(ws.title, "worksheet", None, None, None, "visible", ws)
        if index < len(self.worksheets):
            at = next(i for i, t in enumerate(self._tabs) if t.ws is self.worksheets[index])
        else:
            at = len(self._tabs)
        self._tabs.insert(at, tab)
        self.worksheets.insert(index, ws)
        self._tabs_changed = True

    def _renamed(self, ws, old, new):
        """Called by a worksheet given a new title."""
        tab = next((t for t in self._tabs if t.ws is ws), None)
        if tab is None:
            return
        tab.name = new
        self._tabs_changed = True
        self._follow({old.lower(): new})

    def _follow(self, renames):
        """Rewrites the references to renamed or deleted sheets in every
        worksheet's formulas and kept elements now; the parts around the
        sheets follow on save."""
        for ws in self.worksheets:
            ws._follow(renames)
        # Chains: A renamed to B, then B to C, is A to C.
        for old, new in list(self._renames.items()):
            if new is not None and new.lower() in renames:
                self._renames[old] = renames[new.lower()]
        for old, new in renames.items():
            self._renames.setdefault(old, new)
        # The calculation chain lists cells by sheet; results are recomputed on open.
        self._formulas_changed = self._values_changed = True

    @property
    def _tab_names(self):
        """Every sheet's name in tab order, chart sheets included."""
        return [t.name for t in self._tabs]

    def _calculation_parts(self, src):
        """({entry name: new bytes}, the entry left out or None): after a
        change of values, the workbook part asks for a recalculation on
        open; after a change of formulas, the calculation chain goes."""
        replaced, dropped = {}, None
        if self._values_changed:
            part = parts.workbook_part(src)
            edited = recalc.ask_full_calc(src.read(part))
            if edited is not None:
                replaced[part] = edited
        if self._formulas_changed:
            dropped = recalc.drop_calc_chain(src, replaced)
        if self._formats.changed:
            if self._formats.new_part:
                self._add_styles_part(src, replaced)
            edited = self._formats.styles_part(replaced.get(self._styles_part) or src.read(self._styles_part))
            if edited is None:
                raise ValueError(f"the styles part {self._styles_part!r} is not in a form corvel can add the "
                                 "formats of the changed cells to; the workbook was not saved")
            replaced[self._styles_part] = edited
        return replaced, dropped

    def _notes_parts(self, src, replaced):
        """Puts the comments parts and drawings of the comments added since
        the load in `replaced` (the new ones listed in the content types)."""
        created = []
        for ws in self.worksheets:
            if not ws._new_notes:
                continue
            read = lambda name: replaced.get(name) or (src.read(parts.entry_name(src, name))  # noqa: E731
                                                       if parts.entry_name(src, name) else None)
            replaced.update(ws._notes_parts(read))
            if ws._notes_plan[0] == "create":
                created.append(ws._notes_plan[1])
        if created:
            types = parts.entry_name(src, "[Content_Types].xml") or "[Content_Types].xml"
            data = replaced.get(types) or src.read(types)
            data = sheets.edit_content_types(data, [(name, "application/vnd.openxmlformats-officedocument."
                                                           "spreadsheetml.comments+xml") for name in created], set())
            if not re.search(rb"""Extension\s*=\s*["']vml["']""", data, re.I):
                end = data.rfind(b"</")
                data = (data[:end] + b'<Default Extension="vml" ContentType="application/vnd.openxmlformats-'
                        b'officedocument.vmlDrawing"/>' + data[end:])
            replaced[types] = data

    def _new_part_number(self, *patterns):
        """A number n for which no part named pattern.format(n) exists or is planned."""
        with open_package(io.BytesIO(self._source)) as zf:
            taken = {name.lower() for name in zf.NameToInfo}
        taken |= {ws._notes_plan[1].lower() for ws in self.worksheets if ws._notes_plan}
        taken |= {ws._notes_plan[2].lower() for ws in self.worksheets if ws._notes_plan}
        n = 1
        while any(p.format(n).lower() in taken for p in patterns):
            n += 1
        return n

    def _add_styles_part(self, src, replaced):
        """Lists the styles part a workbook without one gains (its bytes go
        in `replaced`, the save writes them as a new entry)."""
        wb_part = parts.workbook_part(src)
        folder = posixpath.dirname(wb_part)
        self._styles_part = posixpath.join(folder, "styles.xml") if folder else "styles.xml"
        rels_entry = parts.entry_name(src, parts.rels_path(wb_part)) or parts.rels_path(wb_part)
        rels = replaced.get(rels_entry) or (src.read(rels_entry) if rels_entry in src.NameToInfo else
                                            b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                                            b'relationships"></Relationships>')
        k = 1
        while f'Id="rIdF{k}"'.encode() in rels:
            k += 1
        replaced[rels_entry] = sheets.add_relationships(rels, [(f"rIdF{k}", parts.STYLES[0], "styles.xml")], set())
        types = parts.entry_name(src, "[Content_Types].xml") or "[Content_Types].xml"
        replaced[types] = sheets.edit_content_types(replaced.get(types) or src.read(types), [(
            self._styles_part, "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml")], set())
        replaced[self._styles_part] = NEW_STYLES

    @property
    def sheet_names(self) -> list[str]:
        """The worksheets' names in tab order (chart sheets are not edited and not listed)."""
        return [ws.title for ws in self.worksheets]

    def _read_part(self, name):
        """A part of the loaded package by name, or None."""
        with open_package(io.BytesIO(self._source)) as zf:
            entry = parts.entry_name(zf, name)
            return zf.read(entry) if entry is not None else None

    @property
    def defined_names(self):
        """The names the workbook defines (`DefinedName`: name, value, the
        sheet it is scoped to or None, hidden)."""
        with open_package(io.BytesIO(self._source)) as zf:
            loaded = defined_names(zf.read(parts.workbook_part(zf)), [t.name for t in self._loaded_tabs])
        # As they will be saved: following the sheets renamed and deleted since.
        names = {id(t): t.name for t in self._tabs}
        scopes = {t.name: names.get(id(t)) for t in self._loaded_tabs}
        out = []
        for dn in loaded:
            if dn.sheet is not None and scopes.get(dn.sheet) is None:
                continue
            value = sheets.rewrite_references(dn.value, self._renames) if self._renames else None
            out.append(DefinedName(dn.name, dn.value if value is None else value,
                                   None if dn.sheet is None else scopes[dn.sheet], dn.hidden))
        return out


    def __getitem__(self, key: str | int) -> Worksheet:
        """A worksheet by name or by position."""
        return self.worksheets[sheet_index(key, self.sheet_names)]

    def __contains__(self, name: object) -> bool:
        return name in self.sheet_names

    def close(self) -> None:
        """Nothing to release: an editable workbook holds its package in memory."""

    def __enter__(self) -> Workbook:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self):
        return iter(self.worksheets)

    def __len__(self):
        return len(self.worksheets)


def load_workbook(path: str | os.PathLike[str] | IO[bytes], engine: bool = True) -> Workbook:
    """Loads every worksheet of an .xlsx file (a path or a binary file object)
    for editing.  With `engine=False` every sheet is read by the pure-Python
    reader (the same result, slower)."""
    wb = Workbook()
    what = describe(path)
    if is_path(path):
        if os.path.isdir(path):
            raise WorkbookNotFoundError(f"{what} is a directory, not a workbook")
        try:
            with open(path, "rb") as f:
                wb._source = f.read()
        except FileNotFoundError:
            raise WorkbookNotFoundError(f"there is no file {what}") from None
    else:
        wb._source = cast(IO[bytes], path).read()
    with open_package(io.BytesIO(wb._source), what) as zf, reading(what):
        ss = parts.shared_strings_part(zf)
        if ss is not None and ss in zf.NameToInfo:
            wb.shared_strings = read_shared_strings(lambda: zf.open(ss))
        st = parts.styles_part(zf)
        if st is not None and st in zf.NameToInfo:
            wb._styles_part = st
            wb.styles = Styles.from_xml(zf.read(st))
            wb._cell_styles = StyleList(wb.styles.cell_styles)
        wb.epoch = MAC_EPOCH if parts.uses_1904_epoch(zf) else WINDOWS_EPOCH
        # Strict workbooks keep dates as ISO 8601 text; saving keeps them so.
        wb.iso_dates = parts.is_strict(zf)
        tabs = parts.sheets(zf)
        states = {name: state for name, _, _, state in tabs}
        listed = _listed_sheets(zf)
        wb._tabs = []
        for name, part, kind, state in tabs:
            rid, sheet_id = listed.get(name, (None, None))
            wb._tabs.append(Tab(name, kind, part, rid, sheet_id, state, None))
        wb._loaded_tabs = list(wb._tabs)
        by_name = {t.name: t for t in wb._tabs}
        entries = parts.worksheets(zf)
        owners: dict[str, str] = {}
        for name, part in entries:
            if part in owners:
                # An edit through one sheet would be lost on save, or show in
                # the other: such a workbook is read, not edited.
                raise DamagedWorkbookError(f"sheets {owners[part]!r} and {name!r} share the part {part!r}, so "
                                           "their edits cannot be saved apart; open the workbook read-only")
            owners[part] = name
        for name, part in entries:
            ws = Worksheet(wb, name)
            ws._part = part
            ws._state = states.get(name, "visible")
            by_name[name].ws = ws
            parser = WorksheetParser(wb.shared_strings, epoch=wb.epoch, date_formats=wb.styles.date_styles,
                                     timedelta_formats=wb.styles.duration_styles)
            if engine:
                ws._load(lambda p=part: zf.open(p), parser, wb.styles)
            else:
                ws._load_python(lambda p=part: zf.open(p), parser, wb.styles)
            wb.worksheets.append(ws)
        wb._verified = frozenset(zf.verified)
    return wb
