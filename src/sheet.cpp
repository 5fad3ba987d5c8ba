#include "sheet.hpp"

namespace corvel {

// ============================================================================
// Errors
// ============================================================================

Status Status::from_python() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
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

void adopt_native_fallback_type(PyObject* type) {
    if (!fallback_type) fallback_type = Ref::borrow(type).release();  // process-wide, never released
}

PyObject* native_fallback_type() {
    PyObject*& type = fallback_type;
    if (!type) {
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
        CORVEL_TRY(capture_element(r, ev, snippet, [](const xml::Reader& rr) {
            if (rr.ns() == xml::kNsMain && (rr.local_name() == "sheetData" || rr.local_name() == "dimension"))
                return Status::unsupported("nested element handled by dispatcher");
            return Status();
        }));
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
        if (!bytes) return Status::from_python();
        Ref ns = ns_list(r.in_scope_namespaces());
        if (!ns) return Status::from_python();
        out = Ref::steal(PyTuple_Pack(2, bytes.get(), ns.get()));
        if (!out) return Status::from_python();
        return Status();
    }
    out = Ref::borrow(Py_None);
    return Status();
}

}  // namespace sheet
}  // namespace corvel
