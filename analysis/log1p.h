// log1pfMany: the C library's single-precision log(1 + x) over an array, to the bit, in a form
// the compiler vectorises (4 lanes at the baseline level, 8 at x86-64-v3). Made for the
// spectra's log magnitudes, which must not change with how they are computed.
// x and out may be the same array; n may be anything, 0 included.
#pragma once

#include <cstddef>

#include "analysis/exact_float.h"

void log1pfMany(const float* x, float* out, size_t n);
