// The data types of a cell as its t attribute names them, under the codes
// the readers, the cell store and the writer keep them by.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvel {

enum DTCode : std::int8_t { kDtN, kDtS, kDtF, kDtB, kDtE, kDtD, kDtInline, kDtOther = -1 };

// By code; each name is a NUL-terminated literal.
inline constexpr std::string_view kDtNames[7] = {"n", "s", "f", "b", "e", "d", "inlineStr"};

}  // namespace corvel
