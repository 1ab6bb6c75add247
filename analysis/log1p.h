// log1pfMany: the C library's single-precision log(1 + x) over an array, to the bit, in a form
// the compiler vectorises (4 lanes at the baseline level, 8 at x86-64-v3). The spectra's log
// magnitudes go through it, so a song's analysis does not change with how it was computed.
// x and out may be the same array.
#pragma once

#include <cstddef>

void log1pfMany(const float* x, float* out, size_t n);
