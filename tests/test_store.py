"""bind_cells and CellStore against the package's pure-Python reader and Python's dict."""

import array
import gc
import io
import sys

import pytest

from corvel.errors import DamagedValueError, DamagedWorkbookError
from hypothesis import given, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from corvel import _corvel
from corvel.cell import Cell
from corvel.read.helpers import reader_helpers
from corvel.read.parser import PythonSheetReader
from test_rows import MAIN, make_parser, normalise_actions, worksheet

STYLES = [array.array("i", [i] * 3) for i in range(10)]


def load(data, styles=STYLES, parser=None, ws="WS"):
    store = _corvel.CellStore()
    actions = []
    _corvel.bind_cells(io.BytesIO(data), parser or make_parser(), ws, store, styles, Cell, reader_helpers(), actions)
    return store, actions


def python_load(data, styles=STYLES):
    """The cells as the pure-Python reader sees them: {(row, col): (value, type, style)}."""
    reader = PythonSheetReader(io.BytesIO(data), make_parser())
    cells = {}
    for _, row in reader.rows():
        for r, c, value, dtype, style_id in row:
            cells[(r, c)] = (value, dtype, styles[style_id])
    return cells, normalise_actions(reader.actions)


def observed(store):
    return {key: (cell.value, cell.data_type, cell._style) for key, cell in ((k, store[k]) for k in list(store))}


def doc(rows, before="", after=""):
    return f'<worksheet xmlns="{MAIN}">{before}<sheetData>{rows}</sheetData>{after}</worksheet>'.encode()


@settings(max_examples=300)
@given(worksheet())
def test_bind_cells_matches_python_reader(data):
    try:
        expected = python_load(data)
    except Exception as e:  # noqa: BLE001 - the error itself is the expectation
        expected = type(e)
    try:
        store, actions = load(data)
    except _corvel.NativeFallback:
        return  # the host reads such a sheet in Python
    except Exception as e:  # noqa: BLE001
        # A shared string outside the table: the host locates the engine's
        # IndexError as the Python reader's DamagedWorkbookError.
        assert expected is type(e) or (type(e) is IndexError and issubclass(expected, DamagedWorkbookError))
        return
    cells, py_actions = expected
    assert observed(store) == cells
    assert normalise_actions(actions) == py_actions
    assert len(store) == len(cells)
    if cells:
        rows = [k[0] for k in cells]
        cols = [k[1] for k in cells]
        assert store._bounds() == (min(rows), max(rows), min(cols), max(cols))


@pytest.mark.parametrize(
    "rows, error",
    [
        # Style ids outside the cell formats are left to the host's reader,
        # which reads them with the default format.
        ('<row r="1"><c r="A1" s="10"><v>1</v></c></row>', "unsupported: style index"),
        ('<row r="1"><c r="A1" s="-11"><v>1</v></c></row>', "unsupported: style index"),
        ('<row r="4294967296"><c><v>1</v></c></row>', DamagedValueError),
        ("".join(f'<row r="1"><c r="A{i + 1}" t="x{i}"><v>1</v></c></row>' for i in range(249)),
         "unsupported: too many data types"),
    ],
)
def test_load_errors(rows, error):
    if isinstance(error, str):
        with pytest.raises(_corvel.NativeFallback) as info:
            load(doc(rows))
        assert str(info.value) == error
    else:
        with pytest.raises(error):
            load(doc(rows))


def test_cells_of_a_failed_load_stay_readable():
    rows = ('<row r="1"><c r="C1"><f t="shared" ref="C1:C3" si="0">A1*2</f></c></row>'
            '<row r="2"><c r="C2"><f t="shared" si="0"/></c></row><row r="3"><c r="A3" s="99"><v>1</v></c></row>')
    store = _corvel.CellStore()
    with pytest.raises(_corvel.NativeFallback):
        _corvel.bind_cells(io.BytesIO(doc(rows)), make_parser(), None, store, STYLES, Cell, reader_helpers(), [])
    assert [store[k].value for k in list(store)] == ["=A1*2", "=A2*2"]


