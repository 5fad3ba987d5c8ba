"""atheris harness for sheets read as columns: to_arrow and iter_batches
through their arguments, and the engine's batches underneath (next_batch,
cast, row_values, batch_of, the Arrow capsules).

    python fuzz/fuzz_columns.py -max_total_time=60 [corpus_dir]

The first 8 bytes of an input choose the arguments from tables of odd cases
(row and column bounds at the 64-bit limits, column selections, types to
cast to, host values that do not fit a column, str() that raises or
interrupts, capsules dropped unconsumed); the rest is the worksheet's XML.
Contract: the exceptions listed in EXPECTED are fine, an interrupt comes out
unchanged, a crash or anything else is a finding.
"""

import datetime as dt
import io
import sys

import atheris

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.errors import WorkbookError
    from corvel.read.parser import WorksheetParser
    from corvel.read.sheet import ReadOnlySheet

HEADER = 8
EXPECTED = (_corvel.NativeFallback, WorkbookError, TypeError, ValueError, OverflowError, IndexError, KeyError,
            MemoryError, UnicodeError)
BIG = [0, 1, 2, -1, 3, 65_536, 2**31, 2**63 - 1, -(2**63), 1_048_576, 1_048_577, 2**64]
HEADERS = [0, None, 1, 2, -1, True, 2**63, "0"]
COLUMNS = [None, "A:C", "B", "A,C,E:F", "XFD", "C:A", ["0"], [0, 2], [2**40], lambda n: "1" in n, ["Unnamed: 0"],
           3, [0, "a"], b"A"]
DTYPES = [None, "string", "float64", {"0": "int64"}, {0: "bool"}, {"Unnamed: 1": "timestamp"}, int, float, bool,
          "duration", {"x": "int64"}, "complex"]
KINDS = ["null", "int64", "float64", "bool", "string", "timestamp", "time", "duration", "nope", 1]


class Interrupt(BaseException):
    """Stands for Ctrl-C: must never be wrapped or swallowed."""


class Odd:
    def __init__(self, mode):
        self.mode = mode

    def __str__(self):
        if self.mode == 1:
            raise ValueError("no text")
        if self.mode == 2:
            raise Interrupt
        return "odd"


VALUES = [None, True, 1, -(2**63), 2**64, 1.5, float("nan"), float("-inf"), "", "x" * 100, "\udcff",
          dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.date(2000, 2, 29),
          dt.time(23, 59, 59, 1), dt.timedelta(days=-999999999), dt.timedelta(days=999999999),
          dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc), Odd(0), Odd(1), Odd(2), b"b", [1]]


def pick(table, byte):
    return table[byte % len(table)]


def sheet_reading(doc, h):
    parser = WorksheetParser(["s0", "s1", "s2"], data_only=bool(h[0] & 1), date_formats={1, 5},
                             timedelta_formats={5})
    sheet = ReadOnlySheet.of_part(lambda: io.BytesIO(doc), parser)
    options = dict(header=pick(HEADERS, h[1]), skip_rows=pick(BIG, h[2]) % 7 if h[2] & 1 else pick(BIG, h[2]),
                   n_rows=None if h[3] & 1 else pick(BIG, h[3] >> 1), columns=pick(COLUMNS, h[4]),
                   dtypes=pick(DTYPES, h[5]), errors="text" if h[6] & 1 else "null")
    try:
        if h[0] & 2:
            for batch in sheet.iter_batches(1 + h[7] % 5, **options):
                batch.__arrow_c_array__()
        else:
            table = sheet.to_arrow(**options)
            capsule = table.__arrow_c_stream__()
            if h[0] & 4:
                del table  # the capsule alone keeps the columns
            del capsule
    except EXPECTED:
        pass


def engine_batches(doc, h):
    parser = WorksheetParser(["s0", "s1"], date_formats={1}, timedelta_formats={5})
    parser.keep_elements = False
    from corvel.read.helpers import reader_helpers

    try:
        reader = _corvel.RowReader(io.BytesIO(doc), parser, reader_helpers())
    except EXPECTED:
        return
    batches = []
    for call in range(20):
        try:
            batch = reader.next_batch(pick(BIG, h[1] + call), pick(BIG, h[2] + call) or 1, pick(BIG, h[3]),
                                      pick(BIG, h[4]) or 1, pick(BIG, h[5]), bool(h[6] & 1), pick(BIG, h[7]))
        except EXPECTED:
            continue
        if batch is None:
            break
        batches.append(batch)
        try:
            batch.row_values(pick(BIG, h[2] + call))
        except EXPECTED:
            pass
        for i, kind in enumerate(batch.kinds()):
            try:
                batch.cast(i, pick(KINDS, h[i % HEADER] + call), "c", dt.datetime(1899, 12, 30) if i & 1 else None)
            except EXPECTED:
                pass
    try:
        cells = [(i % 4, 1 + i % 3, pick(VALUES, b), bool(b & 0x80)) for i, b in enumerate(doc[:64])]
        batches.append(_corvel.RowReader.batch_of(cells, 4, 1, 1, 0, bool(h[0] & 1)))
    except Interrupt:
        pass
    except EXPECTED:
        pass
    for batch in batches:
        kinds = list(batch.kinds())
        try:
            schema, array = _corvel.RowReader.arrow_array(batch, [str(i) for i in range(len(kinds))],
                                                          list(range(len(kinds))), kinds)
            del schema, array
            _corvel.RowReader.arrow_stream([batch, batch], ["x"] * len(kinds), list(range(len(kinds))), kinds)
            _corvel.RowReader.arrow_stream(batches, ["a"], [pick(BIG, h[3])], [pick(KINDS, h[4])])
        except EXPECTED:
            pass


def TestOneInput(data):
    if len(data) < HEADER:
        return
    h, doc = data[:HEADER], data[HEADER:]
    (engine_batches if h[0] & 0x80 else sheet_reading)(doc, h)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
