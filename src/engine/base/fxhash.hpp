// The cell store's hasher: a fast multiplicative word hash with a final mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvel {

class FxHasher {
public:
    void word(std::uint64_t w) noexcept {
        state_ = (((state_ << 5) | (state_ >> 59)) ^ w) * kK;
    }
    // The bytes as little-endian words, the last one padded with zeros.
    void bytes(std::string_view s) noexcept {
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) word(load(s.data() + i, 8));
        if (i < s.size()) word(load(s.data() + i, s.size() - i));
    }
    std::uint64_t finish() const noexcept {
        std::uint64_t x = state_;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return x;
    }

private:
    static constexpr std::uint64_t kK = 0x517cc1b727220a95ull;
    static std::uint64_t load(const char* p, std::size_t n) noexcept {
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < n; ++k) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
        return w;
    }
    std::uint64_t state_ = 0;
};

// For hash maps keyed by 64-bit words.
struct FxWordHash {
    std::size_t operator()(std::uint64_t key) const noexcept {
        FxHasher h;
        h.word(key);
        return static_cast<std::size_t>(h.finish());
    }
};

}  // namespace corvel
