// SPDX-License-Identifier: GPL-3.0-or-later
// Power-over-time searches: the folds (vector and scalar), one Gaussian fit, one pulse and one
// triplet search per slice length on noise, and the split of a whole walk.
//
//   ZV_BENCH_WU=FILE bench_pot [--benchmark_filter=Walk]
//
// The walk benchmark analyses the work unit FILE (made with `zvgen --preset bench` or
// `--preset reference`) in a temporary slot and reports, besides the walk's time, the time and
// counted operations of the Gaussian, pulse and triplet searches; "other" is the rest of the
// walk (transforms, spike search, bookkeeping). Without ZV_BENCH_WU it is skipped.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/analyzeFuncs.h"
#include "client/analyzePoT.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/gaussfit.h"
#include "client/pulsefind.h"
#include "client/pulsefind_mean.h"
#include "client/pulsefind_vector.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"

namespace {

ChirpFftPair bench_pair{0.0, 0, 1024, 1, 1};

// The demo's search thresholds over a one-second recording of 2^20 samples, one pair of 1024.
void configure() {
    swi = workunit_info{};
    swi.nsamples = 1 << 20;
    swi.subband_sample_rate = 1 << 20;
    swi.subband_base = 1.0e6;
    swi.ifft_len = 8;
    swi.time_recorded_jd = 2450000.5;
    swi.angle_range = swi.true_angle_range = 0.4;
    swi.beam_width = 0.099;
    swi.coords = {coordinate_t{2450000.5, 1.0, 10.0}, coordinate_t{2450001.5, 2.0, 11.0}};
    swi.num_positions = 2;
    analysis_config& c = swi.analysis_cfg;
    c.gauss_null_chi_sq_thresh = 2.22;
    c.gauss_chi_sq_thresh = 1.42;
    c.gauss_power_thresh = 3.0;
    c.gauss_peak_power_thresh = 3.2;
    c.gauss_pot_length = 64;
    c.pulse_thresh = 18.0;
    c.pulse_display_thresh = 0.5;
    c.pulse_max = 40960;
    c.pulse_pot_length = 256;
    c.pulse_beams = 1.0;
    c.triplet_thresh = 9.7;
    c.triplet_min = 16;
    c.triplet_max = 131072;
    c.triplet_pot_length = 256;
    c.pot_overlap_factor = 0.5;
    c.pot_t_offset = 1.0;
    c.max_signals = 1 << 30;
    ChirpFftPairs = &bench_pair;
    num_cfft = 1;
    wu_state.pair_index = 0;
    setup_pot_params(1, swi.nsamples);
    reset_best_signals();
    static bool opened = false;
    if (!opened) opened = outfile.open("/dev/null", "ab") == 0;
}

// Exponentially distributed powers of mean 1 (complex Gaussian noise), summed k at a time.
std::vector<float> noise(int n, int k, unsigned seed) {
    std::vector<float> P(n);
    unsigned x = seed;
    for (float& v : P) {
        v = 0.0f;
        for (int j = 0; j < k; ++j) {
            x = x * 1664525u + 1013904223u;
            v += static_cast<float>(-std::log((x >> 8) * (1.0 / 16777216.0) + 1e-9));
        }
    }
    return P;
}

void fold_bench(benchmark::State& state, bool vector) {
    const int m = static_cast<int>(state.range(0)), d = static_cast<int>(state.range(1));
    std::vector<float> P = noise(m * d + 8, 1, 3), out(d);
    int o[5];
    fold_offsets((m - 1) * d, m, o);
    for (auto _ : state) {
        float M = vector ? fold_copies(P.data(), o, m, d, out.data()) : fold_copies_scalar(P.data(), o, m, d, out.data());
        benchmark::DoNotOptimize(M);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m) * d);
}