def test_load_details():
    rows = ('<row r="1"><c r="A1" s="2"><v>2147483647</v></c><c r="B1" t="x"><v>a</v></c>'
            '<c r="C1" t="y"><v>b</v></c><c r="D1" t="x"><v>c</v></c><c r="E1"><v>2147483648</v></c>'
            '<c r="F1"><v>-2147483649</v></c><c r="G1" s="5"><v>0</v></c><c r="H1" s="5"><v>59</v></c>'
            '<c r="I1" s="5"><v>60</v></c></row>'
            '<row r="2"><c r="XFD2" t="str"><v>same</v></c><c r="A2" t="str"><v>same</v></c></row>')
    store, actions = load(doc(rows, "<cols/>", "<mergeCells/>"))
    assert [a[:2] for a in actions] == [("element", b"<cols/>"), ("element", b"<mergeCells/>")]
    assert actions[0][2] == [("", MAIN)]
    assert store[(1, 1)]._style is not store[(1, 1)] and store[(1, 1)]._style == STYLES[2]
    assert [store[(1, c)].data_type for c in (2, 3, 4)] == ["x", "y", "x"]
    assert [store[(1, c)].value for c in (1, 5, 6)] == [2147483647, 2147483648, -2147483649]
    import datetime as dt
    assert store[(1, 7)].value == dt.time(0, 0)
    assert store[(1, 8)].value == dt.datetime(1900, 2, 28) and store[(1, 9)].value == dt.datetime(1900, 2, 28)
    # out of order: (2, 1) follows (2, 16384) and goes to the extras
    assert list(store)[-2:] == [(2, 16384), (2, 1)]
    assert store._stats()[3] == len("abc" + "same")  # one copy of the repeated text


def test_styles_are_copied_per_cell():
    store, _ = load(doc('<row r="1"><c r="A1" s="3"><v>1</v></c><c r="B1" s="3"><v>1</v></c></row>'))
    a, b = store[(1, 1)]._style, store[(1, 2)]._style
    assert a == b == STYLES[3] and a is not b and a is not STYLES[3]


def test_shifted_formulas_share_a_template():
    rows = "".join(f'<row r="{r}"><c r="C{r}"><f>$A$1*B{r}+SUM(A{r}:B{r})&amp;"A1"</f></c></row>' for r in range(1, 10001))
    store, _ = load(doc(rows), parser=make_parser())
    cells, templates, text = store._stats()[0], store._stats()[2], store._stats()[3]
    assert cells == 10000 and templates == 1 and text < 40
    for r in (1, 2, 5000, 10000):
        assert store[(r, 3)].value == f'=$A$1*B{r}+SUM(A{r}:B{r})&"A1"'


@pytest.mark.parametrize(
    "formulas",
    [
        ["=LOG10(A1)", "=LOG10(A2)"],  # no reference before "("
        ["=Sheet1!A1", "=Sheet1!A2"],
        ["=A12345678+A1", "=A12345678+A2"],  # eight digits stay literal
        ["=1+2", "=1+2", "=1+2"],
        ["=B1-A1", "=A2-A1"],  # same shape hash candidates, different text
    ],
)
def test_formula_texts_survive_templates(formulas):
    rows = "".join(f'<row r="{r}"><c r="B{r}"><f>{f[1:]}</f></c></row>' for r, f in enumerate(formulas, 1))
    store, _ = load(doc(rows))
    assert [store[(r, 2)].value for r in range(1, len(formulas) + 1)] == formulas


# ---- the mapping protocol against dict ---------------------------------------------

KEYS = st.one_of(
    st.tuples(st.integers(1, 4), st.integers(1, 4)),
    st.tuples(st.integers(1, 4), st.integers(1, 4)).map(lambda k: (float(k[0]), k[1])),
    st.tuples(st.booleans(), st.integers(1, 2)),
    st.sampled_from([(0, 0), (2**32 - 1, 1), (1, 70000), (1.5, 1), "A1", (1, 2, 3), ("1", 1)]),
)


