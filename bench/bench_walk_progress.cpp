// SPDX-License-Identifier: GPL-3.0-or-later
// What the pieces of the walk cost, and how well the fraction done follows the CPU time.
//
//   bench_walk_progress WORK_UNIT [--spike-only] [--trace FILE] [--pairs FILE]
//
// Runs the whole walk over the unit's plan in this process (the plans the program would use:
// ZELVANE_FFT_PLANS, and the plan file of ZELVANE_PLAN_DIR or the user's cache), while a second
// thread looks every quarter of a millisecond at the walk thread's CPU time, the fraction done
// it reported and where it is: the pair, and whether it is in the pair's transforms and spike
// search, its Gaussian search or its pulse and triplet searches. Every slice of CPU time between
// two looks goes to the piece the walk was in at the first of them. (A phase shows only once its
// first frequency bin is done: that bin, and the first sixteen bins' Gaussian cells, go to the
// transforms; it matters only for the shortest lengths, with a few pairs each.)
//
// It prints
//   - the cost of the pieces, per kind of pair and transform length: the transforms and spike
//     search of a spike-only pair and of a pair with power-over-time work, each with new
//     de-chirped samples and with those of the pair before; the Gaussian search per frequency
//     bin; the pulse and triplet searches per slice (with the slice length); the triplet search
//     alone per slice;
//   - the fraction done against the CPU time of the walk so far over its whole run: the
//     largest difference and a table at every tenth of the run.
// --spike-only turns the power-over-time searches off (as bench_walk does), so that every length
// of the plan is measured as a spike-only pair. --trace writes every look (CPU seconds, fraction
// done, pair, phase); --pairs one line per pair with its measured pieces.
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/analyzeFuncs.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzePoT.h"
#include "client/chirpfft.h"
#include "client/fft_plans.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"
#include "runtime/grelt_api.h"

