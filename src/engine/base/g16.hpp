// Numbers as the host writes them into cells: integers as printf's "%.16g"
// writes them, floats in the shortest form that reads back as the same double.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::g16 {

// Room for the longest text written below ("-1.7976931348623157e+308",
// "-0.00012345678901234567" and the like).
constexpr std::size_t kMaxChars = 48;

// An integer as "%.16g" prints it: itself up to 2^53 in magnitude, rounded
// to 16 significant digits beyond.  Written into `out` (kMaxChars bytes at
// least); returns the length.
std::size_t int_chars(std::int64_t i, char* out);
// A finite float as the host's repr gives it: the shortest digits that read
// back as the same double, in fixed notation for decimal exponents from -4
// to 15 and as d.ddde+XX beyond, with no ".0" after an integral value.
// Written into `out` (kMaxChars bytes at least); returns the length.
std::size_t float_chars(double x, char* out);

}  // namespace corvel::g16
