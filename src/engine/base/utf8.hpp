// UTF-8 encoding and decoding of single code points, and the one checking
// pass over untrusted text.
//
// The decoder trusts its input: callers pass text that the XML reader has
// already validated or that came out of a Python str, so no sequence is
// truncated, overlong or a surrogate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvel::utf8 {

inline void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point of the valid sequence at p; returns the sequence's length.
inline std::size_t decode_one(const std::uint8_t* p, std::uint32_t& c) {
    const std::uint32_t b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if (b < 0xE0) {
        c = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (b < 0xF0) {
        c = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    c = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
}

// What building a str from valid UTF-8 needs to know in advance: the length
// in code points and the largest lead byte (below 0x80: pure ASCII).
struct Shape {
    std::size_t chars = 0;
    std::uint8_t maxlead = 0;
};

// Checks n bytes and measures them in the same pass.  Returns 0 when they
// are valid UTF-8 of XML characters' code points (filling `shape`), 1 when
// they are not UTF-8 (overlong, surrogate, above U+10FFFF, truncated), 2 for
// U+FFFE or U+FFFF.
inline int check(const std::uint8_t* p, std::size_t n, Shape& shape) {
    const std::uint8_t* e = p + n;
    std::size_t multi = 0;  // bytes beyond the first of multi-byte sequences
    std::uint8_t maxlead = 0;
    while (p < e) {
        std::uint8_t c = *p;
        if (c < 0x80) {
            // ASCII eight bytes at a time.
            ++p;
            while (e - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (w & 0x8080808080808080ull) break;
                p += 8;
            }
            continue;
        }
        maxlead = c > maxlead ? c : maxlead;
        if (c < 0xC2) return 1;
        if (c < 0xE0) {
            if (e - p < 2 || (p[1] & 0xC0) != 0x80) return 1;
            p += 2;
            multi += 1;
            continue;
        }
        if (c < 0xF0) {
            if (e - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 1;
            if (c == 0xE0 && p[1] < 0xA0) return 1;   // overlong
            if (c == 0xED && p[1] >= 0xA0) return 1;  // surrogates
            if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 2;
            p += 3;
            multi += 2;
            continue;
        }
        if (c < 0xF5) {
            if (e - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                return 1;
            if (c == 0xF0 && p[1] < 0x90) return 1;   // overlong
            if (c == 0xF4 && p[1] >= 0x90) return 1;  // above U+10FFFF
            p += 4;
            multi += 3;
            continue;
        }
        return 1;
    }
    shape.chars = n - multi;
    shape.maxlead = maxlead;
    return 0;
}

}  // namespace corvel::utf8
