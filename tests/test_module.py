"""The module object, NativeFallback, the byte source and reference counts."""

import gc
import io
import sys

import pytest

import corvel
from corvel import _corvel
from conftest import Chunked

DOC = (b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
       b'<dimension ref="A1:C3"/><sheetData/></worksheet>')


def test_public_attributes():
    public = [n for n in vars(_corvel) if not n.startswith("__")]
    assert public == ["NativeFallback", "read_string_table", "bind_cells", "find_dimension", "prescan_sheet", "RowReader", "CellStore", "SheetWriter"]
    assert not hasattr(_corvel, "KeyIter")


def test_native_fallback_class():
    fb = _corvel.NativeFallback
    assert fb.__bases__ == (Exception,)
    assert fb.__module__ == "_corvel" and fb.__name__ == "NativeFallback"
    assert fb.__doc__ == ("The native engine cannot vouch for corvel's behaviour on this input; "
                          "corvel's pure-Python code path must be used.")
    assert corvel.NativeFallback is fb
    from corvel import _corvel_testing

    assert _corvel_testing.NativeFallback is fb


def test_read_string_table_signature():
    f = _corvel.read_string_table
    assert f.__text_signature__ == "(source, helpers)"
    assert f.__doc__ == "read_string_table(source, helpers) -> list"


def test_find_dimension_signature():
    f = _corvel.find_dimension
    assert f.__text_signature__ == "(source)"
    assert f.__doc__ == ("Find the `dimension` element like `corvel.read.dimension.find_dimension_py`.\n"
                         "Returns (snippet, namespaces) or None.")
    assert f(source=io.BytesIO(DOC))[0] == b'<dimension ref="A1:C3"/>'
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(io.BytesIO(DOC), io.BytesIO(DOC))
    with pytest.raises(TypeError):
        f(src=io.BytesIO(DOC))


class Returns:
    def __init__(self, value):
        self.value = value

    def read(self, n):
        return self.value


class Raises:
    def read(self, n):
        raise OSError("disk on fire")


class MyBytes(bytes):
    pass


@pytest.mark.parametrize(
    "value, message",
    [
        (bytearray(DOC), "'bytearray' object is not an instance of 'bytes'"),
        (memoryview(DOC), "'memoryview' object is not an instance of 'bytes'"),
        (DOC.decode(), "'str' object is not an instance of 'bytes'"),
        (None, "'None' is not an instance of 'bytes'"),
    ],
)
def test_read_must_return_bytes(value, message):
    with pytest.raises(TypeError) as info:
        _corvel.find_dimension(Returns(value))
    assert str(info.value) == message


def test_read_errors_pass_through_unchanged():
    with pytest.raises(OSError, match="disk on fire") as info:
        _corvel.find_dimension(Raises())
    assert type(info.value) is OSError
    assert info.traceback[-1].name == "read"  # the host's frame is kept


def test_bytes_subclass_and_oversized_chunks():
    class Once:
        def __init__(self, data):
            self.data = data

        def read(self, n):
            assert n == 65536
            data, self.data = self.data, MyBytes()
            return MyBytes(data)

    big = DOC.replace(b"<sheetData/>", b"<sheetData>" + b'<row r="1"><c r="A1"><v>1</v></c></row>' * 30000 + b"</sheetData>")
    assert len(big) > 1_000_000
    assert _corvel.find_dimension(Once(big)) == _corvel.find_dimension(io.BytesIO(big))


