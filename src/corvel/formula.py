"""Formulas in A1 notation: tokenizing, shared-formula translation, formula objects.

This is the package's own Python path.  The native engine reproduces it and
hands over (through the helpers dict) every formula it cannot vouch for.
"""

import re

from corvel.errors import DamagedValueError

__all__ = ["Token", "Tokenizer", "TokenizerError", "Translator", "TranslatorError",
           "ArrayFormula", "DataTableFormula"]


class TokenizerError(DamagedValueError):
    """A formula that cannot be split into tokens (a workbook holding it is
    damaged: a DamagedValueError)."""


class TranslatorError(DamagedValueError):
    """A shared formula that cannot be moved to the requested cell (a
    reference would leave the sheet)."""


class Token:
    """One token: its source text, type and subtype."""

    LITERAL, OPERAND, FUNC, ARRAY, PAREN, SEP = "LITERAL", "OPERAND", "FUNC", "ARRAY", "PAREN", "SEP"
    OP_PRE, OP_IN, OP_POST, WSPACE = "OPERATOR-PREFIX", "OPERATOR-INFIX", "OPERATOR-POSTFIX", "WHITE-SPACE"
    TEXT, NUMBER, LOGICAL, ERROR, RANGE = "TEXT", "NUMBER", "LOGICAL", "ERROR", "RANGE"
    OPEN, CLOSE, ARG, ROW = "OPEN", "CLOSE", "ARG", "ROW"

    __slots__ = ("value", "type", "subtype")

    def __init__(self, value, type_, subtype=""):
        self.value = value
        self.type = type_
        self.subtype = subtype

    def __repr__(self):
        return f"Token({self.value!r}, {self.type}, {self.subtype or 'NONE'})"

    @classmethod
    def make_operand(cls, value):
        if value.startswith('"'):
            subtype = cls.TEXT
        elif value.startswith("#"):
            subtype = cls.ERROR
        elif value in ("TRUE", "FALSE"):
            subtype = cls.LOGICAL
        else:
            try:
                float(value)
                subtype = cls.NUMBER
            except ValueError:
                subtype = cls.RANGE
        return cls(value, cls.OPERAND, subtype)

    @classmethod
    def make_subexp(cls, value, func=False):
        """An opening or closing token of a group: "(", "{", "SUM(", ")", "}"."""
        if func:
            type_ = cls.FUNC
        elif value in "{}":
            type_ = cls.ARRAY
        elif value in "()":
            type_ = cls.PAREN
        else:
            type_ = cls.FUNC
        return cls(value, type_, cls.CLOSE if value in ")}" else cls.OPEN)

    def closer(self):
        """The token that closes this opener."""
        value = "}" if self.type == self.ARRAY else ")"
        return self.make_subexp(value, func=self.type == self.FUNC)


