// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis kernels over one pair's worth of data (N = 2^20 samples) where that is how the walk
// calls them: de-chirp, power with statistics, transposition, smoothing, and the transforms of a
// pair (one call per transform against one batched call per ring of eight).
//
//   bench_kernels --benchmark_filter=Pair   the transforms alone, per length
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "client/analyzeFuncs_vector.h"
#include "platform/platform.h"

namespace {

constexpr int N = 1 << 20;
constexpr double SAMPLE_RATE = 9765.625;

struct buffer {
    explicit buffer(size_t n) : p(static_cast<sample_t*>(zelv_aligned_malloc(n * sizeof(sample_t)))) {
        std::mt19937 gen(1);
        std::normal_distribution<float> d;
        for (size_t i = 0; i < n; ++i) p[i] = {d(gen), d(gen)};
    }
    ~buffer() { zelv_aligned_free(p); }
    sample_t* p;
};

// Arg 0: SSE2 paths, 1: AVX2 where the processor has it.
// 0: SSE2, 1: AVX2, 2: AVX-512 where a kernel has it.
void set_path(benchmark::State& state, int arg) {
    kernel_dispatch_avx512(arg == 2);
    kernel_dispatch_avx2(arg != 0);
    if (arg && !kernel_uses_avx2()) state.SkipWithError("no AVX2");
    if (arg == 2 && !kernel_uses_avx512()) state.SkipWithError("no AVX-512");
}

void Dechirp8(benchmark::State& state) {
    set_path(state, static_cast<int>(state.range(0)));
    buffer in(N), out(N);
    double flops = 0;
    for (auto _ : state) {
        for (int start = 0; start < N; start += 32768) dechirp(in.p, out.p, 7, 1.25, start, 32768, SAMPLE_RATE, flops);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(Dechirp8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A pair and its mirror pair (the negative rate): one pass with dechirp_with_mirror against two
// de-chirps, slice by slice (N / 8 samples) as the spike-only batches make them.
void DechirpPairAndMirror(benchmark::State& state) {
    const bool together = state.range(1) != 0;
    set_path(state, static_cast<int>(state.range(0)));
    buffer in(N), out(N), mirror(N / 8);
    double flops = 0;
    for (auto _ : state) {
        for (int slice = 0; slice < N; slice += N / 8)
            for (int start = slice; start < slice + N / 8; start += 32768) {
                if (together) {
                    dechirp_with_mirror(in.p, out.p, mirror.p + (start - slice), 1.25, start, 32768, SAMPLE_RATE,
                                        flops);
                } else {
                    dechirp(in.p, out.p, 7, 1.25, start, 32768, SAMPLE_RATE, flops);
                    dechirp(in.p, mirror.p - slice, -7, -1.25, start, 32768, SAMPLE_RATE, flops);
                }
            }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(DechirpPairAndMirror)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void Dechirp4(benchmark::State& state) {
    buffer in(N), out(N);
    double flops = 0;
    for (auto _ : state) {
        for (int start = 0; start < N; start += 32768) dechirp4(in.p, out.p, 7, 1.25, start, 32768, SAMPLE_RATE, flops);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(Dechirp4)->Unit(benchmark::kMillisecond);

void DechirpScalar(benchmark::State& state) {
    buffer in(N), out(N);
    double flops = 0;
    for (auto _ : state) {
        dechirp_scalar(in.p, out.p, 7, 1.25, 0, N, SAMPLE_RATE, flops);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(DechirpScalar)->Unit(benchmark::kMillisecond);

// Power rows of one pair: N / L transform outputs of length L (the statistics-only kernel does not
// write, so the same input serves every iteration).
void PowerStatsOnly(benchmark::State& state) {
    const int L = static_cast<int>(state.range(0));
    set_path(state, static_cast<int>(state.range(1)));
    buffer data(N);
    double flops = 0;
    for (auto _ : state) {
        for (int j = 0; j < N; j += L) benchmark::DoNotOptimize(power_stats_only(data.p + j, L, flops));
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(PowerStatsOnly)->ArgsProduct({{8, 32, 64, 256, 1024, 131072}, {0, 1}})->Unit(benchmark::kMillisecond);

void PowerStatsRows8(benchmark::State& state) {
    const int L = static_cast<int>(state.range(0));
    set_path(state, static_cast<int>(state.range(1)));
    buffer data(N);
    double flops = 0;
    power_stats out[8];
    for (auto _ : state) {
        for (int j = 0; j < N; j += 8 * L) {
            power_stats_rows8(data.p + j, L, L, false, out, flops);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(PowerStatsRows8)->ArgsProduct({{8, 32, 64, 256, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);

void PowerAndStatsScalar(benchmark::State& state) {
    const int L = static_cast<int>(state.range(0));
    buffer data(N);
    double flops = 0;
    for (auto _ : state) {
        for (int j = 0; j < N; j += L) benchmark::DoNotOptimize(power_stats_only_scalar(data.p + j, L, flops));
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(PowerAndStatsScalar)->Arg(1024)->Unit(benchmark::kMillisecond);

// The transposition of one pair: N / L transforms, eight rows (L floats apart) at a time.
void TransposeRows(benchmark::State& state) {
    const int L = static_cast<int>(state.range(0));
    set_path(state, static_cast<int>(state.range(1)));
    const int nffts = N / L;
    buffer ring(static_cast<size_t>(4.5 * L) + 8);
    float* PowerSpectrum = static_cast<float*>(zelv_aligned_malloc(sizeof(float) * N));
    const float* rows = reinterpret_cast<const float*>(ring.p);
    for (auto _ : state) {
        for (int j0 = 0; j0 < nffts; j0 += 8) transpose_rows(rows, L, L, PowerSpectrum + j0, nffts);
        benchmark::ClobberMemory();
    }
    zelv_aligned_free(PowerSpectrum);
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(TransposeRows)->ArgsProduct({{8, 16, 32, 64, 256, 1024, 4096, 16384, 65536}, {0, 1}})->Unit(benchmark::kMillisecond);

void BaseLineSmooth(benchmark::State& state) {
    const int C = static_cast<int>(state.range(0));
    buffer samples(N);
    double flops = 0;
    for (auto _ : state) v_BaseLineSmooth(samples.p, N, 8192 < C ? 8192 : C / 4, C, flops);
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BaseLineSmooth)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);

// The transforms of one pair as the walk runs them: out of place into an eight-row ring
// (one call per transform, or one batched call per eight), in place at 131072.
void PairTransforms(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const bool batched = state.range(1) != 0;
    const int L = 1 << order;
    fft_setup* s = nullptr;
    if (fft_setup_create(&s, order, FFT_HINT_FAST) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    buffer in(N), ring(8 * static_cast<size_t>(L));
    for (auto _ : state) {
        if (L == 131072) {
            for (int j = 0; j < N; j += L) fft_pos(s, in.p + j, in.p + j, nullptr);
        } else if (batched) {
            for (int j = 0; j < N; j += 8 * L) fft_pos8(s, in.p + j, ring.p);
        } else {
            for (int j = 0, r = 0; j < N; j += L, r = (r + 1) & 7) fft_pos(s, in.p + j, ring.p + r * (L / 2), nullptr);
        }
        benchmark::ClobberMemory();
    }
    fft_setup_free(s);
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(PairTransforms)
    ->ArgsProduct({{3, 4, 5, 6, 8, 10}, {0, 1}})
    ->ArgsProduct({{12, 13, 14, 15, 16, 17}, {0}})
    ->Unit(benchmark::kMillisecond);

// Planning all fifteen lengths 8 .. 131072 (estimated plans).
void PlanAllLengths(benchmark::State& state) {
    for (auto _ : state) {
        fft_setup* setups[18] = {};
        for (int order = 3; order <= 17; ++order) fft_setup_create(&setups[order], order, FFT_HINT_FAST);
        for (fft_setup* s : setups) fft_setup_free(s);
    }
}
BENCHMARK(PlanAllLengths)->Unit(benchmark::kMillisecond);

}  // namespace
