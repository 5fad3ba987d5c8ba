/*
 * Loads a whole worksheet into a CellStore for editing, as the Python-callable bind_cells.
 * py_bind_cells checks the argument types and runs load under call_guarded. load resets the store,
 * fills in the objects the store needs, and then pulls items from a SheetParser one at a time. Row
 * items go to Loader, which turns each cell record into a style index, a data-type code, and a
 * kind with a 64-bit payload before handing them to the store. Element and warning items become
 * tuples in the actions list, and the store's loading phase is finished whether or not the parse
 * succeeds.
 */
#include "edit/bindcells.hpp"

#include "glue/args.hpp"
#include "glue/boundary.hpp"
#include "edit/cellstore.hpp"
#include "base/limits.hpp"
#include "read/sheet.hpp"

#include <bit>
#include <limits>

namespace corvel::bindcells {
namespace {

// Sets a TypeError naming the argument, the wanted type and the received type, and returns false
// so callers can pair it with nullptr in one return through the comma operator.
bool type_error(const char* arg, const char* want, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "bind_cells() argument '%s' must be %s, not %.200s", arg, want,
                 Py_TYPE(got)->tp_name);
    return false;
}

// The load: everything after the argument checks.
class Loader {
public:
    Loader(store::Store& st, sheet::SheetParser& parser, Py_ssize_t n_styles)
        : st_(st), parser_(parser), n_styles_(n_styles) {}

    // Loads the row's cells in order through CORVEL_TRY, so the first failing cell ends the row
    // with its status; cells already passed to load_cell stay in the store.
    Status row(const sheet::Item& item) {
        for (const sheet::CellRec& c : item.cells) CORVEL_TRY(cell(c));
        return Status();
    }

private:
    Status style_index(const sheet::StyleId& s, std::int32_t& out) {
        // An empty s, an id beyond 64 bits, a negative one or one past the
        // cell formats: the host's reader applies its rule for them.
        if (!s.is_int) return Status::unsupported("unusual style id");
        // With 5 cell styles, id 4 gives index 4 and id 5 is refused; the int32 bound only matters
        // when there are more styles than an int32 can number.
        std::int64_t idx = s.i;
        if (idx < 0 || idx >= n_styles_) return Status::unsupported("style index");
        if (idx > std::numeric_limits<std::int32_t>::max()) return Status::unsupported("style index");
        out = static_cast<std::int32_t>(idx);
        return Status();
    }

    // Built-in data types keep their own code. Any other data-type object is matched by == against
    // those this store has already seen, which are numbered from 7 in first-seen order: with two
    // seen, a new third one is stored and gets 9. A failing comparison returns the Python error,
    // and a new one is refused once kMaxExtraDtypes are held.
    Status dtype_code(const sheet::DType& d, std::uint8_t& out) {
        if (d.code != kDtOther) {
            out = static_cast<std::uint8_t>(d.code);
            return Status();
        }
        for (std::size_t i = 0; i < st_.extra_dtypes.size(); ++i) {
            Ref eq = Ref::steal(PyObject_RichCompare(d.other.get(), st_.extra_dtypes[i].get(), Py_EQ));
            if (!eq) return Status::from_python();
            int t = PyObject_IsTrue(eq.get());
            if (t < 0) return Status::from_python();
            if (t) {
                out = static_cast<std::uint8_t>(7 + i);
                return Status();
            }
        }
        if (st_.extra_dtypes.size() >= store::kMaxExtraDtypes) return Status::unsupported("too many data types");
        st_.extra_dtypes.push_back(Ref::borrow(d.other.get()));
        out = static_cast<std::uint8_t>(7 + st_.extra_dtypes.size() - 1);
        return Status();
    }

    // Encodes the value as a store kind plus a 64-bit payload: integers and indexes as their bits,
    // doubles through bit_cast so the exact value can be rebuilt, and objects as the slot number
    // put_obj returns.
    Status value(const sheet::CellRec& c, std::uint8_t code, std::uint32_t row, std::uint32_t col,
                 std::uint8_t& kind, std::uint64_t& v) {
        const sheet::Val& val = c.value;
        switch (val.kind) {
            case sheet::Val::None: kind = store::kNone; v = 0; break;
            case sheet::Val::Int: kind = store::kInt; v = static_cast<std::uint64_t>(val.i); break;
            case sheet::Val::Float: kind = store::kFloat; v = std::bit_cast<std::uint64_t>(val.f); break;
            case sheet::Val::Bool: kind = store::kBool; v = val.i ? 1 : 0; break;
            case sheet::Val::SharedStr: kind = store::kSharedStr; v = static_cast<std::uint64_t>(val.i); break;
            case sheet::Val::Text: {
                // Text in a formula-typed cell is first offered to the store's templates for this
                // position; only when none applies is it kept as plain text, with store_text
                // choosing the kind and reporting failure through st.
                if (code == kDtF) {
                    if (auto t = st_.template_for(val.text, row, col)) {
                        kind = store::kTemplate;
                        v = *t;
                        break;
                    }
                }
                Status st;
                std::tie(kind, v) = st_.store_text(val.text, st);
                CORVEL_TRY(std::move(st));
                break;
            }
            // A shared reference with no position, or one whose position is this very cell, keeps
            // only its index; one pointing at another cell is turned into a Python object by the
            // parser and stored as an object.
            case sheet::Val::SharedRef:
                if (!val.has_pos) {
                    kind = store::kSharedNoPos;
                    v = static_cast<std::uint64_t>(val.i);
                } else if (val.row == row && val.col == col) {
                    kind = store::kSharedAt;
                    v = static_cast<std::uint64_t>(val.i);
                } else {
                    Ref text;
                    CORVEL_TRY(parser_.val_to_py(val, text));
                    kind = store::kObject;
                    v = st_.put_obj(std::move(text));
                }
                break;
            case sheet::Val::DateInt: kind = store::kDateInt; v = static_cast<std::uint64_t>(val.i); break;
            case sheet::Val::DateFloat: kind = store::kDateFloat; v = std::bit_cast<std::uint64_t>(val.f); break;
            case sheet::Val::Obj: kind = store::kObject; v = st_.put_obj(Ref::borrow(val.obj.get())); break;
        }
        return Status();
    }

