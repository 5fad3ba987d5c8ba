/*
 * Defines the _corvel extension module: two one-shot functions, find_dimension and
 * read_string_table, and the RowReader type, which streams rows of a worksheet through
 * sheet::SheetParser. Each entry point parses its arguments in C and then runs its work inside
 * call_guarded, where any non-ok Status is raised through sheet::fallback_err. A RowReader owns a
 * RowReaderState holding the parser, a Python list of side actions (warnings and element snippets)
 * and a queue of rows held back until the parse has moved past the 16 KiB block they ended in.
 * Calls on one reader are exclusive, enforced by a Borrow guard.
 */
#include "module.hpp"

#include "sheet.hpp"
#include "slots.hpp"
#include "strings.hpp"
#include "xml.hpp"

#include <deque>
#include <memory>

namespace corvel {
namespace {

// Takes one argument, source, and returns whatever sheet::find_dimension stored in `out`.
PyObject* py_find_dimension(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", nullptr};
    PyObject* source;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:find_dimension", const_cast<char**>(kwlist), &source))
        return nullptr;
    return call_guarded([&]() -> PyObject* {
        Ref out;
        Status st;
        {
            xml::Reader reader(source);  // dropped (source released) on every path
            st = sheet::find_dimension(reader, out);
        }
        // The reader's scope closes before the status is raised or the result returned, so the
        // source is released on both paths.
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        return out.release();
    });
}

// TypeError naming the parameter, in the interpreter's wording.
bool require_dict(PyObject* obj, const char* function) {
    // The message always names the 'helpers' argument, so this check fits only that parameter.
    if (PyDict_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "%s() argument 'helpers' must be dict, not %.200s", function, Py_TYPE(obj)->tp_name);
    return false;
}

// Converts the helpers dict into a Helpers value, then looks up si_content separately and hands
// it, with a reader over source, to strings::read_strings.
PyObject* py_read_string_table(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", "helpers", nullptr};
    PyObject* source;
    PyObject* helpers;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_string_table", const_cast<char**>(kwlist), &source,
                                     &helpers))
        return nullptr;
    if (!require_dict(helpers, "read_string_table")) return nullptr;
    return call_guarded([&]() -> PyObject* {
        Helpers h;
        Status st = Helpers::from_dict(helpers, h);
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        // The host always supplies it; a missing key is named like the others.
        Ref si_content = Ref::steal(PyUnicode_InternFromString("si_content"));
        if (!si_content) return nullptr;
        // A null result with no error set means the key is absent; a null result with an error set
        // means the lookup itself raised, and that error is kept.
        PyObject* fn = PyDict_GetItemWithError(helpers, si_content.get());
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "missing helper si_content");
            return nullptr;
        }
        // Ref::borrow adds a reference of its own, so the callable stays alive even if the host's
        // dict is changed while the strings are read.
        Ref fn_ref = Ref::borrow(fn);
        Ref out;
        {
            xml::Reader reader(source);
            st = strings::read_strings(reader, h, fn_ref.get(), out);
        }
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        return out.release();
    });
}

// The text before "\n--\n\n" is taken by the interpreter as the call signature, and the rest as
// the docstring.
PyDoc_STRVAR(read_string_table_doc,
             "read_string_table(source, helpers)\n--\n\n"
             "read_string_table(source, helpers) -> list");

PyMethodDef kReadStringTable = {"read_string_table", CORVEL_PYCFUNC(py_read_string_table),
                                METH_VARARGS | METH_KEYWORDS, read_string_table_doc};

PyDoc_STRVAR(find_dimension_doc,
             "find_dimension(source)\n--\n\n"
             "Find the `dimension` element like `WorkSheetParser.parse_dimensions`.\n"
             "Returns (snippet, namespaces) or None.");

PyMethodDef kFindDimension = {"find_dimension", CORVEL_PYCFUNC(py_find_dimension),
                              METH_VARARGS | METH_KEYWORDS, find_dimension_doc};

// ============================================================================
// RowReader
// ============================================================================

