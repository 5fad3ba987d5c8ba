/*
 * Implements CellStore, a Python mapping from (row, column) keys to cell objects over a
 * store::Store that packs each key into 64 bits. Its mapping methods first borrow the store
 * through the object's borrow counter: Shared for reads, Exclusive for changes. The store stays in
 * compact mode until a value is assigned under a new key that is not an exact pair of ints. At
 * that point switch_to_dict turns every cell into a plain dict, and the mapping methods delegate
 * to it until clear or a new load resets the store. KeyIter walks compact records and then extra
 * records with one position, failing once the store's mutation count changes.
 */
#include "edit/cellstore.hpp"

#include "glue/args.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <limits>

namespace corvel::cellstore {
namespace {

// One key iteration. store is a strong reference released by ki_clear. pos counts first through
// the compact records and then on into the extras. live and mutations are the store's values when
// iteration began, checked on each step.
struct KeyIterObject {
    PyObject_HEAD
    PyObject* store;
    std::uint64_t pos;
    std::size_t live;
    std::uint64_t mutations;
};

StoreObject* as_store(PyObject* o) { return reinterpret_cast<StoreObject*>(o); }

// ---- keys ---------------------------------------------------------------------------

constexpr long long kMaxIndex = 0xFFFFFFFFll;

// A (row, column) of two exact ints in 0..2^32-1; false otherwise (no error).
bool exact_key(PyObject* key, std::uint64_t& out) {
    // Only an exact tuple of exact ints qualifies, with no hashing or Python code run: (3, 7)
    // packs directly, while (True, 7) or a tuple subclass goes to equivalent_key.
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyTuple_GET_ITEM(key, i);
        if (!PyLong_CheckExact(x)) return false;
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow || v[i] < 0 || v[i] > kMaxIndex) return false;
    }
    out = store::make_key(static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]));
    return true;
}

// An error met while testing a key item only makes the key unusable, unless
// it is not an ordinary Exception (an interrupt), which passes through.
bool swallow_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// 1 with `out` set for a key equal to an integer pair in range, 0 for any
// other key, -1 with an exception set.
int equivalent_key(PyObject* key, std::uint64_t& out) {
    // Each item must equal int(item) and hash alike, so the tuple matches the int pair the way a
    // dict key would. For example, (2.0, 5) finds cell (2, 5), while (2.5, 5) is not usable
    // because int(2.5) is 2, which does not compare equal.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) return 0;
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyTuple_GET_ITEM(key, i);
        Ref as_int = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), x));
        if (!as_int) return swallow_error() ? 0 : -1;
        int eq = PyObject_RichCompareBool(x, as_int.get(), Py_EQ);
        if (eq < 0) return swallow_error() ? 0 : -1;
        if (!eq) return 0;
        Py_hash_t h1 = PyObject_Hash(x);
        if (h1 == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
        Py_hash_t h2 = PyObject_Hash(as_int.get());
        if (h2 == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
        if (h1 != h2) return 0;
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
        // -1 is also a real result here, so only a set error counts as failure.
        if (v[i] == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
        if (overflow || v[i] < 0 || v[i] > kMaxIndex) return 0;
    }
    out = store::make_key(static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]));
    return 1;
}

// The location of `key`: exact keys without hashing, others after hash(key)
// (whose error propagates).  -1 error, 0 not found / not usable, 1 found.
int locate(store::Store& s, PyObject* key, store::Loc& loc, std::uint64_t& k, bool& exact) {
    exact = exact_key(key, k);
    if (!exact) {
        // Hashing the whole key first makes an unhashable key raise TypeError, as dict lookup
        // would, before its items are tested.
        if (PyObject_Hash(key) == -1 && PyErr_Occurred()) return -1;
        int rc = equivalent_key(key, k);
        if (rc <= 0) return rc;
    }
    loc = s.find_key(k);
    return loc ? 1 : 0;
}

