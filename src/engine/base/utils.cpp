#include "base/utils.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <charconv>

namespace corvel::utils {

namespace {
template <class Out>
void decode_into(const std::uint8_t* p, const std::uint8_t* e, Out* out) {
    while (p < e) {
        std::uint32_t c;
        p += utf8::decode_one(p, c);
        *out++ = static_cast<Out>(c);
    }
}
}  // namespace

Ref str_from_ascii(std::string_view s) {
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    if (str) std::memcpy(PyUnicode_DATA(str.get()), s.data(), s.size());
    return str;
}

Ref str_from_valid_utf8(std::string_view s) {
    // One pass for the length in code points and the widest lead byte.
    utf8::Shape shape;
    std::size_t continuation = 0;
    for (char ch : s) {
        const auto b = static_cast<std::uint8_t>(ch);
        continuation += (b & 0xC0) == 0x80;
        shape.maxlead = b > shape.maxlead ? b : shape.maxlead;
    }
    shape.chars = s.size() - continuation;
    return str_from_utf8_shape(s, shape);
}

Ref str_from_utf8_shape(std::string_view s, utf8::Shape shape) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* e = p + s.size();
    const auto len = static_cast<Py_ssize_t>(shape.chars);
    if (shape.maxlead < 0x80) {
        Ref str = Ref::steal(PyUnicode_New(len, 127));
        if (str) std::memcpy(PyUnicode_DATA(str.get()), p, s.size());
        return str;
    }
    if (shape.maxlead >= 0xF0) {
        Ref str = Ref::steal(PyUnicode_New(len, 0x10FFFF));
        if (str) decode_into(p, e, static_cast<Py_UCS4*>(PyUnicode_DATA(str.get())));
        return str;
    }
    // The widest lead byte fixes the kind: C2..C3 encode U+0080..U+00FF (one
    // byte per character), C4..EF encode U+0100..U+FFFF (two bytes).  Any
    // maximum within a kind's range gives the same compact layout.
    Py_UCS4 maxchar = shape.maxlead <= 0xC3 ? 0xFF : 0xFFFF;
    Ref str = Ref::steal(PyUnicode_New(len, maxchar));
    if (!str) return str;
    if (maxchar < 0x100)
        decode_into(p, e, static_cast<Py_UCS1*>(PyUnicode_DATA(str.get())));
    else
        decode_into(p, e, static_cast<Py_UCS2*>(PyUnicode_DATA(str.get())));
    return str;
}

}  // namespace corvel::utils

namespace corvel::utils {

bool parse_i64_simple(std::string_view s, std::int64_t& out) {
    std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    std::size_t n = s.size() - i;
    if (n < 1 || n > 18) return false;
    std::int64_t v = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return false;
        v = v * 10 + (s[j] - '0');
    }
    out = i ? -v : v;
    return true;
}

bool parse_float_simple(std::string_view s, double& out) {
    std::size_t i = 0;
    const bool neg = !s.empty() && s[0] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    // The digits as an integer while it stays below 2^53 (exact in a double).
    std::uint64_t m = 0;
    int frac = 0;
    bool exact = true;
    auto digit = [&](char ch) {
        m = m * 10 + static_cast<unsigned>(ch - '0');
        exact = exact && m <= (std::uint64_t{1} << 53);
        ++digits;
    };
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && exact) digit(s[i++]);
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && exact) digit(s[i++]), ++frac;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (!digits) return false;
    bool has_exp = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        has_exp = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t e = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
        if (!e) return false;
    }
    if (i != s.size()) return false;
    // Clinger's fast path: an integer below 2^53 divided by an exact power of
    // ten (at most 10^22) is one correctly rounded operation, the same double
    // as a full conversion.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (exact && !has_exp && frac <= 22) {
        const double v = static_cast<double>(m) / kPow10[frac];
        out = neg ? -v : v;
        return true;
    }
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto res = std::from_chars(b, s.data() + s.size(), out);
    // Out of range: from_chars leaves `out` alone; Python gives +-inf or 0.
    if (res.ec == std::errc::result_out_of_range) return false;
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parse_coordinate(std::string_view s, std::int64_t& row, std::int64_t& col) {
    std::size_t i = 0;
    std::int64_t c = 0;
    while (i < s.size() && i < 3 && s[i] >= 'A' && s[i] <= 'Z') c = c * 26 + (s[i++] - 'A' + 1);
    // Only positions a sheet has (XFD1048576 at most): others are left to
    // the slow path, which reports them.
    if (i == 0 || c > kMaxColumn) return false;
    std::size_t n = s.size() - i;
    if (n < 1 || n > 7 || s[i] == '0') return false;
    std::int64_t r = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return false;
        r = r * 10 + (s[j] - '0');
    }
    if (r > kMaxRow) return false;
    row = r;
    col = c;
    return true;
}

void escape_attr_into(std::string_view s, std::string& out) {
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
}

}  // namespace corvel::utils
