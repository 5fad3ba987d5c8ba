// Objects of the host's __slots__ cell classes, created without running
// Python code: allocate with the type's allocator, store the slot values
// straight at the offsets published by the classes' member descriptors.
#pragma once

#include "error.hpp"

#include <vector>

namespace corvel {

class SlotClass {
public:
    // Every name must be a plain __slots__ member of `cls` or of one of its
    // bases; TypeError "<name> is not a slot" / "<name> has unexpected slot
    // type" / the interpreter's "descriptor ... doesn't apply" otherwise.
    static Status make(PyObject* cls, const std::vector<const char*>& names, SlotClass& out);

    PyObject* cls() const noexcept { return cls_.get(); }
    // A new instance whose i-th named slot holds a new reference to values[i].
    Ref create(PyObject* const* values) const;
    std::size_t size() const noexcept { return offsets_.size(); }
    int traverse(visitproc visit, void* arg) const;
    void reset() noexcept;

private:
    Ref cls_;
    std::vector<Py_ssize_t> offsets_;
};

}  // namespace corvel
