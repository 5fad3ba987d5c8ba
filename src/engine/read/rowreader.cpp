#include "read/rowreader.hpp"

#include "frame/batch.hpp"
#include "glue/args.hpp"
#include "glue/borrow.hpp"
#include "read/sheet.hpp"
#include "glue/slots.hpp"
#include "base/utils.hpp"

#include <algorithm>
#include <deque>
#include <memory>

namespace corvel::rowreader {
namespace {

// Rows are released only once the parser has read past the 16 KiB block in
// which they ended.
constexpr std::uint64_t kHoldBack = 16384;

struct State {
    std::unique_ptr<sheet::SheetParser> parser;
    Ref actions;
    std::deque<std::pair<sheet::Item, std::uint64_t>> queue;
    bool ended = false;
    // A NativeFallback met while reading ahead, returned once the rows
    // before it are dropped.
    Ref pending;
    // Set once a call has failed after consuming input: the reader cannot
    // resume mid-document, so every later call fails too.
    Ref failed;
    // The slot description for next_row, valid for `slot_cls` with exactly
    // the extra names `slot_extra`.
    SlotClass slots;
    std::vector<std::string> slot_extra;
    // Cell vectors of rows already handed out, reused for the next rows so
    // that a row costs no allocation once the first few have been read.
    // Rows are released a hold-back block at a time, so as many vectors as
    // one block's rows are kept, up to a bound on their records.
    std::vector<sheet::CellList> spare;
    std::size_t spare_records = 0;
    long borrow = 0;  // see borrow.hpp
    std::size_t kept = 0;  // elements handed to `actions`
    // next_batch: a row read past the batch it was asked for, kept for the
    // next call; the largest row number met; the shared texts looked up.
    sheet::Item peeked;
    bool has_peeked = false;
    std::int64_t last_row = 0;
    frame::SharedTexts shared_texts;

    static constexpr std::size_t kSpareRecords = 4096;

    void recycle(sheet::Item& item) {
        const std::size_t cap = item.cells.capacity();
        if (cap == 0 || spare_records + cap > kSpareRecords) return;
        item.cells.clear();
        spare_records += cap;
        spare.push_back(std::move(item.cells));
    }

    sheet::CellList take_spare() {
        if (spare.empty()) return {};
        sheet::CellList v = std::move(spare.back());
        spare.pop_back();
        spare_records -= v.capacity();
        return v;
    }

