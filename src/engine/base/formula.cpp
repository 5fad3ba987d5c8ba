/*
 * Splits Excel formula text into typed tokens and rebuilds formulas with relative row and column
 * references shifted to another cell. The Tokenizer decodes the UTF-8 text into code points and
 * walks them once. It gathers operand pieces in token_ until an ender, quote, operator or bracket
 * flushes them as one Operand token classed as text, error, logical, number or range.
 * Translator::make tokenizes once and compiles the tokens into segments: plain text, or the
 * numbers of relative rows and columns. translate renders these segments with a row and column
 * offset and fails when a shifted reference leaves the sheet.
 */
#include "base/formula.hpp"

#include "base/limits.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstring>

namespace corvel::formula {

// ============================================================================
// Text helpers
// ============================================================================

namespace {

void append_cp(std::string& out, char32_t c) { utf8::append(out, static_cast<std::uint32_t>(c)); }

// Returns the number of bytes consumed so that callers can step through the UTF-8 text.
std::size_t decode_one(const unsigned char* p, char32_t& c) {
    std::uint32_t cp;
    std::size_t n = utf8::decode_one(p, cp);
    c = static_cast<char32_t>(cp);
    return n;
}

// Code points that Python's str.strip() removes as whitespace, including tab to carriage return,
// 28 to 32, no-break space and the ideographic space.
bool py_space(char32_t c) {
    return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 133 || c == 160 || c == 5760 ||
           (c >= 8192 && c <= 8202) || c == 8232 || c == 8233 || c == 8239 || c == 8287 || c == 12288;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A run of digits in which single underscores may separate digits.
bool digit_run(std::string_view s, std::size_t& i) {
    std::size_t start = i;
    // A leading digit is required; an underscore is taken only when a digit follows, so "1_0" is
    // read whole, while "1__0" and "1_" stop before the first underscore.
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            ++i;
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1]) && i > start) {
            ++i;
        } else {
            break;
        }
    }
    return true;
}

// Setting bit 0x20 lowers ASCII capitals, so "INF" and "Inf" both match the lowercase pattern
// "inf".
bool ieq(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
    return true;
}

}  // namespace

std::string_view py_strip(std::string_view s) {
    // Strips from the front by decoding forward. From the back, it steps over UTF-8 continuation
    // bytes (10xxxxxx) to the lead byte of the last character and decodes it there.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t a = 0, b = s.size();
    while (a < b) {
        char32_t c;
        std::size_t n = decode_one(p + a, c);
        if (!py_space(c)) break;
        a += n;
    }
    while (b > a) {
        std::size_t start = b - 1;
        while (start > a && (p[start] & 0xC0) == 0x80) --start;
        char32_t c;
        decode_one(p + start, c);
        if (!py_space(c)) break;
        b = start;
    }
    return s.substr(a, b - a);
}

bool py_float_accepts(std::string_view text) {
    std::string_view s = py_strip(text);
    // Accepts an optional sign, then inf, infinity or nan in any case, or digits with an optional
    // fraction and exponent. At least one side of the point needs digits, so "1.", ".5" and
    // "1_000e-3" pass, but "." and "1e" fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view body = s.substr(i);
    if (ieq(body, "inf") || ieq(body, "infinity") || ieq(body, "nan")) return true;
    bool int_digits = digit_run(s, i);
    bool frac_digits = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac_digits = digit_run(s, i);
    }
    if (!int_digits && !frac_digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit_run(s, i)) return false;
    }
    // Any character left after the number rejects it; surrounding whitespace was already removed
    // by py_strip.
    return i == s.size();
}

// ============================================================================
// Tokenizer
// ============================================================================

namespace {

// Characters that end a pending operand: run flushes token_ through save_token before dispatch
// handles them. ':' and '!' are not among them, so ranges and sheet prefixes stay in one operand.
constexpr std::u32string_view kEnders = U",;}) +-*/^&=><%";
// Error literals recognized after '#', tried as prefixes of the remaining text.
constexpr std::array<std::u32string_view, 8> kErrorCodes = {U"#NULL!", U"#DIV/0!", U"#VALUE!", U"#REF!",
                                                            U"#NAME?", U"#NUM!",   U"#N/A",    U"#GETTING_DATA"};

class Tokenizer {
public:
    // Decoding the whole formula up front lets offset_ count characters rather than bytes, both
    // for slicing and in error messages.
    Tokenizer(std::string_view formula, std::vector<Token>& items, FormulaError& err)
        : formula_(formula), items_(items), err_(err) {
        const auto* p = reinterpret_cast<const unsigned char*>(formula.data());
        for (std::size_t i = 0; i < formula.size();) {
            char32_t c;
            i += decode_one(p + i, c);
            ch_.push_back(c);
        }
    }

