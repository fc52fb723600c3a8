// SPDX-License-Identifier: GPL-3.0-or-later
// The transforms of the analysis over FFTW in single precision.
//
// Plans are planned as FFTW_ESTIMATE, which takes a plan from FFTW's wisdom where it holds one:
// with kept plans (client/fft_plans) the imported plan file's measured plans, otherwise, with no
// wisdom at all, estimated plans. Either way every process that starts from the same plan file
// (or none) makes the same plans and computes the same bits; no process ever measures plans of
// its own here.
#include "client/analyzeFuncs_vector.h"
#include "client/fft_plans.h"
#include "platform/platform.h"

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>


// The single transforms are planned at their first use: the walk uses one of them per length and
// the smoothing two of one length, and kept measured plans hold megabytes of buffers and tables
// between them. Planning later gives the same plan (from the same wisdom, or estimated).
struct fft_setup {
    int order = 0;
    int L = 0;
    mutable fftwf_plan pos_out = nullptr;  // positive exponent, out of place
    mutable fftwf_plan pos_in = nullptr;   // positive exponent, in place
    mutable fftwf_plan neg_in = nullptr;   // negative exponent, in place
    fftwf_plan pos_many8 = nullptr;        // eight positive-exponent transforms, out of place
};

namespace {

constexpr unsigned PLAN_FLAGS = FFTW_ESTIMATE;  // from wisdom where there is some, never measured

fftwf_complex* as_fftw(const sample_t* p) {
    return reinterpret_cast<fftwf_complex*>(const_cast<sample_t*>(p));
}

// The plans assume the SIMD alignment of the arrays they were made with; other arrays would
// compute garbage silently, so a caller's mistake stops the program here.
void require_aligned(const sample_t* p, const char* where) {
    if (fftwf_alignment_of(reinterpret_cast<float*>(const_cast<sample_t*>(p))) == 0) return;
    std::fprintf(stderr, "%s: array %p is not aligned for the transform\n", where, static_cast<const void*>(p));
    std::abort();
}

// One transform of length L, planned on arrays of its own (in place when in_place).
fftwf_plan plan_single(int L, bool in_place, int sign) {
    fftwf_complex* a = fftwf_alloc_complex(static_cast<size_t>(L));
    fftwf_complex* b = in_place ? a : fftwf_alloc_complex(static_cast<size_t>(L));
    fftwf_plan p = a && b ? fftwf_plan_dft_1d(L, a, b, sign, PLAN_FLAGS) : nullptr;
    if (b != a) fftwf_free(b);
    fftwf_free(a);
    return p;
}

// The plan in slot, made now when it was not yet; a length FFTW cannot plan stops the program.
fftwf_plan planned(fftwf_plan& slot, int L, bool in_place, int sign, const char* where) {
    if (!slot) slot = plan_single(L, in_place, sign);
    if (!slot) {
        std::fprintf(stderr, "%s: no transform of length %d\n", where, L);
        std::abort();
    }
    return slot;
}

bool make_plans(fft_setup* s) {
    const int L = s->L;
    if (s->order > FFT_POS8_MAX_ORDER) return true;
    fftwf_complex* in8 = fftwf_alloc_complex(8 * static_cast<size_t>(L));
    fftwf_complex* out8 = fftwf_alloc_complex(8 * static_cast<size_t>(L));
    if (in8 && out8) {
        int n[1] = {L};
        s->pos_many8 = fftwf_plan_many_dft(1, n, 8, in8, nullptr, 1, L, out8, nullptr, 1, L, FFTW_BACKWARD,
                                           PLAN_FLAGS);
    }
    fftwf_free(in8);
    fftwf_free(out8);
    return s->pos_many8 != nullptr;
}

}  // namespace

void fft_init_dispatch() { kernel_dispatch_avx2(true); }

int fft_setup_create(fft_setup** setup, int order, fft_hint) {
    *setup = nullptr;
    if (order < 0 || order > 30) return -1;
    fft_plans_ready();  // before the first plan: the kept plans are imported then
    fft_setup* s = new fft_setup;
    s->order = order;
    s->L = 1 << order;
    if (!make_plans(s)) {
        fft_setup_free(s);
        return -1;
    }
    *setup = s;
    return 0;
}

int fft_get_buf_size(const fft_setup*, int* bytes) {
    *bytes = 0;
    return 0;
}

void fft_setup_free(fft_setup* s) {
    if (!s) return;
    for (fftwf_plan p : {s->pos_out, s->pos_in, s->neg_in, s->pos_many8})
        if (p) fftwf_destroy_plan(p);
    delete s;
}

int fft_order(const fft_setup* setup) { return setup->order; }

void fft_pos(const fft_setup* s, const sample_t* in, sample_t* out, void*) {
    require_aligned(in, "fft_pos");
    require_aligned(out, "fft_pos");
    const bool in_place = in == out;
    fftwf_execute_dft(planned(in_place ? s->pos_in : s->pos_out, s->L, in_place, FFTW_BACKWARD, "fft_pos"),
                      as_fftw(in), as_fftw(out));
}

void fft_pos8(const fft_setup* s, const sample_t* in, sample_t* out) {
    if (!s->pos_many8) {
        std::fprintf(stderr, "fft_pos8: no batched transform of length %d\n", s->L);
        std::abort();
    }
    require_aligned(in, "fft_pos8");
    require_aligned(out, "fft_pos8");
    fftwf_execute_dft(s->pos_many8, as_fftw(in), as_fftw(out));
}

void fft_neg_inplace(const fft_setup* s, sample_t* data, void*) {
    require_aligned(data, "fft_neg_inplace");
    fftwf_execute_dft(planned(s->neg_in, s->L, true, FFTW_FORWARD, "fft_neg_inplace"), as_fftw(data), as_fftw(data));
}

void* zelv_aligned_malloc(size_t bytes) { return platform::aligned_allocate(bytes, 32, platform::fill::none); }

void zelv_aligned_free(void* p) { platform::aligned_free(p); }
