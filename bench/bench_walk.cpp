// Whole-run benchmark: the walk over a work unit's plan against the plan's transforms alone,
// measured in the same process with the same transform set-ups, and the peak memory of the run.
//
//   bench_walk WORK_UNIT [--spike-only]
//
// Make the work unit with `zvgen --preset bench -o FILE`. --spike-only turns the power-over-time
// searches off in the configuration (no slew in range, no pulse lengths, no triplet slices), so
// every pair is spike-only and the figure is the one the batches are built for: the walk should
// take at most 1.25 times the transforms alone. The walk starts at pair 1, which skips the
// processor report and its two to three seconds of clock measurement; the transforms alone
// cover the same pairs.
#include <sys/resource.h>
#include <xmmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/analyzeFuncs.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeFuncs_vector.h"
#include "client/chirpfft.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"
#include "records/encodings.h"

namespace {

constexpr int FIRST_PAIR = 1;
constexpr int BATCHED_BELOW = 64;  // lengths transformed eight per call, as the walk does

void make_spike_only(analysis_config& cfg) {
    cfg.pot_min_slew = 1e30;
    cfg.pot_max_slew = 1e30;
    cfg.pulse_fft_max = 0;
    cfg.triplet_min = 1 << 30;
    cfg.triplet_max = 1 << 30;
}

// Every transform of pairs FIRST_PAIR.. as the walk calls them: out of place into an eight-row
// ring (eight per call below 64 points), in place for 131072 points.
double transforms_alone(int N) {
    fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
    ChirpFftPair* pairs = nullptr;
    double res = 0;
    int n = make_chirp_fft_pairs(&pairs, &res);
    fft_setup* setups[32] = {};
    for (int k = 0; k < fft_len_table.count; ++k)
        fft_setup_create(&setups[fft_len_table.orders[k]], fft_len_table.orders[k], FFT_HINT_FAST);
    sample_t* data = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
    sample_t* ring = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
    memcpy(data, wu_state.samples, sizeof(sample_t) * N);
    memset(ring, 0, sizeof(sample_t) * N);

    const double t0 = platform::wall_seconds();
    for (int i = FIRST_PAIR; i < n; ++i) {
        const int L = pairs[i].fft_len;
        int order = 0;
        while ((1 << order) < L) ++order;
        const fft_setup* s = setups[order];
        const int nffts = N / L;
        if (L < BATCHED_BELOW) {
            for (int j = 0; j < nffts; j += 8) fft_pos8(s, data + static_cast<size_t>(j) * L, ring);
        } else if (L == 131072) {
            for (int j = 0; j < nffts; ++j) fft_pos(s, data + static_cast<size_t>(j) * L, data + static_cast<size_t>(j) * L, nullptr);
        } else {
            for (int j = 0; j < nffts; ++j)
                fft_pos(s, data + static_cast<size_t>(j) * L, ring + static_cast<size_t>(j % 8) * (L / 2), nullptr);
        }
    }
    const double t1 = platform::wall_seconds();
    for (fft_setup* s : setups)
        if (s) fft_setup_free(s);
    zelv_aligned_free(data);
    zelv_aligned_free(ring);
    free(pairs);
    return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_walk WORK_UNIT [--spike-only]\n");
        return 2;
    }
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);  // as the program runs from its entry on
    const bool spike_only = argc > 2 && strcmp(argv[2], "--spike-only") == 0;
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "bench_walk: cannot open %s\n", argv[1]);
        return 1;
    }
    char slot[] = "/tmp/zv_bench_walk_XXXXXX";
    if (!mkdtemp(slot) || chdir(slot) != 0) return 1;
    try {
        zelv_parse_wu(f, &wu_state);
        fclose(f);
        if (spike_only) make_spike_only(swi.analysis_cfg);
        zelv_init_state();
        initialize_for_wu();
        // The samples are smoothed in place by the walk: keep a copy for the transforms alone.
        const int N = wu_state.nsamples;
        sample_t* original = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
        memcpy(original, wu_state.samples, sizeof(sample_t) * N);

        wu_state.pair_index = FIRST_PAIR;
        fflush(stderr);
        int saved = dup(2);
        FILE* log = freopen("stderr.txt", "w", stderr);
        (void)log;
        const double t0 = platform::wall_seconds();
        zelv_analyze(&wu_state);
        const double walk = platform::wall_seconds() - t0;
        fflush(stderr);
        dup2(saved, 2);

        memcpy(wu_state.samples, original, sizeof(sample_t) * N);
        zelv_aligned_free(original);
        const double alone = transforms_alone(N);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        printf("work unit        %s%s\n", argv[1], spike_only ? " (spike-only)" : "");
        printf("pairs            %d (from pair %d)\n", num_cfft - FIRST_PAIR, FIRST_PAIR);
        printf("walk             %.3f s\n", walk);
        printf("transforms alone %.3f s\n", alone);
        printf("ratio            %.3f\n", walk / alone);
        printf("peak memory      %.1f MiB\n", ru.ru_maxrss / 1024.0);
    } catch (const zelv_error& e) {
        e.print();
        return 1;
    }
    std::string cmd = std::string("rm -rf '") + slot + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
