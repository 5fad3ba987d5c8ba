#include "g16.hpp"

#include <cmath>
#include <charconv>

namespace corvel::g16 {

std::string format(double x) {
    // to_chars with a precision is printf's formatting, correctly rounded,
    // without printf's arbitrary-precision arithmetic.
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 16);
    return std::string(buf, res.ptr);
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
