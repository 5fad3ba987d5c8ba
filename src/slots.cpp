#include "slots.hpp"

#include <structmember.h>

namespace corvel {

namespace {
// Layout of the member descriptor object (PyMemberDescrObject): the public
// header has only the common descriptor prefix, so it is restated here.
struct MemberDescr {
    PyObject_HEAD
    PyTypeObject* d_type;
    PyObject* d_name;
    PyObject* d_qualname;
    PyMemberDef* d_member;
};
}  // namespace

Status SlotClass::make(PyObject* cls, const std::vector<const char*>& names, SlotClass& out) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "cell class must be a type");
        return Status::from_python();
    }
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return Status::from_python();
    Ref member_type = Ref::steal(PyObject_GetAttrString(types.get(), "MemberDescriptorType"));
    if (!member_type) return Status::from_python();
    std::vector<Py_ssize_t> offsets;
    for (const char* name : names) {
        Ref descr = Ref::steal(PyObject_GetAttrString(cls, name));
        if (!descr) return Status::from_python();
        if (reinterpret_cast<PyObject*>(Py_TYPE(descr.get())) != member_type.get()) {
            PyErr_Format(PyExc_TypeError, "%s is not a slot", name);
            return Status::from_python();
        }
        const PyMemberDef* def = reinterpret_cast<MemberDescr*>(descr.get())->d_member;
        if (def->type != T_OBJECT_EX) {
            PyErr_Format(PyExc_TypeError, "%s has unexpected slot type", name);
            return Status::from_python();
        }
        offsets.push_back(def->offset);
    }
    out.cls_ = Ref::borrow(cls);
    out.offsets_ = std::move(offsets);
    return Status();
}

Ref SlotClass::create(PyObject* const* values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.get());
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    Ref obj = Ref::steal(alloc(type, 0));
    if (!obj) return obj;
    char* base = reinterpret_cast<char*>(obj.get());
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        // Fresh slots are zeroed: nothing to release, just store.
        *reinterpret_cast<PyObject**>(base + offsets_[i]) = Ref::borrow(values[i]).release();
    }
    return obj;
}

}  // namespace corvel
