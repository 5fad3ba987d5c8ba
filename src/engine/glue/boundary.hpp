// The module boundary: per-module state, NativeFallback, and the one place
// where an engine Status becomes a Python exception.
//
// fallback_err turns Malformed and Unsupported into NativeFallback
// ("malformed: ..." / "unsupported: ...") and restores a carried Python
// exception unchanged.  Streaming readers add one rule on top
// (to_streaming_fallback): any other Exception is reported as a
// NativeFallback describing it, chained to it as its __cause__, so that the
// host reruns the read in Python; an exception that is not an Exception
// (KeyboardInterrupt, SystemExit, ...) always passes through unchanged.
#pragma once

#include "base/error.hpp"
#include "base/xml.hpp"

namespace corvel {

// What one module instance owns: its exception class and type objects.
// Engine code reaches it through the module object or a type of the module,
// never through process-wide statics.
struct ModuleState {
    PyObject* native_fallback;
    PyObject* row_reader_type;
    PyObject* cell_store_type;
    PyObject* key_iter_type;
    PyObject* sheet_writer_type;
    PyObject* batch_type;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};

ModuleState& module_state(PyObject* module);
// The state of the module that created `type` (a type made from a spec with
// PyType_FromModuleAndSpec).
ModuleState& type_state(PyTypeObject* type);

// A new NativeFallback exception class.
Ref new_native_fallback();

// Raises the Python exception for a failed Status and returns null, so that
// callers can `return fallback_err(ms, std::move(st));`.
PyObject* fallback_err(const ModuleState& ms, Status st);

// With an exception set: leaves a NativeFallback or a non-Exception as it is
// and replaces any other Exception by
// NativeFallback("native reader error: <type qualname>: <str(exc)>") whose
// __cause__ is the original.
void to_streaming_fallback(const ModuleState& ms);

// NativeFallback("native reader error: <type qualname>: <str(exc)>") with
// `exc` as its __cause__, or null with an exception set.
Ref fallback_describing(const ModuleState& ms, PyObject* exc);

// Raises the exception instance `exc` with its own traceback.
void raise_exception(PyObject* exc);

// Whether `exc` (an exception instance) is a NativeFallback of this module.
bool is_native_fallback(const ModuleState& ms, PyObject* exc);

// Python list of (prefix, uri) 2-tuples for captured elements.
Ref ns_list(const xml::NsList& ns);

}  // namespace corvel
