"""Cell ranges as callers give them: A1 text ("B2:D9", "B:D", "3:7", "C4")
or numbers, checked and turned into (min_row, max_row, min_col, max_col)."""

from __future__ import annotations

import operator
import re
from typing import Any

from corvel.formula import MAX_COLUMN, MAX_ROW, column_index_from_string, get_column_letter

Bounds = tuple[int, int, int, int]
_END = re.compile(r"\$?([A-Za-z]{1,3})?\$?(\d{1,7})?")


def _end(text: str, name: str, ref: str) -> tuple[int | None, int | None]:
    m = _END.fullmatch(text.strip())
    if m is None or (m.group(1) is None and m.group(2) is None):
        raise ValueError(f"{name} takes a cell range such as 'B2:D9', 'B:D' or '3:7', not {ref!r}")
    col = column_index_from_string(m.group(1)) if m.group(1) else None
    row = int(m.group(2)) if m.group(2) else None
    if col is not None and not 1 <= col <= MAX_COLUMN or row is not None and not 1 <= row <= MAX_ROW:
        raise ValueError(f"{name}: {ref!r} lies outside a sheet (A1 to XFD1048576)")
    return row, col


def parse_range(ref: Any, name: str = "range") -> tuple[int | None, int | None, int | None, int | None]:
    """(min_row, max_row, min_col, max_col) of A1 text; None where the text
    leaves an end open ("B:D" has no rows, "3:7" no columns)."""
    if not isinstance(ref, str):
        raise TypeError(f"{name} takes a cell range as text such as 'B2:D9', not {type(ref).__name__}")
    first, sep, last = ref.partition(":")
    r0, c0 = _end(first, name, ref)
    r1, c1 = _end(last, name, ref) if sep else (r0, c0)
    if (r0 is None) != (r1 is None) or (c0 is None) != (c1 is None):
        raise ValueError(f"{name} takes a cell range such as 'B2:D9', 'B:D' or '3:7', not {ref!r}")
    if r0 is not None and r1 is not None and r0 > r1:
        r0, r1 = r1, r0
    if c0 is not None and c1 is not None and c0 > c1:
        c0, c1 = c1, c0
    return r0, r1, c0, c1


def cell_range(ref: Any, name: str = "range") -> Bounds:
    """The bounds of a range of cells, every end given ("A1", "B2:D9")."""
    r0, r1, c0, c1 = parse_range(ref, name)
    if r0 is None or c0 is None:
        raise ValueError(f"{name} takes a range of cells such as 'B2:D9', not {ref!r}")
    return r0, r1, c0, c1  # type: ignore[return-value]


def index(name: str, value: Any, limit: int, letters: bool = False) -> int:
    """A row or column number given by the caller (a whole number, or column
    letters where `letters`), checked against 1..limit."""
    if letters and isinstance(value, str):
        if not re.fullmatch(r"[A-Za-z]{1,3}", value):
            raise ValueError(f"{name} takes a column number or letters such as 'B', not {value!r}")
        value = column_index_from_string(value)
    elif isinstance(value, bool):
        raise TypeError(f"{name} takes a whole number, not bool")
    else:
        try:
            value = operator.index(value)
        except TypeError:
            kind = "a whole number or column letters" if letters else "a whole number"
            raise TypeError(f"{name} takes {kind}, not {type(value).__name__}") from None
    if not 1 <= value <= limit:
        raise ValueError(f"{name} must be within 1..{limit:,}, not {value:,}")
    return value


def cell_position(value: Any, name: str = "cell") -> tuple[int, int]:
    """(row, column) of "B7" or of a (row, column) pair."""
    if isinstance(value, str):
        r0, r1, c0, c1 = parse_range(value, name)
        if r0 is None or c0 is None or (r0, c0) != (r1, c1):
            raise ValueError(f"{name} takes one cell such as 'B7', not {value!r}")
        return r0, c0
    if isinstance(value, tuple) and len(value) == 2:
        return index(f"{name}'s row", value[0], MAX_ROW), index(f"{name}'s column", value[1], MAX_COLUMN, True)
    raise TypeError(f"{name} takes a cell such as 'B7' or a (row, column) pair, not {value!r}")


def columns_of(value: Any, name: str = "columns") -> tuple[int, int]:
    """(first, last) column of "B", "B:D", a number or a (first, last) pair."""
    if isinstance(value, str) and ":" in value:
        r0, _, c0, c1 = parse_range(value, name)
        if c0 is None or r0 is not None:
            raise ValueError(f"{name} takes columns such as 'B' or 'B:D', not {value!r}")
        return c0, c1  # type: ignore[return-value]
    if isinstance(value, tuple) and len(value) == 2:
        first, last = (index(name, v, MAX_COLUMN, True) for v in value)
        return min(first, last), max(first, last)
    column = index(name, value, MAX_COLUMN, True)
    return column, column


def ref_text(bounds: Bounds) -> str:
    """(min_row, max_row, min_col, max_col) as "A1:C9" ("A1" for one cell)."""
    r0, r1, c0, c1 = bounds
    first, last = f"{get_column_letter(c0)}{r0}", f"{get_column_letter(c1)}{r1}"
    return first if first == last else f"{first}:{last}"


def rows_args(min_row: Any, max_row: Any, min_col: Any, max_col: Any) -> tuple[int, int | None, int, int | None]:
    """rows()'s arguments checked: (min_row, max_row, min_col, max_col), the
    maxima None when open.  `min_row` may be A1 text naming the whole range
    ("B2:D9", "B:D", "3:7"); columns may be letters."""
    if isinstance(min_row, str):
        if max_row is not None or min_col != 1 or max_col is not None:
            raise TypeError("rows takes a range as text ('B2:D9') or as numbers (min_row=..., max_col=...), not both")
        r0, r1, c0, c1 = parse_range(min_row, "range")
        return r0 or 1, r1, c0 or 1, c1
    return (index("min_row", min_row, MAX_ROW), None if max_row is None else index("max_row", max_row, MAX_ROW),
            index("min_col", min_col, MAX_COLUMN, True),
            None if max_col is None else index("max_col", max_col, MAX_COLUMN, True))
