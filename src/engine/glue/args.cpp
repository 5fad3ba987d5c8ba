/*
 * Binds Python call arguments to named parameter slots and converts integer arguments to signed
 * 64-bit values. The vectorcall form of bind does the matching. The tuple-and-dict form flattens
 * its input into the vectorcall layout, builds a fresh tuple of keyword names, and calls the
 * vectorcall form. Results are borrowed references left in a caller-sized `out` array, and any
 * slot left null was not given.
 */
#include "glue/args.hpp"

#include <cstring>
#include <vector>

namespace corvel::args {

bool bind(const char* function, const char* const* names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    // Counts the parameters up to the null terminator; `out` must have at least that many slots.
    std::size_t count = 0;
    while (names[count]) ++count;
    // Every slot starts null, so the duplicate and missing checks below can treat null as "not
    // given".
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    // Example: names {"source", "helpers", null} gives count 2, so three positional arguments fail
    // here before any is copied.
    if (nargs > static_cast<Py_ssize_t>(count)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", function, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // A key that cannot be encoded leaves its own exception set.
        const char* name = PyUnicode_AsUTF8(key);
        if (!name) return false;
        std::size_t i = 0;
        while (i < count && std::strcmp(names[i], name) != 0) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        // A slot filled before this keyword was reached was filled by a positional argument.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", function,
                         names[i], i + 1);
            return false;
        }
        // Keyword values follow the `nargs` positional values in `args`, in the order of
        // `kwnames`.
        out[i] = args[nargs + k];
    }
    // Only the first `required` slots must be filled; later ones may stay null and callers test
    // them.
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
            return false;
        }
    }
    return true;
}

bool bind(const char* function, const char* const* names, std::size_t required, PyObject* args, PyObject* kwargs,
          PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // The positional values, then the keyword values in the order of
    // their names: the layout of a vectorcall.
    std::vector<PyObject*> flat(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        // `k` counts dict entries in iteration order, so the name at tuple index k and the value
        // at flat[nargs + k] stay paired.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
                return false;
            }
            // PyTuple_SET_ITEM steals a reference, so a new one is taken from the borrowed key.
            PyTuple_SET_ITEM(kwnames.get(), k, Ref::borrow(key).release());
            flat[static_cast<std::size_t>(nargs + k++)] = value;
        }
    }
    // The values stay borrowed from the tuple and the dict, which the
    // caller holds for the length of the call.
    return bind(function, names, required, flat.data(), nargs, kwnames.get(), out);
}

bool as_i64(PyObject* obj, long long& out) {
    out = PyLong_AsLongLong(obj);
    // -1 is also a valid result, so only a pending exception marks failure.
    return !(out == -1 && PyErr_Occurred());
}

bool as_i64(PyObject* obj, const char* name, long long& out) {
    // Rejects non-integers such as floats before conversion, with the argument's name in the
    // message.
    if (!PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.200s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // On overflow the conversion returns -1 without raising, so the named OverflowError is raised
    // here.
    if (overflow) {
        PyErr_Format(PyExc_OverflowError, "%s does not fit in a signed 64-bit integer", name);
        return false;
    }
    return !(out == -1 && PyErr_Occurred());
}

}  // namespace corvel::args
