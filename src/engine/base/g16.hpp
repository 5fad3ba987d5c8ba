// Numbers as the host writes them into cells: printf's "%.16g".
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::g16 {

// Room for the longest text written below ("-1.234567890123456e-308" and
// the like) and for the fixed-size copies of the fast path.
constexpr std::size_t kMaxChars = 48;

// An integer as "%.16g" prints it: itself up to 2^53 in magnitude, rounded
// to 16 significant digits beyond.  Written into `out` (kMaxChars bytes at
// least); returns the length.
std::size_t int_chars(std::int64_t i, char* out);
// A finite float as "%.16g", with integral values below 1e16 printed
// directly.  Written into `out` (kMaxChars bytes at least); returns the length.
std::size_t float_chars(double x, char* out);

}  // namespace corvel::g16