def test_read_is_not_called_after_end_of_input():
    src = Chunked(b"<worksheet><x/></worksheet>\n", 7)
    assert _corvel.find_dimension(src) is None
    assert src.pos == len(src.data)
    # exactly one empty read ended the input
    assert src.calls == -(-len(src.data) // 7) + 1


@pytest.mark.parametrize(
    "source",
    [
        lambda: io.BytesIO(DOC),
        lambda: io.BytesIO(b"<a></b>"),
        lambda: io.BytesIO(b"<!DOCTYPE x><a/>"),
        lambda: Raises(),
        lambda: Returns(bytearray(b"<a/>")),
        lambda: Chunked(DOC, 3),
    ],
)
def test_source_refcount_unchanged(source):
    src = source()
    gc.collect()
    before = sys.getrefcount(src)
    for _ in range(50):
        try:
            _corvel.find_dimension(src)
        except Exception:
            pass
        if isinstance(src, io.BytesIO):
            src.seek(0)
    gc.collect()
    assert sys.getrefcount(src) == before


def test_no_leak_on_repeated_calls():
    import tracemalloc

    def run():
        for _ in range(200):
            _corvel.find_dimension(io.BytesIO(DOC))
            try:
                _corvel.find_dimension(io.BytesIO(b"<a><b></a>"))
            except _corvel.NativeFallback:
                pass

    run()
    tracemalloc.start()
    run()
    first = tracemalloc.get_traced_memory()[0]
    run()
    second = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert second - first < 20_000


def test_reference_counts_only_touched_by_the_handle():
    import glob
    import os
    import re

    src = os.path.join(os.path.dirname(__file__), "..", "src")
    offenders = []
    for path in glob.glob(os.path.join(src, "*.[ch]pp")):
        if os.path.basename(path) == "ref.hpp":
            continue
        in_dealloc = False  # a type's tp_dealloc releases its heap type by hand
        with open(path) as f:
            for no, line in enumerate(f, 1):
                if re.match(r"\w.*_dealloc\(", line):
                    in_dealloc = True
                elif line.startswith("}"):
                    in_dealloc = False
                elif not in_dealloc and re.search(r"\bPy_(X)?(INC|DEC)REF\b|\bPy_CLEAR\b", line):
                    offenders.append(f"{os.path.basename(path)}:{no}")
    assert offenders == []


def test_row_reader_class():
    rr = _corvel.RowReader
    assert rr.__doc__ == "Streaming row reader used by ReadOnlySheet."
    assert rr.__text_signature__ == "(source, parser, helpers)"
    assert rr.next_raw.__doc__ == ("Next raw row: (idx, [(row, column, value, data_type, style_id), ...])\n"
                                   "or None at the end of the document.")
    assert rr.next_row.__text_signature__ == (
        "($self, ws, min_col, max_col, values_only, cell_cls, filler, extra_none=None)")
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser

    reader = rr(io.BytesIO(DOC), WorksheetParser(), reader_helpers())
    assert reader.actions is reader.actions and reader.actions == []
    assert reader.next_raw() is None
    assert reader.actions == [("element", b'<dimension ref="A1:C3"/>',
                               [("", "http://schemas.openxmlformats.org/spreadsheetml/2006/main")])]
    assert reader.next_raw() is None


def load_second_instance():
    import importlib.util

    spec = importlib.util.spec_from_file_location("corvel._corvel", _corvel.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_each_module_instance_has_its_own_state():
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser

    second = load_second_instance()
    assert second.NativeFallback is not _corvel.NativeFallback
    assert second.RowReader is not _corvel.RowReader
    with pytest.raises(second.NativeFallback, match="^unsupported: doctype$"):
        second.find_dimension(io.BytesIO(b"<!DOCTYPE x><x/>"))
    reader = second.RowReader(io.BytesIO(b"<x><y></x>"), WorksheetParser(), reader_helpers())
    with pytest.raises(second.NativeFallback, match="^malformed: mismatched tag$"):
        reader.next_raw()
    with pytest.raises(_corvel.NativeFallback):  # the first instance is untouched
        _corvel.find_dimension(io.BytesIO(b"<!DOCTYPE x><x/>"))


def test_module_works_in_a_subinterpreter():
    _testcapi = pytest.importorskip("_testcapi")
    code = (
        "import io\n"
        "from corvel import _corvel\n"
        "try:\n"
        "    _corvel.find_dimension(io.BytesIO(b'<!DOCTYPE x><x/>'))\n"
        "except _corvel.NativeFallback as e:\n"
        "    assert str(e) == 'unsupported: doctype'\n"
        "else:\n"
        "    raise AssertionError\n"
    )
    assert _testcapi.run_in_subinterp(code) == 0


def test_engine_units_do_not_include_each_other_in_a_circle():
    """The engine's units include each other by folder/name, never in a
    circle, and reading and writing stay apart: nothing under read/ reaches
    write/, and write/ includes nothing from read/."""
    import glob
    import os
    import re

    src = os.path.join(os.path.dirname(__file__), "..", "src", "engine")
    deps = {}
    for path in glob.glob(os.path.join(src, "*", "*.[ch]pp")):
        unit = os.path.relpath(path, src).rsplit(".", 1)[0].replace(os.sep, "/")
        with open(path) as f:
            text = f.read()
        assert re.findall(r'#include "(\w+\.hpp)"', text) == [], f"{unit} includes a header without its folder"
        deps.setdefault(unit, set()).update(re.findall(r'#include "(\w+/\w+)\.hpp"', text))
        deps[unit].discard(unit)

    def reaches(start, goal, seen):
        return any(d == goal or (d not in seen and not seen.add(d) and reaches(d, goal, seen))
                   for d in deps.get(start, ()))

    assert [u for u in deps if reaches(u, u, set())] == []
    assert [u for u in deps if u.startswith("read/") and any(reaches(u, w, set()) for w in deps
                                                             if w.startswith("write/"))] == []
    assert [(u, d) for u in deps if u.startswith("write/") for d in deps[u] if d.startswith("read/")] == []
