/*
 * Carries Python exceptions across the engine as Status values and raises them again at the module
 * boundary. Status::from_python captures the pending exception. fallback_err either re-raises that
 * exception or raises NativeFallback with a "malformed: " or "unsupported: " prefix.
 * to_streaming_fallback replaces an ordinary Exception with a NativeFallback chained to it.
 * ModuleState holds the module's strong references: traverse reports them to the garbage
 * collector, and clear releases them.
 */
#include "glue/boundary.hpp"

#include <utility>

namespace corvel {

// ============================================================================
// Errors as values
// ============================================================================

Status Status::from_python() noexcept {
    PyObject *type, *value, *tb;
    // If no exception is pending, `value` stays null and the Status is a Source without an
    // exception, which fallback_err reports as SystemError.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // After normalising, the instance carries the traceback, so dropping `tb` below loses nothing.
    if (tb && value) PyException_SetTraceback(value, tb);
    Status st(Kind::Source, nullptr);
    st.exc_ = Ref::steal(value);
    // The instance carries its type and traceback.
    Ref drop_type = Ref::steal(type);
    Ref drop_tb = Ref::steal(tb);
    return st;
}

namespace {

// Makes `exc` (an instance) the raised exception, with its own traceback.
void raise_instance(PyObject* exc) {
    // PyErr_Restore steals all three references, so the type and value get new references through
    // borrow and release.
    PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Ref value = Ref::borrow(exc);
    PyErr_Restore(type.release(), value.release(), tb);
}

}  // namespace

// ============================================================================
// Module state
// ============================================================================

int ModuleState::traverse(visitproc visit, void* arg) const {
    // Py_VISIT skips null fields, so a state that is only partly set up can still be traversed.
    Py_VISIT(native_fallback);
    Py_VISIT(row_reader_type);
    Py_VISIT(cell_store_type);
    Py_VISIT(key_iter_type);
    Py_VISIT(sheet_writer_type);
    Py_VISIT(batch_type);
    return 0;
}

// A second call, as when free runs after clear, finds every field already null.
void ModuleState::clear() {
    // Each pointer is detached before its reference is released.
    Ref::steal(std::exchange(native_fallback, nullptr)).reset();
    Ref::steal(std::exchange(row_reader_type, nullptr)).reset();
    Ref::steal(std::exchange(cell_store_type, nullptr)).reset();
    Ref::steal(std::exchange(key_iter_type, nullptr)).reset();
    Ref::steal(std::exchange(sheet_writer_type, nullptr)).reset();
    Ref::steal(std::exchange(batch_type, nullptr)).reset();
}

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState& type_state(PyTypeObject* type) { return *static_cast<ModuleState*>(PyType_GetModuleState(type)); }

static const char kFallbackDoc[] =
    "The native engine cannot vouch for corvel's behaviour on this input; "
    "corvel's pure-Python code path must be used.";

Ref new_native_fallback() {
    // The class is named "NativeFallback" in module "_corvel" and derives from Exception.
    return Ref::steal(PyErr_NewExceptionWithDoc("_corvel.NativeFallback", kFallbackDoc, PyExc_Exception, nullptr));
}

bool is_native_fallback(const ModuleState& ms, PyObject* exc) {
    // The class pointer is null before exec sets it and after clear.
    return ms.native_fallback && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(ms.native_fallback));
}

// ============================================================================
// The conversions
// ============================================================================

PyObject* fallback_err(const ModuleState& ms, Status st) {
    const char* prefix = nullptr;
    // Only Malformed and Unsupported leave the switch; they pick the prefix for the message below.
    switch (st.kind()) {
        case Status::Kind::Malformed: prefix = "malformed: "; break;
        case Status::Kind::Unsupported: prefix = "unsupported: "; break;
        case Status::Kind::Source:
            if (!st.exception()) {  // defensive: a Source without its exception
                PyErr_SetString(PyExc_SystemError, "engine error without an exception");
                return nullptr;
            }
            raise_instance(st.exception());
            return nullptr;
        case Status::Kind::Ok:
            PyErr_SetString(PyExc_SystemError, "fallback_err called without an error");
            return nullptr;
    }
    // The module's own exception class is used as the raised type, with the Status message after
    // the prefix.
    PyErr_Format(ms.native_fallback, "%s%s", prefix, st.message());
    return nullptr;
}

Ref fallback_describing(const ModuleState& ms, PyObject* exc) {
    Ref qual = type_qualname(Py_TYPE(exc));
    if (!qual) return qual;
    Ref text = Ref::steal(PyObject_Str(exc));
    if (!text) {
        // Only an ordinary failure of str() is replaced by the placeholder.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return text;
        PyErr_Clear();
        text = Ref::steal(PyUnicode_FromString("<exception str() failed>"));
        if (!text) return text;
    }
    Ref msg = Ref::steal(PyUnicode_FromFormat("native reader error: %U: %U", qual.get(), text.get()));
    if (!msg) return msg;
    // Calling the class with the message builds the NativeFallback instance.
    Ref out = Ref::steal(PyObject_CallOneArg(ms.native_fallback, msg.get()));
    // PyException_SetCause steals its argument, hence the new reference.
    if (out) PyException_SetCause(out.get(), Ref::borrow(exc).release());  // also sets __suppress_context__
    return out;
}

void to_streaming_fallback(const ModuleState& ms) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    // Restores unchanged when nothing was pending, when the exception is already a NativeFallback,
    // or when it is not an Exception.
    if (!v || is_native_fallback(ms, v.get()) || !PyErr_GivenExceptionMatches(v.get(), PyExc_Exception)) {
        PyErr_Restore(t.release(), v.release(), b.release());
        return;
    }
    Ref exc = fallback_describing(ms, v.get());
    // If the wrapper cannot be built, the error from that attempt stays set and the original
    // exception is dropped.
    if (exc) raise_instance(exc.get());
}

void raise_exception(PyObject* exc) { raise_instance(exc); }

Ref ns_list(const xml::NsList& ns) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ns.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (const auto& [prefix, uri] : ns) {
        Ref pair = Ref::steal(Py_BuildValue("(s#s#)", prefix.data(), static_cast<Py_ssize_t>(prefix.size()),
                                            uri.data(), static_cast<Py_ssize_t>(uri.size())));
        // The partly filled list is released with its already stored pairs.
        if (!pair) return Ref();
        PyList_SET_ITEM(list.get(), i++, pair.release());
    }
    return list;
}

}  // namespace corvel
