// The host's helpers dict and worksheet-parser options, read once per call
// into native form: strong references to the host callables, byte-string sets
// and integer sets that the parsers can probe without Python calls.
#pragma once

#include "base/dates.hpp"
#include "base/error.hpp"
#include "base/utils.hpp"

#include <optional>
#include <unordered_set>
#include <vector>

namespace corvel {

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
    int traverse(visitproc visit, void* arg) const;
};

// The host worksheet parser's options, read once per load.
struct Settings {
    Ref epoch;
    std::optional<dates::Epoch> native_epoch;  // only for a naive, exact datetime.datetime
    bool formula_and_value = false;
    // Whether a row reader hands out the elements besides the rows (a
    // reader that only streams rows lets them go).
    bool keep_elements = true;
    Ref shared_strings;
    std::optional<Py_ssize_t> shared_count;  // only when shared_strings is exactly a list
    bool data_only = false;
    bool rich_text = false;
    IdSet date_formats, timedelta_formats;
    // {namespace URI: prefix} bound by the worksheet's root, for row
    // attributes kept as markup (None or absent: none kept).
    Ref namespace_prefixes;
    // The two sets as flags by style id for the ids below a bound, so that
    // the per-cell test is one load; other ids are looked up in the sets.
    enum : std::uint8_t { kDate = 1, kTimedelta = 2 };
    std::vector<std::uint8_t> date_by_style;

    bool is_date_style(std::int64_t style) const {
        if (style >= 0 && static_cast<std::uint64_t>(style) < date_by_style.size())
            return date_by_style[static_cast<std::size_t>(style)] & kDate;
        return !date_formats.empty() && date_formats.count(style);
    }
    bool is_timedelta_style(std::int64_t style) const {
        if (style >= 0 && static_cast<std::uint64_t>(style) < date_by_style.size())
            return date_by_style[static_cast<std::size_t>(style)] & kTimedelta;
        return !timedelta_formats.empty() && timedelta_formats.count(style);
    }

    static Status from_parser(PyObject* parser, Settings& out);
    int traverse(visitproc visit, void* arg) const;
};

// The native form of a host epoch: set only for an exact, naive
// datetime.datetime (`windows` when it equals the host's WINDOWS_EPOCH).
Status native_epoch_of(PyObject* epoch, std::optional<dates::Epoch>& out);

// Signed 64-bit ints of an iterable: items that are not int (or are bool) or
// do not fit are skipped; an error of the iteration itself is returned.
Status int_set(PyObject* obj, IdSet& out);

}  // namespace corvel