void key_error(PyObject* key) {
    // The key is wrapped in a one-item tuple so that a tuple key becomes the KeyError's single
    // argument rather than being spread as its arguments.
    Ref args = Ref::steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

PyObject* key_tuple(std::uint64_t key) {
    return Py_BuildValue("(kk)", static_cast<unsigned long>(store::key_row(key)),
                         static_cast<unsigned long>(store::key_col(key)));
}

// Every cell into a new dict; then the store keeps only the dict.
int switch_to_dict(store::Store& s) {
    // Cells enter the dict in locs() order. If materializing or inserting fails, -1 is returned
    // before reset, so the store keeps its compact contents.
    Ref d = Ref::steal(PyDict_New());
    if (!d) return -1;
    for (const store::Loc& loc : s.locs()) {
        const std::uint64_t key = s.entry(loc).key;
        Ref cell = Ref::steal(s.materialize(loc));
        if (!cell) return -1;
        Ref k = Ref::steal(key_tuple(key));
        if (!k || PyDict_SetItem(d.get(), k.get(), cell.get()) < 0) return -1;
    }
    s.reset();
    s.dict = std::move(d);
    return 0;
}

// ---- the mapping -----------------------------------------------------------------------

PyObject* cs_subscript(PyObject* self, PyObject* key) {
    // A missing or unusable key raises KeyError carrying the key itself; a found one is returned
    // through materialize.
    Exclusive s(self);
    if (!s.ok()) return nullptr;
    if (s->dict) return PyObject_GetItem(s->dict.get(), key);
    return call_guarded([&]() -> PyObject* {
        store::Loc loc;
        std::uint64_t k;
        bool exact;
        int rc = locate(*s, key, loc, k, exact);
        if (rc < 0) return nullptr;
        if (rc == 0) {
            key_error(key);
            return nullptr;
        }
        return s->materialize(loc);
    });
}

PyObject* cs_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // With no arguments the message says at least 1; with three or more it is replaced by one
    // saying at most 2.
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected at least 1 argument, got %zd", nargs);
        if (nargs > 2) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "get expected at most 2 arguments, got %zd", nargs);
        }
        return nullptr;
    }
    PyObject* key = args[0];
    PyObject* dflt = nargs > 1 ? args[1] : Py_None;
    Exclusive s(self);
    if (!s.ok()) return nullptr;
    if (s->dict) {
        PyObject* v = PyDict_GetItemWithError(s->dict.get(), key);
        if (!v && PyErr_Occurred()) return nullptr;
        // GetItemWithError gives a borrowed reference, so a new one is made for the caller; a
        // missing key returns the default.
        return Ref::borrow(v ? v : dflt).release();
    }
    return call_guarded([&]() -> PyObject* {
        store::Loc loc;
        std::uint64_t k;
        bool exact;
        int rc = locate(*s, key, loc, k, exact);
        if (rc < 0) return nullptr;
        if (rc == 0) return Ref::borrow(dflt).release();
        return s->materialize(loc);
    });
}

int cs_contains(PyObject* self, PyObject* key) {
    // Reads only, so a shared borrow is enough; locate already returns the 1, 0 or -1 this slot
    // wants, and an unhashable key raises.
    Shared s(self);
    if (!s.ok()) return -1;
    if (s->dict) return PyDict_Contains(s->dict.get(), key);
    store::Loc loc;
    std::uint64_t k;
    bool exact;
    return locate(*s, key, loc, k, exact);
}

Py_ssize_t cs_len(PyObject* self) {
    Shared s(self);
    if (!s.ok()) return -1;
    if (s->dict) return PyDict_Size(s->dict.get());
    return static_cast<Py_ssize_t>(s->live());
}

// A null value means deletion; in dict mode a missing key raises KeyError before PyDict_DelItem is
// tried.
int cs_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    Exclusive s(self);
    if (!s.ok()) return -1;
    if (s->dict) {
        if (value) return PyDict_SetItem(s->dict.get(), key, value);
        int has = PyDict_Contains(s->dict.get(), key);
        if (has < 0) return -1;
        if (!has) {
            key_error(key);
            return -1;
        }
        return PyDict_DelItem(s->dict.get(), key);
    }
    PyObject* r = call_guarded([&]() -> PyObject* {
        if (PyObject_Hash(key) == -1 && PyErr_Occurred()) return nullptr;
        store::Loc loc;
        std::uint64_t k;
        bool exact;
        int rc = locate(*s, key, loc, k, exact);
        if (rc < 0) return nullptr;
        if (!value) {
            if (rc == 0) {
                key_error(key);
                return nullptr;
            }
            s->remove(loc);
            Py_RETURN_NONE;
        }
        // A found key has its object replaced in place. A new exact key becomes an extra record
        // that holds the value as an already materialized object, with style -1 and data type
        // kDtN. A new key of any other form, such as a string or (1.0, 2) not yet present,
        // switches the whole store to dict mode until clear or a load resets it.
        if (rc == 1) {
            s->set_object(loc, Ref::borrow(value));
        } else if (exact) {
            const std::uint32_t slot = s->put_obj(Ref::borrow(value));
            s->insert_new(store::ExtraRec{k, slot, -1, store::kMaterialized, kDtN});
        } else {
            if (switch_to_dict(*s) < 0) return nullptr;
            if (PyDict_SetItem(s->dict.get(), key, value) < 0) return nullptr;
        }
        Py_RETURN_NONE;
    });
    // call_guarded gives None on success, which is dropped here, or null with the error set.
    if (!r) return -1;
    Ref::steal(r).reset();
    return 0;
}

