#include "read/strings.hpp"

#include "glue/boundary.hpp"
#include "read/text.hpp"
#include "base/utf8.hpp"
#include "base/utils.hpp"

#include <cstring>

namespace corvel::strings {

void decode_x_escapes(std::string& s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t at = s.find("_x");
    if (at == std::string::npos) return;
    std::size_t w = at;
    std::string cp;
    for (std::size_t r = at; r < s.size();) {
        if (r + 7 <= s.size() && s[r] == '_' && s[r + 1] == 'x' && s[r + 6] == '_') {
            const int h0 = hex(s[r + 2]), h1 = hex(s[r + 3]), h2 = hex(s[r + 4]), h3 = hex(s[r + 5]);
            if ((h0 | h1 | h2 | h3) >= 0) {
                const auto code = static_cast<std::uint32_t>((h0 << 12) | (h1 << 8) | (h2 << 4) | h3);
                if (code < 0xD800 || code > 0xDFFF) {
                    cp.clear();
                    utf8::append(cp, code);
                    for (char c : cp) s[w++] = c;  // never longer than the 7-byte escape
                    r += 7;
                    continue;
                }
            }
        }
        s[w++] = s[r++];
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
        // Whether the text may hold an _xHHHH_ escape (known without a
        // search for the simplest items: a '_' written or a reference that
        // may stand for one).
        bool maybe_escape = true;
        if (r.simple_item("si", simple)) {
            // The common "<si><t>text</t></si>", straight from the buffer.
            outcome.set_plain(simple);
            maybe_escape = simple.under || simple.refs;
        } else if (r.simple_runs_item("si", known_rpr, &ctx, ctx.runs, runs_shape)) {
            outcome.kind = text::TextOutcome::Plain;
            outcome.plain = ctx.runs;
            outcome.ascii = runs_shape.maxlead < 0x80;
            outcome.shape = runs_shape;
        } else {
            // Everything but a main-namespace si start is passed over (an
            // end tag never has an empty name, so no End stops the skip).
            xml::Event ev;
            CORVEL_TRY(r.next_until(ev, xml::kNsMain, "si", ""));
            if (ev == xml::Eof) break;
            if (r.depth() != 2) return Status::unsupported("nested si");
            CORVEL_TRY(text::parse_text(r, ev, ctx, text::forbid_si, validate, outcome));
        }
        Ref item;
        switch (outcome.kind) {
            case text::TextOutcome::Plain: {
                std::string_view plain = outcome.plain;
                if (maybe_escape && plain.find("_x") != std::string_view::npos) {
                    if (plain.data() != outcome.text.data()) outcome.text.assign(plain);
                    decode_x_escapes(outcome.text);
                    outcome.plain = outcome.text;
                    outcome.ascii = false;  // an escape may stand for any character
                    outcome.shape.reset();
                }
                item = outcome.plain_str();
                break;
            }
            case text::TextOutcome::Raw: {
                Ref bytes = Ref::steal(
                    PyBytes_FromStringAndSize(outcome.raw.data(), static_cast<Py_ssize_t>(outcome.raw.size())));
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
