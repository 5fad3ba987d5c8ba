// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions, in the
// interpreter's conventions: every parameter may be given by position or by
// keyword, and errors are TypeErrors worded as the interpreter words them.
#pragma once

#include "base/ref.hpp"

#include <cstddef>

namespace corvel::args {

// Binds `nargs` positional arguments and the keyword arguments (`kwnames`,
// values after the positional ones in `args`) to the parameters `names`
// (null-terminated); `out[i]` receives a borrowed reference or stays null.
// The first `required` parameters must be given.  Returns false with a
// TypeError set on a mismatch.
bool bind(const char* function, const char* const* names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a type's tp_new, which receives a tuple and a dict (or null).
bool bind(const char* function, const char* const* names, std::size_t required, PyObject* args, PyObject* kwargs,
          PyObject** out);

// An int argument as a signed 64-bit number (OverflowError or TypeError
// otherwise, as for the "L" format unit).
// The same, for an argument that is an integer index: TypeError or
// OverflowError naming the argument.
bool as_i64(PyObject* obj, const char* name, long long& out);
bool as_i64(PyObject* obj, long long& out);

}  // namespace corvel::args