// In compact mode the KeyIter holds a new reference to the store, with its size and mutation count
// at this moment for ki_next to compare.
PyObject* cs_iter(PyObject* self) {
    Shared s(self);
    if (!s.ok()) return nullptr;
    if (s->dict) return PyObject_GetIter(s->dict.get());
    auto* type = reinterpret_cast<PyTypeObject*>(type_state(Py_TYPE(self)).key_iter_type);
    auto* it = PyObject_GC_New(KeyIterObject, type);
    if (!it) return nullptr;
    it->store = Ref::borrow(self).release();
    it->pos = 0;
    it->live = s->live();
    it->mutations = s->mutations;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* cs_reversed(PyObject* self, PyObject*) {
    Shared s(self);
    if (!s.ok()) return nullptr;
    if (s->dict) return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), s->dict.get());
    // The keys are copied into a reversed list first, so this iterator, unlike KeyIter, does not
    // notice later changes to the store.
    return call_guarded([&]() -> PyObject* {
        std::vector<store::Loc> locs = s->locs();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(locs.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < locs.size(); ++i) {
            PyObject* k = key_tuple(s->entry(locs[locs.size() - 1 - i]).key);
            if (!k) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), k);
        }
        return PyObject_GetIter(list.get());
    });
}

PyObject* cs_popitem(PyObject* self, PyObject*) {
    Exclusive s(self);
    if (!s.ok()) return nullptr;
    if (s->dict) return PyObject_CallMethod(s->dict.get(), "popitem", nullptr);
    return call_guarded([&]() -> PyObject* {
        if (s->live() == 0) {
            PyErr_SetString(PyExc_KeyError, "popitem(): dictionary is empty");
            return nullptr;
        }
        store::Loc last;
        // Extras come after the compact records in iteration order, so the last live extra, if
        // any, holds the last key; otherwise the last live compact record does.
        if (s->live_extra) {
            for (std::size_t i = s->extras.size(); i-- > 0;)
                if (s->extras[i].kind != store::kRemoved) {
                    last = store::Loc{store::Loc::Extra, 0, i};
                    break;
                }
        } else {
            for (std::size_t i = s->base.records.size(); i-- > 0;)
                if (s->base.records[i].kind != store::kRemoved) {
                    last = store::Loc{store::Loc::Compact, s->base.row_of(i), i};
                    break;
                }
        }
        // The cell is materialized and the result tuple built before anything is removed, so a
        // failure leaves the key in place; removal then goes through a fresh lookup by key.
        const std::uint64_t key = s->entry(last).key;
        Ref cell = Ref::steal(s->materialize(last));
        if (!cell) return nullptr;
        Ref k = Ref::steal(key_tuple(key));
        if (!k) return nullptr;
        Ref out = Ref::steal(PyTuple_Pack(2, k.get(), cell.get()));
        if (!out) return nullptr;
        store::Loc now = s->find_key(key);
        if (now) s->remove(now);
        return out.release();
    });
}

PyObject* cs_clear_method(PyObject* self, PyObject*) {
    Exclusive s(self);
    if (!s.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        // Emptied, not only dropped, so that an iterator still running over
        // it fails the way a cleared dict's iterator does.
        Ref d = std::move(s->dict);
        if (d) PyDict_Clear(d.get());
        s->reset();
        Py_RETURN_NONE;
    });
}

