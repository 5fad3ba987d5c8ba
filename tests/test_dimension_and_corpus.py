"""find_dimension end to end: placement rules, captures, streaming, real files."""

import glob
import io
import os
import zipfile

import pytest

from corvel import _corvel
from corvel.container import parts
from corvel.read import dimension
from corvel import _corvel_testing as T
from corvel.read.helpers import reader_helpers
from corvel.read.strings import read_shared_strings_py
from conftest import Chunked
from oracle import expat_events, native_outcome

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
M = f'xmlns="{MAIN}"'.encode()
# Real files from other producers; CORVEL_CORPUS points elsewhere when the
# checkout does not sit next to them.
CORPUS = os.environ.get("CORVEL_CORPUS") or os.path.join(os.path.dirname(__file__), "..", "..", "shared", "corpus")


@pytest.mark.parametrize(
    "doc, expected",
    [
        # the root's default namespace is listed with an empty prefix
        (b"<worksheet " + M + b' xmlns:r="urn:r"><dimension ref="A1"/><sheetData/></worksheet>',
         (b'<dimension ref="A1"/>', [("", MAIN), ("r", "urn:r")])),
        # a prefix bound to the main namespace is matched by namespace, not prefix
        (b'<x:worksheet xmlns:x="' + MAIN.encode() + b'"><x:dimension ref="B2"></x:dimension></x:worksheet>',
         (b'<x:dimension ref="B2"></x:dimension>', [("x", MAIN)])),
        # declarations on the element itself stay in the snippet, not in the list
        (b"<worksheet " + M + b'><dimension xmlns:q="urn:q" q:a="1" ref="C3"/></worksheet>',
         (b'<dimension xmlns:q="urn:q" q:a="1" ref="C3"/>', [("", MAIN)])),
        # a non-empty element is returned whole, comments, CDATA and all
        (b"<worksheet " + M + b'><dimension ref="A1:B2"><!-- c --><x><![CDATA[<]]></x>&amp;</dimension></worksheet>',
         (b'<dimension ref="A1:B2"><!-- c --><x><![CDATA[<]]></x>&amp;</dimension>', [("", MAIN)])),
        # dimension elements in no namespace or another namespace are ignored
        (b'<worksheet><dimension ref="A1"/><sheetData/></worksheet>', None),
        (b'<worksheet xmlns="urn:other"><dimension ref="A1"/></worksheet>', None),
        (b"<worksheet " + M + b'><d:dimension xmlns:d="urn:d" ref="A1"/></worksheet>', None),
        # found at any depth before the end of sheetData, never after it
        (b"<worksheet " + M + b'><a><dimension ref="D4"/></a></worksheet>', (b'<dimension ref="D4"/>', [("", MAIN)])),
        (b"<worksheet " + M + b'><sheetData/><dimension ref="A1"/></worksheet>', None),
        (b"<worksheet " + M + b"/>", None),
    ],
)
def test_results(doc, expected):
    assert _corvel.find_dimension(io.BytesIO(doc)) == expected
    assert _corvel.find_dimension(Chunked(doc, 1)) == expected


def test_stops_at_end_of_sheet_data():
    head = b"<worksheet " + M + b"><sheetData><row/></sheetData>"
    src = Chunked(head + b"<broken>" * 100000, 64)
    assert _corvel.find_dimension(src) is None
    assert src.pos < len(head) + 64


def test_malformed_before_dimension_wins():
    doc = b"<worksheet " + M + b"><a b='1' b='2'/><dimension ref='A1'/></worksheet>"
    with pytest.raises(_corvel.NativeFallback, match="^malformed: duplicate attribute$"):
        _corvel.find_dimension(io.BytesIO(doc))


def test_capture_spanning_many_reads():
    inner = b"".join(b'<x:c r="%d"><![CDATA[ ]]><!-- %d --></x:c>' % (i, i) for i in range(20000))
    elem = b'<dimension xmlns:x="urn:x" ref="A1">' + inner + b"</dimension>"
    doc = b"<worksheet " + M + b"><pad>" + b"<p/>" * 40000 + b"</pad>" + elem + b"</worksheet>"
    assert len(elem) > 5 * 65536
    snippet, ns = _corvel.find_dimension(io.BytesIO(doc))
    assert snippet == elem and ns == [("", MAIN)]
    assert T.capture(Chunked(doc, 1000), "dimension") == (elem, ns)


def test_capture_of_empty_element_and_scope():
    doc = b'<r xmlns="urn:d" xmlns:p="urn:p"><p:a xmlns:q="urn:q"><e  k="v" /></p:a></r>'
    assert T.capture(io.BytesIO(doc), "e") == (b'<e  k="v" />', [("", "urn:d"), ("p", "urn:p"), ("q", "urn:q")])
    assert T.capture(io.BytesIO(doc), "a") == (b'<p:a xmlns:q="urn:q"><e  k="v" /></p:a>',
                                                [("", "urn:d"), ("p", "urn:p")])


class Generated:
    """A worksheet of `total` bytes produced on the fly, never held in memory."""

    def __init__(self, total):
        self.head = b"<worksheet " + M + b"><sheetData>"
        self.tail = b"</sheetData></worksheet>"
        self.row = b'<row r="1"><c r="A1" s="1" t="s"><v>12</v></c><c r="B1"><f>A1*2</f><v>24</v></c></row>'
        self.block = self.row * (65536 // len(self.row))
        self.left = total
        self.state = 0
        self.produced = 0

    def read(self, n):
        if self.state == 0:
            self.state = 1
            out = self.head
        elif self.state == 1 and self.left > 0:
            out = self.block
            self.left -= len(out)
        elif self.state == 1:
            self.state = 2
            out = self.tail + b'<dimension ref="A1"/>'
        else:
            out = b""
        self.produced += len(out)
        return out


def test_bounded_memory_on_a_huge_stream():
    size = int(os.environ.get("CORVEL_STREAM_MB", "300")) * 1_000_000
    src = Generated(size)
    result, peak, consumed = T.dimension_stats(src)
    assert result is None
    assert consumed >= size
    assert peak <= 4 * 65536, peak


def corpus_parts():
    parts = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "**", "*.xlsx"), recursive=True)):
        try:
            with zipfile.ZipFile(path) as zf:
                for name in zf.namelist():
                    if name.endswith(".xml") and ("worksheets/" in name or "sharedStrings" in name):
                        parts.append((os.path.relpath(path, CORPUS), name))
        except (zipfile.BadZipFile, OSError, ValueError):
            continue
    return parts


