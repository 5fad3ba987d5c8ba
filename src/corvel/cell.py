"""Cell objects.

Both classes keep their state in __slots__ so that the engine can create them
directly (filling the slots) without running __init__.
"""

import datetime as _dt
import decimal
import fractions
import numbers
from collections.abc import Iterable, Mapping
from typing import Any

from corvel.formula import ArrayFormula, DataTableFormula, get_column_letter

# Values stored as they are, with no look at their type beyond this.
_PLAIN = frozenset({type(None), bool, int, float, str})
_DATES = (_dt.datetime, _dt.date, _dt.time, _dt.timedelta)

def is_number(value: Any) -> bool:
    """Whether a value is written as a number: besides int and float, a
    Fraction, the numbers of other libraries (numpy's) and a Decimal (a
    Number, though not a Real); not a complex number."""
    return isinstance(value, numbers.Real) or (isinstance(value, numbers.Number)
                                               and not isinstance(value, numbers.Complex))


class Text(str):
    """A text stored as text even when it starts with "=" (which a plain str
    stores as a formula): `ws.append([corvel.Text("=== totals ===")])`."""

    __slots__ = ()


def is_formula(value: Any) -> bool:
    """Whether a cell value is a formula."""
    if isinstance(value, str):
        return value.startswith("=") and len(value) > 1 and type(value) is not Text
    return isinstance(value, (ArrayFormula, DataTableFormula))


def cell_value(value: Any, cell: Any = None) -> Any:
    """The value a cell stores for `value`: numpy's numbers and booleans
    become Python's, numpy's and pandas' missing values (NaT, NA) None, and
    numpy's dates and durations `datetime` and `timedelta`; TypeError for
    what a cell cannot hold (bytes, lists, complex numbers, other objects),
    naming the cell when one is given."""
    kind = type(value)
    if kind in _PLAIN or isinstance(value, (str, _DATES, ArrayFormula, DataTableFormula)):
        # pandas' NaT is a datetime whose fields cannot be read.
        return None if kind.__name__ == "NaTType" else value
    if isinstance(value, (bool, int, float, decimal.Decimal, fractions.Fraction)):
        return value
    module = kind.__module__.split(".")[0]
    if module == "numpy":
        return _numpy_value(value, cell)
    if module == "pandas" and kind.__name__ in ("NAType", "NaTType"):
        return None
    if isinstance(value, numbers.Real):
        return value
    where = f"cell {cell.coordinate}: " if cell is not None and cell.row else ""
    raise TypeError(f"{where}a value of type {kind.__name__} cannot be stored in a cell, which holds a number, a "
                    "text, a bool, a date, a time or a duration (None leaves it empty)")


def _numpy_value(value, cell):
    import numpy as np

    # Before the integers: a timedelta64 is one.
    if isinstance(value, (np.datetime64, np.timedelta64)):
        if np.isnat(value):
            return None
        # Microseconds: the finest unit datetime and timedelta hold.
        unit = "datetime64[us]" if isinstance(value, np.datetime64) else "timedelta64[us]"
        converted = value.astype(unit).item()
        if isinstance(converted, _DATES):
            return converted
    elif isinstance(value, np.bool_):
        return bool(value)
    elif isinstance(value, np.integer):
        return int(value)
    elif isinstance(value, np.floating):
        return float(value)
    where = f"cell {cell.coordinate}: " if cell is not None and cell.row else ""
    raise TypeError(f"{where}a numpy {type(value).__name__} cannot be stored in a cell, which holds a number, a "
                    "text, a bool, a date, a time or a duration")


def row_values(values: Iterable[Any]) -> list[Any] | tuple[Any, ...]:
    """The values of a row given as an iterable, as a list or tuple.  Text
    and mappings are iterables too, but of characters and keys: refused."""
    if isinstance(values, (list, tuple)):
        return values
    if isinstance(values, (str, bytes, bytearray, Mapping)) or not hasattr(values, "__iter__"):
        raise TypeError(f"a row is an iterable of values (a list, a tuple, ...), not a {type(values).__name__}")
    return list(values)


class Cell:
    """A cell of an editable worksheet."""

    __slots__ = ("parent", "_style", "row", "column", "_value", "_hyperlink", "data_type", "_comment", "_stored")

    def __init__(self, worksheet, row=None, column=None, value=None, style_array=None):
        self.parent = worksheet
        self.row = row
        self.column = column
        self._value = None
        self._hyperlink = None
        self._comment = None
        self._style = style_array
        self._stored = None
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
        if type(value) not in _PLAIN:
            value = cell_value(value, self)
        old = self._value
        self._value = value
        if value is None:
            self.data_type = "n"
        elif isinstance(value, bool):
            self.data_type = "b"
        elif isinstance(value, (int, float)):
            self.data_type = "n"
        elif isinstance(value, str):
            if type(value) is Text:
                value = self._value = str(value)  # a plain str from here on, stored as text
                self.data_type = "s"
            else:
                self.data_type = "f" if value.startswith("=") and len(value) > 1 else "s"
        elif is_number(value):
            self.data_type = "n"
        elif isinstance(value, (ArrayFormula, DataTableFormula)):
            self.data_type = "f"
        else:
            self.data_type = "d"
        # How the cell was stored when read (a shared-string index, a
        # formula's stored result) no longer describes it.
        self._stored = None
        changed = getattr(self.parent, "_cell_changed", None)
        if changed is not None:
            changed(self, old, value)

    @property
    def hyperlink(self):
        """The cell's link (a `Hyperlink`: target URL or location, tooltip), or None."""
        if self._hyperlink is None:
            return self.parent._hyperlink_at(self.row, self.column)
        return self._hyperlink

    @property
    def comment(self):
        """The cell's comment (a `Comment`: author, text), or None."""
        if self._comment is None:
            return self.parent._comment_at(self.row, self.column)
        return self._comment

    @property
    def format(self):
        """The cell's `corvel.Format`; setting one (or None for the default)
        restyles the cell, keeping its value."""
        return self.parent._format_of(self)

    @format.setter
    def format(self, fmt):
        self.parent._set_format(self, fmt)

    @property
    def number_format(self):
        """The cell's number format code; setting one keeps the rest of the format."""
        return self.format.num_format or "General"

    @number_format.setter
    def number_format(self, code):
        self.format = self.format.replace(num_format=code)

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

    @property
    def format(self):
        """The cell's `corvel.Format` (number format, font, fill, border,
        alignment), read from the styles part when first asked for."""
        wb = getattr(self.parent, "workbook", None)
        if wb is None:
            from corvel.format import DEFAULT

            return DEFAULT
        return wb.styles.format(self._style_id)

    @property
    def number_format(self):
        """The cell's number format code ("General", "0.00", "yyyy-mm-dd")."""
        wb = getattr(self.parent, "workbook", None)
        return wb.styles.number_format(self._style_id) if wb is not None else "General"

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
    number_format = "General"

    @property
    def format(self):
        from corvel.format import DEFAULT

        return DEFAULT

    def __repr__(self):
        return "<EmptyCell>"


EMPTY_CELL = EmptyCell()
