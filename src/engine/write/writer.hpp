// SheetWriter: the <sheetData> of a worksheet part, written natively.
//
// Produces the XML text of rows and cells byte for byte as the host's own
// serialisers would (the standard library's ElementTree, or lxml), into one
// large buffer handed to the host's `write` callable in pieces of about
// 1 MiB.  Cells held in a CellStore are written straight from their records;
// any cell the writer cannot reproduce exactly is serialised by the host's
// `write_cell` helper and spliced in.
#pragma once

#include "glue/boundary.hpp"

namespace corvel::writer {

// Creates the SheetWriter type for `module`, keeps it in `state` and adds it
// as the module attribute "SheetWriter".
int add_type(PyObject* module, ModuleState& state);

}  // namespace corvel::writer
