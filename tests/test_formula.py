"""The native tokenizer and translator against the package's Python ones."""

import pytest
from hypothesis import example, given, strategies as st

from corvel import _corvel_testing as T
from corvel.formula import (Tokenizer, TokenizerError, Translator, TranslatorError, get_column_letter)

TYPES = ["LITERAL", "OPERAND", "FUNC", "ARRAY", "PAREN", "SEP", "OPERATOR-PREFIX", "OPERATOR-INFIX",
         "OPERATOR-POSTFIX", "WHITE-SPACE"]
SUBTYPES = ["", "TEXT", "NUMBER", "LOGICAL", "ERROR", "RANGE", "OPEN", "CLOSE", "ARG", "ROW"]
TOKENIZER, TRANSLATOR, POP_EMPTY, NEED_PYTHON = range(4)


def native_tokens(formula):
    res = T.tokenize(formula)
    if res[0] == "ok":
        return ("ok", [(v, TYPES[t], SUBTYPES[s]) for v, t, s in res[1]])
    _, kind, message = res
    return ("error", {TOKENIZER: message, POP_EMPTY: "pop from empty list", NEED_PYTHON: None}[kind])


def python_tokens(formula):
    try:
        return ("ok", [(t.value, t.type, t.subtype) for t in Tokenizer(formula).items])
    except TokenizerError as e:
        return ("error", str(e))
    except IndexError as e:  # a closer with nothing open
        return ("error", str(e))


def coord(row, col):
    return f"{get_column_letter(col)}{row}"


def python_render(formula, origin, dest):
    try:
        return Translator(formula, coord(*origin)).translate_formula(coord(*dest) if dest else None)
    except TranslatorError as e:
        return ("error", str(e))


def native_render(formula, origin, dests):
    res = T.translate(formula, origin[0], origin[1], dests)
    if isinstance(res, tuple):
        return res
    return [text if status == "ok" else ("error", rest[1]) for status, *rest in res for text in [rest[0]]]


TOKEN_CASES = [
    ("", []),
    ("=", []),
    ("abc", [("abc", "LITERAL", "")]),
    ("=A1 +  B1", [("A1", "OPERAND", "RANGE"), (" ", "WHITE-SPACE", ""), ("+", "OPERATOR-INFIX", ""),
                   (" ", "WHITE-SPACE", ""), ("B1", "OPERAND", "RANGE")]),
    ("=A1\n+B1", [("\n", "WHITE-SPACE", ""), ("A1", "OPERAND", "RANGE"), ("+", "OPERATOR-INFIX", ""),
                  ("B1", "OPERAND", "RANGE")]),
    ("=1E+5", [("1E+5", "OPERAND", "NUMBER")]),
    ("=12E+5", [("12E", "OPERAND", "RANGE"), ("+", "OPERATOR-INFIX", ""), ("5", "OPERAND", "NUMBER")]),
    ("=-1", [("-", "OPERATOR-PREFIX", ""), ("1", "OPERAND", "NUMBER")]),
    ("=A1 -1", [("A1", "OPERAND", "RANGE"), (" ", "WHITE-SPACE", ""), ("-", "OPERATOR-INFIX", ""),
                ("1", "OPERAND", "NUMBER")]),
    ("=SUM(A1,B1)", [("SUM(", "FUNC", "OPEN"), ("A1", "OPERAND", "RANGE"), (",", "SEP", "ARG"),
                     ("B1", "OPERAND", "RANGE"), (")", "FUNC", "CLOSE")]),
    ("=(A1,B1)", [("(", "PAREN", "OPEN"), ("A1", "OPERAND", "RANGE"), (",", "OPERATOR-INFIX", ""),
                  ("B1", "OPERAND", "RANGE"), (")", "PAREN", "CLOSE")]),
    ("={1,2;3,4}", [("{", "ARRAY", "OPEN"), ("1", "OPERAND", "NUMBER"), (",", "SEP", "ARG"),
                    ("2", "OPERAND", "NUMBER"), (";", "SEP", "ROW"), ("3", "OPERAND", "NUMBER"),
                    (",", "SEP", "ARG"), ("4", "OPERAND", "NUMBER"), ("}", "ARRAY", "CLOSE")]),
    ('="a""b"', [('"a""b"', "OPERAND", "TEXT")]),
    ("='My Sheet'!A1", [("'My Sheet'!A1", "OPERAND", "RANGE")]),
    ("=Sheet1!#REF!", [("Sheet1!#REF!", "OPERAND", "RANGE")]),
    ("=#N/A", [("#N/A", "OPERAND", "ERROR")]),
    ("=Table1[[#This Row],[Col]]", [("Table1[[#This Row],[Col]]", "OPERAND", "RANGE")]),
    ("=TRUE", [("TRUE", "OPERAND", "LOGICAL")]),
    ("=true", [("true", "OPERAND", "RANGE")]),
    ("=1_000", [("1_000", "OPERAND", "NUMBER")]),
    ("=1__0", [("1__0", "OPERAND", "RANGE")]),
    ("=A1>=B1%", [("A1", "OPERAND", "RANGE"), (">=", "OPERATOR-INFIX", ""), ("B1", "OPERAND", "RANGE"),
                  ("%", "OPERATOR-POSTFIX", "")]),
    ("=\t7\t", [("\t7\t", "OPERAND", "NUMBER")]),
]

