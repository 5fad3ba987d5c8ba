// find_dimension: the worksheet's <dimension> element, found without
// interpreting any cell.
#pragma once

#include "base/xml.hpp"

namespace corvel::sheet {

// Scans to the worksheet's dimension element (main namespace) before the end
// of sheetData.  On success `out` is None or (snippet bytes, namespaces).
Status find_dimension(xml::Reader& r, Ref& out);

}  // namespace corvel::sheet
