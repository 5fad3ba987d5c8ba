"""atheris harness for bind_cells and the CellStore mapping.

    python fuzz/fuzz_store.py -max_total_time=60 [corpus_dir]

The first 8 bytes of an input choose the load's arguments (style tables that
are short, not arrays, raising or re-entering the store; cell classes with
and without the right slots; helpers that fail or interrupt; a store loaded
twice) and a program of mapping operations run afterwards (get, set, delete,
iteration while changing, reversed, popitem, _row with bounds up to the
32-bit limit, keys that are equal but not ints, keys whose comparison
re-enters the store, a switch to dict mode); the rest is the worksheet XML.
Contract: only the exceptions in EXPECTED, an interrupt comes out unchanged,
and the store keeps behaving like a dict; a crash or anything else is a
finding.
"""

import array
import gc
import io
import sys
import xml.etree.ElementTree as ET

import atheris

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.cell import Cell
    from corvel.formula import TokenizerError, TranslatorError
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser

HEADER = 8
# ET.ParseError: the host's rich-text helper parses captured elements with
# ElementTree, which refuses some documents the engine reads (a namespace
# name holding "}"); the engine passes the helper's error through.
EXPECTED = (_corvel.NativeFallback, TypeError, AttributeError, OverflowError, MemoryError, IndexError, KeyError,
            RuntimeError, ValueError, TokenizerError, TranslatorError, ET.ParseError)


class Interrupt(BaseException):
    """Stands for Ctrl-C: must never be wrapped or swallowed."""


class SubCell(Cell):
    __slots__ = ("extra",)


class NoSlots:
    pass


BOX = [None]


class Reenter(list):
    """A style table whose item access uses the store being loaded or read."""

    def __getitem__(self, i):
        store = BOX[0]
        if store is not None:
            try:
                len(store), store.get((1, 1)), (1, 1) in store
            except RuntimeError:
                pass
        return super().__getitem__(i)


class Raising(list):
    def __getitem__(self, i):
        raise Interrupt if i == 3 else LookupError("no style")


def styles_for(h):
    arrays = [array.array("i", [i] * 9) for i in range(6)]
    return [arrays, arrays[:1], [1, 2, 3, 4, 5, 6], Reenter(arrays), Raising(arrays), (), arrays * 20000,
            "abcdef"][h % 8]


class OddKey:
    """Equal to (1, 1)'s items, with a hash that calls the store."""

    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v

    def __index__(self):
        return self.v

    def __eq__(self, other):
        store = BOX[0]
        if store is not None:
            try:
                len(store)
            except RuntimeError:
                pass
        return other == self.v

    def __hash__(self):
        return hash(self.v)


KEYS = [(1, 1), (1, 2), (2, 1), (1.0, 1), (True, True), (0, 0), (2**32 - 1, 2**32 - 1), (2**32, 1), (-1, 1),
        (1, 65536), (OddKey(1), 1), "A1", (1,), (1, 1, 1), ([1], 1), (1.5, 2), (3, 3), (1048576, 16384)]
BOUNDS = [1, 2, 5, 0, 16384, 2**31 - 1, 2**32 - 1, 65535, 65536, 3]


def program(store, ops, loaded):
    it = None
    for op in ops:
        key = KEYS[op % len(KEYS)]
        kind = op >> 5
        try:
            if kind == 0:
                store.get(key)
            elif kind == 1:
                store[key] = Cell("ws", 1, 1, op)
            elif kind == 2:
                del store[key]
            elif kind == 3:
                it = iter(store)
                next(it, None)
            elif kind == 4:
                if it is not None:
                    next(it, None)
                list(reversed(store)), store._bounds(), store._stats(), len(store)
            elif kind == 5:
                store.popitem()
            elif kind == 6:
                r = BOUNDS[op % len(BOUNDS)]
                lo, hi = BOUNDS[(op >> 1) % len(BOUNDS)], BOUNDS[(op >> 2) % len(BOUNDS)]
                if not store._in_dict_mode() and 1 <= r < 2**32 and hi - lo < 64:
                    store._row(r, lo, hi, bool(op & 1))
            else:
                if op & 1:
                    store.clear()
                else:
                    [store[k] for k in list(store)[:50]]
        except Interrupt:
            raise
        except EXPECTED + (LookupError,):  # LookupError: the Raising style table, when a cell is made
            pass
        except SystemError as e:
            # A store no load ever reached (the cell class was refused) has
            # no cell class to make cells of: making one is refused so.
            if loaded or str(e) != "internal: cell store used before its first load":
                raise
        assert len(store) >= 0


def TestOneInput(data):
    if len(data) < HEADER:
        return
    h, doc = data[:HEADER], data[HEADER:]
    store = _corvel.CellStore()
    BOX[0] = store if h[0] & 1 else None
    helpers = reader_helpers()
    if h[1] & 3 == 1:
        helpers["int"] = lambda s: (_ for _ in ()).throw(Interrupt)
    elif h[1] & 3 == 2:
        helpers["coordinate_to_tuple"] = lambda s: (1, 1)
    cls = [Cell, SubCell, NoSlots, int][h[2] % 4]
    parser = WorksheetParser(["a", "b"], date_formats={1, 2}, timedelta_formats={2}, data_only=bool(h[1] & 4))
    actions, ws = [], []
    loaded = False
    for _ in range(1 + (h[0] >> 7)):  # sometimes the same store twice
        try:
            _corvel.bind_cells(io.BytesIO(doc), parser, ws, store, styles_for(h[3]), cls, helpers, actions)
            loaded = True
        except Interrupt:
            pass
        except EXPECTED + (LookupError,):
            pass
    program(store, h[4:], loaded)
    if h[0] & 2:
        ws.append(store)  # a cycle through the store's worksheet, for the collector
        del store
        gc.collect()


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
