/*
 * Splits a formula into literal text and A1-style references, and keeps each non-absolute column
 * and row as an offset from the holding cell, so that shifted copies share one template. scan
 * drives everything: ref_at decides where a reference starts, quoted runs pass through as literal
 * text, and shape_hash and build consume the same sequence of gaps and references, so texts whose
 * templates come out equal also hash equal. render_into rebuilds a cell's text from the parts, and
 * matches performs the same rendering piece by piece against a given text without building it.
 * Both refuse a cell whose moved references would fall off the sheet.
 */
#include "base/ftemplate.hpp"

#include "base/fxhash.hpp"

#include <charconv>

namespace corvel::ftemplate {

namespace {

constexpr std::int64_t kMaxCol = 16384;  // "XFD", the last column of a sheet
constexpr std::int64_t kMaxRow = 1048576;

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z'); }

struct Ref {
    bool col_abs, row_abs;
    std::int64_t col, row;
    std::size_t end;  // just past the last digit
};

// A reference starting at i, when there is one.
bool ref_at(std::string_view s, std::size_t i, Ref& out) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    // A reference must start a token: after a letter, digit, '$', '.' or '_' the characters belong
    // to a longer name or number.
    if (i > 0) {
        const unsigned char prev = at(i - 1);
        if (is_alnum(prev) || prev == '$' || prev == '.' || prev == '_') return false;
    }
    std::size_t p = i;
    out.col_abs = p < n && at(p) == '$';
    if (out.col_abs) ++p;
    std::size_t letters = 0;
    out.col = 0;
    // At most three letters, so col never exceeds 18278 ("ZZZ"); a fourth letter rejects the whole
    // candidate rather than shortening it.
    while (p < n && is_upper(at(p))) {
        if (++letters > 3) return false;
        out.col = out.col * 26 + (at(p) - 'A' + 1);
        ++p;
    }
    if (letters == 0) return false;
    out.row_abs = p < n && at(p) == '$';
    if (out.row_abs) ++p;
    // The row needs a first digit other than zero, so "A0" and "A01" are not references.
    if (p >= n || !is_digit(at(p)) || at(p) == '0') return false;
    std::size_t digits = 0;
    out.row = 0;
    while (p < n && is_digit(at(p))) {
        if (++digits > 7) return false;
        out.row = out.row * 10 + (at(p) - '0');
        ++p;
    }
    // A following letter, digit, '!', '(' and the like marks a longer name, a sheet prefix or a
    // function call, so "LOG10(" and "A1!" are not references.
    if (p < n) {
        const unsigned char next = at(p);
        if (is_alnum(next) || next == '!' || next == '$' || next == '(' || next == '.' || next == '_') return false;
    }
    out.end = p;
    return true;
}

// Calls lit(begin, end) for every non-empty literal gap and ref(Ref) for
// every reference, in order.
template <class OnLit, class OnRef>
void scan(std::string_view s, OnLit&& lit, OnRef&& ref) {
    const std::size_t n = s.size();
    // gap is where the pending literal began; quoted runs stay inside it and reach lit together
    // with the text around them.
    std::size_t gap = 0, i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            // A quoted run, doubled quotes inside, is literal text.
            std::size_t p = i + 1;
            for (;;) {
                // An unterminated quote runs to the end of the text.
                if (p >= n) break;
                if (s[p] == c) {
                    if (p + 1 < n && s[p + 1] == c) {
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                ++p;
            }
            i = p;
            continue;
        }
        Ref r;
        // Only an upper-case letter or '$' can begin a reference, so lower-case "a1" stays
        // literal.
        if ((is_upper(static_cast<unsigned char>(c)) || c == '$') && ref_at(s, i, r)) {
            if (i > gap) lit(gap, i);
            ref(r);
            i = gap = r.end;
            continue;
        }
        ++i;
    }
    if (n > gap) lit(gap, n);
}

// Bijective base 26: for 28, --col gives 27, 27 % 26 = 1 is 'B' and col becomes 1; then 0 is 'A',
// giving "AB". Three buffer bytes hold columns up to 18278 only, which in_sheet checks before
// every call.
void append_col(std::int64_t col, std::string& out) {
    char buf[3];
    int k = 3;
    while (col > 0) {
        --col;
        buf[--k] = static_cast<char>('A' + col % 26);
        col /= 26;
    }
    out.append(buf + k, static_cast<std::size_t>(3 - k));
}

// The absolute column or row of a part for the holding cell.
std::int64_t resolve(const Part& p, std::int64_t row, std::int64_t column) {
    if (p.absolute) return p.value;
    return p.value + (p.kind == Part::ColRef ? column : row);
}

}  // namespace

