/*
 * Turns engine Status values into Python exceptions and back, creates the process-wide
 * NativeFallback class, scans a worksheet for its dimension element, and copies the host's helpers
 * dict and parser attributes into native records. Status::from_python captures the pending Python
 * exception into a Source status. fallback_err later either re-raises that exception or raises
 * NativeFallback for Malformed and Unsupported. Every function here calls the Python C API, so the
 * interpreter lock must be held.
 */
#include "sheet.hpp"

namespace corvel {

// ============================================================================
// Errors
// ============================================================================

Status Status::from_python() noexcept {
    // PyErr_Fetch hands over all three references and clears the indicator. If no exception was
    // pending, value stays null, and fallback_err later reports that Source as a SystemError.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Only the instance is kept, so the traceback is attached to it here; fallback_err gets it
    // back with PyException_GetTraceback.
    if (tb && value) PyException_SetTraceback(value, tb);
    Status st(Kind::Source, nullptr);
    st.exc_ = Ref::steal(value);
    // The instance carries its type and traceback.
    Ref drop_type = Ref::steal(type);
    Ref drop_tb = Ref::steal(tb);
    return st;
}

static const char kFallbackDoc[] =
    "The native engine cannot reproduce quirewell's behaviour for this input; "
    "the pure Python implementation must be used.";

// Created once per process.  The interpreter lock serialises importers, and
// nothing between the test and the store can release it.
static PyObject* fallback_type = nullptr;

// Only the first call has any effect, and it does nothing if native_fallback_type already created
// the class. The borrow-then-release pair keeps one extra strong reference for the life of the
// process.
void adopt_native_fallback_type(PyObject* type) {
    if (!fallback_type) fallback_type = Ref::borrow(type).release();  // process-wide, never released
}

PyObject* native_fallback_type() {
    PyObject*& type = fallback_type;
    if (!type) {
        // The class is created lazily with Exception as its base. On failure the original error is
        // replaced by ImportError and fallback_type stays null, so a later call tries again.
        type = PyErr_NewExceptionWithDoc("_corvel.NativeFallback", kFallbackDoc, PyExc_Exception, nullptr);
        if (!type) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "Failed to initialize new exception type.");
            return nullptr;
        }
    }
    return type;
}

namespace sheet {

PyObject* fallback_err(Status st) {
    const char* prefix = nullptr;
    // Malformed and Unsupported only set a prefix and leave the switch; every other kind returns
    // inside it. For example, Unsupported("nested element handled by dispatcher") raises
    // NativeFallback("unsupported: nested element handled by dispatcher").
    switch (st.kind()) {
        case Status::Kind::Malformed: prefix = "malformed: "; break;
        case Status::Kind::Unsupported: prefix = "unsupported: "; break;
        case Status::Kind::Source: {
            PyObject* exc = st.exception();
            if (!exc) {  // defensive: a Source without its exception
                PyErr_SetString(PyExc_SystemError, "engine error without an exception");
                return nullptr;
            }
            PyObject* tb = PyException_GetTraceback(exc);  // new reference
            Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
            Ref value = Ref::borrow(exc);
            // PyErr_Restore steals all three references. The borrowed Refs give it references of
            // its own, so st's reference to the exception is released separately; tb may be null.
            PyErr_Restore(type.release(), value.release(), tb);
            return nullptr;
        }
        case Status::Kind::Ok:
            PyErr_SetString(PyExc_SystemError, "fallback_err called without an error");
            return nullptr;
    }
    PyObject* fb = native_fallback_type();
    if (!fb) return nullptr;
    PyErr_Format(fb, "%s%s", prefix, st.message());
    return nullptr;
}

// On any failure this returns an empty Ref with the exception set. The s# format passes explicit
// lengths, so the prefix and uri texts need no terminating NUL.
Ref ns_list(const xml::NsList& ns) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return list;
    for (const auto& [prefix, uri] : ns) {
        Ref pair = Ref::steal(Py_BuildValue("(s#s#)", prefix.data(), static_cast<Py_ssize_t>(prefix.size()),
                                            uri.data(), static_cast<Py_ssize_t>(uri.size())));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return Ref();
    }
    return list;
}

// ============================================================================
// find_dimension
// ============================================================================