def canonical(key):
    """The key a dict of the same cells would use, or None when the store must switch to a dict."""
    if isinstance(key, tuple) and len(key) == 2:
        try:
            ints = tuple(int(x) for x in key)
        except (TypeError, ValueError):
            return None
        if all(x == i and hash(x) == hash(i) and 0 <= i < 2**32 for x, i in zip(key, ints)):
            return ints
    return None


class MappingMachine(RuleBasedStateMachine):
    @initialize(data=st.data())
    def load(self, data):
        cells = data.draw(st.lists(st.tuples(st.integers(1, 4), st.integers(1, 4)), max_size=8, unique=True))
        rows = "".join(f'<row r="{r}"><c r="{"ABCD"[c - 1]}{r}"><v>{r * 10 + c}</v></c></row>' for r, c in cells)
        self.store, _ = load(doc(rows))
        self.model = {k: self.store[k] for k in cells}
        self.dict_mode = False
        self.iterator = None

    def expect_key(self, key):
        """The key of `self.model` that `key` stands for in the store."""
        c = canonical(key)
        return key if self.dict_mode or c is None else c

    @rule(key=KEYS)
    def get(self, key):
        k = self.expect_key(key)
        if k in self.model:
            assert self.store[key] is self.model[k]
            assert self.store.get(key) is self.model[k]
        else:
            with pytest.raises(KeyError):
                self.store[key]
            assert self.store.get(key, "dflt") == "dflt"

    @rule(key=KEYS)
    def contains(self, key):
        assert (key in self.store) == (self.expect_key(key) in self.model)

    @rule(key=KEYS)
    def set(self, key):
        value = Cell("WS", 1, 1, 42)
        self.store[key] = value
        c = canonical(key)
        exact = type(key) is tuple and c is not None and all(type(x) is int for x in key)
        if self.dict_mode:
            self.model[key] = value
        elif c is not None and c in self.model:
            self.model[c] = value
        elif exact:
            self.model[key] = value
        else:  # a key the store cannot keep: every cell moves to a dict
            self.dict_mode = True
            self.model[key] = value

    @rule(key=KEYS)
    def delete(self, key):
        k = self.expect_key(key)
        if k in self.model:
            del self.store[key]
            del self.model[k]
        else:
            with pytest.raises(KeyError):
                del self.store[key]

    @rule()
    def popitem(self):
        if not self.model:
            with pytest.raises(KeyError):
                self.store.popitem()
            return
        key, cell = self.store.popitem()
        assert self.model.pop(key) is cell

    @precondition(lambda self: not self.dict_mode)
    @rule(row=st.integers(1, 5), lo=st.integers(1, 5), hi=st.integers(0, 5), values_only=st.booleans())
    def row(self, row, lo, hi, values_only):
        items, created = self.store._row(row, lo, hi, values_only)
        missing = [(row, c) for c in range(lo, hi + 1) if (row, c) not in self.model]
        assert created == bool(missing)
        for c in range(lo, hi + 1):
            if (row, c) not in self.model:
                self.model[(row, c)] = self.store[(row, c)]
        assert list(items) == [self.model[(row, c)].value if values_only else self.model[(row, c)]
                               for c in range(lo, hi + 1)]

    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()
        if self.dict_mode:
            self.iterator = None
        self.dict_mode = False

    @precondition(lambda self: not self.dict_mode)
    @rule()
    def start_iteration(self):
        self.iterator = (iter(self.store), list(self.model))

    @precondition(lambda self: self.iterator is not None)
    @rule()
    def step_iteration(self):
        it, keys = self.iterator
        if self.dict_mode or sorted(self.model) != sorted(keys):
            # changed since the iterator was made (a switch to a dict too)
            with pytest.raises(RuntimeError, match="dictionary (changed size|keys changed) during iteration"):
                next(it)
            self.iterator = None
            return
        try:
            k = next(it)
        except StopIteration:
            self.iterator = None
            return
        except RuntimeError:  # the same keys after a removal and an insertion
            self.iterator = None
            return
        assert k in self.model

    @invariant()
    def same_cells(self):
        assert len(self.store) == len(self.model)
        assert self.store._in_dict_mode() == self.dict_mode
        assert sorted(map(repr, self.store)) == sorted(map(repr, self.model))
        assert sorted(map(repr, reversed(self.store))) == sorted(map(repr, self.model))
        if not self.dict_mode and self.model:
            rows = [k[0] for k in self.model]
            cols = [k[1] for k in self.model]
            assert self.store._bounds() == (min(rows), max(rows), min(cols), max(cols))


