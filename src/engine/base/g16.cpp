/*
 * Formats integers and doubles as the host writes numbers into cells, with std::to_chars producing
 * every digit. int_chars prints exact integers directly and sends larger ones through a double and
 * format_chars to match "%.16g". float_chars prints integral doubles as integers. For other
 * doubles it takes to_chars' shortest round-trip digits in scientific form and lays them out again
 * in fixed or exponent notation.
 */
#include "base/g16.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvel::g16 {

namespace {

// printf's formatting, correctly rounded, without printf's arbitrary-precision
// arithmetic: to_chars with a precision.
std::size_t format_chars(double x, char* out) {
    // In general format, precision 16 chooses fixed or exponent notation and drops trailing zeros
    // as "%.16g" does: 10^17 gives "1e+17".
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, x, std::chars_format::general, 16).ptr - out);
}

}  // namespace

std::size_t int_chars(std::int64_t i, char* out) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    // Up to 2^53 every integer is exact in a double, so its own digits equal the "%.16g" result.
    // Beyond that, 2^53 + 1 converts to 2^53 first and prints as 9007199254740992.
    if (i >= -kExact && i <= kExact) return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, i).ptr - out);
    return format_chars(static_cast<double>(i), out);
}

std::size_t float_chars(double x, char* out) {
    // -0.0 is kept out so its sign survives: the scientific path below turns "-0e+00" into "-0".
    if (x == std::trunc(x) && std::fabs(x) < 1e16 && !(x == 0 && std::signbit(x)))
        return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, static_cast<std::int64_t>(x)).ptr - out);
    // The shortest digits that read back as x, from to_chars in scientific
    // form ([-]d[.ddd]e[+-]XX), laid out again as repr lays them out.
    char sci[kMaxChars];
    const char* const end = std::to_chars(sci, sci + kMaxChars, x, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[24];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    // p rests on 'e'; the exponent's sign follows it, and its digits start two places past it.
    const bool neg_exp = p + 1 < end && p[1] == '-';
    for (p += 2; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg_exp) exp = -exp;
    if (exp >= -4 && exp <= 15) {
        if (exp < 0) {
            // 0.000ddd: -exp - 1 zeros after the point.
            *o++ = '0';
            *o++ = '.';
            // For 1.5e-3 the digits are "15" and exp is -3, so two zeros follow the point, giving
            // "0.0015".
            for (int k = 0; k < -exp - 1; ++k) *o++ = '0';
            std::memcpy(o, digits, static_cast<std::size_t>(nd));
            o += nd;
        } else {
            const int whole = exp + 1;
            // For 123.45 the digits are "12345" and exp is 2, so whole is 3 and the output is
            // "123" then ".45".
            if (nd <= whole) {
                std::memcpy(o, digits, static_cast<std::size_t>(nd));
                o += nd;
                for (int k = nd; k < whole; ++k) *o++ = '0';
            } else {
                std::memcpy(o, digits, static_cast<std::size_t>(whole));
                o += whole;
                *o++ = '.';
                std::memcpy(o, digits + whole, static_cast<std::size_t>(nd - whole));
                o += nd - whole;
            }
        }
    } else {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(nd - 1));
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        // Exponents take at least two digits, as in "1.5e-07" or "1e+20".
        if (a < 10) *o++ = '0';
        o = std::to_chars(o, out + kMaxChars, a).ptr;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace corvel::g16