struct RowReaderState {
    // Owned by the state and built with `actions` and the parser's row_dimensions dict, so it must
    // not outlive either.
    std::unique_ptr<sheet::SheetParser> parser;
    // The same list the parser was given; next_row_item appends ("warn", msg) and ("element",
    // bytes, namespaces) tuples, and the host reads it through the actions getter.
    Ref actions;
    // Each item is paired with the reader's absolute offset just after the item was read, which
    // decides when it may be released.
    std::deque<std::pair<sheet::Item, std::uint64_t>> queue;
    // Set once the parser has returned End; from then on queued rows are released without waiting.
    bool ended = false;
    // When true, `pending` holds a converted error that next_ready returns before any queued row,
    // discarding the queue.
    bool has_pending = false;
    Status pending;
    // A slot-based cell builder cached for the last cell_cls seen by next_row, rebuilt when
    // another class is passed.
    SlotClass slots;
    // Set only by Borrow, so a reentrant call on the same reader fails instead of interleaving
    // parser state.
    bool busy = false;
};

// `st` is created in rr_new and deleted only in rr_dealloc.
struct RowReaderObject {
    PyObject_HEAD
    RowReaderState* st;
};

// Rows are released only once the parser has read past the 16 KiB block in
// which they ended, so that an error later in that block (which the Python
// reader would meet before yielding them) surfaces first.
constexpr std::uint64_t kHoldBack = 16384;

// Any error of the streaming parse becomes NativeFallback; one that is not
// already one is described as "native reader error: <type>: <message>".
Status streaming_error(Status st) {
    // Called only to raise the status as a Python exception; its return value is dropped and the
    // exception is fetched back just below.
    sheet::fallback_err(std::move(st));
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes `value` an instance, so the type check sees the real exception class.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    PyObject* fb = native_fallback_type();
    // An error that is already NativeFallback is raised again unchanged, keeping its own message
    // and traceback.
    if (v && fb && PyObject_TypeCheck(v.get(), reinterpret_cast<PyTypeObject*>(fb))) {
        PyErr_Restore(t.release(), v.release(), b.release());
        return Status::from_python();
    }
    // If the type has no __qualname__, the message shows None in its place.
    Ref qual = t ? Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__")) : Ref();
    if (!qual) PyErr_Clear();
    Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    if (!text) {
        PyErr_Clear();
        text = Ref::steal(PyUnicode_FromString("<exception str() failed>"));
    }
    if (!fb || !text) return Status::from_python();
    Ref msg = Ref::steal(PyUnicode_FromFormat("native reader error: %S: %S", qual ? qual.get() : Py_None, text.get()));
    if (!msg) return Status::from_python();
    PyErr_SetObject(fb, msg.get());
    return Status::from_python();
}