TestMapping = MappingMachine.TestCase
TestMapping.settings = settings(max_examples=150, stateful_step_count=30, deadline=None)


# ---- borrowing, references, collection ------------------------------------------------

def test_reentry_while_materialising_is_refused():
    store = None

    class Styles(list):
        def __getitem__(self, i):
            store[(9, 9)]
            return super().__getitem__(i)

    styles = Styles(STYLES)
    store, _ = load(doc('<row r="1"><c r="A1" s="1"><v>1</v></c></row>'), styles=styles)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        store[(1, 1)]


def test_references_are_released():
    # Stored results, dates kept as text, shared-string indexes and row
    # attributes kept as markup included.
    data = doc('<row r="1" spans="1:3" x:a="1" xmlns:x="urn:x"><c r="A1" s="1" t="x"><v>1</v></c>'
               '<c r="B1" t="str"><v>t</v></c><c r="C1" t="str"><f>"a"</f><v>a</v></c>'
               '<c r="D1" t="d"><v>2024-01-02</v></c><c r="E1" t="s"><v>0</v></c><c r="F1"><f>1</f><v>1</v></c>'
               '</row>')
    parser, ws, helpers = make_parser(), object(), reader_helpers()
    parser.namespace_prefixes = prefixes = {"urn:x": "x"}
    gc.collect()
    before = [sys.getrefcount(o) for o in (parser, ws, STYLES, Cell, helpers, prefixes)]
    for _ in range(3):
        store = _corvel.CellStore()
        _corvel.bind_cells(io.BytesIO(data), parser, ws, store, STYLES, Cell, helpers, [])
        [store[k] for k in list(store)]
        with pytest.raises(_corvel.NativeFallback):
            _corvel.bind_cells(io.BytesIO(doc('<row><c s="99"><v>1</v></c></row>')), parser, ws, store, STYLES,
                               Cell, helpers, [])
        del store
    gc.collect()
    assert [sys.getrefcount(o) for o in (parser, ws, STYLES, Cell, helpers, prefixes)] == before


def test_cycles_through_the_store_are_collected():
    import weakref

    class WS:
        pass

    ws = WS()
    store, _ = load(doc('<row r="1"><c r="A1"><v>1</v></c></row>'), ws=ws)
    ws.cells = store
    store[(1, 1)]
    ref = weakref.ref(ws)
    del ws, store
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "args, message",
    [
        (dict(store={}), "bind_cells() argument 'store' must be CellStore, not dict"),
        (dict(cell_cls=1), "bind_cells() argument 'cell_cls' must be type, not int"),
        (dict(helpers=[]), "bind_cells() argument 'helpers' must be dict, not list"),
        (dict(actions=()), "bind_cells() argument 'actions' must be list, not tuple"),
    ],
)
def test_argument_types(args, message):
    full = dict(source=io.BytesIO(doc("")), parser=make_parser(), ws=None, store=_corvel.CellStore(),
                cell_styles=STYLES, cell_cls=Cell, helpers=reader_helpers(), actions=[])
    full.update(args)
    with pytest.raises(TypeError) as info:
        _corvel.bind_cells(**full)
    assert str(info.value) == message
