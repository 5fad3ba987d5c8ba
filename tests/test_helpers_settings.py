"""The helpers dict and the parser settings as the engine reads them."""

import datetime as dt
import io
import sys

import pytest

from corvel import _corvel
from corvel import _corvel_testing as T
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
from corvel.read.helpers import reader_helpers

SST = b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>a</t></si></sst>'


def without(*keys):
    h = reader_helpers()
    for k in keys:
        del h[k]
    return h


class Unhashable(dict):
    def __init__(self, base, bad_key):
        super().__init__(base)
        self.bad_key = bad_key

    def __missing__(self, key):  # never consulted: lookups are exact
        return "from __missing__"


@pytest.mark.parametrize(
    "helpers, exc, message",
    [
        (without("validate_rpr"), TypeError, "missing helper validate_rpr"),
        (without("int", "float"), TypeError, "missing helper int"),
        (without("rich_dangerous"), TypeError, "missing helper rich_dangerous"),
        (Unhashable(without("row_index"), "row_index"), TypeError, "missing helper row_index"),
        (without("si_content"), TypeError, "missing helper si_content"),
        ({**reader_helpers(), "text_dangerous": ["t", 5]}, TypeError, None),
        ({**reader_helpers(), "rich_dangerous": 7}, TypeError, "'int' object is not iterable"),
    ],
)
def test_helper_errors(helpers, exc, message):
    src = io.BytesIO(SST)
    with pytest.raises(exc) as info:
        _corvel.read_string_table(src, helpers)
    if message:
        assert str(info.value) == message
    assert src.tell() == 0  # nothing was read


def test_helpers_must_be_a_dict():
    with pytest.raises(TypeError, match="helpers"):
        _corvel.read_string_table(io.BytesIO(SST), list(reader_helpers().items()))
    assert _corvel.read_string_table(helpers=reader_helpers(), source=io.BytesIO(SST)) == ["a"]


def test_refcounts_of_helpers_and_source():
    helpers = reader_helpers()
    helpers["text_dangerous"] = ["x"]
    src = io.BytesIO(SST)
    values = list(helpers.values())
    before = [sys.getrefcount(v) for v in values] + [sys.getrefcount(helpers), sys.getrefcount(src)]
    for doc in (SST, b"<sst><si><t>unclosed", b"<!DOCTYPE x><sst/>"):
        for _ in range(20):
            src.seek(0)
            src.truncate()
            src.write(doc)
            src.seek(0)
            try:
                _corvel.read_string_table(src, helpers)
            except _corvel.NativeFallback:
                pass
    after = [sys.getrefcount(v) for v in values] + [sys.getrefcount(helpers), sys.getrefcount(src)]
    assert after == before


class Parser:
    def __init__(self, **kw):
        self.epoch = WINDOWS_EPOCH
        self.formula_and_value = False
        self.shared_strings = ["a", "b"]
        self.data_only = False
        self.rich_text = False
        self.date_formats = {14}
        self.timedelta_formats = set()
        self.__dict__.update(kw)


class MyDatetime(dt.datetime):
    pass


class MyList(list):
    pass


class NoFormulaAndValue:
    epoch = MAC_EPOCH
    shared_strings = ("x",)
    data_only = 1
    rich_text = ""
    date_formats = [14, True, "15", 2**70, 22.0, 16]
    timedelta_formats = range(3)


def test_settings_read_from_the_parser():
    s = T.settings(NoFormulaAndValue())
    assert s["formula_and_value"] is False
    assert s["shared_count"] is None  # a tuple has no known count
    assert (s["data_only"], s["rich_text"]) == (True, False)
    assert s["date_formats"] == [14, 16]
    assert s["timedelta_formats"] == [0, 1, 2]
    days, micros, windows = s["native_epoch"]
    assert (dt.datetime(1, 1, 1) + dt.timedelta(days=days, microseconds=micros), windows) == (MAC_EPOCH, False)


@pytest.mark.parametrize(
    "epoch, native",
    [
        (WINDOWS_EPOCH, True),
        (dt.datetime(1899, 12, 30, 0, 0, 0), True),  # equal, not identical
        (dt.datetime(2001, 2, 3, 4, 5, 6, 7), False),
        (MyDatetime(1899, 12, 30), None),
        (dt.date(1899, 12, 30), None),
        (dt.datetime(1899, 12, 30, tzinfo=dt.timezone.utc), None),
        ("1899-12-30", None),
    ],
)
def test_native_epoch(epoch, native):
    s = T.settings(Parser(epoch=epoch))
    assert s["epoch"] is epoch
    if native is None:
        assert s["native_epoch"] is None
    else:
        days, micros, windows = s["native_epoch"]
        assert windows is native
        assert dt.datetime(1, 1, 1) + dt.timedelta(days=days, microseconds=micros) == epoch


def test_shared_string_count_only_for_exact_lists():
    assert T.settings(Parser())["shared_count"] == 2
    assert T.settings(Parser(shared_strings=MyList("abc")))["shared_count"] is None


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


@pytest.mark.parametrize(
    "parser, exc",
    [
        (Parser(data_only=Raising(ZeroDivisionError())), ZeroDivisionError),
        (Parser(rich_text=Raising(KeyError("k"))), KeyError),
        (Parser(formula_and_value=Raising(ValueError())), ValueError),  # the truth test still counts
        (Parser(date_formats=5), TypeError),
    ],
)
def test_settings_errors_pass_through(parser, exc):
    with pytest.raises(exc):
        T.settings(parser)


def test_missing_parser_attribute():
    p = Parser()
    del p.rich_text
    with pytest.raises(AttributeError):
        T.settings(p)


class FormulaAndValueRaises(NoFormulaAndValue):
    """A parser whose formula_and_value cannot be read."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def formula_and_value(self):
        raise self.exc


@pytest.mark.parametrize("exc", [RuntimeError("boom"), KeyboardInterrupt()])
def test_only_a_missing_formula_and_value_means_false(exc):
    with pytest.raises(type(exc)):
        T.settings(FormulaAndValueRaises(exc))
    assert T.settings(FormulaAndValueRaises(AttributeError()))["formula_and_value"] is False


class IndexRaises:
    def __index__(self):
        raise KeyboardInterrupt


def test_date_formats_skip_non_ints_without_running_their_code():
    s = T.settings(Parser(date_formats=[IndexRaises(), 2**64, -(2**63), 3]))
    assert s["date_formats"] == [-(2**63), 3]