class Tokenizer:
    """Splits a formula into tokens, the way spreadsheet formulas are written."""

    SN_RE = re.compile(r"^[1-9](\.[0-9]+)?[Ee]$")
    WSPACE_RE = re.compile(r"[ \n]+")
    STRING_RE = {'"': re.compile(r'"(?:[^"]*"")*[^"]*"(?!")'), "'": re.compile(r"'(?:[^']*'')*[^']*'(?!')")}
    ERROR_CODES = ("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#GETTING_DATA")
    TOKEN_ENDERS = ",;}) +-*/^&=><%"

    def __init__(self, formula):
        self.formula = formula
        self.items = []
        self.token_stack = []
        self.offset = 0
        self.token = []
        self._parse()

    def _parse(self):
        if not self.formula:
            return
        if self.formula[0] != "=":
            self.items.append(Token(self.formula, Token.LITERAL))
            return
        self.offset = 1
        handlers = {'"': self._parse_string, "'": self._parse_string, "[": self._parse_brackets,
                    "#": self._parse_error, " ": self._parse_whitespace, "\n": self._parse_whitespace,
                    "(": self._parse_opener, "{": self._parse_opener, ")": self._parse_closer,
                    "}": self._parse_closer, ";": self._parse_separator, ",": self._parse_separator}
        for op in "+-*/^&=><%":
            handlers[op] = self._parse_operator
        while self.offset < len(self.formula):
            if self._check_scientific_notation():
                continue
            char = self.formula[self.offset]
            if char in self.TOKEN_ENDERS:
                self._save_token()
            handler = handlers.get(char)
            if handler:
                self.offset += handler()
            else:
                self.token.append(char)
                self.offset += 1
        self._save_token()

    def _check_scientific_notation(self):
        char = self.formula[self.offset]
        if char in "+-" and self.token and self.SN_RE.match("".join(self.token)):
            self.token.append(char)
            self.offset += 1
            return True
        return False

    def _assert_empty_token(self, can_follow=()):
        if self.token and self.token[-1] not in can_follow:
            raise TokenizerError(f"Unexpected character at position {self.offset} in '{self.formula}'")

    def _save_token(self):
        if self.token:
            self.items.append(Token.make_operand("".join(self.token)))
            self.token = []

    def _parse_string(self):
        self._assert_empty_token(can_follow=":")
        delim = self.formula[self.offset]
        match = self.STRING_RE[delim].match(self.formula, self.offset)
        if match is None:
            kind = "string" if delim == '"' else "link"
            raise TokenizerError(f"Reached end of formula while parsing {kind} in {self.formula}")
        text = match.group(0)
        if delim == '"':
            self.items.append(Token.make_operand(text))
        else:
            self.token.append(text)
        return len(text)

    def _parse_brackets(self):
        depth = 0
        for end in range(self.offset, len(self.formula)):
            depth += {"[": 1, "]": -1}.get(self.formula[end], 0)
            if depth == 0:
                self.token.append(self.formula[self.offset : end + 1])
                return end + 1 - self.offset
        raise TokenizerError(f"Encountered unmatched '[' in {self.formula}")

    def _parse_error(self):
        self._assert_empty_token(can_follow="!")
        rest = self.formula[self.offset :]
        for code in self.ERROR_CODES:
            if rest.startswith(code):
                self.items.append(Token.make_operand("".join(self.token) + code))
                self.token = []
                return len(code)
        raise TokenizerError(f"Invalid error code at position {self.offset} in '{self.formula}'")

    def _parse_whitespace(self):
        self.items.append(Token(self.formula[self.offset], Token.WSPACE))
        return self.WSPACE_RE.match(self.formula, self.offset).end() - self.offset

    def _parse_operator(self):
        pair = self.formula[self.offset : self.offset + 2]
        if pair in (">=", "<=", "<>"):
            self.items.append(Token(pair, Token.OP_IN))
            return 2
        char = self.formula[self.offset]
        if char == "%":
            type_ = Token.OP_POST
        elif char in "*/^&=><":
            type_ = Token.OP_IN
        else:
            previous = next((t for t in reversed(self.items) if t.type != Token.WSPACE), None)
            after_operand = previous is not None and (
                previous.subtype == Token.CLOSE or previous.type in (Token.OPERAND, Token.OP_POST))
            type_ = Token.OP_IN if after_operand else Token.OP_PRE
        self.items.append(Token(char, type_))
        return 1

    def _parse_opener(self):
        char = self.formula[self.offset]
        if char == "{":
            self._assert_empty_token()
            token = Token.make_subexp("{")
        elif self.token:
            token = Token.make_subexp("".join(self.token) + "(")
            self.token = []
        else:
            token = Token.make_subexp("(")
        self.items.append(token)
        self.token_stack.append(token)
        return 1

    def _parse_closer(self):
        if not self.token_stack:
            raise TokenizerError(f"Unmatched {self.formula[self.offset]} in '{self.formula}'")
        closer = self.token_stack.pop().closer()
        if closer.value != self.formula[self.offset]:
            raise TokenizerError(f"Mismatched ( and {{ pair in '{self.formula}'")
        self.items.append(closer)
        return 1

    def _parse_separator(self):
        char = self.formula[self.offset]
        if char == ";":
            token = Token(";", Token.SEP, Token.ROW)
        elif not self.token_stack or self.token_stack[-1].type == Token.PAREN:
            token = Token(",", Token.OP_IN)
        else:
            token = Token(",", Token.SEP, Token.ARG)
        self.items.append(token)
        return 1

    def render(self):
        if not self.items:
            return ""
        if self.items[0].type == Token.LITERAL:
            return self.items[0].value
        return "=" + "".join(t.value for t in self.items)


# ---- coordinates -----------------------------------------------------------------

# The largest row and column numbers a sheet has (XFD1048576).
MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
COORD_RE = re.compile(r"^\$?([A-Za-z]{1,3})\$?(\d+)$")


def column_index_from_string(letters):
    """A = 1 ... ZZZ = 18278, letters of either case."""
    index = 0
    for ch in letters.upper():
        index = index * 26 + ord(ch) - 64
    return index


def get_column_letter(index):
    if not 1 <= index <= 18278:
        raise ValueError(f"Invalid column index {index}")
    letters = ""
    while index:
        index, rem = divmod(index - 1, 26)
        letters = chr(65 + rem) + letters
    return letters


def coordinate_to_tuple(coordinate):
    """"B7" -> (7, 2)."""
    m = COORD_RE.match(coordinate)
    if not m:
        raise ValueError(f"Invalid cell coordinates ({coordinate})")
    return int(m.group(2)), column_index_from_string(m.group(1))


