// The readers' input buffer: a growable byte buffer that keeps a NUL byte
// just past its last valid byte, so that byte-class loops can run without
// bounds checks.  Growth failure throws std::bad_alloc, which the module
// boundary turns into MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel {

// Growable byte buffer that keeps a NUL byte just past its last valid byte.
class ByteBuf {
public:
    // `initial`: usable bytes allocated up front (at least 1).
    explicit ByteBuf(std::size_t initial);
    ~ByteBuf();
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return len_; }
    std::size_t capacity() const noexcept { return cap_; }
    void append(const char* p, std::size_t n);
    // Drops the first n bytes, moving the rest to the front.
    void drop_front(std::size_t n) noexcept;

private:
    void grow(std::size_t need);
    std::uint8_t* data_;
    std::size_t len_ = 0;
    std::size_t cap_;  // usable bytes; one more is allocated for the sentinel
};

}  // namespace corvel
