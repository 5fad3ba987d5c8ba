"""Editable workbooks: every worksheet loaded (see `corvel.edit.worksheet`),
saved with every part it does not rewrite copied as it was stored."""

from __future__ import annotations

import io
import os
import threading
from typing import IO, cast

from corvel.container import parts
from corvel.container.archive import describe, is_path, open_package
from corvel.container.zipwriter import ZipWriter
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.edit import recalc
from corvel.edit.formats import AddedFormats
from corvel.edit.worksheet import Worksheet
from corvel.errors import DamagedWorkbookError, WorkbookNotFoundError, reading
from corvel.read.helpers import read_shared_strings
from corvel.read.parser import WorksheetParser
from corvel.read.structure import defined_names
from corvel.styles import StyleList, Styles
from corvel.write.cells import check_non_finite, lxml_available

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
        self._tab_names = []  # every sheet's name in tab order, chart sheets included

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
        if lxml is None:
            lxml = lxml_available()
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
            for info in src.infolist():
                if src.NameToInfo.get(info.filename) is not info or info.filename == dropped:
                    continue  # a name stored twice: the entry readers see is the last one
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
            edited = self._formats.styles_part(src.read(self._styles_part))
            if edited is None:
                raise ValueError(f"the styles part {self._styles_part!r} is not in a form corvel can add the "
                                 "formats of the changed cells to; the workbook was not saved")
            replaced[self._styles_part] = edited
        return replaced, dropped

    @property
    def sheet_names(self) -> list[str]:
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
            return defined_names(zf.read(parts.workbook_part(zf)), self._tab_names)


    def __getitem__(self, key: str | int) -> Worksheet:
        """A worksheet by name or by position."""
        if isinstance(key, int):
            return self.worksheets[key]
        for ws in self.worksheets:
            if ws.title == key:
                return ws
        raise KeyError(f"no sheet named {key!r}; the sheets are {', '.join(map(repr, self.sheet_names))}")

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
        wb._tab_names = [name for name, *_ in tabs]
        states = {name: state for name, _, _, state in tabs}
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
            ws.state = states.get(name, "visible")
            parser = WorksheetParser(wb.shared_strings, epoch=wb.epoch, date_formats=wb.styles.date_styles,
                                     timedelta_formats=wb.styles.duration_styles)
            if engine:
                ws._load(lambda p=part: zf.open(p), parser, wb.styles)
            else:
                ws._load_python(lambda p=part: zf.open(p), parser, wb.styles)
            wb.worksheets.append(ws)
        wb._verified = frozenset(zf.verified)
    return wb
