// bind_cells: the editable load of a whole worksheet into a CellStore.
//
// Parses the worksheet, interprets every cell and stores it compactly;
// every other element and every warning goes to the caller's `actions`
// list in document order, for the host to replay.
#pragma once

#include "base/ref.hpp"

namespace corvel::bindcells {

// The module function's definition (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef kDef;

}  // namespace corvel::bindcells