    // Style, coordinates, data type and value are all checked and encoded before load_cell, so a
    // refused cell leaves nothing in the store. Coordinates must fit 0..2^32-1 because make_key
    // packs row and column into one 64-bit key.
    Status cell(const sheet::CellRec& c) {
        std::int32_t style;
        CORVEL_TRY(style_index(c.style, style));
        constexpr std::int64_t kMax = 0xFFFFFFFFll;
        if (c.row < 0 || c.row > kMax || c.col < 0 || c.col > kMax) return Status::unsupported("coordinate out of range");
        const auto row = static_cast<std::uint32_t>(c.row), col = static_cast<std::uint32_t>(c.col);
        std::uint8_t code = 0;
        CORVEL_TRY(dtype_code(c.dtype, code));
        std::uint8_t kind;
        std::uint64_t v;
        CORVEL_TRY(value(c, code, row, col, kind, v));
        st_.load_cell(row, col, kind, v, style, code);
        const std::uint64_t key = store::make_key(row, col);
        // A formula cell without a kept result, or without a shared formula, drops any entry
        // already held under its key, so a repeated cell does not carry an earlier cell's data.
        if (!c.kept_result.empty())
            st_.results.add(key, c.kept_result);
        else if (code == kDtF)
            st_.results.forget(key);
        if (!c.shared_form.empty())
            st_.shared_forms.add(key, c.shared_form);
        else if (code == kDtF)
            st_.shared_forms.forget(key);
        return Status();
    }

