/*
 * Defines the Python Batch type over a shared pointer to a Batch, along with the module functions
 * that build batches from cells and export them to Arrow. batch_of feeds (row, column, value,
 * is_error) tuples into a Builder and wraps the result. arrow_array and arrow_stream check a
 * layout against the batches and hand them to the exporters in arrow.cpp. Readers check the borrow
 * flag first, while cast holds an exclusive borrow and converts one column with the interpreter
 * lock released. Exported arrays share the batch, so cast copies it whenever another owner exists.
 */
#include "frame/batch.hpp"

#include "frame/arrow.hpp"
#include "glue/args.hpp"
#include "glue/borrow.hpp"
#include "glue/settings.hpp"

#include <optional>

namespace corvel::frame {
namespace {

// The shared pointer lives on the heap because tp_alloc gives zeroed memory with no C++
// construction. wrap creates it and batch_dealloc deletes it.
struct BatchObject {
    PyObject_HEAD
    std::shared_ptr<Batch>* batch;  // never null while the object lives
    // -1 while a conversion runs with the interpreter lock released: the
    // batch is being changed and cannot be read (see borrow.hpp).
    long borrow;
};

std::shared_ptr<Batch>& held(PyObject* self) { return *reinterpret_cast<BatchObject*>(self)->batch; }

// Whether the batch may be read now; RuntimeError while it is converted.
bool readable(PyObject* self) {
    // Nothing stays held afterwards: a successful take is lowered again at once, so this only
    // checks that no cast is running. The read that follows keeps the interpreter lock, and cast
    // takes its exclusive borrow under that lock, so no cast can start part-way through the read.
    long& flag = reinterpret_cast<BatchObject*>(self)->borrow;
    if (!borrow::take_shared(flag)) return false;
    --flag;
    return true;
}

void batch_dealloc(PyObject* self) {
    // Instances of a heap type own a reference to their type, which is dropped after the memory is
    // freed.
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<BatchObject*>(self)->batch;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* get_rows(PyObject* self, void*) { return PyLong_FromLongLong(held(self)->rows); }
PyObject* get_first_row(PyObject* self, void*) { return PyLong_FromLongLong(held(self)->first_row); }
PyObject* get_first_col(PyObject* self, void*) { return PyLong_FromLongLong(held(self)->first_col); }

PyObject* batch_kinds(PyObject* self, PyObject*) {
    if (!readable(self)) return nullptr;
    const Batch& b = *held(self);
    // If a name fails, the Ref frees the half-filled tuple; tuple deallocation skips slots that
    // are still null.
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(b.cols.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < b.cols.size(); ++i) {
        const std::string_view n = kind_name(b.cols[i].kind);
        PyObject* s = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
        if (!s) return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), s);
    }
    return out.release();
}

PyObject* batch_row_values(PyObject* self, PyObject* arg) {
    if (!readable(self)) return nullptr;
    const Batch& b = *held(self);
    long long i;
    if (!args::as_i64(arg, "row", i)) return nullptr;
    if (i < 0 || i >= b.rows) {
        PyErr_SetString(PyExc_IndexError, "row index out of range");
        return nullptr;
    }
    // Up to the last column holding a value, as a row of rows() ends.
    std::size_t width = b.cols.size();
    while (width && value_object(b.cols[width - 1], i).get() == Py_None) --width;
    // The leading slots stand for columns A up to first_col - 1, which the batch does not hold,
    // and are filled with None. Example: first_col 3 and four columns whose last two are empty in
    // this row give width 2 and the tuple (None, None, v0, v1). A row with no value at all still
    // yields first_col - 1 Nones.
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(b.first_col - 1 + static_cast<long long>(width))));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(out.get()); ++k) {
        const long long ci = k - (b.first_col - 1);
        Ref v = ci >= 0 ? value_object(b.cols[static_cast<std::size_t>(ci)], i) : Ref::borrow(Py_None);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(out.get(), k, v.release());
    }
    return out.release();
}