    int traverse(visitproc visit, void* arg) const {
        if (parser)
            if (int rc = parser->traverse(visit, arg)) return rc;
        Py_VISIT(actions.get());
        for (const auto& q : queue)
            if (int rc = q.first.traverse(visit, arg)) return rc;
        Py_VISIT(pending.get());
        Py_VISIT(failed.get());
        if (has_peeked)
            if (int rc = peeked.traverse(visit, arg)) return rc;
        if (int rc = shared_texts.traverse(visit, arg)) return rc;
        return slots.traverse(visit, arg);
    }
};

struct RowReaderObject {
    PyObject_HEAD
    State* st;  // null once the garbage collector has cleared the reader
};

const ModuleState& mstate(PyObject* self) { return type_state(Py_TYPE(self)); }

// ---- releasing items -------------------------------------------------------------

Status next_ready(const ModuleState& ms, State& s, sheet::Item& out) {
    for (;;) {
        if (s.pending) {
            s.queue.clear();
            PyObject* exc = s.pending.get();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            s.pending.reset();
            return Status::from_python();
        }
        if (!s.queue.empty()) {
            std::uint64_t p = s.queue.front().second;
            if (s.ended || s.parser->reader().abs_offset() >= p / kHoldBack * kHoldBack + kHoldBack) {
                out = std::move(s.queue.front().first);
                s.queue.pop_front();
                return Status();
            }
        } else if (s.ended) {
            out.kind = sheet::Item::End;
            return Status();
        }
        sheet::Item item;
        item.cells = s.take_spare();
        Status st = s.parser->next_item(item);
        if (!st.ok()) {
            fallback_err(ms, std::move(st));
            to_streaming_fallback(ms);
            Status conv = Status::from_python();
            // A KeyboardInterrupt or the like is not held back behind rows.
            if (!is_native_fallback(ms, conv.exception())) return conv;
            s.pending = Ref::borrow(conv.exception());
        } else if (item.kind == sheet::Item::End) {
            s.ended = true;
        } else {
            s.queue.emplace_back(std::move(item), s.parser->reader().abs_offset());
        }
    }
}

// Takes items until a row or the end; elements and warnings go to `actions`.
Status next_row_item(const ModuleState& ms, State& s, sheet::Item& out) {
    for (;;) {
        CORVEL_TRY(next_ready(ms, s, out));
        for (const Ref& msg : out.warnings) {
            Ref tup = Ref::steal(Py_BuildValue("(sO)", "warn", msg.get()));
            if (!tup || PyList_Append(s.actions.get(), tup.get()) < 0) return Status::from_python();
        }
        if (out.kind != sheet::Item::Element) return Status();
        if (!s.parser->settings().keep_elements) continue;
        // The host's reader refuses the sheet in words.
        if (++s.kept > utils::kMaxKeptElements) return Status::unsupported("too many elements to keep");
        Ref b = Ref::steal(PyBytes_FromStringAndSize(out.bytes.data(), static_cast<Py_ssize_t>(out.bytes.size())));
        Ref ns = b ? ns_list(out.ns) : Ref();
        Ref tup = ns ? Ref::steal(Py_BuildValue("(sOO)", "element", b.get(), ns.get())) : Ref();
        if (!tup || PyList_Append(s.actions.get(), tup.get()) < 0) return Status::from_python();
    }
}

// ---- one call ----------------------------------------------------------------------

// Runs `body(ms, state)` as one reading call: refuses a cleared, busy or
// failed reader, and marks the reader failed when the body fails, since it
// may have consumed input that cannot be read again.
template <class Body>
PyObject* reading_call(PyObject* self, Body&& body) {
    State* s = reinterpret_cast<RowReaderObject*>(self)->st;
    if (!s) {
        PyErr_SetString(PyExc_ValueError, "RowReader has been cleared");
        return nullptr;
    }
    borrow::Exclusive held(s->borrow);
    if (!held.ok()) return nullptr;
    const ModuleState& ms = mstate(self);
    if (PyObject* exc = s->failed.get()) {
        // A NativeFallback again (the same one, without the first call's
        // traceback); any other failure is described by a new one.
        if (is_native_fallback(ms, exc)) {
            PyException_SetTraceback(exc, Py_None);
            raise_exception(exc);
        } else if (Ref fb = fallback_describing(ms, exc)) {
            raise_exception(fb.get());
        }
        return nullptr;
    }
    PyObject* out = call_guarded([&]() -> PyObject* { return body(ms, *s); });
    if (!out && PyErr_Occurred()) {
        Status failure = Status::from_python();
        s->failed = Ref::borrow(failure.exception());
        return fallback_err(ms, std::move(failure));
    }
    return out;
}

// ---- the type ----------------------------------------------------------------------

PyObject* rr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"source", "parser", "helpers", nullptr};
    PyObject* a[3];
    if (!args::bind("RowReader", kNames, 3, args, kwargs, a)) return nullptr;
    PyObject *source = a[0], *parser = a[1], *helpers = a[2];
    if (!PyDict_Check(helpers)) {
        PyErr_Format(PyExc_TypeError, "RowReader() argument 'helpers' must be dict, not %.200s",
                     Py_TYPE(helpers)->tp_name);
        return nullptr;
    }
    const ModuleState& ms = type_state(type);
    return call_guarded([&]() -> PyObject* {
        Helpers h;
        Status st = Helpers::from_dict(helpers, h);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Settings set;
        st = Settings::from_parser(parser, set);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Ref dims = Ref::steal(PyObject_GetAttrString(parser, "row_dimensions"));
        if (!dims) return nullptr;
        if (!PyDict_Check(dims.get())) {
            PyErr_SetString(PyExc_TypeError, "parser.row_dimensions must be a dict");
            return nullptr;
        }
        auto state = std::make_unique<State>();
        state->actions = Ref::steal(PyList_New(0));
        if (!state->actions) return nullptr;
        state->parser = std::make_unique<sheet::SheetParser>(source, std::move(h), std::move(set),
                                                             state->actions.get(), dims.get());
        st = state->parser->init();
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        reinterpret_cast<RowReaderObject*>(self.get())->st = state.release();
        return self.release();
    });
}

int rr_clear(PyObject* self) {
    // Detached first: releasing what the state holds may run Python code
    // that reaches this reader again.
    State* s = std::exchange(reinterpret_cast<RowReaderObject*>(self)->st, nullptr);
    delete s;
    return 0;
}

void rr_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    rr_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int rr_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const State* s = reinterpret_cast<RowReaderObject*>(self)->st;
    return s ? s->traverse(visit, arg) : 0;
}

PyObject* rr_actions(PyObject* self, void*) {
    const State* s = reinterpret_cast<RowReaderObject*>(self)->st;
    if (!s) {
        PyErr_SetString(PyExc_ValueError, "RowReader has been cleared");
        return nullptr;
    }
    return Ref::borrow(s->actions.get()).release();
}

