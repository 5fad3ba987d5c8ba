/*
 * Builds instances of __slots__ classes and reads attributes from objects by going straight to the
 * byte offsets that member descriptors publish. SlotClass::make checks each named descriptor once
 * and records its offset. create then allocates an instance with the type's allocator and writes
 * new references at those offsets. AttrCache::learn sorts each name for one class into a slot
 * offset, a constant class attribute, or generic. get_slow relearns whenever the object's type or
 * version tag differs from the recorded one, and PyObject_GetAttr answers whatever the cache
 * cannot.
 */
#include "glue/slots.hpp"

#include <structmember.h>

#include <algorithm>
#include <utility>

namespace corvel {

Status SlotClass::make(PyObject* cls, const std::vector<const char*>& names, SlotClass& out) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "cell class must be a type");
        return Status::from_python();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // The exact MemberDescriptorType is what tells a __slots__ member apart from a property or any
    // other descriptor of the same name.
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return Status::from_python();
    Ref member_type = Ref::steal(PyObject_GetAttrString(types.get(), "MemberDescriptorType"));
    if (!member_type) return Status::from_python();
    std::vector<Py_ssize_t> offsets;
    offsets.reserve(names.size());
    for (const char* name : names) {
        Ref descr = Ref::steal(PyObject_GetAttrString(cls, name));
        if (!descr) return Status::from_python();
        // This is an exact type comparison, so an object of a subclass of the descriptor type is
        // refused too.
        if (reinterpret_cast<PyObject*>(Py_TYPE(descr.get())) != member_type.get()) {
            PyErr_Format(PyExc_TypeError, "%s is not a slot", name);
            return Status::from_python();
        }
        const auto* md = reinterpret_cast<PyMemberDescrObject*>(descr.get());
        const PyMemberDef* def = md->d_member;
        // create stores a PyObject* at each offset, and only a T_OBJECT_EX member keeps one there.
        if (def->type != T_OBJECT_EX) {
            PyErr_Format(PyExc_TypeError, "%s has unexpected slot type", name);
            return Status::from_python();
        }
        // The offset is only meaningful inside instances of the descriptor's
        // own class: one borrowed from an unrelated class would point past
        // the end of ours.  Refused as the interpreter refuses it.
        PyTypeObject* owner = md->d_common.d_type;
        if (!PyType_IsSubtype(type, owner)) {
            PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                         name, owner->tp_name, type->tp_name);
            return Status::from_python();
        }
        offsets.push_back(def->offset);
    }
    // Duplicates show up as equal neighbours after sorting a copy: names a, b, a at offsets 16,
    // 24, 16 sort to 16, 16, 24, so distinct_ is false. offsets_ itself keeps the callers' order,
    // because create pairs it with values[i].
    std::vector<Py_ssize_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    out.distinct_ = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    out.cls_ = Ref::borrow(cls);
    out.offsets_ = std::move(offsets);
    return Status();
}

Ref SlotClass::create(PyObject* const* values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.get());
    // No __new__ or __init__ runs, so the instance holds only what the loops below store.
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    Ref obj = Ref::steal(alloc(type, 0));
    // A failed allocation returns the null Ref, leaving the allocator's exception pending.
    if (!obj) return obj;
    char* base = reinterpret_cast<char*>(obj.get());
    if (distinct_) {
        // Every slot is fresh (zeroed) and written once.
        for (std::size_t i = 0; i < offsets_.size(); ++i)
            *reinterpret_cast<PyObject**>(base + offsets_[i]) = Ref::borrow(values[i]).release();
        return obj;
    }
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        // Fresh slots are zeroed; a name given twice finds its slot filled,
        // and the later value wins as it would by assignment.
        auto* slot = reinterpret_cast<PyObject**>(base + offsets_[i]);
        // exchange stores the new reference and hands back the slot's old contents, which the
        // stolen Ref then releases. On a first write the old contents are null and reset does
        // nothing.
        Ref::steal(std::exchange(*slot, Ref::borrow(values[i]).release())).reset();
    }
    return obj;
}

// Only the class is a reference; the offsets are plain numbers.
int SlotClass::traverse(visitproc visit, void* arg) const {
    Py_VISIT(cls_.get());
    return 0;
}

void SlotClass::reset() noexcept {
    cls_.reset();
    offsets_.clear();
}

// Every name starts as kGeneric. type_ starts empty, so the first get never matches and goes
// through get_slow, which learns.
AttrCache::AttrCache(std::vector<PyObject*> names)
    : names_(std::move(names)), where_(names_.size(), kGeneric), constants_(names_.size()) {}

void AttrCache::learn(PyTypeObject* type) {
    // type_ is dropped first, so a class left without a valid version tag leaves the cache unset,
    // and every read then goes through PyObject_GetAttr.
    type_.reset();
    for (std::size_t i = 0; i < names_.size(); ++i) {
        where_[i] = kGeneric;
        constants_[i].reset();
        // A custom tp_getattro may answer in its own way, so its names stay generic.
        if (type->tp_getattro != PyObject_GenericGetAttr) continue;
        PyObject* d = _PyType_Lookup(type, names_[i]);  // borrowed; never raises
        if (!d) continue;
        if (Py_IS_TYPE(d, &PyMemberDescr_Type)) {
            const auto* md = reinterpret_cast<PyMemberDescrObject*>(d);
            if (md->d_member->type == T_OBJECT_EX && PyType_IsSubtype(type, md->d_common.d_type))
                where_[i] = md->d_member->offset;
        } else if (!Py_TYPE(d)->tp_descr_get && type->tp_dictoffset == 0) {
            constants_[i] = Ref::borrow(d);
            where_[i] = kConstant;
        }
    }
    // The lookups above gave the class a version tag, unless it cannot have one.
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0) {
        type_ = Ref::borrow(reinterpret_cast<PyObject*>(type));
        version_ = type->tp_version_tag;
    }
}

Ref AttrCache::get_slow(PyObject* obj, std::size_t i) {
    PyTypeObject* type = Py_TYPE(obj);
    // The cache is learned again when the class differs, when its tag was invalidated, or when the
    // tag moved on after the class changed.
    if (reinterpret_cast<PyObject*>(type) != type_.get() || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
        type->tp_version_tag != version_)
        learn(type);
    if (type_) {
        const Py_ssize_t at = where_[i];
        if (at >= 0) {
            PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + at);
            // An empty slot falls through to PyObject_GetAttr, so the AttributeError raised is the
            // interpreter's own.
            if (v) return Ref::borrow(v);
        } else if (at == kConstant) {
            return Ref::borrow(constants_[i].get());
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, names_[i]));
}

int AttrCache::traverse(visitproc visit, void* arg) const {
    Py_VISIT(type_.get());
    for (const Ref& c : constants_) Py_VISIT(c.get());
    return 0;
}

// names_ and where_ stay as they are; with type_ cleared, the next get learns again.
void AttrCache::reset() noexcept {
    type_.reset();
    for (Ref& c : constants_) c.reset();
}

}  // namespace corvel
