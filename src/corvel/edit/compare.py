"""Comparing a sheet of a saved workbook with the sheet it was saved from:
what `corvel roundtrip` reports.

Two readings are compared cell by cell: the stored values (a formula cell's
stored result included) and the formulas.  A text cell stored as an index
into the shared-string table must also name an item with the same markup
(runs and phonetic text included), wherever the item stands in the table.
"""

from __future__ import annotations

import io
import re
from itertools import zip_longest

from corvel.cell import is_formula
from corvel.container import parts
from corvel.container.archive import open_package
from corvel.formula import get_column_letter
from corvel.read.parser import PythonSheetReader, WorksheetParser
from corvel.read.workbook import ReadOnlyWorkbook


def _same(a, b):
    # 1 and 1.0 are the same number; True is not 1.
    return a == b and isinstance(a, bool) == isinstance(b, bool) or (a != a and b != b)


def _cells(data, sheet, formulas):
    with ReadOnlyWorkbook(io.BytesIO(data), formulas=formulas) as wb:
        for r, row in enumerate(wb[sheet].rows(), 1):
            yield r, row


def _value_differences(original, saved, sheet, what, formulas, out, limit):
    for (r, old), (_, new) in zip_longest(_cells(original, sheet, formulas), _cells(saved, sheet, formulas),
                                          fillvalue=(0, ())):
        for c, (a, b) in enumerate(zip_longest(old, new), 1):
            if formulas and not (is_formula(a) or is_formula(b)):
                continue  # a value: compared as one
            if not _same(a, b):
                out.append(f"{get_column_letter(c)}{r or '?'}: {what} {a!r} became {b!r}")
                if len(out) >= limit:
                    return


_ITEM = re.compile(rb"<((?:[A-Za-z_][\w.-]*:)?)si(?=[\s/>])(?:[^>]*?/>|.*?</\1si\s*>)", re.S)


def _text_items(data):
    """The raw markup of each shared-string item of a package, and a reader
    of the sheet parts' cells."""
    zf = open_package(io.BytesIO(data))
    part = parts.shared_strings_part(zf)
    items = [m.group(0) for m in _ITEM.finditer(zf.read(part))] if part and part in zf.NameToInfo else []
    return zf, items


def _indexes(zf, part):
    """{(row, column): shared-string index} of a sheet part's text cells."""
    found = {}
    with zf.open(part) as f:
        for _, row in PythonSheetReader(f, WorksheetParser(_Anything()), keep_elements=False).rows(full=True):
            for r, c, *_, stored in row:
                if type(stored) is int:
                    found[(r, c)] = stored
    return found


class _Anything(list):
    """A shared-string table that has every index (the items are compared
    as markup, not read)."""

    def __getitem__(self, index):
        return ""

    def __len__(self):
        return 1 << 62


def _item_differences(original, saved, sheet, out, limit):
    zo, items_o = _text_items(original)
    zs, items_s = _text_items(saved)
    with zo, zs:
        name_o = dict(parts.worksheets(zo))[sheet]
        name_s = dict(parts.worksheets(zs))[sheet]
        old, new = _indexes(zo, name_o), _indexes(zs, name_s)
    for key, i in sorted(old.items()):
        j = new.get(key)
        if j is None:
            continue  # written inline: its text is compared as a value
        a = items_o[i] if i < len(items_o) else None
        b = items_s[j] if j < len(items_s) else None
        if a != b or a is None:
            out.append(f"{get_column_letter(key[1])}{key[0]}: shared-string item {i} is not the item it names now")
            if len(out) >= limit:
                return


def sheet_differences(original: bytes, saved: bytes, sheet: str, limit: int = 20) -> list[str]:
    """Descriptions of the cells of `sheet` that read back otherwise from
    `saved` than from `original` (at most `limit`)."""
    out: list[str] = []
    _value_differences(original, saved, sheet, "stored value", False, out, limit)
    if len(out) < limit:
        _value_differences(original, saved, sheet, "formula", True, out, limit)
    if len(out) < limit:
        _item_differences(original, saved, sheet, out, limit)
    return out
