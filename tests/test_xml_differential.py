"""The native reader against expat on generated and mutated documents.

Whenever the native reader accepts a document, expat accepts it too and both
report the same elements, namespace URIs, attributes, text and bindings in
scope.  Whenever expat rejects one, the native reader raises NativeFallback.
Every document is also fed one byte per read() call, with identical results.
"""

import xml.parsers.expat

from hypothesis import example, given, strategies as st

from oracle import expat_events, native_outcome

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
URIS = [MAIN, "urn:a", "urn:b", "http://example.com/x?y=1&amp;z", ""]

names = st.sampled_from(["a", "b", "c", "row", "v", "_n", "a.b", "a-1", "x:c", "y:d", "x:v", "z:q"])
attr_names = st.sampled_from(["r", "s", "t", "ref", "x:r", "y:s", "xml:space", "xml:lang", "x:t"])
value_chars = st.sampled_from(
    ["a", "1", " ", "\t", "\n", "\r", "\r\n", ">", "'", '"', "&amp;", "&lt;", "&gt;", "&quot;", "&apos;",
     "&#x41;", "&#66;", "&#9;", "&#10;", "&#13;", "é", "€", "𝄞", "/", "=", ":"]
)
text_chars = st.sampled_from(
    ["x", "1", " ", "\n", "\r", "\r\n", "\t", ">", "]", "]]", "&amp;", "&lt;", "&#x10FFFF;", "&#xE9;",
     "&#233;", "é", "日本", "'", '"', "="]
)


@st.composite
def attribute(draw, name):
    q = draw(st.sampled_from(['"', "'"]))
    chars = [c for c in draw(st.lists(value_chars, max_size=6)) if c != q]
    eq = draw(st.sampled_from(["=", " = ", "\n=\t"]))
    return f"{name}{eq}{q}{''.join(chars)}{q}"


@st.composite
def ns_decls(draw, prefixes=("", "x", "y", "z")):
    decls = []
    for prefix in draw(st.lists(st.sampled_from(prefixes), max_size=2, unique=True)):
        uri = draw(st.sampled_from(URIS if prefix == "" else URIS[:-1]))
        decls.append(f'xmlns{":" + prefix if prefix else ""}="{uri}"')
    return decls


def misc():
    return st.sampled_from(["", " ", "\n", "<!-- c -->", "<!---->", "<?pi data?>", "<?p?>", "\r\n\t"])


@st.composite
def element(draw, depth=0, extra=()):
    name = draw(names)
    # Mostly distinct attribute names; a repeat now and then for the duplicate rules.
    anames = draw(st.lists(attr_names, max_size=3, unique=draw(st.integers(0, 9)) > 0))
    parts = list(extra) + draw(ns_decls(("",) if extra else ("", "x", "y", "z"))) + [draw(attribute(n)) for n in anames]
    parts = draw(st.permutations(parts)) if parts else parts
    seps = [draw(st.sampled_from([" ", "  ", "\n", "\t"])) for _ in parts]
    head = "<" + name + "".join(s + p for s, p in zip(seps, parts)) + draw(st.sampled_from(["", " ", "\n"]))
    if depth >= 3 or draw(st.integers(0, 3)) == 0:
        return head + "/>"
    content = []
    for _ in range(draw(st.integers(0, 4))):
        kind = draw(st.integers(0, 5))
        if kind == 0:
            content.append(draw(element(depth + 1)))
        elif kind == 1:
            content.append(draw(st.sampled_from(["<![CDATA[a&amp;<b>]]>", "<![CDATA[]]>", "<![CDATA[\r\nx]]>"])))
        elif kind == 2:
            content.append(draw(misc()))
        else:
            content.append("".join(draw(st.lists(text_chars, max_size=5))))
    return head + ">" + "".join(content) + "</" + name + draw(st.sampled_from(["", " ", "\n"])) + ">"


@st.composite
def document(draw):
    bom = draw(st.sampled_from(["", "\ufeff"]))
    decl = draw(st.sampled_from([
        "",
        '<?xml version="1.0"?>',
        "<?xml version='1.0' encoding='UTF-8'?>",
        '<?xml version="1.0" encoding="utf-8" standalone="yes" ?>',
        '<?xml version = "1.0" standalone="no"?>',
    ]))
    before = "".join(draw(st.lists(misc(), max_size=2)))
    after = "".join(draw(st.lists(misc(), max_size=2)))
    # Bind the prefixes the generator uses on the root most of the time.
    bind = [f'xmlns:x="{MAIN}"', 'xmlns:y="urn:a"', 'xmlns:z="urn:b"'] if draw(st.integers(0, 4)) else []
    root = draw(element(extra=bind))
    return (bom + decl + before + root + after).encode("utf-8")


NOISE = [b"<", b">", b"&", b";", b'"', b"'", b":", b"/", b"!", b"-", b"?", b"]", b"=", b" ", b"\x00",
         b"\x01", b"\xff", b"\xc3", b"\xef\xbf\xbf", b"\xed\xa0\x80", b"x", b"<!DOCTYPE a>", b"&#0;", b"\r"]


@st.composite
def mutated(draw):
    data = bytearray(draw(document()))
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.integers(0, 2))
        i = draw(st.integers(0, len(data)))
        if op == 0:
            data[i:i] = draw(st.sampled_from(NOISE))
        elif op == 1:
            del data[i : i + draw(st.integers(1, 3))]
        else:
            data[i : i + 1] = draw(st.sampled_from(NOISE))
    return bytes(data)


def check(data):
    whole = native_outcome(data)
    assert native_outcome(data, one_byte=True) == whole
    try:
        expected = expat_events(data)
    except (xml.parsers.expat.ExpatError, LookupError) as e:  # LookupError: unknown encoding
        assert whole[0] == "error", f"expat rejects ({e}) but the native reader accepts"
        return
    if whole[0] == "ok":
        assert whole[1] == expected


@given(document())
@example(b'<a xmlns="urn:a" xmlns:x="urn:a"><x:b x:c="1" d="2"/></a>')
@example(b'<a><!-- x ---></a>')
@example('<a b="&#9;\t\r\n&#xD;">\r\n\r&amp;<![CDATA[&amp;\r\n]]></a>'.encode())
def test_generated_documents(data):
    check(data)


@given(mutated())
def test_mutated_documents(data):
    check(data)


@given(st.binary(max_size=60))
def test_random_bytes(data):
    check(data)
