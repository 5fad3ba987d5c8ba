// Worksheet-level reading helpers and the error boundary.
//
// fallback_err is the single place where an engine Status becomes a Python
// exception: Malformed and Unsupported become NativeFallback("malformed: ..." /
// "unsupported: ..."), a carried Python exception is restored unchanged.
#pragma once

#include "error.hpp"
#include "xml.hpp"

namespace corvel {

// The process-wide NativeFallback class, created on first use.  Returns a
// borrowed reference, or null with an exception set when it cannot be made.
PyObject* native_fallback_type();
// Lets a second extension built from these sources (the test-only module)
// share the public module's class instead of creating its own.
void adopt_native_fallback_type(PyObject* type);

namespace sheet {

// Raises the Python exception for a failed Status and returns null, so that
// callers can `return sheet::fallback_err(std::move(st));`.
PyObject* fallback_err(Status st);

// Python list of (prefix, uri) 2-tuples for captured elements.
Ref ns_list(const xml::NsList& ns);

// Captures the whole element whose Start or Empty event (`ev`) was just
// returned: on success `snippet` spans its verbatim bytes (valid until the
// reader reads again).  `check_nested(reader)` runs at every nested Start or
// Empty event and may veto it with a non-ok Status.
template <class CheckNested>
Status capture_element(xml::Reader& r, xml::Event ev, std::string_view& snippet, CheckNested&& check_nested) {
    r.start_capture();
    xml::Event e;
    if (ev == xml::Empty) {
        CORVEL_TRY(r.next(e));
    } else {
        const std::size_t depth = r.depth();
        for (;;) {
            CORVEL_TRY(r.next(e));
            if (e == xml::End) {
                if (r.depth() < depth) break;
            } else if (e == xml::Start || e == xml::Empty) {
                CORVEL_TRY(check_nested(r));
            } else if (e == xml::Eof) [[unlikely]] {
                return Status::malformed("unexpected eof");
            }
        }
    }
    snippet = r.end_capture();
    return Status();
}

// Scans to the worksheet's dimension element (main namespace) before the end
// of sheetData.  On success `out` is None or (snippet bytes, namespaces).
Status find_dimension(xml::Reader& r, Ref& out);

}  // namespace sheet
}  // namespace corvel
