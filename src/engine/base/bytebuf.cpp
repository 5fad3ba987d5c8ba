/*
 * Keeps a malloc'd block of cap_ + 1 bytes so the byte after the last valid one always holds a
 * NUL. append grows the block by doubling, and drop_front shifts the remaining bytes down.
 */
#include "base/bytebuf.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvel {

ByteBuf::ByteBuf(std::size_t initial) : cap_(initial) {
    data_ = static_cast<std::uint8_t*>(std::malloc(cap_ + 1));
    if (!data_) throw std::bad_alloc();
    data_[0] = 0;
}

ByteBuf::~ByteBuf() { std::free(data_); }

void ByteBuf::grow(std::size_t need) {
    // Doubles the capacity until need fits, e.g. cap 8 and need 20 give 32; the extra byte is for
    // the sentinel.
    std::size_t cap = cap_;
    while (cap < need) cap *= 2;
    auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap + 1));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
}

void ByteBuf::append(const char* p, std::size_t n) {
    if (len_ + n > cap_) [[unlikely]]
        grow(len_ + n);
    std::memcpy(data_ + len_, p, n);
    len_ += n;
    data_[len_] = 0;
}

void ByteBuf::drop_front(std::size_t n) noexcept {
    std::memmove(data_, data_ + n, len_ - n);
    len_ -= n;
    data_[len_] = 0;
}

}  // namespace corvel
