"""Native Excel serial conversion against the host's from_excel."""

import datetime as dt
import math

import pytest
from hypothesis import example, given, strategies as st

from corvel import _corvel_testing as T
from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH, from_excel

EPOCHS = [WINDOWS_EPOCH, MAC_EPOCH, dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
          dt.datetime(2000, 2, 29, 13, 14, 15, 161718)]


def native(value, epoch):
    parts = (epoch.year, epoch.month, epoch.day, epoch.hour, epoch.minute, epoch.second, epoch.microsecond)
    tag, *fields = T.excel_date(value, parts, epoch == WINDOWS_EPOCH)
    if tag == 0:
        return dt.datetime(*fields)
    if tag == 1:
        return dt.time(*fields[3:])
    return "not representable"


def host(value, epoch):
    try:
        return from_excel(value, epoch)
    except (OverflowError, ValueError):
        return "not representable"


def near_boundaries():
    # fractions a hair away from whole days and from half milliseconds
    return st.builds(
        lambda d, ms, eps: d + (ms + 0.5) / 86_400_000 + eps,
        st.integers(-3_000_000, 3_000_000), st.integers(0, 86_399_999), st.sampled_from([0.0, 1e-12, -1e-12, 5e-10]),
    )


serials = st.one_of(
    st.integers(-10**10, 10**10),
    st.integers(-100, 100),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-3e6, 3e6),
    st.floats(-2, 62),
    near_boundaries(),
)


@given(serials, st.sampled_from(EPOCHS))
@example(0.99999999999, WINDOWS_EPOCH)
@example(2_958_466, WINDOWS_EPOCH)
@example(-0.0, WINDOWS_EPOCH)
@example(1e9, MAC_EPOCH)
@example(0.5000000057870370, WINDOWS_EPOCH)
def test_matches_host(value, epoch):
    assert native(value, epoch) == host(value, epoch)


@pytest.mark.parametrize(
    "value, epoch, expected",
    [
        (0, WINDOWS_EPOCH, dt.time(0, 0)),
        (1, WINDOWS_EPOCH, dt.datetime(1900, 1, 1)),
        (60, WINDOWS_EPOCH, dt.datetime(1900, 2, 28)),
        (61, WINDOWS_EPOCH, dt.datetime(1900, 3, 1)),
        (1, MAC_EPOCH, dt.datetime(1904, 1, 2)),
        (0.5, WINDOWS_EPOCH, dt.time(12, 0)),
        (0.99999999999, WINDOWS_EPOCH, dt.datetime(1900, 1, 1)),
        (-0.5, WINDOWS_EPOCH, dt.datetime(1899, 12, 29, 12, 0)),
        (2_958_465, WINDOWS_EPOCH, dt.datetime(9999, 12, 31)),
        (2_958_466, WINDOWS_EPOCH, "not representable"),
        (1e9, WINDOWS_EPOCH, "not representable"),
        (-1e9, WINDOWS_EPOCH, "not representable"),
        (math.nan, WINDOWS_EPOCH, "not representable"),
        (math.inf, MAC_EPOCH, "not representable"),
    ],
)
def test_known_serials(value, epoch, expected):
    assert native(value, epoch) == expected
