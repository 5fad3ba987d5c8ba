"""Date constants and conversions shared with the native engine."""

import datetime as _dt

# Day 0 of the 1900 date system as Excel counts it: serial 1 is 1900-01-01 only
# after the fictitious 1900-02-29, so the epoch that makes serials >= 61 exact
# is 1899-12-30.
WINDOWS_EPOCH = _dt.datetime(1899, 12, 30)
# Day 0 of the 1904 date system (workbooks with date1904 set).
MAC_EPOCH = _dt.datetime(1904, 1, 1)
