/*
 * Reads a text element such as si or is into either a plain string or a raw copy of its markup.
 * The plain string is the last direct <t> followed by the last <t> of each run. An attribute
 * without a namespace, a child named in the context's dangerous sets, or run properties the host
 * rejects make the whole element raw: its captured bytes plus its in-scope namespaces. Run
 * properties are checked once per exact source through RprValidator and remembered in
 * ctx.rpr_cache. Any nested start tag that the NestedCheck names stops the walk with unsupported.
 * Capture starts at the element's start tag and is stopped for plain results or ended for raw and
 * pending ones.
 */
#include "read/text.hpp"

#include "glue/boundary.hpp"

#include <algorithm>
#include <array>

namespace corvel::text {

namespace {
// Main-namespace names that forbid_dispatch refuses inside text, so that a worksheet element met
// there makes the parse give up.
constexpr std::array<std::string_view, 22> kDispatchTags = {
    "col",          "row",        "sheetProtection", "extLst",     "conditionalFormatting", "legacyDrawing",
    "rowBreaks",    "colBreaks",  "printOptions",    "pageMargins", "pageSetup",            "headerFooter",
    "autoFilter",   "dataValidations", "sheetPr",    "sheetViews", "sheetFormatPr",         "scenarios",
    "tableParts",   "hyperlinks", "mergeCells",      "customSheetViews",
};

Status nested_hit() { return Status::unsupported("nested element handled by dispatcher"); }

// Whether the current start tag has an attribute in no namespace; parse_text treats such an
// element or run as raw.
bool has_unprefixed_attr(const xml::Reader& r) {
    return std::any_of(r.attrs().begin(), r.attrs().end(), [](const xml::Attr& a) { return a.ns == xml::kNsNone; });
}

// Reads the children of the element whose Start event was just read, until
// its end tag.  `on_start` runs at each direct child's Start/Empty event and
// must consume that child; `on_text` sees direct text events.
template <class OnStart, class OnText>
Status children(xml::Reader& r, OnStart&& on_start, OnText&& on_text) {
    // An End that leaves the reader shallower than at this element's Start is its own end tag; any
    // other End is passed over.
    const std::size_t depth = r.depth();
    for (;;) {
        xml::Event e;
        CORVEL_TRY(r.next(e));
        switch (e) {
            case xml::End:
                if (r.depth() < depth) return Status();
                break;
            case xml::Text: on_text(); break;
            case xml::Eof: return Status::malformed("unexpected eof");
            default: CORVEL_TRY(on_start(e)); break;
        }
    }
}
}  // namespace

bool forbid_si(std::uint32_t ns, std::string_view local) { return ns == xml::kNsMain && local == "si"; }

// For example, "t" (length 1) returns false before the table search, and "row" is found in the
// table.
bool forbid_dispatch(std::uint32_t ns, std::string_view local) {
    // Cell-level names (c, v, f, is, t, r) are shorter than every dispatch tag.
    if (ns != xml::kNsMain || local.size() < 3) return false;
    return std::find(kDispatchTags.begin(), kDispatchTags.end(), local) != kDispatchTags.end();
}

// Calls validate_rpr(bytes, namespaces) and takes the truth of the result; an exception from the
// call or from the truth test comes back as a Python error status.
Status RprValidator::operator()(std::string_view rpr, const xml::NsList& ns, bool& ok) const {
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(rpr.data(), static_cast<Py_ssize_t>(rpr.size())));
    if (!bytes) return Status::from_python();
    Ref list = ns_list(ns);
    if (!list) return Status::from_python();
    Ref res = Ref::steal(PyObject_CallFunctionObjArgs(validate_rpr, bytes.get(), list.get(), nullptr));
    if (!res) return Status::from_python();
    int t = PyObject_IsTrue(res.get());
    if (t < 0) return Status::from_python();
    ok = t != 0;
    return Status();
}

