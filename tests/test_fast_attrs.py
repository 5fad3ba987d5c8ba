"""The fast scanner for <c> and <f> tags: what it takes and what it leaves."""

import pytest

from corvel import _corvel_testing as T

OPEN, SELF, DECLINE = 0, 1, 2


def slots(tag, data):
    end, res, found = T.fast_attrs(data, 2, tag)  # just after the one-letter element name
    return end, res, {k: data[v[0] : v[1]].decode() for k, v in found.items() if v} if res != DECLINE else None


@pytest.mark.parametrize(
    "data, expected",
    [
        (b'<c r="A1" s="2" t="s">', (22, OPEN, {"r": "A1", "s": "2", "t": "s"})),
        (b'<c t="n" r="B7" s="10"/>', (24, SELF, {"r": "B7", "s": "10", "t": "n"})),
        (b'<c  r="A1"   cm="1" >', (21, OPEN, {"r": "A1"})),
        (b"<c>", (3, OPEN, {})),
        (b"<c/>", (4, SELF, {})),
        (b'<c r="">', (8, OPEN, {"r": ""})),
    ],
)
def test_taken(data, expected):
    assert slots("c", data) == expected


@pytest.mark.parametrize(
    "data",
    [
        b'<c r="A1"\ns="1">',  # newline between attributes
        b'<c\tr="A1">',
        b"<c r='A1'>",  # single quotes
        b'<c r = "A1">',
        b'<c r="a&amp;b">',
        b'<c r="\xc3\xa9">',
        b'<c r="a<b">',
        b'<c r="a\tb">',
        b'<c r="A1" r="A1">',  # repeated
        b'<c a="1" b="2" d="3" e="4" g="5" h="6" i="7" j="8" k="9">',  # ninth attribute
        b'<c xmlns="urn:x">',
        b'<c x:r="A1">',
        b'<c r1="A1">',
        b'<c r="A1"s="1">',
        b'<c r="A1" / >',
        b'<c r="A1',  # runs off the buffer
        b"<c ",
        b"<c/",
    ],
)
def test_declined(data):
    assert slots("c", data)[1] == DECLINE


@pytest.mark.parametrize(
    "data, result",
    [
        (b'<f t="shared" ref="A1:A9" si="0">', OPEN),
        (b'<f t="shared" si="3"/>', SELF),
        (b'<f t="array" aca="1" ref="A1">', DECLINE),  # only t, ref and si are taken
        (b'<f ca="1">', DECLINE),
    ],
)
def test_formula_tags(data, result):
    assert slots("f", data)[1] == result


def test_eight_attributes_are_enough():
    data = b'<c a="1" b="2" d="3" e="4" g="5" h="6" r="C3" s="8">'
    assert slots("c", data) == (len(data), OPEN, {"r": "C3", "s": "8"})
