/*
 * Builds a Python list with one item per main-namespace si element, in document order, consuming
 * the reader until end of input. Each item first tries the reader's two fast paths, a bare text
 * element and then a runs-only item whose run properties pass the known_rpr check against the
 * context's rpr_cache. Anything else falls back to parse_text. Plain outcomes become str once
 * their x005F_ escapes are stripped. Raw outcomes are passed, as bytes plus a namespace list, to
 * the si_content callable.
 */
#include "strings.hpp"

#include "boundary.hpp"
#include "text.hpp"
#include "utils.hpp"

#include <cstring>

namespace corvel::strings {

// Compacts in place, with w trailing r and skipping each escape, e.g. "ax005F_b": at=1, the match
// moves r to 7, 'b' lands at index 1, resize to 2 gives "ab".
void strip_x005f(std::string& s) {
    static constexpr std::string_view kEsc = "x005F_";
    std::size_t at = s.find(kEsc);
    if (at == std::string::npos) return;
    std::size_t w = at;
    for (std::size_t r = at; r < s.size();) {
        if (s.compare(r, kEsc.size(), kEsc) == 0) {
            r += kEsc.size();
        } else {
            s[w++] = s[r++];
        }
    }
    s.resize(w);
}

Status read_strings(xml::Reader& r, const Helpers& helpers, PyObject* si_content, Ref& out) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return Status::from_python();
    text::TextCtx ctx{helpers.text_dangerous, helpers.rich_dangerous, {}};
    text::RprValidator validate{helpers.validate_rpr.get()};
    text::TextOutcome outcome;
    // Run properties whose exact source the host accepted: the runs-only
    // fast path trusts these.
    auto known_rpr = [](const void* c, std::string_view rpr) {
        const auto& cache = static_cast<const text::TextCtx*>(c)->rpr_cache;
        auto hit = cache.find(rpr);
        return hit != cache.end() && hit->second;
    };
    for (;;) {
        xml::Reader::SimpleText simple;
        utf8::Shape runs_shape;
        if (r.simple_item("si", simple)) {
            // The common "<si><t>text</t></si>", straight from the buffer.
            outcome.set_plain(simple);
        } else if (r.simple_runs_item("si", known_rpr, &ctx, ctx.runs, runs_shape)) {
            outcome.kind = text::TextOutcome::Plain;
            outcome.plain = ctx.runs;
            // The text is ASCII exactly when the largest lead byte seen is below 0x80.
            outcome.ascii = runs_shape.maxlead < 0x80;
            outcome.shape = runs_shape;
        } else {
            // Everything but a main-namespace si start is passed over (an
            // end tag never has an empty name, so no End stops the skip).
            xml::Event ev;
            CORVEL_TRY(r.next_until(ev, xml::kNsMain, "si", ""));
            if (ev == xml::Eof) break;
            // Depth 2 means the si sits directly under the root element.
            if (r.depth() != 2) return Status::unsupported("nested si");
            CORVEL_TRY(text::parse_text(r, ev, ctx, text::forbid_si, validate, outcome));
        }
        Ref item;
        switch (outcome.kind) {
            case text::TextOutcome::Plain: {
                std::string_view plain = outcome.plain;
                if (plain.find("x005F_") != std::string_view::npos) {
                    // plain may view the reader's buffer, so it is copied into owned text before
                    // being edited.
                    if (plain.data() != outcome.text.data()) outcome.text.assign(plain);
                    strip_x005f(outcome.text);
                    outcome.plain = outcome.text;
                    // The recorded shape described the unstripped text.
                    outcome.shape.reset();
                }
                item = outcome.plain_str();
                break;
            }
            case text::TextOutcome::Raw: {
                Ref bytes = Ref::steal(
                    PyBytes_FromStringAndSize(outcome.raw.data(), static_cast<Py_ssize_t>(outcome.raw.size())));
                // A failed bytes or namespace list leaves item null, reported below.
                Ref ns = bytes ? ns_list(outcome.namespaces) : Ref();
                if (ns) item = Ref::steal(PyObject_CallFunctionObjArgs(si_content, bytes.get(), ns.get(), nullptr));
                break;
            }
            case text::TextOutcome::PendingError: return std::move(outcome.pending);
        }
        if (!item || PyList_Append(list.get(), item.get()) < 0) return Status::from_python();
    }
    out = std::move(list);
    return Status();
}

}  // namespace corvel::strings
