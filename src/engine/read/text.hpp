// Rich text and inline strings reduced to plain text, or handed back raw.
//
// The plain content of a text element (<si> or <is>) is the leading text of
// its last direct <t> child followed by the leading text of the last <t> of
// each <r> run, in document order; phonetic elements contribute nothing.
// Whenever the host's own reading could differ (unprefixed attributes on the
// item or a run, dangerous child names, run properties the host rejects), the
// element's verbatim XML is returned instead.
#pragma once

#include "base/utils.hpp"
#include "base/xml.hpp"

#include <optional>
#include <vector>
#include <string>
#include <unordered_map>

namespace corvel::text {

struct TextCtx {
    ByteSet text_dangerous;
    ByteSet rich_dangerous;
    // Verdict of the rPr validator per exact <rPr> source text.
    std::unordered_map<std::string, bool, BytesHash, std::equal_to<>> rpr_cache;
    // Buffers reused from item to item, so that plain items allocate nothing.
    std::string head, runs, run_t, scratch;
};

// True when an element (namespace id, local name) may not appear inside text.
using NestedCheck = bool (*)(std::uint32_t ns, std::string_view local);
bool forbid_si(std::uint32_t ns, std::string_view local);
bool forbid_dispatch(std::uint32_t ns, std::string_view local);

// Calls the host's validate_rpr(bytes, namespaces); `ok` is its truth value.
// A raised exception comes back as a Source status.
struct RprValidator {
    PyObject* validate_rpr;  // borrowed from Helpers, which outlives the parse
    Status operator()(std::string_view rpr, const xml::NsList& ns, bool& ok) const;
};

struct TextOutcome {
    enum Kind : std::uint8_t { Plain, Raw, PendingError };
    Kind kind = Plain;
    std::string_view plain;       // Plain: the text (in `text` or in the reader's buffer)
    bool ascii = false;           // Plain: known to be pure ASCII
    std::optional<utf8::Shape> shape;  // Plain: measure of `plain`, when known
    std::string text;             // Plain, when it had to be assembled
    std::string_view raw;         // Raw: valid until the reader reads again
    xml::NsList namespaces;       // Raw
    Status pending;               // PendingError

    // Plain, from text found by the reader's fast paths.
    void set_plain(const xml::Reader::SimpleText& simple);
    // A str of the plain text.
    Ref plain_str() const;
};

// The reader has just produced the text element's Start or Empty event `ev`.
// On success the element's end tag has been consumed.
Status parse_text(xml::Reader& r, xml::Event ev, TextCtx& ctx, NestedCheck check, const RprValidator& validate,
                  TextOutcome& out);

// Consumes the subtree of the element whose Start or Empty event was just read.
Status skip_checked(xml::Reader& r, xml::Event ev, NestedCheck check);

// Consumes the element and appends its leading text (the text events before
// its first child) to `out`, decoded with `scratch`, testing nested start tags
// with `check`; `present` tells whether there was any.
Status leading_text(xml::Reader& r, xml::Event ev, NestedCheck check, std::string& out, std::string& scratch,
                    bool& present);

}  // namespace corvel::text
