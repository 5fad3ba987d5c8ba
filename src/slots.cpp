#include "slots.hpp"

#include <structmember.h>

#include <utility>

namespace corvel {

Status SlotClass::make(PyObject* cls, const std::vector<const char*>& names, SlotClass& out) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "cell class must be a type");
        return Status::from_python();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return Status::from_python();
    Ref member_type = Ref::steal(PyObject_GetAttrString(types.get(), "MemberDescriptorType"));
    if (!member_type) return Status::from_python();
    std::vector<Py_ssize_t> offsets;
    offsets.reserve(names.size());
    for (const char* name : names) {
        Ref descr = Ref::steal(PyObject_GetAttrString(cls, name));
        if (!descr) return Status::from_python();
        if (reinterpret_cast<PyObject*>(Py_TYPE(descr.get())) != member_type.get()) {
            PyErr_Format(PyExc_TypeError, "%s is not a slot", name);
            return Status::from_python();
        }
        const auto* md = reinterpret_cast<PyMemberDescrObject*>(descr.get());
        const PyMemberDef* def = md->d_member;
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
        // Fresh slots are zeroed; a name given twice finds its slot filled,
        // and the later value wins as it would by assignment.
        auto* slot = reinterpret_cast<PyObject**>(base + offsets_[i]);
        Ref::steal(std::exchange(*slot, Ref::borrow(values[i]).release())).reset();
    }
    return obj;
}

int SlotClass::traverse(visitproc visit, void* arg) const {
    Py_VISIT(cls_.get());
    return 0;
}

void SlotClass::reset() noexcept {
    cls_.reset();
    offsets_.clear();
}

}  // namespace corvel
