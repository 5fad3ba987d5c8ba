/*
 * Advances the strict reader to the first main-namespace dimension element before sheetData ends
 * and captures it whole; out becomes (bytes, in-scope namespaces), or None when sheetData's end or
 * the end of input comes first.
 */
#include "read/dimension.hpp"

#include "glue/boundary.hpp"

namespace corvel::sheet {

Status find_dimension(xml::Reader& r, Ref& out) {
    for (;;) {
        xml::Event ev;
        CORVEL_TRY(r.next_until(ev, xml::kNsMain, "dimension", "sheetData"));
        if (ev == xml::Eof || ev == xml::End) break;  // End: of sheetData

        std::string_view snippet;
        // A main-namespace sheetData or dimension nested inside the captured element makes the
        // capture fail as unsupported.
        CORVEL_TRY(xml::capture_element(r, ev, snippet, [](const xml::Reader& rr) {
            if (rr.ns() == xml::kNsMain && (rr.local_name() == "sheetData" || rr.local_name() == "dimension"))
                return Status::unsupported("nested element handled by dispatcher");
            return Status();
        }));
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
        if (!bytes) return Status::from_python();
        Ref ns = ns_list(r.in_scope_namespaces());
        if (!ns) return Status::from_python();
        out = Ref::steal(PyTuple_Pack(2, bytes.get(), ns.get()));
        if (!out) return Status::from_python();
        return Status();
    }
    out = Ref::borrow(Py_None);
    return Status();
}

}  // namespace corvel::sheet