void BM_FoldVector(benchmark::State& state) { fold_bench(state, true); }
void BM_FoldScalar(benchmark::State& state) { fold_bench(state, false); }
BENCHMARK(BM_FoldVector)->Args({3, 10})->Args({5, 6})->Args({3, 40})->Args({3, 1024})->Args({4, 1024})->Args({5, 1024})->Args({3, 13653});
BENCHMARK(BM_FoldScalar)->Args({3, 1024})->Args({4, 1024})->Args({5, 1024})->Args({3, 13653});

// Reports the counted operations per second next to the time.
void count_flops(benchmark::State& state, double before) {
    state.counters["flops"] = benchmark::Counter(wu_state.flops - before, benchmark::Counter::kIsRate);
}

void BM_GaussFit(benchmark::State& state) {
    configure();
    const int N = swi.analysis_cfg.gauss_pot_length;
    std::vector<std::vector<float>> bins;
    for (unsigned s = 0; s < 64; ++s) bins.push_back(noise(N, 4, s + 1));
    std::vector<float> P(N);
    size_t i = 0;
    const double before = wu_state.flops;
    for (auto _ : state) {
        P = bins[i++ % bins.size()];
        GaussFit(P.data(), 1024, 5);
    }
    count_flops(state, before);
}
BENCHMARK(BM_GaussFit);

void BM_FindPulse(benchmark::State& state) {
    configure();
    const int n = static_cast<int>(state.range(0));
    std::vector<float> P = noise(n, 1, 9);
    const double before = wu_state.flops;
    for (auto _ : state) find_pulse(P.data(), n, 18.0f, 0, 5);
    count_flops(state, before);
}
// As a walk runs once a pulse has scored above 1: the pruning bound is then the deepest level's
// full threshold, and most folds of short slices fall below it.
void BM_FindPulseAfterAPulse(benchmark::State& state) {
    configure();
    const int n = static_cast<int>(state.range(0));
    std::vector<float> P = noise(n, 1, 9);
    best_pulse.score = 1.5;
    for (auto _ : state) find_pulse(P.data(), n, 18.0f, 0, 5);
}
// The slice lengths of the bench unit.
BENCHMARK(BM_FindPulse)->Arg(32)->Arg(63)->Arg(127)->Arg(253)->Arg(507)->Arg(1014)->Arg(2028)->Arg(4055)->Arg(8110);
BENCHMARK(BM_FindPulseAfterAPulse)->Arg(32)->Arg(63)->Arg(127)->Arg(253)->Arg(507)->Arg(1014)->Arg(2028)->Arg(4055);

// The slice mean of one slice: the sum of all values (0) against the robust mean's selection and
// sum (1), and the pulse search with each (the robust one's raised thresholds included).
void BM_SliceMean(benchmark::State& state) {
    configure();
    const bool robust = state.range(0) != 0;
    const int n = static_cast<int>(state.range(1));
    std::vector<float> P = noise(n, 1, 9);
    for (auto _ : state) benchmark::DoNotOptimize(robust ? robust_mean(P.data(), n) : slice_sum(P.data(), n));
}
BENCHMARK(BM_SliceMean)->ArgsProduct({{0, 1}, {16, 64, 253, 1014, 4055}});
void BM_FindPulseWithMean(benchmark::State& state) {
    configure();
    swi.analysis_cfg.robust_slice_mean = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    std::vector<float> P = noise(n, 1, 9);
    for (auto _ : state) find_pulse(P.data(), n, 18.0f, 0, 5);
}
BENCHMARK(BM_FindPulseWithMean)->ArgsProduct({{0, 1}, {32, 127, 507, 2028}});

void BM_FindTriplets(benchmark::State& state) {
    configure();
    const int n = static_cast<int>(state.range(0));
    std::vector<float> P = noise(n, 1, 13);
    const double before = wu_state.flops;
    for (auto _ : state) find_triplets(P.data(), n, 9.7f, 0, 5);
    count_flops(state, before);
}
BENCHMARK(BM_FindTriplets)->Arg(16)->Arg(64)->Arg(1024);

