"""The host's helpers for the engine's readers (the conversions and checks
it calls back into), and the shared-string table read through them."""

import sys

from corvel import _corvel, formula
from corvel import dates as cdt
from corvel._corvel import NativeFallback
from corvel.errors import DamagedValueError
from corvel.read import strings



def date_warning(coordinate, value):
    """Message for a date-formatted cell whose serial is outside the date range."""
    where = f"Cell {coordinate}" if coordinate else "A cell"
    return (f"{where} is marked as a date but the serial value {value} is outside the "
            "limits for dates. The cell will be treated as an error.")


def _checked(convert, what):
    """`convert`, with the ValueError of text it cannot convert turned into a
    DamagedValueError that says what the text should have been (still a
    ValueError; the engine and the pure-Python reader both call it, so they
    fail alike)."""

    def call(text):
        try:
            return convert(text)
        except DamagedValueError:
            raise
        except ValueError as e:
            raise DamagedValueError(f"{_shown(text)!r} is not {what}") from e

    call.__name__ = call.__qualname__ = getattr(convert, "__name__", "convert")
    return call


def _shown(text):
    return text if len(text) <= 40 else text[:37] + "..."


def _whole_number(text):
    """int(text); digits past the interpreter's limit for converting text
    (which guards against the quadratic cost of huge numbers) are a whole
    number too long to read, not something else."""
    try:
        return int(text)
    except ValueError as e:
        limit = sys.get_int_max_str_digits()
        digits = text.strip().lstrip("+-")
        if limit and len(digits) > limit and digits.isdigit():
            raise DamagedValueError(
                f"{_shown(text)!r} is a whole number of more than {limit} digits, too long to read") from e
        raise


_INT = _checked(_whole_number, "a whole number")
_FLOAT = _checked(float, "a number")
_COORDINATE = _checked(formula.cell_position, "a cell reference")
_ROW_INDEX = _checked(formula.row_index, "a row number")
_ISO_DATE = _checked(cdt.from_ISO8601, "an ISO 8601 date")


def reader_helpers():
    """The helpers dict that the engine's readers call back into."""
    return {
        "int": _INT,
        "float": _FLOAT,
        "coordinate_to_tuple": _COORDINATE,
        "row_index": _ROW_INDEX,
        "from_excel": cdt.from_excel,
        "from_ISO8601": _ISO_DATE,
        "date_warning": date_warning,
        "ArrayFormula": formula.ArrayFormula,
        "DataTableFormula": formula.DataTableFormula,
        "Translator": formula.Translator,
        "TokenizerError": formula.TokenizerError,
        "TranslatorError": formula.TranslatorError,
        "text_content": strings.text_content,
        "rich_inline": strings.rich_inline,
        "validate_rpr": strings.validate_rpr,
        "text_dangerous": strings.TEXT_DANGEROUS,
        "rich_dangerous": strings.RICH_DANGEROUS,
        "si_content": strings.si_content,
    }


def read_shared_strings(open_part):
    """The shared-string list of a part; `open_part()` opens a fresh stream.

    The engine reads it; when it declines, the pure-Python reader does.
    """
    with open_part() as f:
        try:
            return _corvel.read_string_table(f, reader_helpers())
        except NativeFallback:
            pass
    with open_part() as f:
        return strings.read_shared_strings_py(f)
