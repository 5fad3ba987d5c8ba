#include "base/g16.hpp"

#include <cmath>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace corvel::g16 {

namespace {

// printf's formatting, correctly rounded, without printf's arbitrary-precision
// arithmetic: to_chars with a precision.
std::size_t format_chars(double x, char* out) {
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, x, std::chars_format::general, 16).ptr - out);
}

}  // namespace

std::size_t int_chars(std::int64_t i, char* out) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (i >= -kExact && i <= kExact) return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, i).ptr - out);
    return format_chars(static_cast<double>(i), out);
}

namespace {

// The eight ASCII digits of v < 10^8, the first in the lowest byte, with
// no table and no loop: v is split in halves of four digits held in the two
// 32-bit lanes of one word, then in pairs held in 16-bit lanes, then in
// digits held in bytes; each division by a small constant is a
// multiplication and a shift exact for the lane's range.
std::uint64_t ascii8(std::uint32_t v) {
    const std::uint64_t t = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
    const std::uint64_t hundreds = ((t * 10486) >> 20) & 0x0000007F0000007FULL;
    const std::uint64_t u = hundreds | ((t - hundreds * 100) << 16);
    const std::uint64_t tens = ((u * 103) >> 10) & 0x000F000F000F000FULL;
    return (tens | ((u - tens * 10) << 8)) | 0x3030303030303030ULL;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A double as the sum of two halves of at most 26 significant bits each
// (Veltkamp's split), so that products of halves are exact doubles.
struct Halves {
    double hi, lo;
};
constexpr Halves split(double v) {
    const double c = 134217729.0 * v;  // 2^27 + 1
    const double hi = c - (c - v);
    return {hi, v - hi};
}
constexpr auto kPow10Halves = [] {
    std::array<Halves, 20> t{};
    for (int i = 0; i < 20; ++i) t[i] = split(kPow10[i]);
    return t;
}();

// The rounding error of y = a * s (round to nearest, no overflow or
// underflow): a * s == y + the result exactly, by Dekker's product.  It
// needs no fused multiply-add, which the baseline x86-64 build would call
// libm for; g16.cpp is compiled without contraction so that the compiler
// does not fuse these steps either.
double product_error(double a, const Halves& s, double y) {
    const Halves ah = split(a);
    return ((ah.hi * s.hi - y) + ah.hi * s.lo + ah.lo * s.hi) + ah.lo * s.lo;
}

// v rounded to an integer, halfway cases to even, for |v| < 2^52: adding
// and taking away 2^52 leaves no bits below the units (the default rounding
// mode, which the interpreter never changes; no libm call).
double round_even(double v) {
    constexpr double kTwo52 = 4503599627370496.0;
    return v >= 0 ? (v + kTwo52) - kTwo52 : (v - kTwo52) + kTwo52;
}

// The sixteen significant digits of a (1e-4 <= a < 1e16) as an integer N,
// 1e15 <= N < 1e16, with a's decimal exponent: N * 10^(e - 15) is a rounded
// to sixteen digits.  False where the rounding cannot be settled quickly (a
// value within a hair of halfway, or a out of range); the caller then formats
// the slow way.
bool sixteen_digits(double a, std::int64_t& n, int& e) {
    // 2^(e2-1) <= a < 2^e2, from the exponent bits (a subnormal a gives an
    // exponent far below the range and is refused).
    const int e2 = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7FF) - 1022;
    // floor((e2 - 1) * log10(2)) in integers (exact while |e2 - 1| < 681);
    // it is the exponent of 2^(e2-1), so the loop below may move it by one.
    e = ((e2 - 1) * 1233) >> 12;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (e < -4 || e > 15) return false;
        // a * 10^(15 - e) exactly is y + r: the product rounded, and its
        // rounding error.
        const double y = a * kPow10[15 - e];
        const double r = product_error(a, kPow10Halves[15 - e], y);
        // From 2^52 on, every double is an integer.
        const double n0 = y < 4503599627370496.0 ? round_even(y) : y;
        const double t0 = (y - n0) + r;  // y - n0 is exact: n0 is within one unit of y
        const double adj = round_even(t0);
        const double t = t0 - adj;
        if (std::fabs(t) > 0.4999999) return false;  // too near a tie to trust
        n = static_cast<std::int64_t>(n0) + static_cast<std::int64_t>(adj);
        if (n >= 10'000'000'000'000'000) {
            ++e;  // the estimate was one low, or the value rounded up to the next power of ten
            if (n == 10'000'000'000'000'000) {
                n = 1'000'000'000'000'000;
                return e <= 15;
            }
            continue;
        }
        if (n < 1'000'000'000'000'000) {
            --e;  // the estimate was one high
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace

std::size_t float_chars(double x, char* out) {
    if (x == std::trunc(x) && std::fabs(x) < 1e16 && !(x == 0 && std::signbit(x)))
        return static_cast<std::size_t>(std::to_chars(out, out + kMaxChars, static_cast<std::int64_t>(x)).ptr - out);
    // Fixed notation (a decimal exponent from -4 to 15), the common case,
    // written from the sixteen digits; anything else the slow way.
    std::int64_t n;
    int e;
    if (!std::isfinite(x) || x == 0 || !sixteen_digits(std::fabs(x), n, e)) return format_chars(x, out);
    // The digits in two halves of eight, each made in a register and
    // stored whole: a text put together in memory byte by byte and then
    // copied out in larger pieces stalls on every cell.
    constexpr std::uint64_t kZeros8 = 0x3030303030303030ULL;
    const auto hi = static_cast<std::uint32_t>(n / 100'000'000), lo = static_cast<std::uint32_t>(n % 100'000'000);
    const std::uint64_t a = ascii8(hi), b = lo ? ascii8(lo) : kZeros8;
    // Significant digits: sixteen less the trailing zeros (n >= 1e15, so the
    // first digit is not a zero).
    const int k = lo ? 16 - std::countl_zero(b ^ kZeros8) / 8 : 8 - std::countl_zero(a ^ kZeros8) / 8;
    auto put8 = [](char* d, std::uint64_t w) {
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);  // first digit first
        std::memcpy(d, &w, 8);
    };
    char* p = out;
    if (x < 0) *p++ = '-';
    if (e >= 0) {
        const int whole = e + 1;  // 1 to 16 digits before the point
        put8(p, a);
        put8(p + 8, b);
        if (k <= whole) return static_cast<std::size_t>(p + whole - out);  // digits from k on are zeros
        // k > whole: whole is at most 15.  The digits from `whole` on move one
        // place up for the point; the stores after a shifted word write over
        // the zero bytes shifted in.
        if (whole < 8) {
            put8(p + whole + 1, a >> (8 * whole));
            put8(p + 9, b);
        } else if (whole > 8) {
            put8(p + whole + 1, b >> (8 * (whole - 8)));
        } else {
            put8(p + 9, b);
        }
        p[whole] = '.';
        p += k + 1;
    } else {
        // 0.000ddd: -e - 1 zeros (0 to 3) after the point.
        std::memcpy(p, "0.000000", 8);
        p += 2 + (-e - 1);
        put8(p, a);
        put8(p + 8, b);
        p += k;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace corvel::g16