PyObject* cs_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"row", "min_col", "max_col", "values_only", nullptr};
    PyObject* a[4];
    if (!args::bind("_row", kNames, 4, args, nargs, kwnames, a)) return nullptr;
    // Positions a key can hold; past them a cast would wrap to another cell.
    long long row, min_col, max_col;
    for (auto [obj, name, out] : {std::tuple{a[0], "row", &row}, std::tuple{a[1], "min_col", &min_col},
                                  std::tuple{a[2], "max_col", &max_col}}) {
        if (!args::as_i64(obj, name, *out)) return nullptr;
        if (*out < 0 || *out > kMaxIndex) {
            PyErr_Format(PyExc_ValueError, "%s must be from 0 to %lld, not %lld", name, kMaxIndex, *out);
            return nullptr;
        }
    }
    // values_only is taken by truth value, so any object Python can test is accepted.
    const int values_only = PyObject_IsTrue(a[3]);
    if (values_only < 0) return nullptr;
    Exclusive s(self);
    if (!s.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        std::vector<PyObject*> items;
        // Owns each item until it is moved into the tuple; items.clear() after the move keeps
        // those from being released twice.
        struct Release {
            std::vector<PyObject*>& v;
            ~Release() {
                for (PyObject* o : v) Ref::steal(o);
            }
        } release{items};
        // The collector is paused only while whole cells are materialized, and Reenable turns it
        // back on at every exit, but only if PyGC_Disable reported it was running before.
        const bool gc_was = !values_only && PyGC_Disable();
        struct Reenable {
            bool on;
            ~Reenable() {
                if (on) PyGC_Enable();
            }
        } reenable{gc_was};
        std::size_t b = 0, e = 0;
        const auto r32 = static_cast<std::uint32_t>(row);
        // The row's compact records [b, e) are walked in step with the columns, which relies on
        // them being sorted by column. With records at columns 2 and 6 and columns 1 to 6 asked: 1
        // misses, 2 hits, 3 to 5 stop at the column-6 record and miss, and 6 hits.
        if (!s->base.row_range(r32, b, e)) b = e = 0;
        bool created = false;
        for (long long c = min_col; c <= max_col; ++c) {
            const auto c32 = static_cast<std::uint32_t>(c);
            store::Loc loc;
            while (b < e && s->base.records[b].column < c32) ++b;
            if (b < e && s->base.records[b].column == c32 && s->base.records[b].kind != store::kRemoved) {
                loc = store::Loc{store::Loc::Compact, r32, b};
            } else if (s->live_extra) {
                auto it = s->extra_index.find(store::make_key(r32, c32));
                if (it != s->extra_index.end()) loc = store::Loc{store::Loc::Extra, 0, it->second};
            }
            if (!loc) {
                loc = s->create_empty(store::make_key(r32, c32));
                created = true;
            }
            PyObject* item = values_only ? s->value_obj(loc) : s->materialize(loc);
            if (!item) return nullptr;
            items.push_back(item);
        }
        Ref tup = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!tup) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(tup.get(), static_cast<Py_ssize_t>(i), items[i]);
        items.clear();
        // N hands the tuple's reference to the result; when min_col is above max_col the tuple is
        // empty and created is False.
        return Py_BuildValue("(NO)", tup.release(), created ? Py_True : Py_False);
    });
}

// (min_row, max_row, min_col, max_col) of the live keys, or of those whose
// record holds a value (a cell Python has touched counts: its value is not
// looked at here).
PyObject* bounds_of(PyObject* self, bool values_only) {
    Shared s(self);
    if (!s.ok()) return nullptr;
    // Dict mode and an empty store both give None. row_starts has one more entry than rows, so row
    // j's records run from row_starts[j] up to row_starts[j + 1]. Live cells at (2, 3) and (5, 1)
    // give (2, 5, 1, 3).
    if (s->dict || s->live() == 0) Py_RETURN_NONE;
    std::uint32_t rmin = std::numeric_limits<std::uint32_t>::max(), rmax = 0;
    std::uint32_t cmin = rmin, cmax = 0;
    bool found = false;
    auto see = [&](std::uint8_t kind, std::uint32_t r, std::uint32_t c) {
        if (kind == store::kRemoved || (values_only && kind == store::kNone)) return;
        found = true;
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
    };
    const store::Base& base = s->base;
    for (std::size_t j = 0; j < base.rows.size(); ++j)
        for (std::size_t i = base.row_starts[j]; i < base.row_starts[j + 1]; ++i)
            see(base.records[i].kind, base.rows[j], base.records[i].column);
    for (const store::ExtraRec& x : s->extras) see(x.kind, store::key_row(x.key), store::key_col(x.key));
    if (!found) Py_RETURN_NONE;
    return Py_BuildValue("(kkkk)", static_cast<unsigned long>(rmin), static_cast<unsigned long>(rmax),
                         static_cast<unsigned long>(cmin), static_cast<unsigned long>(cmax));
}

PyObject* cs_bounds(PyObject* self, PyObject*) { return bounds_of(self, false); }

