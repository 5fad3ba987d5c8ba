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

// ============================================================================
// Host helpers and parser settings
// ============================================================================

#include "dates.hpp"

#include <optional>
#include <string>
#include <unordered_set>

namespace corvel {

// Set of byte strings that can be probed with a string_view.
struct BytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ByteSet = std::unordered_set<std::string, BytesHash, std::equal_to<>>;
using IdSet = std::unordered_set<std::int64_t>;

// The readers' helpers dict as a record: strong references to the host's
// callables and classes, plus the two dangerous-name sets as byte strings.
struct Helpers {
    Ref int_, float_, coordinate_to_tuple, row_index, from_excel, from_ISO8601, date_warning, ArrayFormula,
        DataTableFormula, Translator, TokenizerError, TranslatorError, text_content, rich_inline, validate_rpr;
    ByteSet text_dangerous, rich_dangerous;

    // `dict` must be a dict (exact lookups; a subclass's __missing__ is not used).
    // A missing key is TypeError("missing helper <key>").
    static Status from_dict(PyObject* dict, Helpers& out);
};

// The host worksheet parser's options, read once per load.
struct Settings {
    Ref epoch;
    std::optional<dates::Epoch> native_epoch;  // only for a naive, exact datetime.datetime
    bool formula_and_value = false;
    Ref shared_strings;
    std::optional<Py_ssize_t> shared_count;  // only when shared_strings is exactly a list
    bool data_only = false;
    bool rich_text = false;
    IdSet date_formats, timedelta_formats;

    static Status from_parser(PyObject* parser, Settings& out);
};

// Signed 64-bit ints of an iterable: items that are not int (or are bool) or
// do not fit are skipped; an error of the iteration itself is returned.
Status int_set(PyObject* obj, IdSet& out);

}  // namespace corvel
