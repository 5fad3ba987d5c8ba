// Errors as values.
//
// Engine operations return a Status.  Malformed and Unsupported carry a static
// ASCII message; Source carries a Python exception that was raised by a host
// callable or a C API call, fetched out of the interpreter so that it travels
// as a value and is restored unchanged at the module boundary
// (fallback_err in boundary.hpp is the one place that turns a Status into an
// exception).
#pragma once

#include "base/ref.hpp"

#include <cstdint>

namespace corvel {

class [[nodiscard]] Status {
public:
    enum class Kind : std::uint8_t { Ok, Malformed, Unsupported, Source };

    Status() noexcept = default;
    static Status malformed(const char* msg) noexcept { return Status(Kind::Malformed, msg); }
    static Status unsupported(const char* msg) noexcept { return Status(Kind::Unsupported, msg); }
    // Moves the currently raised Python exception into the returned value.
    // Must be called with an exception set.
    static Status from_python() noexcept;

    bool ok() const noexcept { return kind_ == Kind::Ok; }
    Kind kind() const noexcept { return kind_; }
    const char* message() const noexcept { return msg_; }
    // The carried exception instance (Source only).
    PyObject* exception() const noexcept { return exc_.get(); }

private:
    Status(Kind k, const char* m) noexcept : kind_(k), msg_(m) {}
    Kind kind_ = Kind::Ok;
    const char* msg_ = nullptr;
    Ref exc_;
};

// The type's qualified name as a str, or null with an exception set; used in
// messages that name an exception's or an object's type.
inline Ref type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    return Ref::steal(PyType_GetQualName(type));
#else
    return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
#endif
}

// Early return on failure, for chains of Status-returning steps.
// The status variable is named per line so that a CORVEL_TRY inside a lambda
// passed to another CORVEL_TRY does not shadow the outer one.
#define CORVEL_CAT2(a, b) a##b
#define CORVEL_CAT(a, b) CORVEL_CAT2(a, b)
#define CORVEL_TRY(expr) CORVEL_TRY_AS(CORVEL_CAT(corvel_st_, __LINE__), expr)
#define CORVEL_TRY_AS(var, expr)           \
    do {                                   \
        ::corvel::Status var = (expr);     \
        if (!var.ok()) [[unlikely]]        \
            return var;                    \
    } while (0)

}  // namespace corvel
