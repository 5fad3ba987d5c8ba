#include "g16.hpp"

#include <cmath>
#include <cstdio>

namespace corvel::g16 {

std::string format(double x) {
    // glibc's printf rounds correctly (half to even on exact ties), as the
    // host's own formatting does.
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.16g", x);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string of_int(std::int64_t i) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (i >= -kExact && i <= kExact) return std::to_string(i);
    return format(static_cast<double>(i));
}

std::string of_float(double x) {
    if (x == std::trunc(x) && std::fabs(x) < 1e16 && !(x == 0 && std::signbit(x)))
        return std::to_string(static_cast<std::int64_t>(x));
    return format(x);
}

}  // namespace corvel::g16
