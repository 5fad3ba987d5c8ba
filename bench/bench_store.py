"""Editable load: bind_cells into a CellStore, and the memory a loaded cell costs.

Usage: python bench/bench_store.py [--mb 80] [--memory-cells 1000000]

1. A generated worksheet part (the mix of bench_rows: numbers, shared-string
   indices, formulas; about 2 M cells at 80 MB) and a sparse one (the same
   number of cells scattered over rows up to 1,000,000 and columns up to
   16,384): bind_cells in cells/s and MB/s, against find_dimension over the
   same bytes (the scan alone) and against the package's pure-Python
   editable load.
2. The whole editable load of the dense sheet packed in an .xlsx
   (decompression, shared strings and styles included) through
   corvel.workbook.load_workbook, against python-calamine's whole-sheet read
   (to_python).
3. Memory per stored cell after loading --memory-cells numeric cells and as
   many short-string cells (the C heap in use, from glibc's mallinfo2, for
   the store's native tables; tracemalloc for a dict of Cell objects); and
   one cell at the last row and column.
"""

import argparse
import ctypes
import gc
import io
import os
import random
import sys
import tempfile
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
from bench_rows import STRINGS, write_xlsx  # noqa: E402
from gen import FOOTER, HEADER, MAIN_NS, col_letter, worksheet  # noqa: E402

from corvel import _corvel  # noqa: E402
from corvel.cell import Cell  # noqa: E402
from corvel.edit.workbook import Workbook, load_workbook  # noqa: E402
from corvel.edit.worksheet import Worksheet  # noqa: E402
from corvel.read.helpers import reader_helpers  # noqa: E402
from corvel.read.parser import WorksheetParser  # noqa: E402
from corvel.styles import StyleArray  # noqa: E402

STYLES = [StyleArray() for _ in range(8)]


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bind(data):
    store = _corvel.CellStore()
    _corvel.bind_cells(io.BytesIO(data), WorksheetParser(STRINGS), None, store, STYLES, Cell, reader_helpers(), [])
    return store


def python_load(data):
    ws = Worksheet(Workbook(), "bench")
    ws.parent._cell_styles = STYLES
    ws._load_python(lambda: io.BytesIO(data), WorksheetParser(STRINGS), None)
    return ws._cells


def sparse_sheet(cells, seed=3):
    rnd = random.Random(seed)
    keys = sorted({(rnd.randrange(1, 1_000_001), rnd.randrange(1, 16_385)) for _ in range(cells)})
    rows, parts = {}, [HEADER]
    for r, c in keys:
        rows.setdefault(r, []).append(c)
    for r, cols in rows.items():
        parts.append(f'<row r="{r}">'.encode() + b"".join(
            f'<c r="{col_letter(c - 1)}{r}"><v>{c}</v></c>'.encode() for c in cols) + b"</row>")
    parts.append(FOOTER)
    return b"".join(parts), len(keys)


def one_sheet(label, data, cells, python=True):
    t_bind, store = timed(lambda: bind(data), 3)
    assert len(store) == cells
    t_dim, _ = timed(lambda: _corvel.find_dimension(io.BytesIO(data)), 3)
    mb = len(data) / 1e6
    print(f"{label}: {mb:.1f} MB, {cells:,} cells")
    print(f"  bind_cells        {cells / t_bind / 1e6:7.2f} M cells/s  {mb / t_bind:7.1f} MB/s  ({t_bind:.2f} s)")
    print(f"  find_dimension    {mb / t_dim:7.1f} MB/s (the scan alone): bind_cells takes {t_bind / t_dim:.2f}x its time")
    if python:
        t_py, cells_py = timed(lambda: python_load(data))
        assert len(cells_py) == cells
        print(f"  pure-Python load  {cells / t_py / 1e6:7.2f} M cells/s: bind_cells is {t_py / t_bind:.1f}x faster")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """Bytes the C heap has handed out (glibc's mallinfo2): what native
    tables hold, which tracemalloc does not see."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory(n):
    def sheet(value):
        parts = [HEADER]
        for r in range(1, n // 10 + 1):
            parts.append(f'<row r="{r}">'.encode() + b"".join(
                f'<c r="{col_letter(c)}{r}"{value(r, c)[0]}><v>{value(r, c)[1]}</v></c>'.encode() for c in range(10))
                + b"</row>")
        parts.append(FOOTER)
        return b"".join(parts)

    numeric = sheet(lambda r, c: ("", r * 10 + c))
    strings = sheet(lambda r, c: (' t="str"', f"s{(r * 10 + c) % 1000}"))
    for label, data in (("numeric", numeric), ("short-string", strings)):
        gc.collect()
        before = heap_in_use()
        store = bind(data)
        store_bytes = heap_in_use() - before
        assert len(store) == n
        del store
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        cells = python_load(data)
        dict_bytes = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        del cells
        print(f"memory, {n:,} {label} cells: store {store_bytes / n:6.1f} bytes/cell (C heap), "
              f"dict of Cell {dict_bytes / n:6.1f} bytes/cell (tracemalloc): {dict_bytes / store_bytes:.0f}x")
    far = (HEADER + b'<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>' + FOOTER)
    before = heap_in_use()
    store = bind(far)
    print(f"one cell at XFD1048576: {len(store)} record, {heap_in_use() - before:,} bytes of C heap "
          "(the chunks shrink to their contents when loading ends)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=80)
    ap.add_argument("--memory-cells", type=int, default=1_000_000)
    args = ap.parse_args()
    data = worksheet(int(args.mb * 1e6))
    cells = data.count(b"<c ")
    one_sheet("dense generated sheet", data, cells)
    sparse, n_sparse = sparse_sheet(cells // 4)
    one_sheet("sparse generated sheet", sparse, n_sparse)

    try:
        from python_calamine import CalamineWorkbook
    except ImportError:
        print("python-calamine not installed (pip install python-calamine): skipping the peer comparison")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench.xlsx")
            write_xlsx(path, data)
            t_ours, wb = timed(lambda: load_workbook(path), 3)
            assert len(wb.worksheets[0]._cells) == cells and not wb.worksheets[0].used_python
            t_cal, _ = timed(lambda: CalamineWorkbook.from_path(path).get_sheet_by_index(0).to_python(), 3)
            print(f"whole editable load from .xlsx: corvel load_workbook {t_ours:.2f} s, "
                  f"python-calamine to_python {t_cal:.2f} s; calamine / corvel = {t_cal / t_ours:.2f}")
    memory(args.memory_cells)


if __name__ == "__main__":
    main()