PyObject* cs_value_bounds(PyObject* self, PyObject*) { return bounds_of(self, true); }

PyObject* cs_stats(PyObject* self, PyObject*) {
    Shared s(self);
    if (!s.ok()) return nullptr;
    std::size_t materialized = 0;
    // Counts live records whose kind is kMaterialized; the last two numbers are the sizes of the
    // store's templates and text.
    for (const store::Loc& loc : s->locs())
        if (s->entry(loc).kind == store::kMaterialized) ++materialized;
    return Py_BuildValue("(nnnn)", static_cast<Py_ssize_t>(s->live()), static_cast<Py_ssize_t>(materialized),
                         static_cast<Py_ssize_t>(s->templates.size()), static_cast<Py_ssize_t>(s->text.size()));
}

PyObject* cs_in_dict_mode(PyObject* self, PyObject*) {
    Shared s(self);
    if (!s.ok()) return nullptr;
    return PyBool_FromLong(s->dict ? 1 : 0);
}

// ---- lifecycle ----------------------------------------------------------------------------

PyObject* cs_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The Store is made before the object, so the unique_ptr frees it if tp_alloc fails; borrow 0
    // leaves it free to borrow.
    return call_guarded([&]() -> PyObject* {
        auto st = std::make_unique<store::Store>();
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        as_store(self)->st = st.release();
        as_store(self)->borrow = 0;
        return self;
    });
}

int cs_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visits the heap type as well as every reference the store holds.
    Py_VISIT(Py_TYPE(self));
    if (store::Store* s = as_store(self)->st) return s->traverse(visit, arg);
    return 0;
}

int cs_clear(PyObject* self) {
    StoreObject* o = as_store(self);
    // A store in use is left alone; it is cleared when its last user lets go.
    if (o->st && o->borrow == 0) {
        // borrow is held at -1 while references are dropped, so anything those releases run finds
        // the store taken.
        o->borrow = -1;
        o->st->clear_refs();
        o->borrow = 0;
    }
    return 0;
}

void cs_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first so the collector stops seeing the object. st is nulled after delete, so an
    // Exclusive on this object reports Already borrowed.
    PyObject_GC_UnTrack(self);
    StoreObject* o = as_store(self);
    if (o->st) {
        o->borrow = -1;
        o->st->clear_refs();
        delete o->st;
        o->st = nullptr;
    }
    tp->tp_free(self);
    // Each instance of a heap type holds a reference to it, released last.
    Py_DECREF(tp);
}

// ---- KeyIter ----------------------------------------------------------------------------

PyObject* ki_next(PyObject* self) {
    auto* it = reinterpret_cast<KeyIterObject*>(self);
    Shared s(it->store);
    if (!s.ok()) return nullptr;
    // Any counted change since the iterator began fails it; comparing live counts tells a change
    // in size from a same-size change.
    if (s->mutations != it->mutations) {
        PyErr_SetString(PyExc_RuntimeError, s->live() != it->live ? "dictionary changed size during iteration"
                                                                  : "dictionary keys changed during iteration");
        return nullptr;
    }
    // pos runs over compact records, skipping removed ones, and past nrec indexes extras as pos -
    // nrec. Returning null with no error ends iteration, and later calls keep ending it.
    const std::size_t nrec = s->base.records.size();
    while (it->pos < nrec) {
        const std::size_t i = it->pos++;
        const store::Rec& r = s->base.records[i];
        if (r.kind != store::kRemoved) return key_tuple(store::make_key(s->base.row_of(i), r.column));
    }
    while (it->pos - nrec < s->extras.size()) {
        const store::ExtraRec& x = s->extras[it->pos++ - nrec];
        if (x.kind != store::kRemoved) return key_tuple(x.key);
    }
    return nullptr;
}

int ki_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<KeyIterObject*>(self)->store);
    return 0;
}

int ki_clear(PyObject* self) {
    // The pointer is nulled before its reference is dropped, so ki_next_checked then ends
    // iteration instead of touching the store.
    Ref::steal(std::exchange(reinterpret_cast<KeyIterObject*>(self)->store, nullptr)).reset();
    return 0;
}

void ki_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ki_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyObject* ki_next_checked(PyObject* self) {
    if (!reinterpret_cast<KeyIterObject*>(self)->store) return nullptr;
    return ki_next(self);
}

// ---- type specs ---------------------------------------------------------------------------