Status find_dimension(xml::Reader& r, Ref& out) {
    // Only main-namespace events are examined. The scan stops at the end of sheetData or at eof,
    // so a dimension placed after sheetData is never found and out becomes None.
    for (;;) {
        xml::Event ev;
        CORVEL_TRY(r.next(ev));
        if (ev == xml::Eof) break;
        if (r.ns() != xml::kNsMain) continue;
        if (ev == xml::End) {
            if (r.local_name() == "sheetData") break;
            continue;
        }
        if ((ev != xml::Start && ev != xml::Empty) || r.local_name() != "dimension") continue;

        std::string_view snippet;
        // The veto turns a dimension that contains sheetData or another dimension into an
        // Unsupported status, which callers raise as NativeFallback.
        CORVEL_TRY(capture_element(r, ev, snippet, [](const xml::Reader& rr) {
            if (rr.ns() == xml::kNsMain && (rr.local_name() == "sheetData" || rr.local_name() == "dimension"))
                return Status::unsupported("nested element handled by dispatcher");
            return Status();
        }));
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
        if (!bytes) return Status::from_python();
        Ref ns = ns_list(r.in_scope_namespaces());
        if (!ns) return Status::from_python();
        // The snippet is copied into bytes before the reader moves on, because it points into the
        // reader's buffer.
        out = Ref::steal(PyTuple_Pack(2, bytes.get(), ns.get()));
        if (!out) return Status::from_python();
        return Status();
    }
    out = Ref::borrow(Py_None);
    return Status();
}

}  // namespace sheet
}  // namespace corvel

namespace corvel {

// ============================================================================
// Helpers and Settings
// ============================================================================

namespace {

Status dict_item(PyObject* dict, const char* key, Ref& out) {
    Ref k = Ref::steal(PyUnicode_InternFromString(key));
    if (!k) return Status::from_python();
    // A null result means either a missing key or a failed lookup, such as an unhashable
    // comparison raising. PyErr_Occurred tells the two apart, and only a missing key becomes
    // TypeError("missing helper <key>").
    PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "missing helper %s", key);
        return Status::from_python();
    }
    out = Ref::borrow(v);
    return Status();
}

Status byte_set(PyObject* obj, ByteSet& out) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return Status::from_python();
    // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after the
    // loop separates the two, so a failing iterator is not mistaken for a short one.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(item.get(), &n);  // TypeError for non-str
        if (!s) return Status::from_python();
        out.emplace(s, static_cast<std::size_t>(n));
    }
    if (PyErr_Occurred()) return Status::from_python();
    return Status();
}

Status attr(PyObject* obj, const char* name, Ref& out) {
    out = Ref::steal(PyObject_GetAttrString(obj, name));
    return out ? Status() : Status::from_python();
}

Status truth(PyObject* obj, const char* name, bool& out) {
    Ref v;
    CORVEL_TRY(attr(obj, name, v));
    int t = PyObject_IsTrue(v.get());
    if (t < 0) return Status::from_python();
    out = t != 0;
    return Status();
}

Status long_attr(PyObject* obj, const char* name, std::int64_t& out) {
    Ref v;
    CORVEL_TRY(attr(obj, name, v));
    // A value outside the C long range raises OverflowError here, and that error is returned
    // instead of a truncated field.
    long x = PyLong_AsLong(v.get());
    if (x == -1 && PyErr_Occurred()) return Status::from_python();
    out = x;
    return Status();
}

}  // namespace

Status Helpers::from_dict(PyObject* dict, Helpers& h) {
    CORVEL_TRY(dict_item(dict, "int", h.int_));
    CORVEL_TRY(dict_item(dict, "float", h.float_));
    CORVEL_TRY(dict_item(dict, "coordinate_to_tuple", h.coordinate_to_tuple));
    CORVEL_TRY(dict_item(dict, "row_index", h.row_index));
    CORVEL_TRY(dict_item(dict, "from_excel", h.from_excel));
    CORVEL_TRY(dict_item(dict, "from_ISO8601", h.from_ISO8601));
    CORVEL_TRY(dict_item(dict, "date_warning", h.date_warning));
    CORVEL_TRY(dict_item(dict, "ArrayFormula", h.ArrayFormula));
    CORVEL_TRY(dict_item(dict, "DataTableFormula", h.DataTableFormula));
    CORVEL_TRY(dict_item(dict, "Translator", h.Translator));
    CORVEL_TRY(dict_item(dict, "TokenizerError", h.TokenizerError));
    CORVEL_TRY(dict_item(dict, "TranslatorError", h.TranslatorError));
    CORVEL_TRY(dict_item(dict, "text_content", h.text_content));
    CORVEL_TRY(dict_item(dict, "rich_inline", h.rich_inline));
    CORVEL_TRY(dict_item(dict, "validate_rpr", h.validate_rpr));
    Ref td, rd;
    CORVEL_TRY(dict_item(dict, "text_dangerous", td));
    CORVEL_TRY(dict_item(dict, "rich_dangerous", rd));
    CORVEL_TRY(byte_set(td.get(), h.text_dangerous));
    CORVEL_TRY(byte_set(rd.get(), h.rich_dangerous));
    return Status();
}

