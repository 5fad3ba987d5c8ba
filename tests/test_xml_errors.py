"""Exact NativeFallback messages of the reader, one small document each."""

import io

import pytest

from corvel import _corvel
from corvel import _corvel_testing as T
from conftest import Chunked

M = b'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'

CASES = [
    # prolog
    (b"\xff\xfe<\x00a\x00/\x00>\x00", "unsupported: utf-16"),
    (b"\xfe\xff\x00<\x00a", "unsupported: utf-16"),
    (b"\x00<\x00a\x00/\x00>", "unsupported: utf-16"),
    (b"<\x00a\x00/\x00>\x00", "unsupported: utf-16"),
    (b'<?xml version="1.1"?><a/>', "unsupported: xml version"),
    (b'<?xml version="1.0" encoding="latin-1"?><a/>', "unsupported: encoding"),
    (b'<?xml version="1.0" encoding=""?><a/>', "unsupported: encoding"),
    (b'<?xml version="1.0" standalone="true"?><a/>', "malformed: bad standalone"),
    (b'<?xml encoding="utf-8" version="1.0"?><a/>', "malformed: bad decl"),
    (b'<?xml version="1.0"encoding="utf-8"?><a/>', "malformed: bad decl"),
    (b'<?xml version="1.0" standalone="yes" encoding="utf-8"?><a/>', "malformed: bad decl"),
    (b'<?xml version="1.0" version="1.0"?><a/>', "malformed: bad decl"),
    (b"<?xml version=1.0?><a/>", "malformed: bad decl"),
    (b"<?xml?><a/>", "malformed: bad decl"),
    (b'<?xml version="1.0"', "malformed: unclosed decl"),
    (b' <?xml version="1.0"?><a/>', "malformed: misplaced xml declaration"),
    # markup
    (b"", "malformed: no element found"),
    (b"<?pi x?>", "malformed: no element found"),
    (b"<a>", "malformed: unclosed element"),
    (b"x<a/>", "malformed: junk outside root"),
    (b"<a/>x", "malformed: junk outside root"),
    (b"<a>]]></a>", "malformed: ]]> in text"),
    (b"<a><", "malformed: unclosed token"),
    (b"<a><!-- x", "malformed: unclosed comment"),
    (b"<a><!-- a -- b --></a>", "malformed: -- in comment"),
    (b"<a><!-- a ---></a>", "malformed: -- in comment"),
    (b"<![CDATA[x]]><a/>", "malformed: cdata outside root"),
    (b"<a><![CDATA[x", "malformed: unclosed cdata"),
    (b"<a><!ELEMENT a></a>", "malformed: bad markup declaration"),
    (b"<a><!x", "malformed: bad markup declaration"),
    (b"<!DOCTYPE a><a/>", "unsupported: doctype"),
    (b"<a><?pi", "malformed: unclosed pi"),
    (b"<a><??></a>", "malformed: bad pi"),
    (b"<a><?1x?></a>", "malformed: bad pi"),
    (b"<a><?pi/x?></a>", "malformed: bad pi"),
    (b"<a><?XmL x?></a>", "malformed: misplaced xml declaration"),
    (b"<a><?x:y?></a>", "malformed: colon in pi target"),
    (b"<a/><b/>", "malformed: junk after document element"),
    (b'<a b="x>', "malformed: unclosed tag"),
    (b"<a><></a>", "malformed: expected name"),
    (b"<a><1/></a>", "malformed: bad name"),
    (b'<a b="1"c="2"/>', "malformed: missing whitespace between attributes"),
    (b"<a b/>", "malformed: expected ="),
    (b"<a b=1/>", "malformed: expected quote"),
    (b"<a b=/>", "malformed: expected quote"),
    (b'<a b="<"/>', "malformed: < in attribute"),
    (b'<a b="1" b="2"/>', "malformed: duplicate attribute"),
    (b'<a xmlns:x="u" xmlns:y="u" x:b="" y:b=""/>', "malformed: duplicate attribute"),
    (b'<a xmlns:x="u" xmlns:x="v"/>', "malformed: duplicate attribute"),
    (b"<a></a", "malformed: unclosed end tag"),
    (b"<a></></a>", "malformed: expected name"),
    (b"<a></1></a>", "malformed: bad name"),
    (b"<a></a b>", "malformed: bad end tag"),
    (b"<a></b>", "malformed: mismatched tag"),
    (b'<x:a xmlns:x="u" xmlns:y="u"></y:a>', "malformed: mismatched tag"),
    (b"<\xc3\xa9/>", "unsupported: non-ascii name"),
    (b"<a\xc3\xa9/>", "unsupported: non-ascii name"),
    (b'<a b\xc3\xa9="1"/>', "unsupported: non-ascii name"),
    (b"<a></a\xc3\xa9>", "unsupported: non-ascii name"),
    # names and namespaces
    (b"<x:y:z/>", "unsupported: bad qname"),
    (b"<:a/>", "unsupported: bad qname"),
    (b"<a:/>", "unsupported: bad qname"),
    (b'<x:1a xmlns:x="u"/>', "malformed: bad qname"),
    (b"<x:a/>", "malformed: unbound prefix"),
    (b'<a x:b="1"/>', "malformed: unbound prefix"),
    (b'<a xmlns:xmlns="u"/>', "malformed: xmlns prefix"),
    (b'<a xmlns:xml="u"/>', "malformed: xml prefix"),
    (b'<a xmlns:x="http://www.w3.org/XML/1998/namespace"/>', "malformed: reserved namespace"),
    (b'<a xmlns="http://www.w3.org/2000/xmlns/"/>', "malformed: reserved namespace"),
    (b'<a xmlns:x=""/>', "malformed: empty prefixed namespace"),
    # characters and references
    (b"<a>\x01</a>", "malformed: invalid character"),
    (b'<a b="\x01"/>', "malformed: invalid character"),
    (b"<a><!-- \x01 --></a>", "malformed: invalid character"),
    (b"<a>\xef\xbf\xbf</a>", "malformed: invalid character"),
    (b"<a>\xc3</a>", "malformed: invalid utf-8"),
    (b"<a>\xc0\xaf</a>", "malformed: invalid utf-8"),
    (b"<a>\xed\xa0\x80</a>", "malformed: invalid utf-8"),
    (b"<a>\xf4\x90\x80\x80</a>", "malformed: invalid utf-8"),
    (b"<a>\xc3\x01</a>", "malformed: invalid character"),  # control bytes are checked first
    (b"<a>&amp</a>", "malformed: bad reference"),
    (b"<a>&nbsp;</a>", "malformed: undefined entity"),
    (b"<a>&#X41;</a>", "malformed: bad char ref"),
    (b"<a>&#12345678901;</a>", "malformed: bad char ref"),
    (b"<a>&#xFFFFFFFFF;</a>", "malformed: bad char ref"),
    (b"<a>&#;</a>", "malformed: undefined entity"),
    (b"<a>&#0;</a>", "malformed: invalid char ref"),
    (b"<a>&#xD800;</a>", "malformed: invalid char ref"),
    (b'<a b="&#xFFFE;"/>', "malformed: invalid char ref"),
    # find_dimension's own
    (b"<worksheet " + M + b"><dimension><sheetData/></dimension></worksheet>",
     "unsupported: nested element handled by dispatcher"),
    (b"<worksheet " + M + b"><dimension><dimension/></dimension></worksheet>",
     "unsupported: nested element handled by dispatcher"),
]


