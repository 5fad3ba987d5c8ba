"""read_string_table against the package's pure-Python reader, and its rules."""

import io
import sys

import pytest
from hypothesis import given, strategies as st

from corvel import _corvel
from corvel import _corvel_testing as T
from corvel.read.helpers import reader_helpers
from corvel.read.strings import read_shared_strings_py, si_content, validate_rpr

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"

text_chars = st.sampled_from(["a", "Z", " ", "é", "日", "\u00ff", "\u0100", "𝄞", "\uffe0", "x005F_", "_x005F_x000D_", "&amp;", "&lt;", "&#x41;",
                              "\r\n", "\t", "<![CDATA[<&>]]>", "x005F", "_"])


def text():
    return st.lists(text_chars, max_size=4).map("".join)


def t_elem():
    return st.one_of(
        text().map(lambda s: f"<t>{s}</t>"),
        text().map(lambda s: f'<t xml:space="preserve">{s}</t>'),
        st.just("<t/>"),
        st.just("<t></t>"),
        text().map(lambda s: f"<t>{s}<u/>tail</t>"),  # text after a child is not content
    )


RPRS = ["<rPr/>", "<rPr><b/></rPr>", '<rPr><sz val="11"/><color rgb="FFFF0000"/></rPr>',
        "<rPr><zz/></rPr>", '<rPr><b foo="1"/></rPr>', '<rPr><rFont val="Calibri"/><family val="2"/></rPr>']


@st.composite
def run(draw):
    attr = draw(st.sampled_from(["", "", "", ' x:k="1"', ' k="1"']))
    parts = []
    if draw(st.booleans()):
        parts.append(draw(st.sampled_from(RPRS)))
    parts += draw(st.lists(t_elem(), max_size=2))
    if draw(st.integers(0, 5)) == 0:
        parts.append("<bar><t>hidden</t></bar>")
    if not parts and draw(st.booleans()):
        return f"<r{attr}/>"
    return f"<r{attr}>{''.join(parts)}</r>"


@st.composite
def item(draw):
    prefix = draw(st.sampled_from(["", "", "", "m:"]))
    attr = draw(st.sampled_from(["", "", "", ' count="1"', ' x:a="2"']))
    children = draw(st.lists(st.one_of(
        t_elem(), run(), run(),
        st.just('<rPh sb="0" eb="1"><t>phonetic</t></rPh>'),
        st.just('<phoneticPr fontId="1"/>'),
        st.just("<foo><t>dangerous</t></foo>"),
        st.just("<bar/>"),
        text(),
    ), max_size=5))
    if not children and draw(st.booleans()):
        return f"<{prefix}si{attr}/>"
    return f"<{prefix}si{attr}>{''.join(children)}</{prefix}si>"