Status int_set(PyObject* obj, IdSet& out) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return Status::from_python();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        long long v = PyLong_AsLongLong(item.get());
        // A value of -1 with an error set means the item is not an int or does not fit in 64 bits,
        // and the error is cleared so the item is skipped. For example, 2**70 is dropped, while
        // True converts to 1 but is then rejected by PyBool_Check.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        // Only real ints count: bools and objects with __index__ are skipped.
        if (PyLong_Check(item.get()) && !PyBool_Check(item.get())) out.insert(v);
    }
    if (PyErr_Occurred()) return Status::from_python();
    return Status();
}

Status Settings::from_parser(PyObject* parser, Settings& s) {
    Ref epoch;
    CORVEL_TRY(attr(parser, "epoch", epoch));
    Ref dt_mod = Ref::steal(PyImport_ImportModule("datetime"));
    if (!dt_mod) return Status::from_python();
    Ref host_dt = Ref::steal(PyImport_ImportModule("corvel.utils.datetime"));
    if (!host_dt) return Status::from_python();
    Ref windows_epoch, dt_class;
    CORVEL_TRY(attr(host_dt.get(), "WINDOWS_EPOCH", windows_epoch));
    CORVEL_TRY(attr(dt_mod.get(), "datetime", dt_class));
    // The exact type check excludes datetime subclasses. native_epoch is filled only for a naive
    // datetime.datetime, with the last flag recording equality with WINDOWS_EPOCH. Any other epoch
    // leaves it empty, and only the Python object in s.epoch remains.
    if (reinterpret_cast<PyObject*>(Py_TYPE(epoch.get())) == dt_class.get()) {
        Ref tz;
        CORVEL_TRY(attr(epoch.get(), "tzinfo", tz));
        if (tz.get() == Py_None) {
            std::int64_t f[7];
            const char* names[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
            for (int i = 0; i < 7; ++i) CORVEL_TRY(long_attr(epoch.get(), names[i], f[i]));
            int eq = PyObject_RichCompareBool(epoch.get(), windows_epoch.get(), Py_EQ);
            if (eq < 0) return Status::from_python();
            s.native_epoch = dates::Epoch::make(f[0], f[1], f[2], f[3], f[4], f[5], f[6], eq != 0);
        }
    }
    // A parser without the attribute (or one whose read fails) means false.
    if (Ref fav = Ref::steal(PyObject_GetAttrString(parser, "formula_and_value"))) {
        int t = PyObject_IsTrue(fav.get());
        if (t < 0) return Status::from_python();
        s.formula_and_value = t != 0;
    } else {
        PyErr_Clear();
    }
    Ref ss;
    CORVEL_TRY(attr(parser, "shared_strings", ss));
    // shared_count is known only for an exact list. The attribute is read again so that
    // s.shared_strings holds its own strong reference, while ss is dropped at return.
    if (PyList_CheckExact(ss.get())) s.shared_count = PyList_GET_SIZE(ss.get());
    CORVEL_TRY(attr(parser, "shared_strings", s.shared_strings));
    CORVEL_TRY(truth(parser, "data_only", s.data_only));
    CORVEL_TRY(truth(parser, "rich_text", s.rich_text));
    CORVEL_TRY(attr(parser, "epoch", s.epoch));
    Ref formats;
    CORVEL_TRY(attr(parser, "date_formats", formats));
    CORVEL_TRY(int_set(formats.get(), s.date_formats));
    // Reusing formats drops the date_formats object before timedelta_formats is read. int_set has
    // already copied its values into the native set.
    CORVEL_TRY(attr(parser, "timedelta_formats", formats));
    CORVEL_TRY(int_set(formats.get(), s.timedelta_formats));
    return Status();
}

}  // namespace corvel