// An Empty element is finished by reading one more event. Otherwise events are read until the End
// that leaves the start depth, and any Start or Empty below it that check names stops the walk.
Status skip_checked(xml::Reader& r, xml::Event ev, NestedCheck check) {
    if (ev == xml::Empty) {
        xml::Event e;
        return r.next(e);
    }
    const std::size_t depth = r.depth();
    for (;;) {
        xml::Event e;
        CORVEL_TRY(r.next(e));
        if (e == xml::End) {
            if (r.depth() < depth) return Status();
        } else if (e == xml::Start || e == xml::Empty) {
            if (check(r.ns(), r.local_name())) return nested_hit();
        } else if (e == xml::Eof) {
            return Status::malformed("unexpected eof");
        }
    }
}

// Appends only the text that comes before the element's first child. For example, <t>ab<x/>cd</t>
// gives "ab" when check passes x. `present` tells whether any text was seen.
Status leading_text(xml::Reader& r, xml::Event ev, NestedCheck check, std::string& out, std::string& scratch,
                    bool& present) {
    present = false;
    if (ev == xml::Empty) {
        xml::Event e;
        return r.next(e);
    }
    const std::size_t depth = r.depth();
    bool seen_child = false;
    for (;;) {
        xml::Event e;
        CORVEL_TRY(r.next(e));
        switch (e) {
            case xml::End:
                if (r.depth() < depth) return Status();
                break;
            case xml::Text:
                if (!seen_child) {
                    out.append(r.text_str(scratch));
                    present = true;
                }
                break;
            case xml::Eof: return Status::malformed("unexpected eof");
            default:
                if (check(r.ns(), r.local_name())) return nested_hit();
                seen_child = true;
                break;
        }
    }
}