PyDoc_STRVAR(get_doc, "get($self, key, default=None)\n--\n\n");
PyDoc_STRVAR(reversed_doc, "__reversed__($self)\n--\n\n");
PyDoc_STRVAR(clear_doc, "clear($self)\n--\n\n");
PyDoc_STRVAR(popitem_doc, "popitem($self)\n--\n\ndict.popitem(): remove and return the last inserted (key, value)");
PyDoc_STRVAR(value_bounds_doc,
             "_value_bounds($self)\n--\n\nLike _bounds, over the cells that hold a value (or that Python has\n"
             "touched); None when there are none.");
PyDoc_STRVAR(bounds_doc,
             "_bounds($self)\n--\n\n(min_row, max_row, min_col, max_col) of the keys, or None if empty or\nin dict mode.");
PyDoc_STRVAR(in_dict_mode_doc, "_in_dict_mode($self)\n--\n\n");
PyDoc_STRVAR(row_doc,
             "_row($self, row, min_col, max_col, values_only)\n--\n\n"
             "One row of `Worksheet.iter_rows`: creates missing cells exactly\n"
             "like `Worksheet.cell(row, column)` and returns a tuple of cells (or of\n"
             "values when values_only), plus whether cells were created.");
PyDoc_STRVAR(stats_doc, "_stats($self)\n--\n\nDiagnostics: (cells, materialised cells, formula templates, text bytes)");
PyDoc_STRVAR(store_doc, "CellStore(*_args, **_kwargs)\n--\n\n");

PyMethodDef kMethods[] = {
    {"get", CORVEL_PYCFUNC(cs_get), METH_FASTCALL, get_doc},
    {"__reversed__", cs_reversed, METH_NOARGS, reversed_doc},
    {"clear", cs_clear_method, METH_NOARGS, clear_doc},
    {"popitem", cs_popitem, METH_NOARGS, popitem_doc},
    {"_bounds", cs_bounds, METH_NOARGS, bounds_doc},
    {"_value_bounds", cs_value_bounds, METH_NOARGS, value_bounds_doc},
    {"_in_dict_mode", cs_in_dict_mode, METH_NOARGS, in_dict_mode_doc},
    {"_row", CORVEL_PYCFUNC(cs_row), METH_FASTCALL | METH_KEYWORDS, row_doc},
    {"_stats", cs_stats, METH_NOARGS, stats_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStoreSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(cs_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cs_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cs_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cs_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(cs_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(cs_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(cs_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(cs_len)},
    {Py_sq_contains, reinterpret_cast<void*>(cs_contains)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(store_doc)},
    {0, nullptr},
};

// Store objects take part in garbage collection and may be subclassed; check accepts subclasses as
// well.
PyType_Spec kStoreSpec = {
    "corvel._corvel.CellStore", sizeof(StoreObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kStoreSlots,
};

// A KeyIter is its own iterator, and its next slot first checks that ki_clear has not released the
// store.
PyType_Slot kIterSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ki_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ki_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ki_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ki_next_checked)},
    {0, nullptr},
};

PyType_Spec kIterSpec = {
    "corvel._corvel.KeyIter", sizeof(KeyIterObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kIterSlots,
};

}  // namespace

Exclusive::Exclusive(PyObject* store_obj) : obj_(store_obj) {
    // store_ is set only after take_exclusive succeeds, and the destructor resets borrow to 0 only
    // in that case.
    StoreObject* o = as_store(store_obj);
    if (!o->st) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
    }
    if (!borrow::take_exclusive(o->borrow)) return;
    store_ = o->st;
}

Exclusive::~Exclusive() {
    if (store_) as_store(obj_)->borrow = 0;
}

// The error raised when a shared borrow finds the store held exclusively.
void Shared::refuse() { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }

bool check(const ModuleState& ms, PyObject* obj) {
    // PyObject_TypeCheck also accepts subclasses of the module's CellStore type.
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ms.cell_store_type));
}

int add_types(PyObject* module, ModuleState& state) {
    // Both types are kept in the module state, but only CellStore is published on the module.
    // PyModule_AddObjectRef takes its own reference, so the state keeps the one from creation.
    PyObject* type = PyType_FromModuleAndSpec(module, &kStoreSpec, nullptr);
    if (!type) return -1;
    state.cell_store_type = type;
    PyObject* iter = PyType_FromModuleAndSpec(module, &kIterSpec, nullptr);
    if (!iter) return -1;
    state.key_iter_type = iter;
    return PyModule_AddObjectRef(module, "CellStore", type);
}

}  // namespace corvel::cellstore