    store::Store& st_;
    sheet::SheetParser& parser_;
    Py_ssize_t n_styles_;
};

// A null tuple means its Py_BuildValue failed; both that case and a failed append return the
// pending Python error.
Status append_action(PyObject* actions, Ref tuple) {
    if (!tuple || PyList_Append(actions, tuple.get()) < 0) return Status::from_python();
    return Status();
}

Status load(PyObject* source, PyObject* parser_obj, PyObject* ws, PyObject* store_obj, PyObject* cell_styles,
            PyObject* cell_cls, PyObject* helpers, PyObject* actions) {
    // Helpers, settings, row_dimensions and the parser's start can all fail before the store is
    // touched, so an early error leaves the store as it was.
    Helpers h;
    CORVEL_TRY(Helpers::from_dict(helpers, h));
    Settings set;
    CORVEL_TRY(Settings::from_parser(parser_obj, set));
    Ref dims = Ref::steal(PyObject_GetAttrString(parser_obj, "row_dimensions"));
    if (!dims) return Status::from_python();
    if (!PyDict_Check(dims.get())) {
        PyErr_SetString(PyExc_TypeError, "parser.row_dimensions must be a dict");
        return Status::from_python();
    }
    // Read here because set is moved into the parser on the next lines.
    Ref shared_strings = Ref::borrow(set.shared_strings.get());
    std::optional<dates::Epoch> epoch = set.native_epoch;
    sheet::SheetParser parser(source, std::move(h), std::move(set), actions, dims.get());
    CORVEL_TRY(parser.init());
    parser.keep_results();

    // The exclusive borrow lasts until load returns, so Python code reaching the store mid-load
    // gets a borrow error.
    cellstore::Exclusive st(store_obj);
    if (!st.ok()) return Status::from_python();
    {
        // The old dict is held in a local until after reset, so its contents are released only
        // once the store is already empty.
        Ref old_dict = std::move(st->dict);
        st->reset();
    }
    st->ws = Ref::borrow(ws);
    st->cell_styles = Ref::borrow(cell_styles);
    st->shared_strings = std::move(shared_strings);
    st->epoch = epoch;
    st->loading = true;

    SlotClass slots;
    CORVEL_TRY(SlotClass::make(cell_cls, {"parent", "_style", "row", "column", "_value", "_hyperlink", "data_type",
                                          "_comment", "_stored"},
                               slots));
    st->slots = std::move(slots);
    Ref array_mod = Ref::steal(PyImport_ImportModule("array"));
    Ref array_type = array_mod ? Ref::steal(PyObject_GetAttrString(array_mod.get(), "array")) : Ref();
    if (!array_type) return Status::from_python();
    if (!PyType_Check(array_type.get())) {
        PyErr_SetString(PyExc_TypeError, "array.array is not a type");
        return Status::from_python();
    }
    st->array_type = std::move(array_type);
    st->typecode = Ref::steal(PyUnicode_InternFromString("i"));
    if (!st->typecode) return Status::from_python();
    // The seven data-type names are interned once, in kDtNames order; dtype_code numbers the other
    // data types from 7, after these.
    for (int i = 0; i < 7; ++i) {
        st->dtypes[i] = Ref::steal(PyUnicode_InternFromString(kDtNames[i].data()));
        if (!st->dtypes[i]) return Status::from_python();
    }
    st->has_dtypes = true;
    // This length bounds the indexes that style_index accepts.
    const Py_ssize_t n_styles = PyObject_Length(cell_styles);
    if (n_styles < 0) return Status::from_python();

    Loader loader(*st, parser, n_styles);
    // One item for the whole load: its cell vector keeps its capacity from
    // row to row.
    auto cells = [&]() -> Status {
        sheet::Item item;
        std::size_t kept = 0;
        for (;;) {
            CORVEL_TRY(parser.next_item(item));
            // Warnings are sent before the End check, so warnings that arrive with the last item
            // still reach actions.
            for (const Ref& msg : item.warnings)
                CORVEL_TRY(append_action(actions, Ref::steal(Py_BuildValue("(sO)", "warn", msg.get()))));
            if (item.kind == sheet::Item::End) break;
            if (item.kind == sheet::Item::Element) {
                // The host's reader refuses the sheet in words.
                if (++kept > utils::kMaxKeptElements) return Status::unsupported("too many elements to keep");
                // The element's raw bytes and its namespaces go to actions as one tuple; if
                // building the bytes fails, ns_list is skipped and the pending error is returned.
                Ref b = Ref::steal(PyBytes_FromStringAndSize(item.bytes.data(), static_cast<Py_ssize_t>(item.bytes.size())));
                Ref ns = b ? ns_list(item.ns) : Ref();
                if (!ns) return Status::from_python();
                CORVEL_TRY(append_action(actions, Ref::steal(Py_BuildValue("(sOO)", "element", b.get(), ns.get()))));
                continue;
            }
            CORVEL_TRY(loader.row(item));
        }
        return Status();
    };
    Status done = cells();
    // Also after a failure: the cells stored so far may refer to the shared
    // formulas met so far, which must stay with them.
    st->finish_loading(parser.take_shared());
    // These run on failure too, after finish_loading, and the parser's row runs are handed to the
    // store last.
    st->results.finish();
    st->shared_forms.finish();
    st->row_runs = parser.take_row_runs();
    return done;
}

// Only store, cell_cls, helpers and actions are type-checked here. A failing Status from load goes
// to fallback_err with the module state, and success returns None.
PyObject* py_bind_cells(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"source",      "parser",   "ws",      "store", "cell_styles",
                                         "cell_cls",    "helpers",  "actions", nullptr};
    PyObject* a[8] = {};
    if (!args::bind("bind_cells", kNames, 8, args, nargs, kwnames, a)) return nullptr;
    const ModuleState& ms = module_state(module);
    if (!cellstore::check(ms, a[3])) return type_error("store", "CellStore", a[3]), nullptr;
    if (!PyType_Check(a[5])) return type_error("cell_cls", "type", a[5]), nullptr;
    if (!PyDict_Check(a[6])) return type_error("helpers", "dict", a[6]), nullptr;
    if (!PyList_Check(a[7])) return type_error("actions", "list", a[7]), nullptr;
    return call_guarded([&]() -> PyObject* {
        Status st = load(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Py_RETURN_NONE;
    });
}

PyDoc_STRVAR(bind_cells_doc,
             "bind_cells(source, parser, ws, store, cell_styles, cell_cls, helpers, actions)\n--\n\n"
             "Read all cells of a worksheet (full / editable mode) into `store`.\n\n"
             "Mirrors `Worksheet._load_python` + `PythonSheetReader.rows`. Cells are\n"
             "kept in compact form in the `CellStore` and become\n"
             "`Cell` objects only when accessed. Other elements are appended to\n"
             "`actions` as `(\"element\", bytes, namespaces)` and warnings as\n"
             "`(\"warn\", message)` for the caller to replay in document order.");

}  // namespace

PyMethodDef kDef = {"bind_cells", CORVEL_PYCFUNC(py_bind_cells), METH_FASTCALL | METH_KEYWORDS, bind_cells_doc};

}  // namespace corvel::bindcells