bool kind_arg(PyObject* obj, Kind& out) {
    Py_ssize_t n;
    const char* s = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &n) : nullptr;
    if (s && kind_of_name(std::string_view(s, static_cast<std::size_t>(n)), out)) return true;
    // AsUTF8AndSize may already have set its own error, which is kept. Otherwise a non-str or an
    // unknown name gets a ValueError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not a column kind: %R", obj);
    return false;
}

PyObject* batch_cast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"index", "kind", "label", "epoch", nullptr};
    PyObject* a[4];
    // Three arguments are required. epoch may be left out, which leaves a[3] null, or passed as
    // None.
    if (!args::bind("cast", kNames, 3, args, nargs, kwnames, a)) return nullptr;
    long long index;
    Kind to;
    if (!args::as_i64(a[0], "index", index) || !kind_arg(a[1], to)) return nullptr;
    Py_ssize_t label_len;
    // label is used only to name the column in the error message.
    const char* label = PyUnicode_Check(a[2]) ? PyUnicode_AsUTF8AndSize(a[2], &label_len) : nullptr;
    if (!label) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "cast() argument 'label' must be str");
        return nullptr;
    }
    if (index < 0 || index > 16384) {
        PyErr_SetString(PyExc_IndexError, "column index out of range");
        return nullptr;
    }
    std::optional<dates::Epoch> epoch;
    if (a[3] && a[3] != Py_None) {
        Status st = native_epoch_of(a[3], epoch);
        if (!st.ok()) return fallback_err(type_state(Py_TYPE(self)), std::move(st));
    }
    // The exclusive borrow lasts until the call returns, so readers fail instead of seeing a
    // column mid-conversion.
    borrow::Exclusive busy(reinterpret_cast<BatchObject*>(self)->borrow);
    if (!busy.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        std::shared_ptr<Batch>& b = held(self);
        // Arrays already handed out keep reading the batch as it was; the
        // object's own pointer is not shared with another thread while the
        // lock is released (the conversion works on the batch alone).
        if (b.use_count() > 1) b = std::make_shared<Batch>(*b);
        const std::size_t ci = static_cast<std::size_t>(index);
        // Casting past the batch's width first appends columns in which every row is null: len and
        // nulls equal rows, and the validity bitmap is all zero bits, one byte per 8 rows rounded
        // up (10 rows give 2 bytes).
        if (ci >= b->cols.size()) {
            const std::size_t old = b->cols.size();
            b->cols.resize(ci + 1);
            for (std::size_t i = old; i < b->cols.size(); ++i) {
                b->cols[i].len = b->cols[i].nulls = b->rows;
                b->cols[i].valid.assign(static_cast<std::size_t>((b->rows + 7) / 8), 0);
            }
        }
        std::string failure;
        bool ok;
        // Only cast runs without the lock. Its error text comes back in failure, and the Python
        // exception is raised after the lock is taken again.
        Py_BEGIN_ALLOW_THREADS
        ok = cast(*b, ci, to, epoch ? &*epoch : nullptr, failure);
        Py_END_ALLOW_THREADS
        if (!ok) {
            PyErr_Format(PyExc_ValueError, "column %s: %s", label, failure.c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kMethods[] = {
    {"kinds", batch_kinds, METH_NOARGS, "kinds($self)\n--\n\nEach column's kind name."},
    {"row_values", batch_row_values, METH_O,
     "row_values($self, row)\n--\n\nThe values of one row, from column A to its last value."},
    {"cast", CORVEL_PYCFUNC(batch_cast), METH_FASTCALL | METH_KEYWORDS,
     "cast($self, index, kind, label, epoch=None)\n--\n\nConverts column `index` to `kind` in place."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"num_rows", get_rows, nullptr, nullptr, nullptr},
    {"first_row", get_first_row, nullptr, nullptr, nullptr},
    {"first_col", get_first_col, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Columns of consecutive rows of a sheet.")},
    {0, nullptr},
};

// Instantiation is disallowed, so Batch objects come only from wrap. Without Py_TPFLAGS_BASETYPE
// the type cannot be subclassed either, so is_batch's exact type comparison matches every batch.
PyType_Spec kSpec = {
    "corvel._corvel.Batch", sizeof(BatchObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots,
};

// ---- layouts -------------------------------------------------------------------------

bool is_batch(const ModuleState& ms, PyObject* obj) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(ms.batch_type);
}

// The layout of `names`, `columns` and `kinds` (sequences of one length),
// checked against every batch of `batches`.
bool make_layout(const ModuleState& ms, PyObject* names, PyObject* columns, PyObject* kinds,
                 const std::vector<std::shared_ptr<const Batch>>& batches, Layout& out) {
    // Each conversion is tried only if the one before it succeeded, so the error raised is the
    // first failure's.
    Ref n = Ref::steal(PySequence_Fast(names, "names must be a sequence of str"));
    Ref c = n ? Ref::steal(PySequence_Fast(columns, "columns must be a sequence of int")) : Ref();
    Ref k = c ? Ref::steal(PySequence_Fast(kinds, "kinds must be a sequence of str")) : Ref();
    if (!k) return false;
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(n.get());
    if (PySequence_Fast_GET_SIZE(c.get()) != len || PySequence_Fast_GET_SIZE(k.get()) != len) {
        PyErr_SetString(PyExc_ValueError, "names, columns and kinds differ in length");
        return false;
    }
    // Entries are appended to out as they pass, so a failure part-way through leaves out partly
    // filled; both callers then return without using it.
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_ssize_t sl;
        PyObject* name = PySequence_Fast_GET_ITEM(n.get(), i);
        const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &sl) : nullptr;
        if (!s) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "names must be a sequence of str");
            return false;
        }
        long long col;
        Kind kind;
        if (!args::as_i64(PySequence_Fast_GET_ITEM(c.get(), i), "columns", col) ||
            !kind_arg(PySequence_Fast_GET_ITEM(k.get(), i), kind))
            return false;
        if (col < 0 || col > 16384) {
            PyErr_SetString(PyExc_IndexError, "column index out of range");
            return false;
        }
        for (const auto& b : batches) {
            const std::size_t ci = static_cast<std::size_t>(col);
            // A column past a batch's width counts as Null. Example: for a batch with 3 columns,
            // column 5 passes only with kind Null and otherwise raises ValueError.
            const Kind has = ci < b->cols.size() ? b->cols[ci].kind : Kind::Null;
            if (has != kind) {
                PyErr_Format(PyExc_ValueError, "column %lld holds %s, not %s", col,
                             std::string(kind_name(has)).c_str(), std::string(kind_name(kind)).c_str());
                return false;
            }
        }
        // The name is copied, since the UTF-8 buffer belongs to the str object.
        out.names.emplace_back(s, static_cast<std::size_t>(sl));
        out.cols.push_back(static_cast<std::size_t>(col));
        out.kinds.push_back(kind);
    }
    (void)ms;
    return true;
}

}  // namespace