ERROR_CASES = [
    ("=A1)", "Unmatched ) in '=A1)'"),
    ("=(A1}", "Mismatched ( and { pair in '=(A1}'"),
    ('="abc', 'Reached end of formula while parsing string in ="abc'),
    ("='abc", "Reached end of formula while parsing link in ='abc"),
    ("=A1'x'", "Unexpected character at position 3 in '=A1'x''"),
    ("=A1{1}", "Unexpected character at position 3 in '=A1{1}'"),
    ("=#FOO", "Invalid error code at position 1 in '=#FOO'"),
    ("=A[1", "Encountered unmatched '[' in =A[1"),
    ("=é1+#FOO", "Invalid error code at position 4 in '=é1+#FOO'"),  # positions count characters
]


@pytest.mark.parametrize("formula, tokens", TOKEN_CASES)
def test_tokens(formula, tokens):
    assert native_tokens(formula) == python_tokens(formula) == ("ok", tokens)


@pytest.mark.parametrize("formula, message", ERROR_CASES)
def test_tokenizer_errors(formula, message):
    assert python_tokens(formula) == ("error", message)
    native = native_tokens(formula)
    assert native == ("error", message) or native == ("error", None)


def test_non_ascii_operands_need_python():
    assert T.tokenize("=é1") == ("error", NEED_PYTHON, "")
    assert T.tokenize("=Größe") == ("error", NEED_PYTHON, "")
    assert native_tokens('="é"')[0] == "ok"  # text literals are fine


RENDER_CASES = [
    ("=A1+$B$1+C$2+$D3", (1, 1), (3, 2), "=B3+$B$1+D$2+$D5"),
    ("=SUM(A1:B2)", (1, 1), None, "=SUM(A1:B2)"),
    ("=Sheet1!A1", (2, 2), (1, 2), ("error", "Formula out of range")),
    ("=A1", (5, 5), (5, 1), ("error", "Formula out of range")),
    ("=ZZZ1", (1, 1), (1, 2), ("error", "Formula out of range")),
    ("=A1048576", (1, 1), (2, 1), ("error", "Formula out of range")),  # past the last row
    ("=XFD1", (1, 1), (1, 2), ("error", "Formula out of range")),  # past the last column
    ("=3:4", (1, 1), (2, 1), "=4:5"),
    ("=A:B", (1, 1), (1, 2), "=B:C"),
    ("=$3:4", (1, 1), (2, 1), "=$3:5"),
    ("=Sheet1!Total+1", (1, 1), (1, 1), "=Total+1"),
    ("=a1", (1, 1), None, "=A1"),
    ("=$a$1", (1, 1), None, "=$a$1"),
    ("=A1 +  B1", (1, 1), None, "=A1 + B1"),
    ("=A1\n+B1", (1, 1), None, "=\nA1+B1"),
    ("=A1::B2", (1, 1), (2, 2), "=B2::C3"),
    ("=A1:B2:C3", (1, 1), (2, 2), "=B2:C3:D4"),
    ("abc", (1, 1), (9, 9), "abc"),
    ("=", (1, 1), (2, 2), ""),
    ("='My Sheet'!$A1:B$2", (3, 3), (4, 5), "='My Sheet'!$A2:D$2"),
    ("=Sheet1:Sheet3!A1", (1, 1), (2, 1), "=Sheet1:Sheet3!A2"),
    ("=A0+AAAA1+A12345678", (1, 1), (2, 2), "=A0+AAAA1+A12345678"),
]


