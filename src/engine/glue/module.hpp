// The _corvel module: multi-phase initialisation into per-module state
// (boundary.hpp), and the module functions that read whole parts.
//
// Module attributes, in this order: NativeFallback, read_string_table,
// find_dimension, RowReader.  Every function returns through fallback_err on
// failure.
#pragma once

#include "base/ref.hpp"

extern "C" PyMODINIT_FUNC PyInit__corvel(void);
