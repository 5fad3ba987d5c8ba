// CellStore: the cell store as a Python mapping from (row, column) to cells.
//
// Behaves like the dict a worksheet keeps its cells in.  Integer-pair keys
// keep the compact representation; the first key it cannot represent turns
// the store into a plain dict for good (until cleared or loaded again).
// Every method borrows the store, exclusively or shared, so that Python code
// reached during an operation cannot change it underneath.
#pragma once

#include "edit/store.hpp"
#include "glue/borrow.hpp"
#include "glue/boundary.hpp"

namespace corvel::cellstore {

// A CellStore instance.
struct StoreObject {
    PyObject_HEAD
    store::Store* st;
    // 0 free, -1 held exclusively, n > 0 held shared n times.
    long borrow;
};

// Creates the CellStore and KeyIter types for `module`, keeps them in
// `state` and adds CellStore as a module attribute.
int add_types(PyObject* module, ModuleState& state);

// Whether `obj` is a CellStore (or a subclass) of this module.
bool check(const ModuleState& ms, PyObject* obj);

// Exclusive use of a store for the length of a scope; "Already borrowed"
// when it is in use.
class Exclusive {
public:
    explicit Exclusive(PyObject* store_obj);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    bool ok() const noexcept { return store_ != nullptr; }
    store::Store& operator*() const noexcept { return *store_; }
    store::Store* operator->() const noexcept { return store_; }

private:
    PyObject* obj_;
    store::Store* store_ = nullptr;
};

// Shared (read-only) use of a store for the length of a scope; "Already
// mutably borrowed" when it is held exclusively.
class Shared {
public:
    // Inline: the sheet writer takes one per cell.
    explicit Shared(PyObject* store_obj) : obj_(store_obj) {
        StoreObject* o = reinterpret_cast<StoreObject*>(store_obj);
        if (!o->st) [[unlikely]] {
            refuse();
            return;
        }
        if (!borrow::take_shared(o->borrow)) return;
        store_ = o->st;
    }
    ~Shared() {
        if (store_) --reinterpret_cast<StoreObject*>(obj_)->borrow;
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    bool ok() const noexcept { return store_ != nullptr; }
    store::Store& operator*() const noexcept { return *store_; }
    store::Store* operator->() const noexcept { return store_; }

private:
    static void refuse();  // a cleared store: sets "Already mutably borrowed"
    PyObject* obj_;
    store::Store* store_ = nullptr;
};

}  // namespace corvel::cellstore