// Returns the next releasable item, or End after the parser ended and the queue is empty, pulling
// more items from the parser until one qualifies.
Status next_ready(RowReaderState& s, sheet::Item& out) {
    for (;;) {
        if (s.has_pending) {
            s.queue.clear();
            s.has_pending = false;
            // A deferred error takes precedence over rows still in the queue, which are dropped.
            return std::move(s.pending);
        }
        if (!s.queue.empty()) {
            std::uint64_t p = s.queue.front().second;
            // The front row is released once the offset reaches the end of the block holding p;
            // for p = 20000, 20000 / 16384 * 16384 = 16384, plus 16384 gives 32768, so it waits
            // until abs_offset >= 32768.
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
        Status st = s.parser->next_item(item);
        if (!st.ok()) {
            s.pending = streaming_error(std::move(st));
            s.has_pending = true;
        } else if (item.kind == sheet::Item::End) {
            s.ended = true;
        } else {
            s.queue.emplace_back(std::move(item), s.parser->reader().abs_offset());
        }
    }
}

// Takes items until a row or the end; elements go to `actions`.
Status next_row_item(RowReaderState& s, sheet::Item& out) {
    for (;;) {
        CORVEL_TRY(next_ready(s, out));
        for (const Ref& msg : out.warnings) {
            Ref tup = Ref::steal(Py_BuildValue("(sO)", "warn", msg.get()));
            if (!tup || PyList_Append(s.actions.get(), tup.get()) < 0) return Status::from_python();
        }
        // Any kind other than Element, such as a row or End, is handed back to the caller.
        if (out.kind != sheet::Item::Element) return Status();
        Ref b = Ref::steal(PyBytes_FromStringAndSize(out.bytes.data(), static_cast<Py_ssize_t>(out.bytes.size())));
        Ref ns = b ? sheet::ns_list(out.ns) : Ref();
        Ref tup = ns ? Ref::steal(Py_BuildValue("(sOO)", "element", b.get(), ns.get())) : Ref();
        if (!tup || PyList_Append(s.actions.get(), tup.get()) < 0) return Status::from_python();
    }
}

// Exclusive use of the reader for the length of a call.
class Borrow {
public:
    // When the reader is busy, the RuntimeError is set here and the caller must return nullptr at
    // once.
    explicit Borrow(RowReaderState& s) : s_(s), ok_(!s.busy) {
        if (ok_) s_.busy = true;
        else PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
    ~Borrow() {
        // Only a guard that acquired the flag clears it, so a failed inner borrow leaves the outer
        // call's claim intact.
        if (ok_) s_.busy = false;
    }
    bool ok() const { return ok_; }

private:
    RowReaderState& s_;
    bool ok_;
};

// All checks, helper conversion and parser init happen before the object is allocated; the state
// sits in a unique_ptr until then, so every failure path frees it.
PyObject* rr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", "parser", "helpers", nullptr};
    PyObject *source, *parser, *helpers;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:RowReader", const_cast<char**>(kwlist), &source, &parser,
                                     &helpers))
        return nullptr;
    if (!require_dict(helpers, "RowReader")) return nullptr;
    return call_guarded([&]() -> PyObject* {
        Helpers h;
        Status st = Helpers::from_dict(helpers, h);
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        Settings set;
        st = Settings::from_parser(parser, set);
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        // row_dimensions must already be a real dict; the parser is handed it as a borrowed
        // pointer.
        Ref dims = Ref::steal(PyObject_GetAttrString(parser, "row_dimensions"));
        if (!dims) return nullptr;
        if (!PyDict_Check(dims.get())) {
            PyErr_SetString(PyExc_TypeError, "parser.row_dimensions must be a dict");
            return nullptr;
        }
        auto state = std::make_unique<RowReaderState>();
        state->actions = Ref::steal(PyList_New(0));
        if (!state->actions) return nullptr;
        state->parser = std::make_unique<sheet::SheetParser>(source, std::move(h), std::move(set),
                                                             state->actions.get(), dims.get());
        st = state->parser->init();
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        // Ownership of the state passes to the object here; rr_dealloc deletes it.
        reinterpret_cast<RowReaderObject*>(self.get())->st = state.release();
        return self.release();
    });
}

// Instances of a type made by PyType_FromSpec hold a reference to that type, which is dropped only
// after the memory is freed, since tp_free is read from it.
void rr_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete reinterpret_cast<RowReaderObject*>(self)->st;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Only the type is visited; the Python objects inside the state are not reported to the collector.
int rr_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Returns a new reference to the same list, so the caller sees actions appended by later calls.
PyObject* rr_actions(PyObject* self, void*) {
    return Ref::borrow(reinterpret_cast<RowReaderObject*>(self)->st->actions.get()).release();
}

// Returns (row index, [(row, col, value, data_type, style), ...]) for the next row, or None at the
// end.
PyObject* rr_next_raw(PyObject* self, PyObject*) {
    RowReaderState& s = *reinterpret_cast<RowReaderObject*>(self)->st;
    Borrow borrow(s);
    if (!borrow.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        sheet::Item item;
        Status st = next_row_item(s, item);
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        if (item.kind == sheet::Item::End) Py_RETURN_NONE;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const sheet::CellRec& c : item.cells) {
            Ref value;
            st = s.parser->val_to_py(c.value, value);
            if (!st.ok()) return sheet::fallback_err(std::move(st));
            Ref dt = s.parser->dtype_py(c.dtype), style = s.parser->style_py(c.style);
            // A null style skips the tuple and aborts the call with the error already set.
            Ref tup = style ? Ref::steal(Py_BuildValue("(LLOOO)", static_cast<long long>(c.row),
                                                       static_cast<long long>(c.col), value.get(), dt.get(),
                                                       style.get()))
                            : Ref();
            if (!tup || PyList_Append(list.get(), tup.get()) < 0) return nullptr;
        }
        return Py_BuildValue("(LO)", static_cast<long long>(item.row), list.get());
    });
}

