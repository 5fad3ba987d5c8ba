// RowReader: true row streaming of read-only worksheets.
//
// Drives the worksheet parser item by item and hands out one row per call,
// as raw cell tuples (next_raw) or as finished rows of values or slot-filled
// cell objects (next_row).  Rows are held back until the parser has read past
// the 16 KiB block in which they ended, so that an error the host's own
// reader would meet before yielding them surfaces first.  Every read failure
// arrives as NativeFallback, and a reader that has failed stays failed.
#pragma once

#include "glue/boundary.hpp"

namespace corvel::rowreader {

// Creates the RowReader type for `module`, keeps it in `state` and adds it
// as the module attribute "RowReader".
int add_type(PyObject* module, ModuleState& state);

}  // namespace corvel::rowreader