int add_type(PyObject* module, ModuleState& state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
    if (!type) return -1;
    state.batch_type = type;  // the state owns the new reference
    return 0;
}

PyObject* wrap(const ModuleState& ms, std::shared_ptr<Batch> batch) {
    auto* tp = reinterpret_cast<PyTypeObject*>(ms.batch_type);
    // tp_alloc zero-fills the object, and both fields are set before Python can see it.
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    reinterpret_cast<BatchObject*>(self)->batch = new std::shared_ptr<Batch>(std::move(batch));
    reinterpret_cast<BatchObject*>(self)->borrow = 0;
    return self;
}

PyObject* arrow_stream(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"batches", "names", "columns", "kinds", nullptr};
    PyObject* a[4];
    if (!args::bind("arrow_stream", kNames, 4, args, nargs, kwnames, a)) return nullptr;
    const ModuleState& ms = type_state(reinterpret_cast<PyTypeObject*>(cls));
    return call_guarded([&]() -> PyObject* {
        Ref seq = Ref::steal(PySequence_Fast(a[0], "batches must be a sequence of batches"));
        if (!seq) return nullptr;
        std::vector<std::shared_ptr<const Batch>> batches;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
            if (!is_batch(ms, item)) {
                PyErr_SetString(PyExc_TypeError, "batches must be a sequence of batches");
                return nullptr;
            }
            // Each batch is checked and its pointer copied under the interpreter lock, which stays
            // held until the capsule exists, so no cast changes these batches in between. A later
            // cast sees the extra owners and works on a copy.
            if (!readable(item)) return nullptr;
            batches.push_back(held(item));
        }
        Layout layout;
        if (!make_layout(ms, a[1], a[2], a[3], batches, layout)) return nullptr;
        // The stream takes over the batch pointers. If the capsule cannot be made, they are freed
        // along with the stream.
        return stream_capsule(std::move(batches), std::move(layout)).release();
    });
}