    bool run() {
        // Empty text gives no tokens; text not starting with '=' becomes one Literal token holding
        // the whole input.
        if (ch_.empty()) return true;
        if (ch_[0] != U'=') {
            items_.push_back(Token{std::string(formula_), TokenType::Literal, TokenSubtype::None});
            return true;
        }
        offset_ = 1;
        while (offset_ < ch_.size()) {
            char32_t c = ch_[offset_];
            // A sign right after a mantissa belongs to the number, so "=1.5E+3" yields the single
            // operand "1.5E+3" instead of an addition.
            if ((c == U'+' || c == U'-') && !token_.empty() && scientific()) {
                token_.emplace_back(1, static_cast<char>(c));
                ++offset_;
                continue;
            }
            // Enders flush the pending operand first, so in "=A1+B2" operand A1 is emitted before
            // the '+' token.
            if (kEnders.find(c) != std::u32string_view::npos && !save_token()) return false;
            if (!dispatch(c)) return false;
        }
        return save_token();
    }

private:
    std::string joined() const {
        std::string s;
        for (const auto& piece : token_) s += piece;
        return s;
    }

    // The pending operand is a mantissa waiting for its exponent sign ("1.5E").
    bool scientific() const {
        // Needs a first digit 1-9, optionally a point with at least one digit, then exactly one
        // final 'e' or 'E'. "2E" and "1.50e" qualify; "0.5E", "12E" and "1.E" do not.
        std::string s = joined();
        std::size_t i = 0;
        if (s.size() < 2 || s[0] < '1' || s[0] > '9') return false;
        i = 1;
        if (s[i] == '.') {
            std::size_t d = ++i;
            while (i < s.size() && is_digit(s[i])) ++i;
            if (i == d) return false;
        }
        return i + 1 == s.size() && (s[i] == 'e' || s[i] == 'E');
    }

    std::string slice(std::size_t a, std::size_t b) const {
        std::string s;
        for (std::size_t i = a; i < b; ++i) append_cp(s, ch_[i]);
        return s;
    }

    bool fail(std::string msg) {
        err_.kind = FormulaError::Tokenizer;
        err_.message = std::move(msg);
        return false;
    }

    // offset_ indexes the code points of the whole formula, so the leading '=' is position 0.
    bool at_message(const char* what) {
        return fail(std::string(what) + std::to_string(offset_) + " in '" + std::string(formula_) + "'");
    }

    // Operand subtype of `text`; false (NeedPython) for non-ASCII operands.
    bool classify(std::string_view text, TokenSubtype& sub) {
        // Order matters: a leading quote or '#' decides first, then exact TRUE or FALSE. Any other
        // text that py_float_accepts passes is a Number; the rest, such as "A1" or "Sheet1!B2", is
        // a Range.
        if (!text.empty() && text[0] == '"') {
            sub = TokenSubtype::Text;
        } else if (!text.empty() && text[0] == '#') {
            sub = TokenSubtype::Error;
        } else if (text == "TRUE" || text == "FALSE") {
            sub = TokenSubtype::Logical;
        } else {
            for (char c : text) {
                // A non-ASCII operand is not classified here; tokenizing stops with kind
                // NeedPython and an empty message.
                if (static_cast<unsigned char>(c) >= 0x80) {
                    err_.kind = FormulaError::NeedPython;
                    err_.message.clear();
                    return false;
                }
            }
            sub = py_float_accepts(text) ? TokenSubtype::Number : TokenSubtype::Range;
        }
        return true;
    }

    bool push_operand(std::string text) {
        TokenSubtype sub;
        if (!classify(text, sub)) return false;
        items_.push_back(Token{std::move(text), TokenType::Operand, sub});
        return true;
    }

    bool save_token() {
        // Nothing pending means nothing to emit, so an ender right after an operator or a space
        // adds no empty operand.
        if (token_.empty()) return true;
        if (!push_operand(joined())) return false;
        token_.clear();
        return true;
    }

    bool assert_empty_token(char allowed) {
        // A quote or '#' may only start a new operand, unless the last pending piece is exactly
        // the allowed character. This lets "Sheet1!" precede "#REF!" and ':' precede a quoted
        // sheet name; 0 allows nothing.
        if (token_.empty() || (allowed && token_.back().size() == 1 && token_.back()[0] == allowed)) return true;
        return at_message("Unexpected character at position ");
    }