@pytest.mark.parametrize("formula, origin, dest, expected", RENDER_CASES)
def test_rendering(formula, origin, dest, expected):
    assert python_render(formula, origin, dest) == expected
    assert native_render(formula, origin, [dest]) == [expected]


# ---- differential property ---------------------------------------------------

col = st.sampled_from(["A", "B", "Z", "AA", "XFD", "ZZZ", "a", "zz"])
row = st.sampled_from(["1", "2", "10", "999", "1048576", "9999999", "0", "01", "12345678"])


@st.composite
def ref(draw):
    c, r = draw(col), draw(row)
    d1, d2 = draw(st.sampled_from(["", "$"])), draw(st.sampled_from(["", "$"]))
    kind = draw(st.integers(0, 4))
    if kind == 0:
        return f"{d1}{c}{d2}{r}"
    if kind == 1:
        return f"{d1}{c}{d2}{r}:{draw(col)}{draw(row)}"
    if kind == 2:
        return f"{d1}{r}:{d2}{draw(row)}"
    if kind == 3:
        return f"{d1}{c}:{d2}{draw(col)}"
    return f"{c}{r}:{draw(col)}{draw(row)}:{draw(col)}"


sheet = st.sampled_from(["", "Sheet1!", "'My Sheet'!", "'it''s'!", "Sheet1:Sheet3!", "[1]Sheet1!"])
atom = st.one_of(
    st.builds(lambda s, r: s + r, sheet, ref()),
    st.sampled_from(["1", "1.5", "1E+5", "2e-3", ".5", "1_000", '"text"', '"a""b"', "TRUE", "FALSE", "#N/A",
                     "#DIV/0!", "Total", "Table1[Col]", "Table1[[#This Row],[Col]]", "{1,2;3,4}", "Sheet1!#REF!"]),
)
op = st.sampled_from(["+", "-", "*", "/", "^", "&", "=", "<>", ">=", "<=", ",", " ", "  ", "\n", "%", ":"])
func = st.sampled_from(["SUM", "IF", "VLOOKUP", "_xlfn.XLOOKUP", "INDEX"])


@st.composite
def expr(draw, depth=0):
    parts = [draw(atom)]
    for _ in range(draw(st.integers(0, 3))):
        parts.append(draw(op))
        if depth < 2 and draw(st.integers(0, 3)) == 0:
            inner = ",".join(draw(expr(depth + 1)) for _ in range(draw(st.integers(1, 3))))
            parts.append(draw(st.sampled_from([f"{draw(func)}({inner})", f"({inner})"])))
        else:
            parts.append(draw(atom))
    return "".join(parts)


NOISE = ["(", ")", "{", "}", "[", "]", "'", '"', "#", "!", ":", "$", " ", "\t", "é", "_", "e", "+", ";", ","]


@st.composite
def formula(draw):
    text = "=" + draw(expr())
    for _ in range(draw(st.integers(0, 2))):
        i = draw(st.integers(0, len(text)))
        text = text[:i] + draw(st.sampled_from(NOISE)) + text[i:]
    return text


dest = st.one_of(st.none(), st.tuples(st.integers(1, 1_100_000), st.integers(1, 18_278)))


@given(formula(), st.tuples(st.integers(1, 50), st.integers(1, 30)), st.lists(dest, min_size=1, max_size=4))
@example("=A1", (5, 5), [(1, 1), (5, 18278)])
@example("=Größe+A1", (1, 1), [None])
def test_native_matches_python(text, origin, dests):
    native = native_tokens(text)
    python = python_tokens(text)
    if native == ("error", None):  # NeedPython: the Python path alone decides
        assert any(ord(c) > 127 for c in text)
        return
    assert native == python
    if native[0] == "error":
        return
    assert native_render(text, origin, dests) == [python_render(text, origin, d) for d in dests]
