// Objects of the host's __slots__ cell classes, created without running
// Python code: allocate with the type's allocator, store the slot values
// straight at the offsets published by the classes' member descriptors.
#pragma once

#include "base/error.hpp"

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
    bool distinct_ = true;  // no slot named twice
};

// Reads a fixed list of attributes from objects, straight from their
// __slots__ where their class keeps them there: a plain object member slot,
// or a class attribute that is not a descriptor (with no instance __dict__
// to shadow it), the class using the generic attribute lookup.  What it
// learnt of a class holds while the class's version tag is unchanged (any
// change to the class or its bases clears the tag).  Every other attribute,
// an empty slot and any other class go through PyObject_GetAttr, so the
// results (and errors) are the interpreter's own.
class AttrCache {
public:
    // `names` are borrowed for the cache's lifetime (interned strings).
    explicit AttrCache(std::vector<PyObject*> names);
    // A new reference to attribute i of `obj`, or null with an exception.
    // Inline for the class last seen, unchanged since.
    Ref get(PyObject* obj, std::size_t i) {
        PyTypeObject* type = Py_TYPE(obj);
        if (reinterpret_cast<PyObject*>(type) == type_.get() && type->tp_version_tag == version_ &&
            PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) [[likely]] {
            const Py_ssize_t at = where_[i];
            if (at >= 0) {
                if (PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + at)) return Ref::borrow(v);
            } else if (at == kConstant) {
                return Ref::borrow(constants_[i].get());
            }
        }
        return get_slow(obj, i);
    }
    int traverse(visitproc visit, void* arg) const;
    void reset() noexcept;

private:
    Ref get_slow(PyObject* obj, std::size_t i);
    void learn(PyTypeObject* type);

    static constexpr Py_ssize_t kConstant = -1;
    static constexpr Py_ssize_t kGeneric = -2;
    std::vector<PyObject*> names_;
    Ref type_;
    unsigned int version_ = 0;
    std::vector<Py_ssize_t> where_;  // slot offset, kConstant or kGeneric
    std::vector<Ref> constants_;
};

}  // namespace corvel