PyObject* rr_next_raw(PyObject* self, PyObject*) {
    return reading_call(self, [](const ModuleState& ms, State& s) -> PyObject* {
        sheet::Item item;
        Status st = next_row_item(ms, s, item);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        if (item.kind == sheet::Item::End) Py_RETURN_NONE;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(item.cells.size())));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (const sheet::CellRec& c : item.cells) {
            Ref value;
            st = s.parser->val_to_py(c.value, value);
            if (!st.ok()) return fallback_err(ms, std::move(st));
            Ref dt = s.parser->dtype_py(c.dtype), style = s.parser->style_py(c.style);
            Ref tup = style ? Ref::steal(Py_BuildValue("(LLOOO)", static_cast<long long>(c.row),
                                                       static_cast<long long>(c.col), value.get(), dt.get(),
                                                       style.get()))
                            : Ref();
            if (!tup) return nullptr;
            PyList_SET_ITEM(list.get(), i++, tup.release());
        }
        s.recycle(item);
        return Py_BuildValue("(LO)", static_cast<long long>(item.row), list.get());
    });
}

// The names of next_row's cell slots, in the order values are passed.
std::vector<const char*> slot_names(bool fav, const std::vector<std::string>& extra) {
    std::vector<const char*> names = {"parent", "row", "column", "_value", "data_type", "_style_id"};
    if (fav) {
        names.push_back("formula");
        names.push_back("cached_value");
    }
    for (const auto& n : extra) names.push_back(n.c_str());
    return names;
}

// The row's width (max_col - min_col + 1, at least 0) as a list length;
// the bounds may be anywhere in the 64-bit range.
bool row_width(long long min_col, long long max_col, Py_ssize_t& out) {
    long long d;
    if (max_col < min_col) {
        out = 0;
        return true;
    }
    if (__builtin_sub_overflow(max_col, min_col, &d) || d >= PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        return false;
    }
    out = static_cast<Py_ssize_t>(d + 1);
    return true;
}