PyObject* arrow_array(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"batch", "names", "columns", "kinds", nullptr};
    PyObject* a[4];
    if (!args::bind("arrow_array", kNames, 4, args, nargs, kwnames, a)) return nullptr;
    const ModuleState& ms = type_state(reinterpret_cast<PyTypeObject*>(cls));
    if (!is_batch(ms, a[0])) {
        PyErr_SetString(PyExc_TypeError, "arrow_array() argument 'batch' must be a batch");
        return nullptr;
    }
    if (!readable(a[0])) return nullptr;
    return call_guarded([&]() -> PyObject* {
        std::vector<std::shared_ptr<const Batch>> one{held(a[0])};
        Layout layout;
        if (!make_layout(ms, a[1], a[2], a[3], one, layout)) return nullptr;
        Ref schema = schema_capsule(layout);
        // The array capsule is built only if the schema capsule was. The result is (schema,
        // array); if packing fails, both Refs drop and their capsule destructors release the
        // structs.
        Ref array = schema ? array_capsule(one[0], layout) : Ref();
        return array ? PyTuple_Pack(2, schema.get(), array.get()) : nullptr;
    });
}

PyObject* batch_of(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"cells", "rows", "first_row", "first_col", "last_col", "errors_as_text",
                                         nullptr};
    PyObject* a[6];
    if (!args::bind("batch_of", kNames, 6, args, nargs, kwnames, a)) return nullptr;
    long long rows, first_row, first_col, last_col;
    if (!args::as_i64(a[1], "rows", rows) || !args::as_i64(a[2], "first_row", first_row) ||
        !args::as_i64(a[3], "first_col", first_col) || !args::as_i64(a[4], "last_col", last_col))
        return nullptr;
    const int errors_as_text = PyObject_IsTrue(a[5]);
    if (errors_as_text < 0) return nullptr;
    // rows may be 0 to 2^31, first_col counts from 1 for column A, and last_col may be 0.
    if (rows < 0 || rows > (1LL << 31) || first_col < 1 || first_col > 16384 || last_col < 0 || last_col > 16384) {
        PyErr_SetString(PyExc_ValueError, "batch_of(): rows or columns out of range");
        return nullptr;
    }
    const ModuleState& ms = type_state(reinterpret_cast<PyTypeObject*>(cls));
    return call_guarded([&]() -> PyObject* {
        Builder b(first_row, first_col, last_col, errors_as_text != 0);
        Ref it = Ref::steal(PyObject_GetIter(a[0]));
        if (!it) return nullptr;
        // PyIter_Next returns null both at the end and on error, so the loop stops either way and
        // the PyErr_Occurred check below tells the two apart.
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
            long long at, col;
            PyObject *value, *is_error;
            if (!PyArg_ParseTuple(item.get(), "LLOO;cells must hold (row, column, value, is_error) tuples", &at,
                                  &col, &value, &is_error))
                return nullptr;
            const int err = PyObject_IsTrue(is_error);
            if (err < 0) return nullptr;
            // A cell's row is relative to the batch, 0 to rows - 1, while its column is absolute,
            // 1 to 16384.
            if (at < 0 || at >= rows || col < 1 || col > 16384) {
                PyErr_SetString(PyExc_ValueError, "batch_of(): a cell outside the batch");
                return nullptr;
            }
            bool placed;
            Status st = b.add_object(at, col, value, err != 0, placed);
            // Builder failures come back as a Status, which fallback_err turns into a Python
            // error.
            if (!st.ok()) return fallback_err(ms, std::move(st));
        }
        if (PyErr_Occurred()) return nullptr;
        return wrap(ms, b.finish(rows));
    });
}

}  // namespace corvel::frame