// The pulse and triplet phase of one pair without the pulse search, as the bench unit's pairs of
// 16384 points have it: 16383 bins of 64 spectra, 7 slices of 16 a bin.
void BM_TripletOnlyPair(benchmark::State& state) {
    configure();
    ChirpFftPair pair{0.0, 0, 16384, 0, 0};
    const int S = swi.nsamples / pair.fft_len;
    const std::vector<float> transposed = noise(pair.fft_len * S, 1, 17);
    const double before = wu_state.flops;
    for (auto _ : state) analyze_pot(transposed.data(), swi.nsamples, &pair);
    count_flops(state, before);
    state.SetItemsProcessed(state.iterations() * (pair.fft_len - 1));
}
BENCHMARK(BM_TripletOnlyPair)->Unit(benchmark::kMillisecond);

// The pulse and triplet phase of a pair of 8192 points with the pulse search (8191 bins of 128
// spectra, 7 slices of 32 a bin, as in the bench unit), with the searches timed (first arg 1) or
// not, with the slice mean of all values (second arg 0) or the robust one (1).
void BM_PulsePair(benchmark::State& state) {
    configure();
    swi.analysis_cfg.robust_slice_mean = static_cast<int>(state.range(1));
    ChirpFftPair pair{0.0, 0, 8192, 0, 1};
    const int S = swi.nsamples / pair.fft_len;
    const std::vector<float> transposed = noise(pair.fft_len * S, 1, 19);
    pot_search_timing = state.range(0) != 0;
    for (auto _ : state) analyze_pot(transposed.data(), swi.nsamples, &pair);
    pot_search_timing = false;
    state.SetItemsProcessed(state.iterations() * (pair.fft_len - 1));
}
BENCHMARK(BM_PulsePair)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

// One whole walk of the work unit in ZV_BENCH_WU, in a temporary slot.
void BM_Walk(benchmark::State& state) {
    const char* wu = std::getenv("ZV_BENCH_WU");
    if (!wu) {
        state.SkipWithError("set ZV_BENCH_WU to a work unit made by zvgen --preset bench or reference");
        return;
    }
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);  // as the program runs from its entry on
    pot_search_timing = true;
    for (auto _ : state) {
        FILE* f = fopen(wu, "rb");
        char slot[] = "/tmp/zv_bench_pot_XXXXXX";
        if (!f || !mkdtemp(slot) || chdir(slot) != 0) {
            state.SkipWithError("cannot open the work unit or make the slot");
            return;
        }
        pot_search_stats = pot_search_stats_t{};
        wu_state = analysis_state{};
        double walk = 0.0;
        try {
            zelv_parse_wu(f, &wu_state);
            fclose(f);
            zelv_init_state();
            initialize_for_wu();
            FILE* log = freopen("stderr.txt", "w", stderr);
            (void)log;
            const double t0 = platform::wall_seconds();
            zelv_analyze(&wu_state);
            walk = platform::wall_seconds() - t0;
        } catch (const zelv_error& e) {
            e.print();
            state.SkipWithError("the walk raised");
        }
        std::system((std::string("rm -rf '") + slot + "'").c_str());
        const pot_search_stats_t& s = pot_search_stats;
        state.counters["walk_s"] = walk;
        state.counters["gauss_s"] = s.gauss_seconds;
        state.counters["pulse_s"] = s.pulse_seconds;
        state.counters["triplet_s"] = s.triplet_seconds;
        state.counters["other_s"] = walk - s.gauss_seconds - s.pulse_seconds - s.triplet_seconds;
        state.counters["gauss_flops"] = s.gauss_flops;
        state.counters["pulse_flops"] = s.pulse_flops;
        state.counters["triplet_flops"] = s.triplet_flops;
        state.counters["other_flops"] = wu_state.flops - s.gauss_flops - s.pulse_flops - s.triplet_flops;
    }
}
BENCHMARK(BM_Walk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
