"""Cell objects.

Both classes keep their state in __slots__ so that the engine can create them
directly (filling the slots) without running __init__.
"""

import numbers
from collections.abc import Iterable, Mapping
from datetime import timedelta
from typing import Any

from corvel.formula import get_column_letter

def is_number(value: Any) -> bool:
    """Whether a value is written as a number: besides int and float, a
    Fraction, the numbers of other libraries (numpy's) and a Decimal (a
    Number, though not a Real); not a complex number."""
    return isinstance(value, numbers.Real) or (isinstance(value, numbers.Number)
                                               and not isinstance(value, numbers.Complex))


def row_values(values: Iterable[Any]) -> list[Any] | tuple[Any, ...]:
    """The values of a row given as an iterable, as a list or tuple.  Text
    and mappings are iterables too, but of characters and keys: refused."""
    if isinstance(values, (list, tuple)):
        return values
    if isinstance(values, (str, bytes, bytearray, Mapping)):
        raise TypeError(f"a row is an iterable of values (a list, a tuple, ...), not a {type(values).__name__}")
    return list(values)


class Cell:
    """A cell of an editable worksheet."""

    __slots__ = ("parent", "_style", "row", "column", "_value", "_hyperlink", "data_type", "_comment")

    def __init__(self, worksheet, row=None, column=None, value=None, style_array=None):
        self.parent = worksheet
        self.row = row
        self.column = column
        self._value = None
        self._hyperlink = None
        self._comment = None
        self._style = style_array
        self.data_type = "n"
        if value is not None:
            self.value = value

    @property
    def coordinate(self):
        return f"{get_column_letter(self.column)}{self.row}"

    @property
    def value(self):
        return self._value

    @value.setter
    def value(self, value):
        self._value = value
        if value is None:
            self.data_type = "n"
        elif isinstance(value, bool):
            self.data_type = "b"
        elif isinstance(value, (int, float)):
            self.data_type = "n"
        elif isinstance(value, str):
            self.data_type = "f" if value.startswith("=") and len(value) > 1 else "s"
        elif is_number(value):
            self.data_type = "n"
        else:
            self.data_type = "d" if hasattr(value, "isoformat") or isinstance(value, timedelta) else "s"

    # A cell's link and comment: not read from files or written to them yet,
    # so always None; reading and writing them is to fill these two places.
    @property
    def hyperlink(self):
        return self._hyperlink

    @property
    def comment(self):
        return self._comment

    def __repr__(self):
        return f"<Cell {self.coordinate} {self._value!r}>"


class ReadOnlyCell:
    """A cell of a read-only worksheet: immutable, created while streaming."""

    __slots__ = ("parent", "row", "column", "_value", "data_type", "_style_id", "formula", "cached_value")

    def __init__(self, sheet, row, column, value, data_type="n", style_id=0):
        self.parent = sheet
        self.row = row
        self.column = column
        self._value = value
        self.data_type = data_type
        self._style_id = style_id

    @property
    def value(self):
        return self._value

    @property
    def style_id(self):
        return self._style_id

    @property
    def coordinate(self):
        return f"{get_column_letter(self.column)}{self.row}"

    @property
    def is_date(self):
        return self.data_type == "d"

    def __eq__(self, other):
        return (isinstance(other, ReadOnlyCell)
                and (self.row, self.column, self._value, self.data_type, self._style_id)
                == (other.row, other.column, other._value, other.data_type, other._style_id))

    def __repr__(self):
        return f"<ReadOnlyCell {self.coordinate} {self._value!r}>"


class EmptyCell:
    """Stands in for the cells a read-only row does not have."""

    __slots__ = ()
    value = None
    is_date = False
    data_type = "n"
    style_id = 0

    def __repr__(self):
        return "<EmptyCell>"


EMPTY_CELL = EmptyCell()
