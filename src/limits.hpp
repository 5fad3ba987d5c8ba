// The extent of a worksheet: the largest row and column numbers a sheet
// has (XFD1048576).  References past them name no cell.
#pragma once

#include <cstdint>

namespace corvel::utils {

constexpr std::int64_t kMaxRow = 1048576;
constexpr std::int64_t kMaxColumn = 16384;

}  // namespace corvel::utils