def cell_position(coordinate):
    """A cell element's r attribute as (row, column): a reference past the
    last row or column of a sheet (XFD1048576) is no cell's."""
    row, column = coordinate_to_tuple(coordinate)
    if row > MAX_ROW or column > MAX_COLUMN:
        raise ValueError(f"{coordinate} lies outside a sheet (A1 to XFD1048576)")
    return row, column


def row_index(text):
    """A row element's r attribute as a row number (at most 1,048,576)."""
    row = int(text)
    if row > MAX_ROW:
        raise ValueError(f"row {row} lies past the last row of a sheet ({MAX_ROW:,})")
    return row


# ---- shared-formula translation ------------------------------------------------

class Translator:
    """Moves a shared formula from its master cell to other cells.

    Relative references shift by the distance between the cells; absolute
    parts ($) stay.  Translator("=A1+$B$1", "A1").translate_formula("B3")
    gives "=B3+$B$1".
    """

    _ROW = r"\$?[1-9][0-9]{0,6}"
    _COL = r"\$?[A-Za-z]{1,3}"
    ROW_RANGE_RE = re.compile(rf"^({_ROW}):({_ROW})$")
    COL_RANGE_RE = re.compile(rf"^({_COL}):({_COL})$")
    CELL_REF_RE = re.compile(rf"^({_COL})({_ROW})$")

    def __init__(self, formula, origin):
        self.row, self.col = coordinate_to_tuple(origin) if origin else (0, 0)
        self.tokenizer = Tokenizer(formula)

    def get_tokens(self):
        return list(self.tokenizer.items)

    @staticmethod
    def translate_row(row_str, rdelta):
        if row_str.startswith("$"):
            return row_str
        new_row = int(row_str) + rdelta
        if not 0 < new_row <= MAX_ROW:
            raise TranslatorError("Formula out of range")
        return str(new_row)

    @staticmethod
    def translate_col(col_str, cdelta):
        if col_str.startswith("$"):
            return col_str
        column = column_index_from_string(col_str) + cdelta
        if not 0 < column <= MAX_COLUMN:
            raise TranslatorError("Formula out of range")
        return get_column_letter(column)

    @classmethod
    def translate_range(cls, range_str, rdelta, cdelta):
        prefix, bang, rest = range_str.rpartition("!")
        prefix += bang
        m = cls.ROW_RANGE_RE.match(rest)
        if m:
            return prefix + ":".join(cls.translate_row(r, rdelta) for r in m.groups())
        m = cls.COL_RANGE_RE.match(rest)
        if m:
            return prefix + ":".join(cls.translate_col(c, cdelta) for c in m.groups())
        if ":" in rest:
            return prefix + ":".join(cls.translate_range(part, rdelta, cdelta) for part in rest.split(":"))
        m = cls.CELL_REF_RE.match(rest)
        if m:
            return prefix + cls.translate_col(m.group(1), cdelta) + cls.translate_row(m.group(2), rdelta)
        return rest

    def translate_formula(self, dest=None):
        """The formula as it reads in cell `dest` (a coordinate such as "C5")."""
        items = self.tokenizer.items
        if not items:
            return ""
        if items[0].type == Token.LITERAL:
            return items[0].value
        rdelta = cdelta = 0
        if dest:
            row, col = coordinate_to_tuple(dest)
            rdelta, cdelta = row - self.row, col - self.col
        out = ["="]
        for token in items:
            if token.type == Token.OPERAND and token.subtype == Token.RANGE:
                out.append(self.translate_range(token.value, rdelta, cdelta))
            else:
                out.append(token.value)
        return "".join(out)


# ---- formula objects ---------------------------------------------------------------

class ArrayFormula:
    """An array formula: its text and the range it spills over."""

    def __init__(self, ref, text=None):
        self.ref = ref
        self.text = text

    def __eq__(self, other):
        return isinstance(other, ArrayFormula) and (self.ref, self.text) == (other.ref, other.text)

    def __repr__(self):
        return f"ArrayFormula(ref={self.ref!r}, text={self.text!r})"


class DataTableFormula:
    """A what-if data table (an <f t="dataTable"> element's attributes)."""

    _ATTRS = ("ref", "ca", "dt2D", "dtr", "r1", "r2", "del1", "del2")

    def __init__(self, ref, ca=False, dt2D=False, dtr=False, r1=None, r2=None, del1=False, del2=False, **kw):
        self.ref, self.ca, self.dt2D, self.dtr = ref, ca, dt2D, dtr
        self.r1, self.r2, self.del1, self.del2 = r1, r2, del1, del2
        self.t = kw.get("t", "dataTable")

    def __iter__(self):
        for name in self._ATTRS:
            value = getattr(self, name)
            if value:
                yield name, value

    def __eq__(self, other):
        return isinstance(other, DataTableFormula) and dict(self) == dict(other)

    def __repr__(self):
        return f"DataTableFormula({dict(self)!r})"