std::uint64_t shape_hash(std::string_view text, std::int64_t row, std::int64_t column) {
    FxHasher h;
    scan(
        text,
        [&](std::size_t a, std::size_t b) {
            // The length after the bytes keeps literals apart that differ only by trailing zero
            // bytes, since bytes() pads its last word with zeros.
            h.word(0);
            h.bytes(text.substr(a, b - a));
            h.word(b - a);
        },
        [&](const Ref& r) {
            // Tags 1/2 and 3/4 tell relative from absolute column and row, so $B2 and B2 differ.
            // Relative parts hash their offset: C5 held at row 5, column 2 hashes column offset 1
            // and row offset 0, exactly as D6 held at row 6, column 3 does.
            h.word(r.col_abs ? 2 : 1);
            h.word(static_cast<std::uint64_t>(r.col_abs ? r.col : r.col - column));
            h.word(r.row_abs ? 4 : 3);
            h.word(static_cast<std::uint64_t>(r.row_abs ? r.row : r.row - row));
        });
    return h.finish();
}

Template build(std::string_view text, std::int64_t row, std::int64_t column) {
    Template parts;
    scan(
        text,
        [&](std::size_t a, std::size_t b) {
            Part p;
            p.lit.assign(text.substr(a, b - a));
            parts.push_back(std::move(p));
        },
        [&](const Ref& r) {
            // Each reference yields a ColRef and then a RowRef; render_into and matches rely on
            // this order to put the row's '$' between the letters and the digits.
            parts.push_back(Part{Part::ColRef, r.col_abs, r.col_abs ? r.col : r.col - column, {}});
            parts.push_back(Part{Part::RowRef, r.row_abs, r.row_abs ? r.row : r.row - row, {}});
        });
    return parts;
}

// Whether a reference's value can stand in the formula: a reference moved
// by the translation must stay on the sheet; an absolute one is as written.
static bool in_sheet(const Part& p, std::int64_t v) {
    // Absolute columns are bounded by what append_col can write (three letters), and absolute rows
    // only from below; a moved reference must land within XFD1048576.
    if (p.absolute) return p.kind == Part::ColRef ? (v >= 1 && v <= 18278) : v >= 1;
    return v >= 1 && v <= (p.kind == Part::ColRef ? kMaxCol : kMaxRow);
}

// A template built at B3 from "=A2" holds a column offset of -1 and a row offset of -1. Rendered
// at row 10, column 2 it gives "=A9"; at row 1 the row becomes 0 and rendering fails.
bool render_into(const Template& parts, std::int64_t row, std::int64_t column, std::string& out) {
    for (const Part& p : parts) {
        if (p.kind == Part::Lit) {
            out += p.lit;
            continue;
        }
        const std::int64_t v = resolve(p, row, column);
        if (!in_sheet(p, v)) return false;
        if (p.absolute) out.push_back('$');
        if (p.kind == Part::ColRef) {
            append_col(v, out);
        } else {
            // Twenty bytes hold any int64 in decimal, sign included.
            char digits[20];
            out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
        }
    }
    return true;
}

bool matches(const Template& parts, std::string_view text, std::int64_t row, std::int64_t column) {
    // An empty template, as built from empty text, matches nothing.
    if (parts.empty()) return false;
    std::size_t pos = 0;
    std::string piece;
    for (const Part& p : parts) {
        if (p.kind == Part::Lit) {
            // substr clamps at the end of text, so a text shorter than the literal compares
            // unequal instead of throwing.
            if (text.substr(pos, p.lit.size()) != p.lit) return false;
            pos += p.lit.size();
            continue;
        }
        const std::int64_t v = resolve(p, row, column);
        if (!in_sheet(p, v)) return false;
        if (p.absolute) {
            if (pos >= text.size() || text[pos] != '$') return false;
            ++pos;
        }
        piece.clear();
        if (p.kind == Part::ColRef)
            append_col(v, piece);
        else
            piece = std::to_string(v);
        if (text.substr(pos, piece.size()) != piece) return false;
        pos += piece.size();
    }
    // Each part matched as a prefix; the text must also end exactly where the rendering does.
    return pos == text.size();
}

}  // namespace corvel::ftemplate