PyObject* rr_next_row(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"ws", "min_col", "max_col", "values_only", "cell_cls", "filler", "extra_none",
                                   nullptr};
    PyObject *ws, *max_col_obj, *cell_cls, *filler, *extra_none = Py_None;
    long long min_col;
    int values_only;
    // values_only uses the "p" format, so any object is accepted and its truth value is used.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLOpOO|O:next_row", const_cast<char**>(kwlist), &ws, &min_col,
                                     &max_col_obj, &values_only, &cell_cls, &filler, &extra_none))
        return nullptr;
    long long max_col = 0;
    // None for max_col becomes 0, which below means "up to the row's last cell".
    if (max_col_obj != Py_None) {
        max_col = PyLong_AsLongLong(max_col_obj);
        if (max_col == -1 && PyErr_Occurred()) return nullptr;
    }
    std::vector<std::string> extra;
    if (extra_none != Py_None) {
        // A str is rejected up front, since as a sequence it would otherwise be split into
        // one-character names.
        if (PyUnicode_Check(extra_none)) {
            PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return nullptr;
        }
        Ref seq = Ref::steal(PySequence_Fast(extra_none, "extra_none must be a sequence of str"));
        if (!seq) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            const char* name = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (!name) return nullptr;
            extra.emplace_back(name);
        }
    }
    RowReaderState& s = *reinterpret_cast<RowReaderObject*>(self)->st;
    Borrow borrow(s);
    if (!borrow.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        sheet::Item item;
        Status st = next_row_item(s, item);
        if (!st.ok()) return sheet::fallback_err(std::move(st));
        if (item.kind == sheet::Item::End) Py_RETURN_NONE;
        // An empty row with no max_col gives (idx, ()) without building a list.
        if (item.cells.empty() && max_col == 0) return Py_BuildValue("(L())", static_cast<long long>(item.row));
        // With max_col None, min_col 3 and the last cell in column 5, maxc is 5 and width is 5 - 3
        // + 1 = 3, one slot each for columns 3 to 5.
        long long maxc = max_col ? max_col : item.cells.back().col;
        long long width = maxc - min_col + 1;
        if (width < 0) width = 0;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(width)));
        if (!list) return nullptr;
        // Ref::borrow adds a reference and PyList_SET_ITEM takes it, so each slot owns its own
        // reference to filler.
        for (Py_ssize_t i = 0; i < width; ++i) PyList_SET_ITEM(list.get(), i, Ref::borrow(filler).release());
        const bool fav = s.parser->settings().formula_and_value;
        // The slot names are listed in the same order as `vals` is filled below; formula and
        // cached_value appear only when formula_and_value is set, and extra names come last.
        if (!values_only && s.slots.cls() != cell_cls) {
            std::vector<const char*> names = {"parent", "row", "column", "_value", "data_type", "_style_id"};
            if (fav) {
                names.push_back("formula");
                names.push_back("cached_value");
            }
            for (const auto& n : extra) names.push_back(n.c_str());
            st = SlotClass::make(cell_cls, names, s.slots);
            if (!st.ok()) return sheet::fallback_err(std::move(st));
        }
        Ref row_int = Ref::steal(PyLong_FromLongLong(item.row));
        if (!row_int) return nullptr;
        for (const sheet::CellRec& c : item.cells) {
            // Cells outside [min_col, maxc] are skipped, which keeps c.col - min_col inside the
            // list.
            if (c.col < min_col || c.col > maxc) continue;
            Ref value;
            st = s.parser->val_to_py(c.value, value);
            if (!st.ok()) return sheet::fallback_err(std::move(st));
            Ref obj;
            if (values_only) {
                obj = std::move(value);
            } else {
                Ref col = Ref::steal(PyLong_FromLongLong(c.col));
                Ref dt = s.parser->dtype_py(c.dtype), style = s.parser->style_py(c.style);
                if (!col || !style) return nullptr;
                std::vector<PyObject*> vals = {ws, row_int.get(), col.get(), value.get(), dt.get(), style.get()};
                Ref formula, cached;
                if (fav) {
                    if (c.is_formula) {
                        // For a formula cell the formula slot holds the cell's own value.
                        formula = Ref::borrow(value.get());
                    } else if (c.formula_value) {
                        st = s.parser->val_to_py(*c.formula_value, formula);
                        if (!st.ok()) return sheet::fallback_err(std::move(st));
                    } else {
                        formula = Ref::borrow(Py_None);
                    }
                    if (c.cached) {
                        st = s.parser->val_to_py(*c.cached, cached);
                        if (!st.ok()) return sheet::fallback_err(std::move(st));
                    } else {
                        // Without a separate cached value, cached_value repeats the cell's value.
                        cached = Ref::borrow(value.get());
                    }
                    vals.push_back(formula.get());
                    vals.push_back(cached.get());
                }
                // Each extra slot name is given None.
                for (std::size_t i = 0; i < extra.size(); ++i) vals.push_back(Py_None);
                obj = s.slots.create(vals.data());
                if (!obj) return nullptr;
            }
            // The filler reference in the slot is taken out before the new object is stored, then
            // released, so no reference leaks or is dropped twice.
            PyObject* old = PyList_GET_ITEM(list.get(), c.col - min_col);
            PyList_SET_ITEM(list.get(), c.col - min_col, obj.release());
            Ref::steal(old).reset();
        }
        // The list is only scaffolding; the row is returned as (idx, tuple).
        Ref tup = Ref::steal(PyList_AsTuple(list.get()));
        if (!tup) return nullptr;
        return Py_BuildValue("(LO)", static_cast<long long>(item.row), tup.get());
    });
}