PyObject* rr_next_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"ws", "min_col", "max_col", "values_only", "cell_cls", "filler",
                                         "extra_none", nullptr};
    PyObject* a[7];
    if (!args::bind("next_row", kNames, 6, args, nargs, kwnames, a)) return nullptr;
    PyObject *ws = a[0], *max_col_obj = a[2], *cell_cls = a[4], *filler = a[5];
    PyObject* extra_none = a[6] ? a[6] : Py_None;
    long long min_col, max_col = 0;
    if (!args::as_i64(a[1], min_col)) return nullptr;
    if (max_col_obj != Py_None && !args::as_i64(max_col_obj, max_col)) return nullptr;
    const int values_only = PyObject_IsTrue(a[3]);
    if (values_only < 0) return nullptr;
    if (extra_none != Py_None && PyUnicode_Check(extra_none)) {
        PyErr_SetString(PyExc_TypeError, "extra_none must be a sequence of str, not str");
        return nullptr;
    }
    // The bounds are checked before a row is consumed, so that an argument
    // error leaves the reader where it was.
    Py_ssize_t width;
    if (!row_width(min_col, max_col_obj != Py_None ? max_col : utils::kMaxColumn, width)) return nullptr;
    return reading_call(self, [&](const ModuleState& ms, State& s) -> PyObject* {
        if (!values_only) {
            std::vector<std::string> extra;
            if (extra_none != Py_None) {
                Ref seq = Ref::steal(PySequence_Fast(extra_none, "extra_none must be a sequence of str"));
                if (!seq) return nullptr;
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
                    Py_ssize_t n;
                    const char* name = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(seq.get(), i), &n);
                    if (!name) return nullptr;
                    extra.emplace_back(name, static_cast<std::size_t>(n));
                }
            }
            // The description depends on the class and on the extra names.
            if (s.slots.cls() != cell_cls || s.slot_extra != extra) {
                s.slots.reset();
                SlotClass made;
                Status st = SlotClass::make(cell_cls, slot_names(s.parser->settings().formula_and_value, extra), made);
                if (!st.ok()) return fallback_err(ms, std::move(st));
                s.slots = std::move(made);
                s.slot_extra = std::move(extra);
            }
        }
        sheet::Item item;
        Status st = next_row_item(ms, s, item);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        if (item.kind == sheet::Item::End) Py_RETURN_NONE;
        if (item.cells.empty() && max_col == 0) return Py_BuildValue("(L())", static_cast<long long>(item.row));
        long long maxc = max_col;
        if (!maxc) {
            // The row ends at its rightmost cell, wherever it stands in the
            // row (a file may list cells out of order).
            for (const sheet::CellRec& c : item.cells) maxc = std::max<long long>(maxc, c.col);
        }
        if (!row_width(min_col, maxc, width)) return nullptr;
        // The row is built in a new tuple that no one else sees until it is
        // returned, so its items may be replaced in place.
        Ref row = Ref::steal(PyTuple_New(width));
        if (!row) return nullptr;
        for (Py_ssize_t i = 0; i < width; ++i) PyTuple_SET_ITEM(row.get(), i, Ref::borrow(filler).release());
        const bool fav = s.parser->settings().formula_and_value;
        Ref row_int = Ref::steal(PyLong_FromLongLong(item.row));
        if (!row_int) return nullptr;
        // One value per slot of `s.slots`, in slot_names order.
        std::vector<PyObject*> vals(values_only ? 0 : s.slots.size(), Py_None);
        for (const sheet::CellRec& c : item.cells) {
            if (c.col < min_col || c.col > maxc) continue;
            Ref value;
            st = s.parser->val_to_py(c.value, value);
            if (!st.ok()) return fallback_err(ms, std::move(st));
            Ref obj;
            if (values_only) {
                obj = std::move(value);
            } else {
                Ref col = Ref::steal(PyLong_FromLongLong(c.col));
                Ref dt = s.parser->dtype_py(c.dtype), style = s.parser->style_py(c.style);
                if (!col || !style) return nullptr;
                vals[0] = ws;
                vals[1] = row_int.get();
                vals[2] = col.get();
                vals[3] = value.get();
                vals[4] = dt.get();
                vals[5] = style.get();
                Ref formula, cached;
                if (fav) {
                    if (c.is_formula) {
                        formula = Ref::borrow(value.get());
                    } else if (c.formula_value) {
                        st = s.parser->val_to_py(*c.formula_value, formula);
                        if (!st.ok()) return fallback_err(ms, std::move(st));
                    } else {
                        formula = Ref::borrow(Py_None);
                    }
                    if (c.cached) {
                        st = s.parser->val_to_py(*c.cached, cached);
                        if (!st.ok()) return fallback_err(ms, std::move(st));
                    } else {
                        cached = Ref::borrow(value.get());
                    }
                    vals[6] = formula.get();
                    vals[7] = cached.get();
                }
                obj = s.slots.create(vals.data());
                if (!obj) return nullptr;
            }
            const Py_ssize_t at = static_cast<Py_ssize_t>(c.col - min_col);
            Ref old = Ref::steal(PyTuple_GET_ITEM(row.get(), at));
            PyTuple_SET_ITEM(row.get(), at, obj.release());
        }
        s.recycle(item);
        return PyTuple_Pack(2, row_int.get(), row.get());
    });
}

// Whether a row holds a value in columns first_col..last_col (0: no bound).
bool holds_value(const sheet::Item& item, long long first_col, long long last_col) {
    for (const sheet::CellRec& c : item.cells)
        if (c.value.kind != sheet::Val::None && c.col >= first_col && (!last_col || c.col <= last_col)) return true;
    return false;
}

