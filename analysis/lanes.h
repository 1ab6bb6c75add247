// The frame stage transforms kFftLanes frames side by side, one value of each frame in a row.
// A row goes through the CPU in vectors as wide as the build's CPU level has: one of eight
// floats with AVX, two of four without. Every operation on them is the IEEE operation the
// single values would get, lane by lane, so no value depends on the width. Internal to analysis/.
#pragma once

#include <cstddef>
#include <cstring>

constexpr size_t kFftLanes = 8;
#ifdef __AVX__
constexpr size_t kVectorFloats = 8;
#else
constexpr size_t kVectorFloats = 4;
#endif
typedef float FloatVector __attribute__((vector_size(kVectorFloats * sizeof(float))));
// Half a float vector's lanes in double.
typedef double DoubleVector __attribute__((vector_size(kVectorFloats * sizeof(float))));
constexpr size_t kRowVectors = kFftLanes / kVectorFloats;  // float vectors to a row
constexpr size_t kRowDoubleVectors = 2 * kRowVectors;      // double vectors to a row
static_assert(kFftLanes % kVectorFloats == 0);

inline FloatVector loadVector(const float* p) {
    FloatVector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeVector(float* p, FloatVector v) { std::memcpy(p, &v, sizeof v); }

// The lanes of `v` in double, each through `f`, added to their sums: the first half of them
// to sums[0], the second to sums[1].
template <class F>
inline void addLanes(DoubleVector* sums, FloatVector v, F f) {
#ifdef __AVX__
    sums[0] += f(__builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), DoubleVector));
    sums[1] += f(__builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), DoubleVector));
#else
    sums[0] += f(__builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), DoubleVector));
    sums[1] += f(__builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), DoubleVector));
#endif
}
inline void addLanes(DoubleVector* sums, FloatVector v) {
    addLanes(sums, v, [](DoubleVector d) { return d; });
}

inline double laneSum(const DoubleVector sums[kRowDoubleVectors], size_t lane) {
    return sums[lane / (kVectorFloats / 2)][lane % (kVectorFloats / 2)];
}

// Rows r[0..kVectorFloats) become columns: afterwards r[i] holds value i of every row.
inline void transposeVectors(FloatVector r[kVectorFloats]) {
#ifdef __AVX__
    FloatVector t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4)
        for (int h = 0; h < 2; ++h) {
            u[k + 2 * h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[k + 2 * h + 1] = __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int k = 0; k < 4; ++k) {
        r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
#else
    const FloatVector t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const FloatVector t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const FloatVector t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const FloatVector t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#endif
}
