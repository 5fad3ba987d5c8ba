// The shared-string table: the list of a workbook's strings in order.
//
// Items the engine can vouch for become str; the others go to the host's
// si_content(bytes, namespaces) and its result is appended as returned.
#pragma once

#include "glue/settings.hpp"
#include "base/xml.hpp"

namespace corvel::strings {

// Reads every <si> child of the root into `out` (a new list on success).
Status read_strings(xml::Reader& r, const Helpers& helpers, PyObject* si_content, Ref& out);

// Decodes SpreadsheetML's _xHHHH_ escapes in place, left to right: each
// stands for the character HHHH (_x005F_ for "_"); escapes of surrogates
// stay as they are.
void decode_x_escapes(std::string& s);

}  // namespace corvel::strings
