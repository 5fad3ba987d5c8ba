// Numbers as the host writes them into cells: printf's "%.16g".
#pragma once

#include <cstdint>
#include <string>

namespace corvel::g16 {

// x formatted as "%.16g" (x finite).
std::string format(double x);
// An integer as "%.16g" prints it: itself up to 2^53 in magnitude, rounded
// to 16 significant digits beyond.
std::string of_int(std::int64_t i);
// A float as "%.16g", with integral values below 1e16 printed directly.
std::string of_float(double x);

}  // namespace corvel::g16