@st.composite
def sst(draw):
    items = draw(st.lists(item(), max_size=8))
    extra = draw(st.sampled_from(["", '<o:si xmlns:o="urn:other"><t>skipped</t></o:si>', "<extLst><ext/></extLst>"]))
    decl = draw(st.sampled_from(["", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n']))
    doc = (f'{decl}<sst xmlns="{MAIN}" xmlns:m="{MAIN}" xmlns:x="urn:x" count="{len(items)}">'
           + "".join(items) + extra + "</sst>")
    return doc.encode(), [i.encode() for i in items]


class Recorder:
    def __init__(self):
        self.raw = []
        self.rpr = []

    def helpers(self, **over):
        h = reader_helpers()

        def si(xml, ns):
            self.raw.append(xml)
            return si_content(xml, ns)

        def rpr(xml, ns):
            self.rpr.append(xml)
            return validate_rpr(xml, ns)

        h.update(si_content=si, validate_rpr=rpr, text_dangerous={"foo"}, rich_dangerous={"bar"})
        h.update(over)
        return h


@given(sst())
def test_matches_python_reader(case):
    doc, items = case
    rec = Recorder()
    native = _corvel.read_string_table(io.BytesIO(doc), rec.helpers())
    assert native == read_shared_strings_py(io.BytesIO(doc))
    # raw items reach si_content with their exact source bytes
    assert all(raw in items for raw in rec.raw)
    # each distinct run-properties text is validated once
    assert len(rec.rpr) == len(set(rec.rpr))


def read(doc, **over):
    return _corvel.read_string_table(io.BytesIO(doc), Recorder().helpers(**over))


def sst_doc(body):
    return f'<sst xmlns="{MAIN}">{body}</sst>'.encode()


@pytest.mark.parametrize(
    "body, expected",
    [
        ("", []),
        ("<si><t>a</t><r><t>b</t></r><r><rPr/></r><r><t>c</t></r></si>", ["abc"]),
        ("<si><t>a</t><t>b</t></si><si><t>a</t><t/></si>", ["b", ""]),
        ("<si><t>x<b/>y</t></si>", ["x"]),
        ("<si/><si></si>", ["", ""]),
        ('<si><t>a</t><rPh sb="0" eb="1"><t>z</t></rPh></si>', ["a"]),
        # _xHHHH_ escapes, decoded in one left-to-right pass
        ("<si><t>_x005F_x000D_</t></si><si><t>x005F_x005F_</t></si>", ["_x000D_", "x005F_"]),
        ("<si><t>a_x000D_b_x00e9__x0001_</t></si><si><t>_xD800_ _x12_ _x00411_</t></si>",
         ["a\rb\u00e9\x01", "_xD800_ _x12_ _x00411_"]),
        ("<si><r><t>_x00</t></r><r><t>41_</t></r></si>", ["A"]),
        # escapes whose '_' are character references (after a first item:
        # items are read the quick way once the table has begun)
        ("<si><t>x</t></si><si><t>&#95;x0041&#95;</t></si><si><t>&#95;x0041_ a_x0042_</t></si>", ["x", "A", "A aB"]),
        ('<si><t>&#x41;&amp;<![CDATA[&lt;]]>\r\n</t></si>', ["A&&lt;\n"]),
    ],
)
def test_items(body, expected):
    assert read(sst_doc(body)) == expected


@pytest.mark.parametrize("special", ["&amp;", "&#x41;", "é", "日", "\r\n", "\r", "]]>", "]", "\t", "\n", "\x01", "\x7f",
                                     "<![CDATA[x]]>"])
def test_long_texts_match_python_reader(special):
    # Texts long enough to be scanned sixteen bytes at a time, with the
    # bytes that need attention before, on and after a block's edge; each
    # after a first item, as items are read the quick way once the table
    # has begun.
    def outcome(fn, doc):
        try:
            return fn(io.BytesIO(doc))
        except Exception:  # noqa: BLE001 - malformed: both must refuse it
            return "refused"

    for k in (0, 14, 15, 16, 17, 31, 33):
        doc = sst_doc(f"<si><t>x</t></si><si><t>{'a' * k}{special}{'b' * 20}</t></si><si><t>{'c' * 40}</t></si>")
        assert (outcome(lambda f: _corvel.read_string_table(f, reader_helpers()), doc)
                == outcome(read_shared_strings_py, doc)), (special, k)


def test_raw_items():
    calls = []
    marker = object()

    def si(xml, ns):
        calls.append((xml, ns))
        return marker

    item = b'<si count="1"><t>x005F_</t></si>'
    doc = b'<sst xmlns="' + MAIN.encode() + b'" xmlns:q="urn:q">' + item + b"<si><t>plain</t></si></sst>"
    out = read(doc, si_content=si)
    assert out[0] is marker and out[1] == "plain"
    assert calls == [(item, [("", MAIN), ("q", "urn:q")])]


@pytest.mark.parametrize(
    "body, raw",
    [
        ('<si><r x:k="1" xmlns:x="urn:x"><t>a</t></r></si>', False),
        ('<si><r k="1"><t>a</t></r></si>', True),
        ("<si><foo/></si>", True),  # dangerous directly in the item
        ("<si><r><foo/></r></si>", False),  # ... but not inside a run
        ("<si><r><bar/></r></si>", True),
        ("<si><bar/></si>", False),
        ("<si><r><rPr><zz/></rPr><t>a</t></r></si>", True),
    ],
)
def test_raw_decisions(body, raw):
    rec = Recorder()
    _corvel.read_string_table(io.BytesIO(sst_doc(body)), rec.helpers())
    assert bool(rec.raw) is raw


def test_validator_verdicts_are_cached():
    rec = Recorder()
    rpr = '<rPr><b/><sz val="9"/></rPr>'
    body = "".join(f"<si><r>{rpr}<t>{i}</t></r></si>" for i in range(5)) + "<si><r><rPr><zz/></rPr></r></si>" * 3
    assert _corvel.read_string_table(io.BytesIO(sst_doc(body)), rec.helpers()) == ["0", "1", "2", "3", "4", "", "", ""]
    assert rec.rpr == [rpr.encode(), b"<rPr><zz/></rPr>"]
    assert len(rec.raw) == 3


@pytest.mark.parametrize(
    "item, raw",
    [
        ("<si><r><rPr><b/></rPr><t>a&amp;b \u00e9</t></r><r><t xml:space=\"preserve\"> \U0001d11e</t></r></si>", False),
        ("<si><r><rPr/><t>x005F_x</t></r><r><rPr><b/></rPr><t>&#x41;</t></r></si>", False),
        ("<si><r><rPr><zz/></rPr><t>rejected</t></r></si>", True),
        ("<si><r><rPr><m:b/></rPr><t>prefixed</t></r></si>", False),
        ("<si><r><rPr><!-- </rPr> --><b/></rPr><t>comment</t></r></si>", False),
        ("<si><r><rPr><b/></rPr><t>two</t><t>ts</t></r></si>", False),
        ("<si><r><rPr><b/></rPr><t>a</t></r> <r><t>spaced</t></r></si>", False),
        ("<si><r><t>unclosed run</t></si><si><t>x</t></si>", None),
    ],
)
def test_repeated_runs_items(item, raw):
    # The second copy of an item meets run properties already accepted.
    doc = (f'<sst xmlns="{MAIN}" xmlns:m="{MAIN}">' + item * 2 + "</sst>").encode()
    if raw is None:
        with pytest.raises(_corvel.NativeFallback):
            read(doc)
        return
    rec = Recorder()
    assert _corvel.read_string_table(io.BytesIO(doc), rec.helpers()) == read_shared_strings_py(io.BytesIO(doc))
    assert len(rec.raw) == (2 if raw else 0)


def test_validator_error_is_raised_after_the_item():
    def boom(xml, ns):
        raise ZeroDivisionError("rpr")

    with pytest.raises(ZeroDivisionError, match="rpr"):
        read(sst_doc("<si><r><rPr><b/></rPr><t>a</t></r></si>"), validate_rpr=boom)


def test_si_content_errors_pass_through():
    def boom(xml, ns):
        raise KeyError("si")

    with pytest.raises(KeyError):
        read(sst_doc('<si k="1"/>'), si_content=boom)


@pytest.mark.parametrize(
    "doc, message",
    [
        (sst_doc("<x><si><t>a</t></si></x>"), "unsupported: nested si"),
        (sst_doc("<si><t>a<si/></t></si>"), "unsupported: nested element handled by dispatcher"),
        (sst_doc("<si><r><rPr><si/></rPr></r></si>"), "unsupported: nested element handled by dispatcher"),
        (f'<sst xmlns="{MAIN}"><si><t>abc'.encode(), "malformed: unclosed element"),
        (b"<!DOCTYPE sst><sst/>", "unsupported: doctype"),
    ],
)
def test_fallback_messages(doc, message):
    with pytest.raises(_corvel.NativeFallback) as info:
        read(doc)
    assert str(info.value) == message


def test_other_namespaces_are_skipped():
    doc = sst_doc('<o:si xmlns:o="urn:o"><t>no</t></o:si><si><t>yes</t></si>')
    assert read(doc) == ["yes"] == read_shared_strings_py(io.BytesIO(doc))


@given(st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\ufffe\uffff"), max_size=40))
def test_engine_str_construction(s):
    data = s.encode()
    made = T.utf8_str(data)
    if made is None:  # control characters are not XML text
        assert any(ord(c) < 32 and c not in "\t\n\r" for c in s)
    else:
        assert made == s and type(made) is str
        # The same compact kind as the interpreter's own, compared with a
        # fresh copy: `s` may carry a cached UTF-8 form that counts in its size.
        # A one-character Latin-1 text decodes to the interpreter's shared
        # object, which may carry one too, whatever the engine made.
        if len(s) != 1 or ord(s) >= 256:
            assert sys.getsizeof(made) == sys.getsizeof(data.decode())