PARTS = corpus_parts()


@pytest.mark.skipif(not PARTS, reason="corpus not available")
@pytest.mark.parametrize("path, name", PARTS, ids=[f"{p}:{n}" for p, n in PARTS])
def test_corpus_part(path, name):
    with zipfile.ZipFile(os.path.join(CORPUS, path)) as zf:
        try:
            data = zf.read(name)
        except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError, EOFError):
            pytest.skip("unreadable member")
        outcome = native_outcome(data)
        if outcome[0] == "ok":
            assert outcome[1] == expat_events(data)
        else:
            assert outcome[1].startswith(("malformed: ", "unsupported: "))
        if "sharedStrings" in name and outcome[0] == "ok":
            native = _corvel.read_string_table(io.BytesIO(data), reader_helpers())
            assert native == read_shared_strings_py(io.BytesIO(data))
        if "worksheets/" in name and outcome[0] == "ok":
            compare_rows(data)
            compare_editable_load(data)
        if "worksheets/" in name and outcome[0] == "ok":
            assert dimension.find_dimension(lambda: io.BytesIO(data)) == dimension.find_dimension_py(io.BytesIO(data))
            compare_prescan(data)


def compare_prescan(data):
    from corvel.read.prescan import prescan, prescan_py
    from test_prescan import canon

    corners = [(r, c) for r in (1, 2, 3, 10, 100) for c in (1, 2, 3, 8, 26)]
    for want_rows, wanted in ((False, ()), (True, corners)):
        fast = prescan(lambda: io.BytesIO(data), want_rows, wanted)
        slow = prescan_py(io.BytesIO(data), want_rows, wanted)
        assert [canon(e) for e in fast.head] == [canon(e) for e in slow.head]
        assert [canon(e) for e in fast.tail] == [canon(e) for e in slow.tail]
        assert (fast.rows, fast.corners) == (slow.rows, slow.corners)


def compare_rows(data):
    """RowReader and the Python reader agree on a real sheet (shared strings
    stand in as their own indices, dates use common built-in formats)."""
    from corvel.read.parser import PythonSheetReader, WorksheetParser

    class Index:
        def __getitem__(self, i):
            return f"<string {i}>"

    def parser():
        return WorksheetParser(Index(), date_formats={14, 15, 16, 17, 22})

    reader = _corvel.RowReader(io.BytesIO(data), parser(), reader_helpers())
    native = []
    try:
        while (row := reader.next_raw()) is not None:
            native.append(row)
    except _corvel.NativeFallback as e:
        if not str(e).startswith("native reader error: "):
            return
        with pytest.raises(Exception) as info:
            list(PythonSheetReader(io.BytesIO(data), parser()).rows())
        assert str(e) == f"native reader error: {type(info.value).__qualname__}: {info.value}"
        return
    assert native == list(PythonSheetReader(io.BytesIO(data), parser()).rows())


def compare_editable_load(data):
    """bind_cells keeps every cell the Python reader sees (the last of equal
    coordinates), with its value, type and style."""
    import array

    from corvel.cell import Cell
    from corvel.read.parser import PythonSheetReader, WorksheetParser

    class Index:
        def __getitem__(self, i):
            return f"<string {i}>"

    def parser():
        return WorksheetParser(Index(), date_formats={14, 15, 16, 17, 22})

    class Styles:  # any style id is fine
        def __len__(self):
            return 1 << 20

        def __getitem__(self, i):
            return array.array("i", [i])

    store = _corvel.CellStore()
    try:
        _corvel.bind_cells(io.BytesIO(data), parser(), None, store, Styles(), Cell, reader_helpers(), [])
    except _corvel.NativeFallback:
        return
    expected = {}
    for _, row in PythonSheetReader(io.BytesIO(data), parser()).rows():
        for r, c, value, dtype, style_id in row:
            expected[(r, c)] = (value, dtype, array.array("i", [style_id]))
    got = {k: (cell.value, cell.data_type, cell._style) for k in list(store) for cell in [store[k]]}
    assert got == expected


def test_cli_on_bundled_sample(capsys):
    from corvel.__main__ import main

    assert main(["dimension"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out == ["Sales\txl/worksheets/sheet1.xml\tA1:D5", "Notes\txl/worksheets/sheet2.xml\t(no dimension)"]


def test_cli_strings_on_bundled_sample(capsys):
    from corvel.__main__ import main

    assert main(["strings", "-n", "2"]) == 0
    assert capsys.readouterr().out.splitlines() == ["7 shared strings in xl/sharedStrings.xml", "0\t'Region'",
                                                    "1\t'Units'"]


def test_package_lookup_on_sample():
    from corvel.__main__ import SAMPLE

    with zipfile.ZipFile(SAMPLE) as zf:
        assert parts.worksheets(zf) == [("Sales", "xl/worksheets/sheet1.xml"), ("Notes", "xl/worksheets/sheet2.xml")]
        assert parts.shared_strings_part(zf) == "xl/sharedStrings.xml"