    bool dispatch(char32_t c) {
        switch (c) {
            case U' ':
            case U'\n': {
                // A run of spaces and newlines becomes one Wspace token that keeps only its first
                // character; the loop starts on the current character and so consumes it.
                items_.push_back(Token{std::string(1, static_cast<char>(c)), TokenType::Wspace, TokenSubtype::None});
                while (offset_ < ch_.size() && (ch_[offset_] == U' ' || ch_[offset_] == U'\n')) ++offset_;
                return true;
            }
            case U'"':
            case U'\'': return quoted(c);
            case U'#': return error_code();
            case U'+': case U'-': case U'*': case U'/': case U'^': case U'&':
            case U'=': case U'<': case U'>': case U'%': return op(c);
            case U'(':
            case U'{': return opener(c);
            case U')':
            case U'}': return closer(c);
            case U';':
            case U',': return separator(c);
            case U'[': return brackets();
            default:
                // Any other character, including letters, digits, '$', ':' and '!', is kept as a
                // one-character piece of the pending operand.
                token_.push_back(slice(offset_, offset_ + 1));
                ++offset_;
                return true;
        }
    }

    bool quoted(char32_t q) {
        if (!assert_empty_token(':')) return false;
        // A doubled quote is an escaped quote and does not end the text. For example, "a""b" in
        // double quotes is one operand.
        std::size_t i = offset_ + 1;
        for (;;) {
            while (i < ch_.size() && ch_[i] != q) ++i;
            if (i >= ch_.size()) {
                return fail(std::string("Reached end of formula while parsing ") + (q == U'"' ? "string" : "link") +
                            " in " + std::string(formula_));
            }
            if (i + 1 < ch_.size() && ch_[i + 1] == q) {
                i += 2;
                continue;
            }
            break;
        }
        std::string text = slice(offset_, i + 1);
        offset_ = i + 1;
        // Double-quoted text is a Text operand at once. Single-quoted text is a sheet name kept
        // pending, so a following "!A1" joins it into one operand.
        if (q == U'"') {
            if (!push_operand(std::move(text))) return false;
        } else {
            token_.push_back(std::move(text));
        }
        return true;
    }

    bool error_code() {
        if (!assert_empty_token('!')) return false;
        std::u32string_view rest(ch_.data() + offset_, ch_.size() - offset_);
        for (std::u32string_view code : kErrorCodes) {
            if (rest.substr(0, code.size()) == code) {
                // The pending text, if any, is prefixed to the code, so "Sheet1!#REF!" becomes one
                // operand; an unknown code such as "#FOO" fails.
                std::string text = joined();
                for (char32_t c : code) text.push_back(static_cast<char>(c));
                if (!push_operand(std::move(text))) return false;
                token_.clear();
                offset_ += code.size();
                return true;
            }
        }
        return at_message("Invalid error code at position ");
    }

    bool op(char32_t c) {
        // The two-character comparisons >=, <= and <> are checked first and emitted as one infix
        // token.
        if (offset_ + 1 < ch_.size()) {
            char32_t n = ch_[offset_ + 1];
            if ((c == U'>' && n == U'=') || (c == U'<' && (n == U'=' || n == U'>'))) {
                items_.push_back(Token{slice(offset_, offset_ + 2), TokenType::OpIn, TokenSubtype::None});
                offset_ += 2;
                return true;
            }
        }
        TokenType type;
        if (c == U'%') {
            type = TokenType::OpPost;
        } else if (c != U'+' && c != U'-') {
            type = TokenType::OpIn;
        } else {
            // '+' or '-' is a prefix sign unless the nearest token before it that is not
            // whitespace closes a group, is an operand or is a postfix '%'. "=-A1" gives OpPre,
            // but "=A1 -B1" gives OpIn.
            type = TokenType::OpPre;
            for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
                if (it->type == TokenType::Wspace) continue;
                if (it->subtype == TokenSubtype::Close || it->type == TokenType::Operand ||
                    it->type == TokenType::OpPost)
                    type = TokenType::OpIn;
                break;
            }
        }
        items_.push_back(Token{std::string(1, static_cast<char>(c)), type, TokenSubtype::None});
        ++offset_;
        return true;
    }

