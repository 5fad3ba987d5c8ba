/*
 * Defines the _corvel extension module with multi-phase initialisation. The exec slot creates the
 * NativeFallback class, stores it in the module state and as a module attribute, adds this file's
 * functions and those of other parts, and asks the reader, cell store, writer and frame parts to
 * add theirs. Each function here binds its arguments and runs its work under call_guarded. A
 * failed Status becomes an exception through fallback_err. Traverse, clear and free all defer to
 * ModuleState.
 */
#include "glue/module.hpp"

#include "edit/bindcells.hpp"
#include "glue/args.hpp"
#include "glue/boundary.hpp"
#include "edit/cellstore.hpp"
#include "frame/batch.hpp"
#include "read/dimension.hpp"
#include "read/prescan.hpp"
#include "read/rowreader.hpp"
#include "glue/settings.hpp"
#include "read/strings.hpp"
#include "write/writer.hpp"
#include "base/xml.hpp"

namespace corvel {
namespace {

// TypeError naming the parameter, in the interpreter's wording.
bool require_dict(PyObject* obj, const char* function) {
    if (PyDict_Check(obj)) return true;
    // The parameter name is fixed as 'helpers', the only argument this is used for.
    PyErr_Format(PyExc_TypeError, "%s() argument 'helpers' must be dict, not %.200s", function, Py_TYPE(obj)->tp_name);
    return false;
}

PyObject* py_find_dimension(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"source", nullptr};
    PyObject* source;
    // With one parameter, `source` itself serves as the one-slot output array.
    if (!args::bind("find_dimension", kNames, 1, args, nargs, kwnames, &source)) return nullptr;
    const ModuleState& ms = module_state(module);
    return call_guarded([&]() -> PyObject* {
        Ref out;
        Status st;
        {
            xml::Reader reader(source);  // dropped (source released) on every path
            st = sheet::find_dimension(reader, out);
        }
        // The Status is examined only after the reader has been destroyed.
        if (!st.ok()) return fallback_err(ms, std::move(st));
        return out.release();
    });
}

PyObject* py_read_string_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"source", "helpers", nullptr};
    PyObject* a[2];
    if (!args::bind("read_string_table", kNames, 2, args, nargs, kwnames, a)) return nullptr;
    PyObject *source = a[0], *helpers = a[1];
    if (!require_dict(helpers, "read_string_table")) return nullptr;
    const ModuleState& ms = module_state(module);
    return call_guarded([&]() -> PyObject* {
        Helpers h;
        // Every helper from_dict requires is looked up before any reading starts.
        Status st = Helpers::from_dict(helpers, h);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        // The host always supplies it; a missing key is named like the others.
        Ref si_content = Ref::steal(PyUnicode_InternFromString("si_content"));
        if (!si_content) return nullptr;
        PyObject* fn = PyDict_GetItemWithError(helpers, si_content.get());
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "missing helper si_content");
            return nullptr;
        }
        // Holding a reference keeps the helper alive even if code run during the read removes it
        // from the dict.
        Ref fn_ref = Ref::borrow(fn);
        Ref out;
        {
            xml::Reader reader(source);
            st = strings::read_strings(reader, h, fn_ref.get(), out);
        }
        if (!st.ok()) return fallback_err(ms, std::move(st));
        return out.release();
    });
}

PyDoc_STRVAR(read_string_table_doc,
             "read_string_table(source, helpers)\n--\n\n"
             "read_string_table(source, helpers) -> list");

PyDoc_STRVAR(find_dimension_doc,
             "find_dimension(source)\n--\n\n"
             "Find the `dimension` element like `corvel.read.dimension.find_dimension_py`.\n"
             "Returns (snippet, namespaces) or None.");

PyMethodDef kReadStringTable = {"read_string_table", CORVEL_PYCFUNC(py_read_string_table),
                                METH_FASTCALL | METH_KEYWORDS, read_string_table_doc};
PyMethodDef kFindDimension = {"find_dimension", CORVEL_PYCFUNC(py_find_dimension), METH_FASTCALL | METH_KEYWORDS,
                              find_dimension_doc};

// Module functions get the module as `self`, which leads them to its state.
int add_function(PyObject* m, PyMethodDef* def) {
    // The module name becomes the function's __module__.
    Ref name = Ref::steal(PyModule_GetNameObject(m));
    if (!name) return -1;
    // Passing the module as `self` lets each function find its ModuleState.
    Ref fn = Ref::steal(PyCFunction_NewEx(def, m, name.get()));
    if (!fn) return -1;
    // PyModule_AddObjectRef does not steal, so `fn` drops the local reference on return.
    return PyModule_AddObjectRef(m, def->ml_name, fn.get());
}

int corvel_exec(PyObject* m) {
    if (!PyModule_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "module execution needs a module object");
        return -1;
    }
    ModuleState& st = module_state(m);
    // The field is set before any later failure; on a -1 return, whatever was stored is released
    // when the module is cleared or freed.
    st.native_fallback = new_native_fallback().release();
    if (!st.native_fallback || PyModule_AddObjectRef(m, "NativeFallback", st.native_fallback) < 0) return -1;
    if (add_function(m, &kReadStringTable) < 0) return -1;
    if (add_function(m, &bindcells::kDef) < 0) return -1;
    if (add_function(m, &kFindDimension) < 0) return -1;
    if (add_function(m, &prescan::kDef) < 0) return -1;
    // The type adders receive the state so they can record their type objects in it.
    if (rowreader::add_type(m, st) < 0) return -1;
    if (cellstore::add_types(m, st) < 0) return -1;
    if (writer::add_type(m, st) < 0) return -1;
    if (frame::add_type(m, st) < 0) return -1;
    return 0;
}

int corvel_traverse(PyObject* m, visitproc visit, void* arg) { return module_state(m).traverse(visit, arg); }

int corvel_clear(PyObject* m) {
    module_state(m).clear();
    return 0;
}

// The interpreter passes the module as a void pointer.
void corvel_free(void* m) { corvel_clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvel_exec)},
    {0, nullptr},
};

// Module state is sizeof(ModuleState) bytes, allocated and zero-filled by the interpreter, so
// every field starts null before exec.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_corvel", "", sizeof(ModuleState), nullptr, kSlots,
    corvel_traverse,       corvel_clear, corvel_free,
};

}  // namespace
}  // namespace corvel

// The interpreter creates the module from this definition and then runs the exec slot.
PyMODINIT_FUNC PyInit__corvel(void) { return PyModuleDef_Init(&corvel::kModule); }
