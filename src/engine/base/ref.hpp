// Owning handle for PyObject*.
//
// Ref owns exactly one strong reference (or none).  It is built with one of two
// named constructors so that every acquisition states whether a new reference is
// being stolen or a borrowed one is being taken.  There is no implicit conversion
// to PyObject*: get() lends the pointer, release() hands ownership back to CPython
// at the module boundary.  This is the only place in the engine (besides type
// slots such as tp_dealloc) where reference counts are touched directly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace corvel {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes ownership of a new reference (the result of most C API calls).
    // A null pointer gives an empty Ref; callers test it with operator bool.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives up ownership; the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        PyObject* old = std::exchange(p_, nullptr);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Runs the body of a Python-visible function so that no C++ exception
// (allocation failure, in practice) unwinds into the interpreter.
template <class F>
PyObject* call_guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the native engine");
        return nullptr;
    }
}

}  // namespace corvel

// METH_VARARGS | METH_KEYWORDS functions are stored as PyCFunction; the cast
// through a generic function pointer is the interpreter's own idiom.
#define CORVEL_PYCFUNC(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