    bool opener(char32_t c) {
        Token t;
        // '{' opens an array constant and allows no pending text. '(' after pending text names a
        // function, so "SUM(" is one Func token. Each opener is pushed on stack_ for closer and
        // separator.
        if (c == U'{') {
            if (!assert_empty_token(0)) return false;
            t = Token{"{", TokenType::Array, TokenSubtype::Open};
        } else if (!token_.empty()) {
            t = Token{joined() + "(", TokenType::Func, TokenSubtype::Open};
            token_.clear();
        } else {
            t = Token{"(", TokenType::Paren, TokenSubtype::Open};
        }
        items_.push_back(t);
        stack_.push_back(std::move(t));
        ++offset_;
        return true;
    }

    bool closer(char32_t c) {
        if (stack_.empty()) return fail("Unmatched " + std::string(1, static_cast<char>(c)) + " in '" +
                                        std::string(formula_) + "'");
        // The closer must match the innermost opener: an array needs '}', a function or group
        // needs ')'. The close token takes the opener's type.
        TokenType popped = stack_.back().type;
        stack_.pop_back();
        char value = popped == TokenType::Array ? '}' : ')';
        TokenType type = popped == TokenType::Func ? TokenType::Func
                         : popped == TokenType::Array ? TokenType::Array
                                                      : TokenType::Paren;
        if (c != static_cast<char32_t>(value))
            return fail("Mismatched ( and { pair in '" + std::string(formula_) + "'");
        items_.push_back(Token{std::string(1, value), type, TokenSubtype::Close});
        ++offset_;
        return true;
    }

    bool separator(char32_t c) {
        // ';' always separates array rows. ',' is the union operator at top level or directly
        // inside a group, and an argument separator inside a function call or array.
        if (c == U';') {
            items_.push_back(Token{";", TokenType::Sep, TokenSubtype::Row});
        } else if (stack_.empty() || stack_.back().type == TokenType::Paren) {
            items_.push_back(Token{",", TokenType::OpIn, TokenSubtype::None});
        } else {
            items_.push_back(Token{",", TokenType::Sep, TokenSubtype::Arg});
        }
        ++offset_;
        return true;
    }

    bool brackets() {
        // Takes everything up to the matching ']', counting nesting, so "Table1[[#All],[Col]]"
        // stays one pending piece and its '#' and ',' are not tokenized.
        long depth = 0;
        for (std::size_t i = offset_; i < ch_.size(); ++i) {
            if (ch_[i] == U'[') ++depth;
            if (ch_[i] == U']') --depth;
            if (depth == 0) {
                token_.push_back(slice(offset_, i + 1));
                offset_ = i + 1;
                return true;
            }
        }
        return fail("Encountered unmatched '[' in " + std::string(formula_));
    }

    std::string_view formula_;
    std::vector<Token>& items_;
    FormulaError& err_;
    std::vector<char32_t> ch_;
    std::size_t offset_ = 0;
    // Open Func, Paren and Array tokens, innermost last.
    std::vector<Token> stack_;
    // Pieces of the operand being built, joined by save_token; assert_empty_token looks at the
    // last piece alone.
    std::vector<std::string> token_;
};

}  // namespace

bool tokenize(std::string_view formula, std::vector<Token>& out, FormulaError& err) {
    out.clear();
    Tokenizer t(formula, out, err);
    if (t.run()) return true;
    // The partly filled list is cleared, so callers see either all tokens or none.
    out.clear();
    return false;
}

// ============================================================================
// Translator
// ============================================================================

namespace {

// R: optional '$', a digit 1-9, at most six more digits.
bool is_row(std::string_view s) {
    std::size_t i = !s.empty() && s[0] == '$' ? 1 : 0;
    // e.g. "$12" passes, while "012" and "12345678" fail; the sheet's row limit is checked only
    // when render shifts the row.
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    std::size_t n = s.size() - i;
    if (n > 7) return false;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!is_digit(s[j])) return false;
    return true;
}

// C: optional '$', one to three ASCII letters.
bool is_col(std::string_view s) {
    std::size_t i = !s.empty() && s[0] == '$' ? 1 : 0;
    std::size_t n = s.size() - i;
    if (n < 1 || n > 3) return false;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!is_letter(s[j])) return false;
    return true;
}

// Bijective base 26, case-insensitive: "A" is 1, "Z" 26, "AA" 27, "XFD" 16384.
std::int64_t col_index(std::string_view letters) {
    std::int64_t v = 0;
    for (char c : letters) v = v * 26 + ((c | 0x20) - 'a' + 1);
    return v;
}

