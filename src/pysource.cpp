#include "pysource.hpp"

#include "xml.hpp"

namespace corvel {

namespace {
// TypeError for a read() result that is not bytes, worded like the
// interpreter's own isinstance-style messages.
void raise_not_bytes(PyObject* got) {
    if (got == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'bytes'");
        return;
    }
    Ref qual = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__qualname__"));
    const char* name = qual && PyUnicode_Check(qual.get()) ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    if (!name) {
        PyErr_Clear();
        name = Py_TYPE(got)->tp_name;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", name);
}
}  // namespace

Status PyFileSource::pull(ByteBuf& buf, bool& got) {
    // The engine always holds the interpreter lock here; ensuring the thread
    // state keeps a stray call from another thread safe.
    PyGILState_STATE gs = PyGILState_Ensure();
    Ref name = Ref::steal(PyUnicode_FromString("read"));
    Ref size = Ref::steal(PyLong_FromLong(kChunk));
    Ref res;
    if (name && size) res = Ref::steal(PyObject_CallMethodOneArg(obj_.get(), name.get(), size.get()));
    Status st;
    if (!res) {
        st = Status::from_python();
    } else if (!PyBytes_Check(res.get())) {
        raise_not_bytes(res.get());
        st = Status::from_python();
    } else {
        Py_ssize_t n = PyBytes_GET_SIZE(res.get());
        got = n > 0;
        // Copied before the result is released: no pointer into Python memory
        // survives the call.
        if (got) buf.append(PyBytes_AS_STRING(res.get()), static_cast<std::size_t>(n));
    }
    res.reset();
    PyGILState_Release(gs);
    return st;
}

}  // namespace corvel
