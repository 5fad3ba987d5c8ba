// Borrow flags of the objects whose methods may run Python code that calls
// back into them (a row reader, a sheet writer, a cell store): 0 free, n > 0
// read by n callers at once, -1 held by one caller.  A call that cannot
// have the object is refused with RuntimeError rather than let it see or
// change a half-done state.
#pragma once

#include <Python.h>

namespace corvel::borrow {

// Takes the flag for one caller alone; "Already borrowed" when it is taken.
inline bool take_exclusive(long& flag) noexcept {
    if (flag != 0) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    flag = -1;
    return true;
}

// Takes the flag for one more reader; "Already mutably borrowed" when one
// caller holds it alone.
inline bool take_shared(long& flag) noexcept {
    if (flag < 0) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    ++flag;
    return true;
}

// The flag held by one caller for the length of a scope.
class Exclusive {
public:
    explicit Exclusive(long& flag) noexcept : flag_(flag), ok_(take_exclusive(flag)) {}
    ~Exclusive() {
        if (ok_) flag_ = 0;
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    long& flag_;
    bool ok_;
};

}  // namespace corvel::borrow
