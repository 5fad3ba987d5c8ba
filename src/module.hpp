// The _corvel module: initialisation, NativeFallback and the module functions.
//
// Module attributes, in this order: NativeFallback, read_string_table, find_dimension.  Every
// function returns through sheet::fallback_err on failure.
#pragma once

#include "ref.hpp"

extern "C" PyMODINIT_FUNC PyInit__corvel(void);
