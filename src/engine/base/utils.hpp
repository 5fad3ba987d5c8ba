// Shared helpers: byte-string sets, Python strings from validated UTF-8,
// the simple number and coordinate scanners.
#pragma once

#include "base/limits.hpp"
#include "base/ref.hpp"
#include "base/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvel {

// Set of byte strings that can be probed with a string_view.
struct BytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ByteSet = std::unordered_set<std::string, BytesHash, std::equal_to<>>;

}  // namespace corvel

namespace corvel::utils {

// A str from text the reader has already validated as UTF-8.  Short strings
// are decoded directly into the str's storage, which beats the generic
// decoder's grow-and-shrink writer for the short cell and item texts that
// dominate workbooks.
Ref str_from_valid_utf8(std::string_view s);
// The same when the text's shape is already known from its checking pass.
Ref str_from_utf8_shape(std::string_view s, utf8::Shape shape);
// A str from text known to be pure ASCII.
Ref str_from_ascii(std::string_view s);

}  // namespace corvel::utils

namespace corvel::utils {

// An optional '-' and 1 to 18 decimal digits.
bool parse_i64_simple(std::string_view s, std::int64_t& out);
// Optional sign, digits, optional '.' and digits (at least one mantissa digit
// in all), optional exponent; converted with correct rounding.
bool parse_float_simple(std::string_view s, double& out);
// Appends `s` escaped for a double-quoted attribute value: the markup
// characters and the white space an XML reader would normalise.
void escape_attr_into(std::string_view s, std::string& out);
// "A1".."ZZZ999999999": 1-3 capitals, 1-9 digits without a leading zero,
// column at most 18278.
bool parse_coordinate(std::string_view s, std::int64_t& row, std::int64_t& col);

}  // namespace corvel::utils
