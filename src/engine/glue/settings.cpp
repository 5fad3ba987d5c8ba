/*
 * Reads the host's helper callables and the parser's settings from Python objects into the native
 * Helpers and Settings structures. Each Python failure is turned into a Status carrying the
 * exception. Helpers::from_dict takes required entries from a dict. Settings::from_parser reads
 * attributes of a parser object, some of them optional, resolves a native epoch when it can, and
 * builds a per-style table of date and timedelta formats. The traverse methods report the Python
 * references these structures hold to the garbage collector.
 */
#include "glue/settings.hpp"

namespace corvel {

namespace {

Status dict_item(PyObject* dict, const char* key, Ref& out) {
    Ref k = Ref::steal(PyUnicode_InternFromString(key));
    if (!k) return Status::from_python();
    PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
    if (!v) {
        // A missing key becomes TypeError "missing helper <key>", while an error raised during the
        // lookup is kept.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "missing helper %s", key);
        return Status::from_python();
    }
    // The borrowed dict value gets its own reference so it outlives later changes to the dict.
    out = Ref::borrow(v);
    return Status();
}

Status byte_set(PyObject* obj, ByteSet& out) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return Status::from_python();
    // The loop also stops on error, which is why PyErr_Occurred is checked after it.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(item.get(), &n);  // TypeError for non-str
        if (!s) return Status::from_python();
        // Each element is built from the UTF-8 bytes and their length.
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
    long x = PyLong_AsLong(v.get());
    // -1 is a valid value, so only a pending exception marks failure.
    if (x == -1 && PyErr_Occurred()) return Status::from_python();
    out = x;
    return Status();
}

}  // namespace

Status Helpers::from_dict(PyObject* dict, Helpers& h) {
    // Lookups run in this order, so the first missing helper in the list is the one reported.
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
    // The two sets of strings are read only after every callable has been found.
    CORVEL_TRY(byte_set(td.get(), h.text_dangerous));
    CORVEL_TRY(byte_set(rd.get(), h.rich_dangerous));
    return Status();
}

Status int_set(PyObject* obj, IdSet& out) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return Status::from_python();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        // Only real ints count: bools and objects with __index__ are skipped
        // without running any of their code.
        if (!PyLong_Check(item.get()) || PyBool_Check(item.get())) continue;
        int overflow;
        long long v = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return Status::from_python();
        // Values beyond 64 bits are left out of the set.
        if (!overflow) out.insert(v);
    }
    if (PyErr_Occurred()) return Status::from_python();
    return Status();
}

Status native_epoch_of(PyObject* epoch, std::optional<dates::Epoch>& out) {
    out.reset();
    Ref dt_mod = Ref::steal(PyImport_ImportModule("datetime"));
    if (!dt_mod) return Status::from_python();
    Ref host_dt = Ref::steal(PyImport_ImportModule("corvel.dates"));
    if (!host_dt) return Status::from_python();
    Ref windows_epoch, dt_class;
    CORVEL_TRY(attr(host_dt.get(), "WINDOWS_EPOCH", windows_epoch));
    CORVEL_TRY(attr(dt_mod.get(), "datetime", dt_class));
    // Only an exact datetime.datetime qualifies; subclasses and other types leave `out` empty
    // without error.
    if (reinterpret_cast<PyObject*>(Py_TYPE(epoch)) != dt_class.get()) return Status();
    Ref tz;
    CORVEL_TRY(attr(epoch, "tzinfo", tz));
    // An aware datetime also leaves `out` empty.
    if (tz.get() != Py_None) return Status();
    std::int64_t f[7];
    const char* names[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
    for (int i = 0; i < 7; ++i) CORVEL_TRY(long_attr(epoch, names[i], f[i]));
    // Whether the epoch equals corvel.dates.WINDOWS_EPOCH is passed to Epoch::make as its last
    // argument.
    int eq = PyObject_RichCompareBool(epoch, windows_epoch.get(), Py_EQ);
    if (eq < 0) return Status::from_python();
    out = dates::Epoch::make(f[0], f[1], f[2], f[3], f[4], f[5], f[6], eq != 0);
    return Status();
}

namespace {

Status optional_truth(PyObject* parser, const char* name, bool& out) {
    if (Ref v = Ref::steal(PyObject_GetAttrString(parser, name))) {
        int t = PyObject_IsTrue(v.get());
        if (t < 0) return Status::from_python();
        out = t != 0;
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        return Status::from_python();
    }
    return Status();
}

}  // namespace

Status Settings::from_parser(PyObject* parser, Settings& s) {
    Ref epoch;
    CORVEL_TRY(attr(parser, "epoch", epoch));
    CORVEL_TRY(native_epoch_of(epoch.get(), s.native_epoch));
    // A parser without these attributes keeps its defaults; any other
    // failure to read one is an error.
    CORVEL_TRY(optional_truth(parser, "formula_and_value", s.formula_and_value));
    CORVEL_TRY(optional_truth(parser, "keep_elements", s.keep_elements));
    Ref ss;
    CORVEL_TRY(attr(parser, "shared_strings", ss));
    // shared_count is set only for an exact list; otherwise it keeps its previous value.
    if (PyList_CheckExact(ss.get())) s.shared_count = PyList_GET_SIZE(ss.get());
    CORVEL_TRY(attr(parser, "shared_strings", s.shared_strings));
    CORVEL_TRY(truth(parser, "data_only", s.data_only));
    CORVEL_TRY(truth(parser, "rich_text", s.rich_text));
    CORVEL_TRY(attr(parser, "epoch", s.epoch));
    Ref formats;
    CORVEL_TRY(attr(parser, "date_formats", formats));
    CORVEL_TRY(int_set(formats.get(), s.date_formats));
    CORVEL_TRY(attr(parser, "timedelta_formats", formats));
    CORVEL_TRY(int_set(formats.get(), s.timedelta_formats));
    // namespace_prefixes is kept only when it is a dict; a missing attribute or another type
    // leaves the field as it was.
    if (Ref v = Ref::steal(PyObject_GetAttrString(parser, "namespace_prefixes"))) {
        if (PyDict_Check(v.get())) s.namespace_prefixes = std::move(v);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        return Status::from_python();
    }
    // Entries 0 to 4095 are flags indexed by style id; ids outside that range get no entry.
    // Example: date_formats {14} and timedelta_formats {14, 46} give entry 14 kDate|kTimedelta and
    // entry 46 kTimedelta.
    s.date_by_style.assign(4096, 0);
    for (std::int64_t id : s.date_formats)
        if (id >= 0 && id < 4096) s.date_by_style[static_cast<std::size_t>(id)] |= Settings::kDate;
    for (std::int64_t id : s.timedelta_formats)
        if (id >= 0 && id < 4096) s.date_by_style[static_cast<std::size_t>(id)] |= Settings::kTimedelta;
    return Status();
}


int Helpers::traverse(visitproc visit, void* arg) const {
    // Visits the 15 callable references; the two sets of strings hold no Python objects.
    for (const Ref* r : {&int_, &float_, &coordinate_to_tuple, &row_index, &from_excel, &from_ISO8601,
                         &date_warning, &ArrayFormula, &DataTableFormula, &Translator, &TokenizerError,
                         &TranslatorError, &text_content, &rich_inline, &validate_rpr})
        Py_VISIT(r->get());
    return 0;
}

int Settings::traverse(visitproc visit, void* arg) const {
    // Py_VISIT skips nulls, so an unset namespace_prefixes is fine.
    Py_VISIT(epoch.get());
    Py_VISIT(shared_strings.get());
    Py_VISIT(namespace_prefixes.get());
    return 0;
}

}  // namespace corvel
