"""Date constants and conversions shared with the native engine."""

import datetime as _dt
import re

# Day 0 of the 1900 date system as Excel counts it: serial 1 is 1900-01-01 only
# after the fictitious 1900-02-29, so the epoch that makes serials >= 61 exact
# is 1899-12-30.
WINDOWS_EPOCH = _dt.datetime(1899, 12, 30)
# Day 0 of the 1904 date system (workbooks with date1904 set).
MAC_EPOCH = _dt.datetime(1904, 1, 1)


def days_to_time(value):
    """The time of day of a timedelta shorter than one day."""
    mins, seconds = divmod(value.seconds, 60)
    hours, mins = divmod(mins, 60)
    return _dt.time(hours, mins, seconds, value.microseconds)


def from_excel(value, epoch=WINDOWS_EPOCH, timedelta=False):
    """Convert an Excel serial to a datetime (or time, or timedelta for durations).

    Whole days and milliseconds are added to the epoch; serials below 1 are
    times of day.  In the 1900 system serials 1 to 59 are shifted by one day
    because Excel counts a 29 February 1900 that never existed.
    """
    if value is None:
        return None
    if timedelta:
        td = _dt.timedelta(days=value)
        if td.microseconds:
            # whole milliseconds, as Excel stores them
            td = _dt.timedelta(days=td.days, seconds=td.seconds,
                               microseconds=round(td.microseconds / 1000) * 1000)
        return td
    day, fraction = divmod(value, 1)
    diff = _dt.timedelta(milliseconds=round(fraction * 86400 * 1000))
    if 0 <= value < 1 and diff.days == 0:
        return days_to_time(diff)
    if 0 < value < 60 and epoch == WINDOWS_EPOCH:
        day += 1
    return epoch + _dt.timedelta(days=day) + diff


_ISO_DATETIME = re.compile(
    r"^(?:(?P<date>(?P<year>\d{4})-(?P<month>\d{2})-(?P<day>\d{2}))?"
    r"(?:T?(?P<time>(?P<hour>\d{2}):(?P<minute>\d{2})(?::(?P<second>\d{2})(?:\.(?P<fraction>\d{1,6})\d*)?)?)"
    r"(?P<tz>Z|[+-]\d{2}:?\d{2})?)?)$"
)
_ISO_DURATION = re.compile(
    r"^(?P<sign>-?)P(?:(?P<weeks>\d+(?:\.\d+)?)W|(?:(?P<days>\d+(?:\.\d+)?)D)?"
    r"(?:T(?:(?P<hours>\d+(?:\.\d+)?)H)?(?:(?P<minutes>\d+(?:\.\d+)?)M)?(?:(?P<seconds>\d+(?:\.\d+)?)S)?)?)$"
)


def from_ISO8601(formatted_string):
    """Parse an ISO 8601 date, time, date-time or duration (cells of type "d").

    Returns a datetime, a date (date only), a time (time only) or a timedelta
    (durations such as "P1DT2H").  Time zones are accepted and dropped: cell
    values are naive.  Raises ValueError for anything else.
    """
    text = formatted_string.strip()
    m = _ISO_DATETIME.match(text)
    if m and (m["date"] or m["time"]):
        if m["time"]:
            fraction = (m["fraction"] or "").ljust(6, "0")
            t = _dt.time(int(m["hour"]), int(m["minute"]), int(m["second"] or 0), int(fraction or 0))
            if not m["date"]:
                return t
        d = _dt.date(int(m["year"]), int(m["month"]), int(m["day"]))
        return _dt.datetime.combine(d, t) if m["time"] else d
    m = _ISO_DURATION.match(text)
    if m and any(m[k] for k in ("weeks", "days", "hours", "minutes", "seconds")):
        parts = {k: float(v) for k, v in m.groupdict().items() if k != "sign" and v}
        td = _dt.timedelta(**parts)
        return -td if m["sign"] else td
    raise ValueError(f"Unable to parse ISO 8601 value {formatted_string!r}")


def to_excel(value, epoch=WINDOWS_EPOCH):
    """The Excel serial of a datetime, date, time or timedelta (the inverse
    of from_excel, to the microsecond)."""
    if isinstance(value, _dt.timedelta):
        return value / _dt.timedelta(days=1)
    if isinstance(value, _dt.time):
        return (value.hour * 3600 + value.minute * 60 + value.second + value.microsecond / 1e6) / 86400.0
    if not isinstance(value, _dt.datetime):
        value = _dt.datetime.combine(value, _dt.time())
    days = (value - epoch) // _dt.timedelta(days=1)
    if epoch == WINDOWS_EPOCH and 1 <= days <= 60:
        days -= 1  # the fictitious 1900-02-29
    return days + to_excel(value.time())
