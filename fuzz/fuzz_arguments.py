"""atheris harness for the Python arguments of RowReader and read_string_table.

    python fuzz/fuzz_arguments.py -max_total_time=60 [corpus_dir]

The first 8 bytes of an input choose the arguments from tables of odd cases
(classes with borrowed or property slots, extra_none lists, column bounds at
the 64-bit limits, shared-string containers, helpers that raise, re-enter the
reader or interrupt, sources that return odd chunks, calls repeated after an
error); the rest is the part's XML.  Contract: the exceptions listed in
EXPECTED are fine, an interrupt must come out unchanged, a reader that failed
must keep failing with NativeFallback; a crash or anything else is a finding.
"""

import gc
import io
import sys
import xml.etree.ElementTree as ET

import atheris

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.cell import EMPTY_CELL, ReadOnlyCell
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser

HEADER = 8
EXPECTED = (_corvel.NativeFallback, TypeError, AttributeError, OverflowError, MemoryError, IndexError, KeyError)


class Interrupt(BaseException):
    """Stands for Ctrl-C: must never be wrapped or swallowed."""


class Tracked:
    __slots__ = ("parent", "row", "column", "_value", "data_type", "_style_id", "formula", "cached_value", "note")


class Sub(Tracked):
    pass


class Narrow:
    __slots__ = ("parent", "row", "column", "data_type", "_style_id")


Narrow._value = Tracked.__dict__["_value"]


class WithProperty:
    __slots__ = ("parent", "row", "column", "data_type", "_style_id")
    _value = property(lambda self: 1)


class MyList(list):
    pass


CLASSES = [ReadOnlyCell, Tracked, Sub, Narrow, WithProperty, int, "cls", object]
EXTRAS = [None, [], ["note"], ["note", "note"], "note", ["missing"], [1], ("parent",), ["formula"]]
MIN_COLS = [1, 0, -1, 2, 3, 16384, 2**31, -(2**63), 2**63 - 1, -5, 18278, 2**62]
MAX_COLS = [None, 0, 1, 3, 5, 16384, -(2**63), 2**63 - 1, 2**40, -1, 2**63, 2]
FILLERS = [None, EMPTY_CELL, "", 0]
SHARED = [lambda: ["a", "b"], lambda: ("a",), lambda: [], lambda: MyList("xyz"), lambda: {0: "z"}]


class Chunks:
    """A source whose read() returns pieces of `step` bytes, as bytes or a subclass."""

    class B(bytes):
        pass

    def __init__(self, data, step, subclass):
        self.data, self.step, self.subclass = data, step, subclass

    def read(self, n):
        out, self.data = self.data[: self.step], self.data[self.step :]
        return Chunks.B(out) if self.subclass else out


def source(doc, h):
    step = 1 + h % 97 if h & 0x80 else 65536
    return Chunks(doc, step, bool(h & 0x40)) if h & 0xC0 else io.BytesIO(doc)


def helpers_for(h, reader_box):
    helpers = reader_helpers()
    mode = h & 7
    if mode == 1:  # re-entry: a helper calls the busy reader
        def reenter(text, _int=int):
            reader = reader_box[0]
            if reader is not None:
                try:
                    reader.next_raw()
                except RuntimeError:
                    pass
            return _int(text)
        helpers["int"] = reenter
    elif mode == 2:
        def fails(*args):
            raise ValueError("helper failed")
        helpers["float"] = helpers["row_index"] = helpers["si_content"] = fails
    elif mode == 3:
        def interrupts(*args):
            raise Interrupt
        helpers["int"] = helpers["coordinate_to_tuple"] = helpers["si_content"] = interrupts
    elif mode == 4:
        helpers["validate_rpr"] = lambda *a: None
        helpers["si_content"] = lambda *a: 7
    elif mode == 5:
        del helpers["text_content"]
    return helpers


def rows(doc, h):
    flags = h[0]
    box = [None]
    helpers = helpers_for(h[5], box)
    parser = WorksheetParser(SHARED[h[7] % len(SHARED)](), data_only=bool(flags & 1),
                             formula_and_value=bool(flags & 2), rich_text=bool(flags & 4), date_formats={1, 5},
                             timedelta_formats={5})
    try:
        reader = _corvel.RowReader(source(doc, h[6]), parser, helpers)
    except EXPECTED:
        return
    box[0] = reader
    min_col, max_col = MIN_COLS[h[1] % len(MIN_COLS)], MAX_COLS[h[2] % len(MAX_COLS)]
    cls, extra = CLASSES[h[3] % len(CLASSES)], EXTRAS[h[4] % len(EXTRAS)]
    values_only, filler = bool(flags & 8), FILLERS[(flags >> 4) % len(FILLERS)]
    if flags & 0x40:
        reader.actions.append(reader)  # a cycle for the collector
    failed = False
    for call in range(200_000):
        try:
            if flags & 0x80 and call % 2:
                row = reader.next_raw()
            else:
                row = reader.next_row("ws", min_col, max_col, values_only, cls, filler, extra_none=extra)
        except Interrupt:
            assert not failed, "a failed reader let an interrupt through again"
            failed = True
            continue
        except EXPECTED as e:
            # Argument conversion and the column bounds fail before the
            # reader is used; any other failure leaves it failed, reporting
            # NativeFallback from then on.
            converting = type(e) is OverflowError or (
                type(e) is TypeError and str(e) == "extra_none must be a sequence of str, not str")
            if converting:
                pass
            elif failed:
                assert isinstance(e, _corvel.NativeFallback), e
            else:
                failed = True
            if call > 4 + (h[6] & 7):
                break
            continue
        assert not failed, "a failed reader returned a row"
        if row is None:
            break
        if call % 64 == 0 and flags & 0x40:
            gc.collect()


def strings(doc, h):
    box = [None]
    helpers = helpers_for(h[5], box)
    if h[0] & 1:
        helpers = type("D", (dict,), {})(helpers)
    try:
        out = _corvel.read_string_table(source(doc, h[6]), helpers)
    except Interrupt:
        return
    except EXPECTED + (ET.ParseError, ValueError):
        return
    assert isinstance(out, list)


def TestOneInput(data):
    if len(data) < HEADER:
        return
    h, doc = data[:HEADER], data[HEADER:]
    (strings if h[3] & 0x80 else rows)(doc, h)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
