// Byte source: the engine's view of a Python file-like object.
//
// Each pull calls source.read(65536) once and appends the returned bytes to the
// caller's buffer.  Only bytes (or subclasses) are accepted; an empty result is
// the end of input.  The source is never opened, seeked, rewound or closed here.
#pragma once

#include "base/error.hpp"

#include <cstddef>

namespace corvel {

class ByteBuf;

class PyFileSource {
public:
    static constexpr long kChunk = 65536;

    // Takes a new reference to `obj` (borrowed from the caller).
    explicit PyFileSource(PyObject* obj) noexcept : obj_(Ref::borrow(obj)) {}

    // Appends one chunk to `buf`.  `got` is set to false at end of input.
    // A raising read() or a non-bytes result yields a Source status.
    Status pull(ByteBuf& buf, bool& got);
    PyObject* object() const noexcept { return obj_.get(); }

private:
    Ref obj_;
};

}  // namespace corvel
