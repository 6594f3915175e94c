// The inner loops of the CRX decoder's inverse 5/3 wavelet (the vertical
// lifting step over a whole line and the run of the horizontal one between
// a line's two edge samples) and of its output (offset and clamp to 16-bit
// samples). Each has a plain C++ form and a vectorised form
// whose instruction set Highway picks at run time. Samples are 32-bit and
// wrap like the encoder's integers (additions modulo 2^32, arithmetic right
// shifts), so every form gives the same bits for every input; the plain one
// is the reference the tests hold the others to.
//
// Internal to the raw package (crx.cpp and its tests). The functions keep no
// state; the pointers are borrowed for the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::raw::detail {

struct CrxLiftKernels {
  // For x < n: d = l0[x] - ((l1[x] + l2[x] + 2) >> 2); F[x] = l1[x] + ((d +
  // E[x]) >> 1); G[x] = d. F and G may not overlap the inputs.
  void (*vertical)(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* E, int32_t* F, int32_t* G,
                   size_t n);
  // For j < n, with d(j) = L[j] - ((H[j] + H[j + 1] + 2) >> 2):
  // O[2j + 1] = H[j] + ((O[2j] + d(j)) >> 1) and O[2j + 2] = d(j), where O[0]
  // is given. Reads L[0..n-1] and H[0..n]; O may not overlap L or H.
  void (*horizontal)(int32_t* O, const int32_t* L, const int32_t* H, size_t n);
  // For i < n: out[i] = offset + v[i] clamped to [0, hi], formed without
  // overflow; 0 <= offset <= hi <= 65535.
  void (*toSamples)(const int32_t* v, size_t n, int32_t offset, int32_t hi, uint16_t* out);
};

const CrxLiftKernels& CrxPlainLift();
const CrxLiftKernels& CrxSimdLift();

}  // namespace pelorin::raw::detail