bool split_pair(std::string_view s, bool (*side)(std::string_view), std::string_view& l, std::string_view& r) {
    // Only the first colon splits, so "1:2:3" leaves "2:3" on the right, which neither side test
    // accepts.
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    l = s.substr(0, colon);
    r = s.substr(colon + 1);
    return side(l) && side(r);
}

}  // namespace

// Inverse of col_index, most significant letter first; 28 gives remainders 1 then 0, emitted as
// "AB". The three-letter buffer fits columns up to 18278 ("ZZZ").
void append_column_letters(std::string& out, std::int64_t col) {
    char buf[3];
    int n = 0;
    while (col > 0) {
        std::int64_t rem = (col - 1) % 26;
        buf[n++] = static_cast<char>('A' + rem);
        col = (col - 1) / 26;
    }
    while (n) out.push_back(buf[--n]);
}

void Translator::push_text(std::string_view s) {
    // Adjacent text merges into one Text segment, which keeps the list render walks short.
    if (s.empty()) return;
    if (!segs_.empty() && segs_.back().kind == Seg::Text)
        segs_.back().text += s;
    else
        segs_.push_back(Seg{Seg::Text, 0, std::string(s)});
}

void Translator::compile_row(std::string_view text) {
    // An absolute row such as "$5" stays text; a relative row becomes a Row segment holding its
    // number, so render can add the offset. is_row has made sure text is not empty.
    if (text[0] == '$') {
        push_text(text);
        return;
    }
    std::int64_t v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    segs_.push_back(Seg{Seg::Row, v, {}});
}

