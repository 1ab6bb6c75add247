/* Every value the program keeps or prints is checked to the bit against the straight
   computation. Flags that let the compiler reorder float operations, take reciprocals, drop
   signed zeros or assume finite values (-ffast-math, -Ofast and their parts) change those
   values, and so does x87 arithmetic, which keeps intermediate values in extended precision.
   CMakeLists.txt refuses such flags in its flag variables and in the compiler's own words, and
   a compiler given them some other way stops here, in C and in C++. GCC names each fast-math
   flag; clang names only -ffast-math and -ffinite-math-only. Both say when float expressions
   are evaluated in more than their own precision. */
#pragma once

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__) || \
    (defined(__GCC_IEC_559) && __GCC_IEC_559 == 0)
#error "fast-math flags (-ffast-math, -Ofast, -ffinite-math-only, -funsafe-math-optimizations...) change the values: build without them"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "excess-precision float arithmetic (x87: -mfpmath=387, -m32...) changes the values: build for SSE arithmetic"
#endif
