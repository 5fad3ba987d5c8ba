"""atheris harness for SheetWriter.

    python fuzz/fuzz_writer.py -max_total_time=60 [corpus_dir]

The first 8 bytes of an input choose the writer's arguments (serialiser mode,
helpers that fail, interrupt or re-enter the writer, a `write` that fails or
re-enters, row dimensions with odd keys and values, style lists that fail,
cells kept in a store, a dict or under odd keys); the rest is a worksheet
loaded into the cells first.  Contract: only the exceptions in EXPECTED, an
interrupt comes out unchanged, and the writer stays usable after an error;
a crash or anything else is a finding.
"""

import io
import sys
import xml.etree.ElementTree as ET

import atheris

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.cell import Cell
    from corvel.formula import TokenizerError, TranslatorError
    from corvel.read.helpers import reader_helpers
    from corvel.styles import StyleArray
    from corvel.dates import MAC_EPOCH, WINDOWS_EPOCH
    from corvel.read.parser import WorksheetParser
    from corvel.styles import StyleList
    from corvel.write.cells import writer_helpers

HEADER = 8
# ET.ParseError: the host's rich-text helper parses captured elements with
# ElementTree, which refuses some documents the engine reads (a namespace
# name holding "}"); the engine passes the helper's error through.
EXPECTED = (_corvel.NativeFallback, TypeError, AttributeError, OverflowError, MemoryError, IndexError, KeyError,
            RuntimeError, ValueError, TokenizerError, TranslatorError, UnicodeError, ET.ParseError)


class Interrupt(BaseException):
    """Stands for Ctrl-C: must never be wrapped or swallowed."""


class Book:
    def __init__(self, h):
        self._cell_styles = StyleList([StyleArray((i, 0, 0, 14 if i == 2 else 0, 0, 0, 0, 0, 0)) for i in range(6)])
        self.epoch = [WINDOWS_EPOCH, MAC_EPOCH, None][h % 3]
        self.iso_dates = bool(h & 4)
        self._non_finite = ["raise", "error", "empty"][(h >> 4) % 3]


# How a loaded cell was stored, as the writer may find it on a cell object:
# what a load keeps and what it never does.
STORED = [None, 0, 3, 2**31, -1, 2**70, b"str\x00x y", b"e\x00#N/A", b"d\x002024-01-02", b"no nul", b"\x00",
          b"str\x00\xff\xfe", b"n\x00\x01", "str\x00x", 1.5]


class Sheet:
    pass


DIMS = [{}, {1: {"ht": "20"}}, {"1": {}}, {2: {"ht": 1}}, {3: {"r": "9", "a\t": "é\r"}}, {2**70: {}}, {-1: {}}]


def TestOneInput(data):
    if len(data) < HEADER:
        return
    h, doc = data[:HEADER], data[HEADER:]
    ws = Sheet()
    ws.parent = Book(h[0])
    ws._hyperlinks, ws._comments = [], []
    ws.row_dimensions = dict(DIMS[h[1] % len(DIMS)])
    store = _corvel.CellStore()
    ws._cells = store
    parser = WorksheetParser(["a", "b"], date_formats={2})
    if h[0] & 8:
        # Row attributes of other namespaces kept as markup, with odd prefixes.
        parser.namespace_prefixes = {"http://x": "x", "urn:y": "a&b", "": ""}
    try:
        _corvel.bind_cells(io.BytesIO(doc), parser, ws, store, ws.parent._cell_styles, Cell, reader_helpers(), [])
    except EXPECTED:
        pass
    mode = h[2] % 4
    if mode == 1:
        ws._cells = {k: store[k] for k in list(store)[:200]}
    elif mode == 2:
        ws._cells = {("odd", 1): None}
    elif mode == 3:
        store[(1, 1)] = Cell(ws, 1, 1, "x\x01y")
        for i, key in enumerate(list(store)[:50]):
            try:
                store[key]._stored = STORED[(h[6] + i) % len(STORED)]
            except EXPECTED:
                pass
    lxml = bool(h[3] & 1)
    helpers = writer_helpers(False)  # the standard-library serialiser in both modes: lxml may be missing
    box = [None]
    kind = h[4] % 6
    if kind == 1:
        helpers["write_cell"] = lambda *a: (_ for _ in ()).throw(Interrupt)
    elif kind == 2:
        helpers["date_value"] = helpers["date_value_raw"] = lambda *a: "not a pair"
    elif kind == 3:
        helpers["write_cell"] = lambda *a: b"bytes" if not lxml else "str"

    def write(piece):
        if h[5] & 1 and box[0] is not None:
            try:
                box[0].flush()
            except RuntimeError:
                pass
        if h[5] & 2 and len(piece) > 1000:
            raise ValueError("disk full")

    try:
        writer = _corvel.SheetWriter(ws, write, lxml, helpers)
    except EXPECTED:
        return
    box[0] = writer
    for call in range(1 + (h[6] & 3)):
        try:
            if h[7] & 1:
                writer.write_row([Cell(ws, 1, c, v) for c, v in enumerate([1, "a", None, 2.5, True], 1)],
                                 [5, 2**63, -1, 0][call % 4])
            else:
                writer.write_sheet_data(lambda: [(1, [])])
            writer.flush()
        except Interrupt:
            pass
        except EXPECTED:
            pass


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
