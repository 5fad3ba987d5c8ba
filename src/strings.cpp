#include "strings.hpp"

#include "boundary.hpp"
#include "text.hpp"
#include "utils.hpp"

#include <cstring>

namespace corvel::strings {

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
    for (;;) {
        std::string_view simple;
        bool ascii, refs;
        if (r.simple_item("si", simple, ascii, refs)) {
            // The common "<si><t>text</t></si>", straight from the buffer.
            outcome.kind = text::TextOutcome::Plain;
            outcome.plain = refs ? xml::decode_text(simple, false, outcome.text) : simple;
            outcome.ascii = ascii && !refs;  // a character reference may produce non-ASCII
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
                if (plain.find("x005F_") != std::string_view::npos) {
                    if (plain.data() != outcome.text.data()) outcome.text.assign(plain);
                    strip_x005f(outcome.text);
                    plain = outcome.text;
                }
                item = outcome.ascii ? utils::str_from_ascii(plain) : utils::str_from_valid_utf8(plain);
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
