// Folding kernels of the pulse search. Each has a scalar version beside it giving the same bits;
// the dispatching version uses AVX2 when the processor has it, SSE2 otherwise.
#pragma once

// out[i] = P[i + o[0]] + P[i + o[1]] + ... + P[i + o[m - 1]] summed left to right, i = 0 .. d - 1,
// for m = 3, 4 or 5 copies; returns the maximum of 0 and every out[i].
float fold_copies(const float* P, const int* o, int m, int d, float* out);
float fold_copies_scalar(const float* P, const int* o, int m, int d, float* out);

// out[i] = in[i] + in[i + offset], i = 0 .. d - 1; returns the maximum of 0 and every out[i].
float fold_halve(const float* in, int offset, int d, float* out);
float fold_halve_scalar(const float* in, int offset, int d, float* out);

// Lets tests and benchmarks compare paths: AVX2 is used only when on and the processor has it.
void fold_dispatch_avx2(bool on);