PyDoc_STRVAR(next_raw_doc,
             "next_raw($self)\n--\n\n"
             "Next raw row: (idx, [(row, column, value, data_type, style_id), ...])\n"
             "or None at the end of the document.");
PyDoc_STRVAR(next_row_doc,
             "next_row($self, ws, min_col, max_col, values_only, cell_cls, filler, extra_none=None)\n--\n\n"
             "Mirrors ReadOnlyWorksheet._get_row for the next row in the source.\n"
             "Returns None at the end, else (idx, tuple_of_cells_or_values).");
PyDoc_STRVAR(row_reader_doc,
             "RowReader(source, parser, helpers)\n--\n\n"
             "Streaming row reader used by ReadOnlyWorksheet.");

// next_row takes keyword arguments, so it is cast to the PyCFunction signature by CORVEL_PYCFUNC;
// next_raw takes none.
PyMethodDef kRowReaderMethods[] = {
    {"next_raw", rr_next_raw, METH_NOARGS, next_raw_doc},
    {"next_row", CORVEL_PYCFUNC(rr_next_row), METH_VARARGS | METH_KEYWORDS, next_row_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kRowReaderGetSet[] = {
    {"actions", rr_actions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRowReaderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rr_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(rr_traverse)},
    {Py_tp_methods, kRowReaderMethods},
    {Py_tp_getset, kRowReaderGetSet},
    {Py_tp_doc, const_cast<char*>(row_reader_doc)},
    {0, nullptr},
};

// The GC flag needs the traverse slot given above; instances have no variable part.
PyType_Spec kRowReaderSpec = {
    "corvel._corvel.RowReader", sizeof(RowReaderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kRowReaderSlots,
};

// Process-wide type object, created on first use; the interpreter lock
// serialises importers.
PyObject* row_reader_type() {
    // A failed creation leaves the cache null, so the next call tries again.
    static PyObject* type = nullptr;
    if (!type) type = PyType_FromSpec(&kRowReaderSpec);
    return type;
}

// The function gets the module's name as its owner, and PyModule_AddObjectRef adds its own
// reference, so the local one is dropped on return.
int add_function(PyObject* m, PyMethodDef* def) {
    Ref name = Ref::steal(PyModule_GetNameObject(m));
    if (!name) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, name.get()));
    if (!fn) return -1;
    return PyModule_AddObjectRef(m, def->ml_name, fn.get());
}

// Runs as the module's exec slot; any failure returns -1 with the error set and the import fails.
int corvel_exec(PyObject* m) {
    if (!PyModule_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "module execution needs a module object");
        return -1;
    }
    PyObject* fb = native_fallback_type();
    // NativeFallback is registered first, as the exception that all native failures are raised as.
    if (!fb || PyModule_AddObjectRef(m, "NativeFallback", fb) < 0) return -1;
    if (add_function(m, &kReadStringTable) < 0) return -1;
    if (add_function(m, &kFindDimension) < 0) return -1;
    PyObject* rr = row_reader_type();
    if (!rr || PyModule_AddObjectRef(m, "RowReader", rr) < 0) return -1;
    return 0;
}

// Multi-phase initialisation: PyInit__corvel returns only the definition, and the interpreter runs
// corvel_exec on the new module afterwards.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvel_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_corvel", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace corvel

// The exported name PyInit__corvel is the one the interpreter looks up for a module named _corvel.
PyMODINIT_FUNC PyInit__corvel(void) { return PyModuleDef_Init(&corvel::kModule); }