namespace {

enum phase { SPECTRA = 0, GAUSS = 1, PULSE = 2, PHASES = 3 };

struct look {
    double cpu;       // [s] of the walk thread
    double fraction;  // reported, -1 before the first report
    int pair;
    int phase;
};

std::vector<look> looks;
std::atomic<bool> walking{false};

double thread_cpu(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The walk's position, read while it runs (plain ints the walk writes; a torn read is
// impossible for them, and a stale one misplaces one look's CPU time).
int read_int(const int& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

void watch(clockid_t clock) {
    while (walking.load()) {
        const int pot_freq = read_int(wu_state.pot_freq);
        const int activity = read_int(wu_state.pot_activity);
        look l;
        l.cpu = thread_cpu(clock);
        l.fraction = fraction_done.load();
        l.pair = read_int(wu_state.pair_index);
        l.phase = pot_freq == -1 ? SPECTRA : activity == 2 ? PULSE : GAUSS;
        looks.push_back(l);
        platform::sleep_seconds(0.00025);
    }
}

struct pair_cost {
    double seconds[PHASES] = {};
};

struct mean {
    double sum = 0;
    int count = 0;
    void add(double v) {
        sum += v;
        ++count;
    }
    double value() const { return count ? sum / count : 0; }
};

bool is_spike_only_pair(const ChirpFftPair& p, int N) {
    if (p.gauss_search || p.pulse_search) return false;
    int len = 0, overlap = 0;
    pulse_pot_geometry(N / p.fft_len, &len, &overlap);
    return len < swi.analysis_cfg.triplet_min || len > swi.analysis_cfg.triplet_max;
}

void print_costs(const std::vector<pair_cost>& costs, int N, FILE* pairs_out) {
    const analysis_config& cfg = swi.analysis_cfg;
    // Keys: transform length; for the slices also the slice length.
    std::map<int, mean> spike_only_new, spike_only_same, pot_new, pot_same, gauss_bin;
    std::map<std::pair<int, int>, mean> pulse_slice, triplet_slice;
    int previous_chirp = 1 << 30;
    for (int i = 0; i < num_cfft; ++i) {
        const ChirpFftPair& p = ChirpFftPairs[i];
        const int L = p.fft_len, S = N / L;
        int len = 0, overlap = 0;
        pulse_pot_geometry(S, &len, &overlap);
        const bool triplets = cfg.triplet_min <= len && len <= cfg.triplet_max;
        const int pots = p.pulse_search || triplets ? pot_slice_count(S, len, len - overlap) : 0;
        const bool new_samples = p.chirp_index != previous_chirp;
        previous_chirp = p.chirp_index;
        const pair_cost& c = costs[i];
        if (pairs_out)
            fprintf(pairs_out, "%d %d %d %d %d %d %d %d %.6f %.6f %.6f\n", i, L, p.chirp_index, p.gauss_search,
                    p.pulse_search, triplets, len, pots, c.seconds[SPECTRA], c.seconds[GAUSS], c.seconds[PULSE]);
        if (i == 0) continue;  // the processor report and the first touch of every buffer
        if (is_spike_only_pair(p, N)) {
            (new_samples ? spike_only_new : spike_only_same)[L].add(c.seconds[SPECTRA]);
            continue;
        }
        (new_samples ? pot_new : pot_same)[L].add(c.seconds[SPECTRA]);
        if (p.gauss_search) gauss_bin[L].add(c.seconds[GAUSS] / (L - 1));
        if (p.pulse_search)
            pulse_slice[{L, len}].add(c.seconds[PULSE] / (static_cast<double>(L - 1) * pots));
        else if (triplets)
            triplet_slice[{L, len}].add(c.seconds[PULSE] / (static_cast<double>(L - 1) * pots));
    }
    printf("\ntransforms and spike search of a pair, ms: pairs and ms each, with new de-chirped samples and"
           " with the samples of the pair before\n");
    printf("%8s %21s %21s %21s %21s\n", "", "spike-only, new", "spike-only, same", "power-over-time, new",
           "power-over-time, same");
    std::map<int, bool> lengths;
    for (auto& m : {&spike_only_new, &spike_only_same, &pot_new, &pot_same})
        for (auto& [L, v] : *m) lengths[L] = true;
    for (auto& [L, unused] : lengths) {
        (void)unused;
        printf("%8d", L);
        for (auto& m : {&spike_only_new, &spike_only_same, &pot_new, &pot_same})
            printf(" %10d %10.3f", (*m)[L].count, (*m)[L].value() * 1e3);
        printf("\n");
    }
    printf("\nGaussian search, us per frequency bin\n%8s %8s %10s\n", "length", "pairs", "us");
    for (auto& [L, v] : gauss_bin) printf("%8d %8d %10.3f\n", L, v.count, v.value() * 1e6);
    printf("\npulse and triplet searches, us per slice\n%8s %8s %8s %10s\n", "length", "slice", "pairs", "us");
    for (auto& [k, v] : pulse_slice) printf("%8d %8d %8d %10.3f\n", k.first, k.second, v.count, v.value() * 1e6);
    printf("\ntriplet search alone, us per slice\n%8s %8s %8s %10s\n", "length", "slice", "pairs", "us");
    for (auto& [k, v] : triplet_slice) printf("%8d %8d %8d %10.3f\n", k.first, k.second, v.count, v.value() * 1e6);
}

// The fraction done against the share of the walk's CPU time, from the first report on.
void print_tracking(double total) {
    double worst = 0, worst_at = 0;
    for (const look& l : looks) {
        if (l.fraction < 0) continue;
        const double d = l.fraction - l.cpu / total;
        if (std::fabs(d) > std::fabs(worst)) {
            worst = d;
            worst_at = l.cpu / total;
        }
    }
    printf("\nfraction done against CPU time / total CPU time of the walk (%.2f s)\n", total);
    printf("largest difference %+.4f, at %.3f of the CPU time\n", worst, worst_at);
    printf("%10s %10s\n", "CPU share", "fraction");
    size_t k = 0;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const double at = tenth / 10.0 * total;
        while (k + 1 < looks.size() && looks[k + 1].cpu <= at) ++k;
        printf("%10.1f %10.4f\n", tenth / 10.0, looks[k].fraction < 0 ? 0.0 : looks[k].fraction);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_walk_progress WORK_UNIT [--spike-only] [--trace FILE] [--pairs FILE]\n");
        return 2;
    }
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);  // as the program runs from its entry on
    const char* trace_path = nullptr;
    const char* pairs_path = nullptr;
    bool spike_only = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            trace_path = argv[++i];
        } else if (strcmp(argv[i], "--spike-only") == 0) {
            spike_only = true;
        } else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs_path = argv[++i];
        } else {
            fprintf(stderr, "bench_walk_progress: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::string here = getcwd(nullptr, 0);
    auto absolute = [&](const char* p) { return p[0] == '/' ? std::string(p) : here + "/" + p; };
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "bench_walk_progress: cannot open %s\n", argv[1]);
        return 1;
    }
    char slot[] = "/tmp/zv_bench_progress_XXXXXX";
    if (!mkdtemp(slot) || chdir(slot) != 0) return 1;
    std::vector<pair_cost> costs;
    double total = 0;
    try {
        zelv_parse_wu(f, &wu_state);
        fclose(f);
        if (spike_only) {
            analysis_config& cfg = swi.analysis_cfg;
            cfg.pot_min_slew = 1e30;
            cfg.pot_max_slew = 1e30;
            cfg.pulse_fft_max = 0;
            cfg.triplet_min = 1 << 30;
            cfg.triplet_max = 1 << 30;
        }
        zelv_init_state();
        initialize_for_wu();
        fft_plans_ready();  // a plan file made now is not the walk's time
        fflush(stderr);
        FILE* log = freopen("stderr.txt", "w", stderr);
        (void)log;
        looks.reserve(1 << 22);
        clockid_t clock;
        pthread_getcpuclockid(pthread_self(), &clock);
        walking.store(true);
        const double t0 = thread_cpu(clock);
        std::thread watcher(watch, clock);
        zelv_analyze(&wu_state);
        total = thread_cpu(clock) - t0;
        walking.store(false);
        watcher.join();
        for (look& l : looks) l.cpu -= t0;
        // zelv_analyze freed the plan: make it again for the table.
        fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
        double resolution = 0;
        num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &resolution);
    } catch (const zelv_error& e) {
        e.print();
        return 1;
    }
    costs.resize(static_cast<size_t>(std::max(num_cfft, 0)));
    for (size_t k = 0; k + 1 < looks.size(); ++k) {
        const look& l = looks[k];
        if (l.pair >= 0 && l.pair < num_cfft) costs[l.pair].seconds[l.phase] += looks[k + 1].cpu - l.cpu;
    }
    printf("work unit        %s\npairs            %d\nplans            %s\n", argv[1], num_cfft,
           fft_plans_id().c_str());
    FILE* pairs_out = pairs_path ? fopen(absolute(pairs_path).c_str(), "w") : nullptr;
    if (pairs_out)
        fprintf(pairs_out, "# pair length chirp gauss pulse triplets slice slices spectra_s gauss_s pulse_s\n");
    print_costs(costs, wu_state.nsamples, pairs_out);
    if (pairs_out) fclose(pairs_out);
    print_tracking(total);
    if (trace_path) {
        FILE* t = fopen(absolute(trace_path).c_str(), "w");
        if (t) {
            fprintf(t, "# cpu_s fraction pair phase\n");
            for (const look& l : looks) fprintf(t, "%.6f %.6f %d %d\n", l.cpu, l.fraction, l.pair, l.phase);
            fclose(t);
        }
    }
    free(ChirpFftPairs);
    std::string cmd = std::string("rm -rf '") + slot + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