Status parse_text(xml::Reader& r, xml::Event ev, TextCtx& ctx, NestedCheck check, const RprValidator& validate,
                  TextOutcome& out) {
    // Captures from the start tag so that a raw outcome can return the element's exact markup;
    // each path below either stops or ends the capture.
    r.start_capture();
    bool raw = has_unprefixed_attr(r);
    auto finish_raw = [&]() {
        out.kind = TextOutcome::Raw;
        out.raw = r.end_capture();
        out.namespaces = r.in_scope_namespaces();
    };
    // An empty element is empty plain text unless its attributes already made it raw.
    if (ev == xml::Empty) {
        xml::Event e;
        CORVEL_TRY(r.next(e));
        if (raw) {
            finish_raw();
        } else {
            r.stop_capture();
            out.kind = TextOutcome::Plain;
            out.text.clear();
            out.plain = out.text;
            out.ascii = true;
            out.shape.reset();
        }
        return Status();
    }

    xml::Reader::SimpleText simple;
    // Fast path: a single plain text child, read in one step without walking the children.
    if (!raw && r.simple_text_child(simple)) {
        r.stop_capture();
        out.set_plain(simple);
        return Status();
    }

    // The plain content is the last direct <t> (head) followed by the last
    // <t> of every run; run texts are appended to `runs` as each run ends.
    std::string& head = ctx.head;
    // Buffers kept in ctx so their storage is reused from item to item.
    std::string& runs = ctx.runs;
    head.clear();
    runs.clear();
    // A validator error is held rather than returned, so that the walk still reaches the element's
    // end and the reader stays in step. Later rPr checks are skipped while an error is held.
    Status pending;
    bool has_pending = false;

    auto run = [&](xml::Event rev) -> Status {
        // An unprefixed attribute on any run makes the whole text raw.
        if (has_unprefixed_attr(r)) raw = true;
        if (rev == xml::Empty) {
            xml::Event e;
            return r.next(e);
        }
        std::string& run_t = ctx.run_t;
        run_t.clear();
        CORVEL_TRY(children(
            r,
            [&](xml::Event ce) -> Status {
                if (check(r.ns(), r.local_name())) return nested_hit();
                std::string_view name = r.local_name();
                if (name == "rPr") {
                    // Absolute offsets survive buffer compaction during the skip.
                    const std::uint64_t start = r.base() + r.tag_start();
                    CORVEL_TRY(skip_checked(r, ce, check));
                    // Once the text is raw or an error is pending, this rPr no longer decides the
                    // outcome, so it is not validated.
                    if (raw || has_pending) return Status();
                    // The rPr's exact source bytes are the cache key, so identical markup reaches
                    // the host only once.
                    std::string_view bytes = r.view(static_cast<std::size_t>(start - r.base()), r.tag_end());
                    auto hit = ctx.rpr_cache.find(bytes);
                    if (hit != ctx.rpr_cache.end()) {
                        raw = !hit->second;
                        return Status();
                    }
                    bool ok = false;
                    Status st = validate(bytes, r.in_scope_namespaces(), ok);
                    if (!st.ok()) {
                        pending = std::move(st);
                        has_pending = true;
                        return Status();
                    }
                    ctx.rpr_cache.emplace(std::string(bytes), ok);
                    raw = !ok;
                    return Status();
                }
                if (name == "t") {
                    bool present;
                    run_t.clear();  // a later <t> replaces an earlier one
                    return leading_text(r, ce, check, run_t, ctx.scratch, present);
                }
                // A run child named in rich_dangerous makes the text raw; it is skipped like any
                // other unknown child.
                if (!ctx.rich_dangerous.empty() && ctx.rich_dangerous.count(name)) raw = true;
                return skip_checked(r, ce, check);
            },
            [] {}));
        // Only the run's last <t> counts. For example, <r><t>a</t><t>b</t></r> adds "b".
        runs += run_t;
        return Status();
    };

    CORVEL_TRY(children(
        r,
        [&](xml::Event ce) -> Status {
            if (check(r.ns(), r.local_name())) return nested_hit();
            std::string_view name = r.local_name();
            // Phonetic children add nothing to the plain text.
            if (name == "rPh" || name == "phoneticPr") return skip_checked(r, ce, check);
            if (name == "t") {
                bool present;
                head.clear();
                return leading_text(r, ce, check, head, ctx.scratch, present);
            }
            if (name == "r") return run(ce);
            if (!ctx.text_dangerous.empty() && ctx.text_dangerous.count(name)) raw = true;
            return skip_checked(r, ce, check);
        },
        [] {}));

    // The captured markup is dropped, and the held error becomes the outcome.
    if (has_pending) {
        r.end_capture();
        out.kind = TextOutcome::PendingError;
        out.pending = std::move(pending);
        return Status();
    }
    if (raw) {
        finish_raw();
        return Status();
    }
    r.stop_capture();
    out.kind = TextOutcome::Plain;
    // For example, <si><t>A</t><r><t>b</t></r><r><t>c</t></r></si> gives "Abc".
    out.text.assign(head);
    out.text += runs;
    out.plain = out.text;
    // The joined text is not scanned, so it is marked non-ASCII with no shape, which selects the
    // general UTF-8 conversion.
    out.ascii = false;
    out.shape.reset();
    return Status();
}

void TextOutcome::set_plain(const xml::Reader::SimpleText& simple) {
    kind = Plain;
    if (simple.refs) {
        // References are decoded into the outcome's own buffer, and plain then views that buffer.
        plain = xml::decode_text(simple.text, false, text);
        ascii = false;  // a character reference may stand for any character
        shape.reset();
    } else {
        plain = simple.text;
        ascii = simple.ascii();
        shape = simple.shape;
    }
}

// Uses the cheapest constructor the known facts allow: ASCII first, then a known UTF-8 shape, then
// a full UTF-8 decode.
Ref TextOutcome::plain_str() const {
    if (ascii) return utils::str_from_ascii(plain);
    if (shape) return utils::str_from_utf8_shape(plain, *shape);
    return utils::str_from_valid_utf8(plain);
}

}  // namespace corvel::text
