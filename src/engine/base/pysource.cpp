#include "base/pysource.hpp"

#include "base/bytebuf.hpp"

namespace corvel {

namespace {

// TypeError for a read() result that is not bytes, worded like the
// interpreter's own isinstance-style messages.
void raise_not_bytes(PyObject* got) {
    if (got == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'bytes'");
        return;
    }
    Ref qual = type_qualname(Py_TYPE(got));
    if (qual) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'bytes'", qual.get());
}

}  // namespace

Status PyFileSource::pull(ByteBuf& buf, bool& got) {
    // Called with the interpreter lock held, like every engine function.
    // (PyGILState_Ensure is not used: it binds to the main interpreter and
    // deadlocks when the module runs in a subinterpreter.)
    Ref name = Ref::steal(PyUnicode_FromString("read"));
    Ref size = Ref::steal(PyLong_FromLong(kChunk));
    Ref res;
    if (name && size) res = Ref::steal(PyObject_CallMethodOneArg(obj_.get(), name.get(), size.get()));
    if (!res) return Status::from_python();
    if (!PyBytes_Check(res.get())) {
        raise_not_bytes(res.get());
        return Status::from_python();
    }
    Py_ssize_t n = PyBytes_GET_SIZE(res.get());
    got = n > 0;
    // Copied before the result is released: no pointer into Python memory
    // survives the call.
    if (got) buf.append(PyBytes_AS_STRING(res.get()), static_cast<std::size_t>(n));
    return Status();
}

}  // namespace corvel