@pytest.mark.parametrize("doc, message", CASES, ids=[m for _, m in CASES])
def test_message(doc, message):
    for src in (io.BytesIO(doc), Chunked(doc, 1)):
        with pytest.raises(_corvel.NativeFallback) as info:
            _corvel.find_dimension(src)
        assert str(info.value) == message
        assert type(info.value) is _corvel.NativeFallback


@pytest.mark.parametrize(
    "doc, text",
    [
        (b"<a>a&lt;b&#x41;&#66;</a>", "a<bAB"),
        (b"<a>x\r\ny\rz</a>", "x\ny\nz"),
        (b"<a><![CDATA[&amp;\r\n]]></a>", "&amp;\n"),
        (b"<a>&#x10FFFF;&#233;</a>", "\U0010ffff\xe9"),
    ],
)
def test_text_decoding(doc, text):
    texts = [e[4] for e in T.events(io.BytesIO(doc)) if e[0] == T.TEXT]
    assert "".join(texts) == text


@pytest.mark.parametrize(
    "value, decoded",
    [
        (b"a\r\nb\tc", "a b c"),
        (b"a&#9;b&#10;c&#13;", "a\tb\nc\r"),
        (b"\r\r\n\n", "   "),
        (b"&lt;&gt;&amp;&apos;&quot;", "<>&'\""),
    ],
)
def test_attribute_normalisation(value, decoded):
    (start, *_) = T.events(io.BytesIO(b'<a v="' + value + b'"/>'))
    assert start[3] == [("v", decoded)]


def test_attribute_keys_and_order():
    doc = b'<a z="1" xmlns:x="urn:x" xml:space="preserve" x:y="2" b="3"/>'
    (start, *_) = T.events(io.BytesIO(doc))
    assert start[3] == [
        ("z", "1"),
        ("{http://www.w3.org/XML/1998/namespace}space", "preserve"),
        ("{urn:x}y", "2"),
        ("b", "3"),
    ]


def test_namespace_scope():
    doc = (b'<r xmlns="urn:d" xmlns:x="urn:1" xmlns:y="urn:y"><x:a xmlns:x="urn:2" xmlns="">'
           b"<b/></x:a><x:c/></r>")
    ev = T.events(io.BytesIO(doc))
    by_name = {(e[0], e[1]): e for e in ev}
    assert by_name[(T.START, "r")][6] == [("", "urn:d"), ("x", "urn:1"), ("y", "urn:y")]
    a = by_name[(T.START, "a")]
    assert a[2] == "urn:2"
    assert a[6] == [("", ""), ("x", "urn:2"), ("y", "urn:y")]
    assert by_name[(T.EMPTY, "b")][2] == ""
    assert by_name[(T.EMPTY, "c")][2] == "urn:1"
    assert by_name[(T.EMPTY, "c")][6] == [("", "urn:d"), ("x", "urn:1"), ("y", "urn:y")]


def test_event_sequence_of_empty_root():
    ev = T.events(io.BytesIO(b"\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8'?>\n<!-- c --><r/> <?p?>\n"))
    assert [(e[0], e[1], e[5]) for e in ev] == [(T.EMPTY, "r", 1), (T.END, "r", 0), (T.EOF, None, 0)]
