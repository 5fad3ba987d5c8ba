// Shared helpers: Python strings from validated UTF-8.
#pragma once

#include "ref.hpp"

#include <string_view>

namespace corvel::utils {

// A str from text the reader has already validated as UTF-8.  Short strings
// are decoded directly into the str's storage, which beats the generic
// decoder's grow-and-shrink writer for the short cell and item texts that
// dominate workbooks.
Ref str_from_valid_utf8(std::string_view s);
// A str from text known to be pure ASCII.
Ref str_from_ascii(std::string_view s);

}  // namespace corvel::utils