void Translator::compile_range(std::string_view text) {
    // The prefix up to the last '!' is kept as text. Then whole-row ranges ("1:5"), whole-column
    // ranges ("A:$C") and other colon ranges are tried, the last by compiling each side on its
    // own. A single cell comes last, and anything else stays text.
    std::size_t bang = text.rfind('!');
    std::string_view prefix = bang == std::string_view::npos ? std::string_view() : text.substr(0, bang + 1);
    std::string_view rest = bang == std::string_view::npos ? text : text.substr(bang + 1);
    std::string_view l, r;
    if (split_pair(rest, is_row, l, r)) {
        push_text(prefix);
        compile_row(l);
        push_text(":");
        compile_row(r);
        return;
    }
    if (split_pair(rest, is_col, l, r)) {
        push_text(prefix);
        for (std::string_view side : {l, r}) {
            // Only the right side is preceded by ':'; comparing data pointers tells the two views
            // apart even when their text is equal.
            if (side.data() == r.data()) push_text(":");
            if (side[0] == '$')
                push_text(side);
            else
                segs_.push_back(Seg{Seg::Col, col_index(side), {}});
        }
        return;
    }
    if (rest.find(':') != std::string_view::npos) {
        push_text(prefix);
        std::size_t start = 0;
        for (bool first = true;; first = false) {
            std::size_t colon = rest.find(':', start);
            if (!first) push_text(":");
            compile_range(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        return;
    }
    // Cell reference: the column part ends where the row part begins.
    std::size_t i = !rest.empty() && rest[0] == '$' ? 1 : 0;
    while (i < rest.size() && is_letter(rest[i])) ++i;
    std::string_view col = rest.substr(0, i), row = rest.substr(i);
    // Both parts must pass, so "A1" and "$AB$12" compile, but "SUM" (no row) and "ABCD1" (four
    // letters) stay plain text; "$B$2" compiles to text only.
    if (is_col(col) && is_row(row)) {
        push_text(prefix);
        if (col[0] == '$')
            push_text(col);
        else
            segs_.push_back(Seg{Seg::Col, col_index(col), {}});
        compile_row(row);
        return;
    }
    push_text(rest);
}

bool Translator::make(std::string_view formula, std::int64_t origin_row, std::int64_t origin_col, Translator& out,
                      FormulaError& err) {
    out.tokens_.clear();
    out.segs_.clear();
    out.origin_row_ = origin_row;
    out.origin_col_ = origin_col;
    if (!tokenize(formula, out.tokens_, err)) return false;
    // A Literal first token means the text did not start with '=' and is not compiled. Otherwise
    // tokens are re-emitted in order, and only Range operands are compiled.
    if (!out.tokens_.empty() && out.tokens_[0].type != TokenType::Literal) {
        out.push_text("=");
        for (const Token& t : out.tokens_) {
            if (t.type == TokenType::Operand && t.subtype == TokenSubtype::Range)
                out.compile_range(t.value);
            else
                out.push_text(t.value);
        }
    }
    // Upper bound on the rendered length: exact for Text, 19 digits for a Row (the most a positive
    // int64 has) and 3 letters for a Col.
    out.max_len_ = 0;
    for (const Seg& s : out.segs_)
        out.max_len_ += s.kind == Seg::Text ? s.text.size() : s.kind == Seg::Row ? 19 : 3;
    return true;
}

namespace {
// Output sinks of the renderer: a fixed buffer known to be large enough, or
// a growable string for renderings longer than that buffer.
struct RawSink {
    // Writes with no bounds check; translate_into uses it only when max_len_ fits the buffer.
    char* p;
    void put(const char* s, std::size_t n) {
        std::memcpy(p, s, n);
        p += n;
    }
    void put(char c) { *p++ = c; }
};
struct StringSink {
    std::string& out;
    void put(const char* s, std::size_t n) { out.append(s, n); }
    void put(char c) { out.push_back(c); }
};

}  // namespace

template <class Sink>
bool Translator::render(std::int64_t dr, std::int64_t dc, Sink& sink, FormulaError& err) const {
    for (const Seg& s : segs_) {
        if (s.kind == Seg::Text) {
            sink.put(s.text.data(), s.text.size());
            continue;
        }
        std::int64_t m;
        if (s.kind == Seg::Row) {
            // The shifted row must stay within 1..kMaxRow; e.g. relative "A1" with dr -1 gives row
            // 0 and fails with "Formula out of range".
            if (__builtin_add_overflow(s.n, dr, &m) || m <= 0 || m > utils::kMaxRow) [[unlikely]] {
                err = FormulaError{FormulaError::Translator, "Formula out of range"};
                return false;
            }
            char buf[20];
            char* e = buf + sizeof buf;
            char* b = e;
            // Digits are written backwards from the end of buf, so 120 fills '0', '2', '1' right
            // to left and b..e reads "120".
            do {
                *--b = static_cast<char>('0' + m % 10);
                m /= 10;
            } while (m);
            sink.put(b, static_cast<std::size_t>(e - b));
        } else {
            if (__builtin_add_overflow(s.n, dc, &m) || m < 1 || m > utils::kMaxColumn) [[unlikely]] {
                err = FormulaError{FormulaError::Translator, "Formula out of range"};
                return false;
            }
            char buf[3];
            int n = 0;
            // Same conversion as append_column_letters, e.g. 27 gives "AA".
            do {
                buf[n++] = static_cast<char>('A' + (m - 1) % 26);
                m = (m - 1) / 26;
            } while (m);
            while (n) sink.put(buf[--n]);
        }
    }
    return true;
}

bool Translator::translate_into(std::optional<std::pair<std::int64_t, std::int64_t>> dest, std::string& out,
                                FormulaError& err) const {
    if (tokens_.empty()) return true;
    if (tokens_[0].type == TokenType::Literal) {
        out += tokens_[0].value;
        return true;
    }
    // dest is the target (row, col); the offsets are its distance from the origin given to make.
    // Origin (2, 1) and dest (5, 3) give dr 3 and dc 2. Without dest the references render as
    // compiled.
    std::int64_t dr = 0, dc = 0;
    if (dest && (__builtin_sub_overflow(dest->first, origin_row_, &dr) ||
                 __builtin_sub_overflow(dest->second, origin_col_, &dc))) {
        err = FormulaError{FormulaError::Translator, "Formula out of range"};
        return false;
    }
    // Typical formulas render into a stack buffer appended in one piece.
    char buf[512];
    // max_len_ bounds the rendered length, so when it fits buf the RawSink writes stay inside it
    // and the result is appended in one piece.
    if (max_len_ <= sizeof buf) {
        RawSink sink{buf};
        if (!render(dr, dc, sink, err)) return false;
        out.append(buf, static_cast<std::size_t>(sink.p - buf));
        return true;
    }
    StringSink sink{out};
    return render(dr, dc, sink, err);
}

bool Translator::translate(std::optional<std::pair<std::int64_t, std::int64_t>> dest, std::string& out,
                           FormulaError& err) const {
    // Renders into a local string and moves it into out only on success, so out is unchanged on
    // failure. translate_into instead appends and can leave partial text when its growable path
    // fails.
    std::string s;
    s.reserve(64);
    if (!translate_into(dest, s, err)) return false;
    out = std::move(s);
    return true;
}

}  // namespace corvel::formula