PyObject* rr_next_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"max_rows", "first_row", "last_row", "first_col", "last_col",
                                         "errors_as_text", "expect_rows", nullptr};
    PyObject* a[7];
    if (!args::bind("next_batch", kNames, 6, args, nargs, kwnames, a)) return nullptr;
    long long expect_rows = 0;
    if (a[6] && !args::as_i64(a[6], "expect_rows", expect_rows)) return nullptr;
    long long max_rows, first_row, last_row, first_col, last_col;
    if (!args::as_i64(a[0], "max_rows", max_rows) || !args::as_i64(a[1], "first_row", first_row) ||
        !args::as_i64(a[2], "last_row", last_row) || !args::as_i64(a[3], "first_col", first_col) ||
        !args::as_i64(a[4], "last_col", last_col))
        return nullptr;
    const int errors_as_text = PyObject_IsTrue(a[5]);
    if (errors_as_text < 0) return nullptr;
    if (max_rows < 1 || max_rows > (1LL << 31) || first_row < 1 || last_row < 0 || first_col < 1 ||
        first_col > utils::kMaxColumn || last_col < 0 || last_col > utils::kMaxColumn) {
        PyErr_SetString(PyExc_ValueError, "next_batch(): rows or columns out of range");
        return nullptr;
    }
    // The rows first_row..end_row, or fewer at the end of the sheet.
    long long end_row = first_row + max_rows - 1;
    if (last_row && last_row < end_row) end_row = last_row;
    if (end_row < first_row) Py_RETURN_NONE;
    return reading_call(self, [&](const ModuleState& ms, State& s) -> PyObject* {
        // Columns reserve room for the rows the caller expects, up to the batch's.
        const long long expect = std::clamp<long long>(expect_rows - first_row + 1, 0, end_row - first_row + 1);
        frame::Builder b(first_row, first_col, last_col, errors_as_text != 0, expect);
        long long used = 0;     // rows up to the last one holding a value
        bool full = false;      // a row past the batch holds a value
        PyObject* table = s.parser->settings().shared_strings.get();
        for (;;) {
            sheet::Item item;
            const bool fresh = !s.has_peeked;
            if (!fresh) {
                item = std::move(s.peeked);
                s.has_peeked = false;
            } else {
                Status st = next_row_item(ms, s, item);
                if (!st.ok()) return fallback_err(ms, std::move(st));
            }
            if (item.kind == sheet::Item::End) break;
            const bool has_value = holds_value(item, first_col, last_col);
            if (has_value && fresh && item.row <= s.last_row)
                // Streamed rows go in order; the host's reader words the refusal.
                return fallback_err(ms, Status::unsupported("rows out of order"));
            s.last_row = std::max<std::int64_t>(s.last_row, item.row);
            if (item.row < first_row) {  // rows the caller skips
                s.recycle(item);
                continue;
            }
            if (item.row > end_row) {
                if (!has_value) {  // rows without values past the batch only matter before a value
                    s.recycle(item);
                    continue;
                }
                s.peeked = std::move(item);
                s.has_peeked = true;
                full = true;
                break;
            }
            const long long at = item.row - first_row;
            bool placed;
            Status st = b.add_row(item.cells, at, *s.parser, table, s.shared_texts, placed);
            if (!st.ok()) return fallback_err(ms, std::move(st));
            if (placed) used = at + 1;
            s.recycle(item);
        }
        if (!full && !used) Py_RETURN_NONE;
        return frame::wrap(ms, b.finish(full ? end_row - first_row + 1 : used));
    });
}

PyDoc_STRVAR(next_batch_doc,
             "next_batch($self, max_rows, first_row, last_row, first_col, last_col, errors_as_text,\n"
             "           expect_rows=0)\n--\n\n"
             "The columns of rows first_row.. (at most max_rows, none past last_row\n"
             "unless 0) as a batch, or None when no row holds a value there; columns\n"
             "reserve room up to row expect_rows.");

PyDoc_STRVAR(next_raw_doc,
             "next_raw($self)\n--\n\n"
             "Next raw row: (idx, [(row, column, value, data_type, style_id), ...])\n"
             "or None at the end of the document.");
PyDoc_STRVAR(next_row_doc,
             "next_row($self, ws, min_col, max_col, values_only, cell_cls, filler, extra_none=None)\n--\n\n"
             "Mirrors ReadOnlySheet._shape for the next row in the source.\n"
             "Returns None at the end, else (idx, tuple_of_cells_or_values).");
PyDoc_STRVAR(row_reader_doc,
             "RowReader(source, parser, helpers)\n--\n\n"
             "Streaming row reader used by ReadOnlySheet.");

PyMethodDef kMethods[] = {
    {"next_raw", rr_next_raw, METH_NOARGS, next_raw_doc},
    {"next_row", CORVEL_PYCFUNC(rr_next_row), METH_FASTCALL | METH_KEYWORDS, next_row_doc},
    {"next_batch", CORVEL_PYCFUNC(rr_next_batch), METH_FASTCALL | METH_KEYWORDS, next_batch_doc},
    {"arrow_stream", CORVEL_PYCFUNC(frame::arrow_stream), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "arrow_stream(batches, names, columns, kinds)\n--\n\nAn Arrow C stream capsule of the batches."},
    {"arrow_array", CORVEL_PYCFUNC(frame::arrow_array), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "arrow_array(batch, names, columns, kinds)\n--\n\nArrow C schema and array capsules of one batch."},
    {"batch_of", CORVEL_PYCFUNC(frame::batch_of), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "batch_of(cells, rows, first_row, first_col, last_col, errors_as_text)\n--\n\n"
     "A batch of (row index, column, value, is_error) tuples."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"actions", rr_actions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rr_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(rr_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(rr_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(row_reader_doc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "corvel._corvel.RowReader", sizeof(RowReaderObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots,
};

}  // namespace

int add_type(PyObject* module, ModuleState& state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
    if (!type) return -1;
    state.row_reader_type = type;  // the state owns the new reference
    return PyModule_AddObjectRef(module, "RowReader", type);
}

}  // namespace corvel::rowreader
