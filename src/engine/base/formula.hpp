// Formula tokenizer and shared-formula translator.
//
// The tokenizer splits an A1-notation formula into the same tokens, with the
// same error messages, as the package's Python tokenizer (corvel.formula).
// Operands holding non-ASCII text are refused with NeedPython, because
// Python's number parser accepts non-ASCII digits and spaces that this code
// does not reproduce.  The translator compiles a shared formula once into
// text and reference segments and renders it for any destination cell with
// integer arithmetic and appends only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::formula {

enum class TokenType : std::uint8_t { Literal, Operand, Func, Array, Paren, Sep, OpPre, OpIn, OpPost, Wspace };
enum class TokenSubtype : std::uint8_t { None, Text, Number, Logical, Error, Range, Open, Close, Arg, Row };

struct Token {
    std::string value;
    TokenType type;
    TokenSubtype subtype;
};

struct FormulaError {
    enum Kind : std::uint8_t { Tokenizer, Translator, PopEmpty, NeedPython };
    Kind kind = Tokenizer;
    std::string message;  // Tokenizer and Translator only
};

// Splits `formula` (UTF-8); false with `err` set on failure.
bool tokenize(std::string_view formula, std::vector<Token>& out, FormulaError& err);

// `s` without leading and trailing white space as Python's str.strip() sees it.
std::string_view py_strip(std::string_view s);

// Whether Python's float() accepts the ASCII text `s` (surrounding white
// space allowed).
bool py_float_accepts(std::string_view s);

class Translator {
public:
    // Tokenizes and compiles; false with `err` (a tokenizer error) on failure.
    static bool make(std::string_view formula, std::int64_t origin_row, std::int64_t origin_col, Translator& out,
                     FormulaError& err);

    // Appends the formula as it reads at `dest` (row, column), or unmoved
    // without one.  The only failure is "Formula out of range"; `out` may then
    // hold a partial rendering.
    bool translate_into(std::optional<std::pair<std::int64_t, std::int64_t>> dest, std::string& out,
                        FormulaError& err) const;
    bool translate(std::optional<std::pair<std::int64_t, std::int64_t>> dest, std::string& out,
                   FormulaError& err) const;

    const std::vector<Token>& tokens() const noexcept { return tokens_; }

private:
    struct Seg {
        enum Kind : std::uint8_t { Text, Row, Col };
        Kind kind;
        std::int64_t n;      // Row: row number; Col: column index
        std::string text;    // Text
    };
    void push_text(std::string_view s);
    void compile_range(std::string_view text);
    void compile_row(std::string_view text);

    template <class Sink>
    bool render(std::int64_t dr, std::int64_t dc, Sink& sink, FormulaError& err) const;

    std::vector<Token> tokens_;
    std::vector<Seg> segs_;
    std::size_t max_len_ = 0;  // longest possible rendering, for the stack-buffer path
    std::int64_t origin_row_ = 0, origin_col_ = 0;
};

// Column letters of an index in 1..18278 (bijective base 26, capitals).
void append_column_letters(std::string& out, std::int64_t col);

}  // namespace corvel::formula
