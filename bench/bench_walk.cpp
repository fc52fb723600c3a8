// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-run benchmark: the walk over a work unit's plan against the plan's transforms alone and
// against the transform floor, all measured in the same process, and the peak memory of the run.
//
//   bench_walk WORK_UNIT [--spike-only] [--program ZELVANE] [--no-patient]
//
// Make the work unit with `zvgen --preset bench -o FILE`. --spike-only turns the power-over-time
// searches off in the configuration (no slew in range, no pulse lengths, no triplet slices), so
// every pair is spike-only. The walk starts at pair 1, which skips the processor report and its
// two to three seconds of clock measurement; the transforms alone and the floor cover the same
// pairs.
//
// The floor is what no walk can beat with FFTW: for each length, one pair's transforms (2^20
// samples in N / L transforms, as the walk lays them out) and the order-preserving power pass,
// with the fastest of FFTW's estimated, measured and patient plans (single or eight per call),
// the minimum of five timings; times the length's pairs. --no-patient leaves out the patient
// plans, which take minutes to make. --program also runs ZELVANE on the work unit stand-alone in
// a temporary slot (the whole plan, whatever --spike-only says) and sets its CPU time against the
// floor of the whole plan. --floor-only measures the floor alone. The walk and the program use the
// plans the program would stand-alone (ZELVANE_FFT_PLANS, and the plan file of ZELVANE_PLAN_DIR
// or the user's cache, made there by the first run that needs it). All times are CPU seconds of
// this process or of the program, so other work on the machine costs them little.
#include <fftw3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <xmmintrin.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/analyzeFuncs.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeFuncs_vector.h"
#include "client/chirpfft.h"
#include "client/fft_plans.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"
#include "records/encodings.h"

namespace {

constexpr int FIRST_PAIR = 1;
constexpr int BATCHED_BELOW = 64;  // lengths transformed eight per call, as the walk does

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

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

    const double t0 = cpu_seconds();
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
    const double t1 = cpu_seconds();
    for (fft_setup* s : setups)
        if (s) fft_setup_free(s);
    zelv_aligned_free(data);
    zelv_aligned_free(ring);
    free(pairs);
    return t1 - t0;
}


// ---- the floor ----------------------------------------------------------------------------------

struct floor_plan {
    const char* name;
    unsigned flags;
    bool eight;  // eight transforms per call
};

// Seconds of CPU for one pair of length L with one kind of plan: the transforms as the walk lays
// them out and the power pass over every row; the minimum of five timings. Negative when FFTW
// makes no such plan.
double pair_seconds(const sample_t* samples, int N, int L, const floor_plan& fp, sample_t* data, sample_t* ring) {
    const bool in_place = L == 131072;
    if (fp.eight && (in_place || L > 1024)) return -1;
    fftwf_complex* a = reinterpret_cast<fftwf_complex*>(data);
    fftwf_complex* b = reinterpret_cast<fftwf_complex*>(ring);
    int n[1] = {L};
    fftwf_plan plan = fp.eight ? fftwf_plan_many_dft(1, n, 8, a, nullptr, 1, L, b, nullptr, 1, L, FFTW_BACKWARD, fp.flags)
                               : fftwf_plan_dft_1d(L, a, in_place ? a : b, FFTW_BACKWARD, fp.flags);
    if (!plan) return -1;
    const int nffts = N / L;
    double best = 1e30, flops = 0;
    power_stats st[8];
    for (int rep = 0; rep < 5; ++rep) {
        memcpy(data, samples, sizeof(sample_t) * N);  // planning overwrites the arrays
        const double t0 = cpu_seconds();
        if (fp.eight) {
            for (int j = 0; j < nffts; j += 8) {
                fftwf_execute_dft(plan, a + static_cast<size_t>(j) * L, b);
                power_stats_rows8(ring, L, L, true, st, flops);
            }
        } else if (in_place) {
            for (int j = 0; j < nffts; ++j) {
                sample_t* row = data + static_cast<size_t>(j) * L;
                fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(row), reinterpret_cast<fftwf_complex*>(row));
                st[0] = power_and_stats(row, L, flops);
            }
        } else {
            for (int j = 0; j < nffts; ++j) {
                sample_t* row = ring + static_cast<size_t>(j % 8) * (L / 2);
                fftwf_execute_dft(plan, a + static_cast<size_t>(j) * L, reinterpret_cast<fftwf_complex*>(row));
                st[0] = power_and_stats(row, L, flops);
            }
        }
        best = std::min(best, cpu_seconds() - t0);
    }
    fftwf_destroy_plan(plan);
    return best;
}

// The floor of pairs FIRST_PAIR.. of the plan, with a line per length.
double transform_floor(const sample_t* samples, int N, bool patient) {
    fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
    ChirpFftPair* pairs = nullptr;
    double res = 0;
    const int n = make_chirp_fft_pairs(&pairs, &res);
    std::map<int, int> per_length;
    for (int i = FIRST_PAIR; i < n; ++i) ++per_length[pairs[i].fft_len];
    free(pairs);
    std::vector<floor_plan> plans = {{"estimate", FFTW_ESTIMATE, false}, {"estimate, 8 per call", FFTW_ESTIMATE, true},
                                     {"measure", FFTW_MEASURE, false},   {"measure, 8 per call", FFTW_MEASURE, true}};
    if (patient) {
        plans.push_back({"patient", FFTW_PATIENT, false});
        plans.push_back({"patient, 8 per call", FFTW_PATIENT, true});
    }
    sample_t* data = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
    sample_t* ring = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
    printf("%-8s %6s", "length", "pairs");
    for (const floor_plan& fp : plans) printf(" %22s", fp.name);
    printf("   ms per pair with the power pass\n");
    double total = 0;
    for (const auto& [L, count] : per_length) {
        printf("%-8d %6d", L, count);
        double best = 1e30;
        for (const floor_plan& fp : plans) {
            fftwf_forget_wisdom();  // each kind of plan made afresh, not taken from the previous one
            const double t = pair_seconds(samples, N, L, fp, data, ring);
            if (t < 0) {
                printf(" %22s", "");
                continue;
            }
            printf(" %22.3f", t * 1e3);
            best = std::min(best, t);
        }
        printf("\n");
        total += best * count;
    }
    fftwf_forget_wisdom();
    zelv_aligned_free(data);
    zelv_aligned_free(ring);
    return total;
}

// ---- the whole program ----------------------------------------------------------------------------

struct program_run {
    double cpu = -1;  // seconds of user and system time
    double peak_mib = 0;
};

bool copy_file(const std::string& from, const std::string& to) {
    const std::string cmd = "cp '" + from + "' '" + to + "'";
    return system(cmd.c_str()) == 0;
}

// Runs the program stand-alone on a copy of the work unit in a fresh slot.
program_run run_program(const char* program, const char* work_unit) {
    program_run r;
    char slot[] = "/tmp/zv_bench_program_XXXXXX";
    if (!mkdtemp(slot)) return r;
    if (!copy_file(work_unit, std::string(slot) + "/work_unit.zvn")) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot) != 0) _exit(127);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
        r.peak_mib = ru.ru_maxrss / 1024.0;
    }
    const std::string rm = std::string("rm -rf '") + slot + "'";
    if (system(rm.c_str()) != 0) r.cpu = -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_walk WORK_UNIT [--spike-only] [--program ZELVANE] [--no-patient] [--floor-only]\n");
        return 2;
    }
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);  // as the program runs from its entry on
    bool spike_only = false, patient = true, floor_only = false;
    const char* program = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--spike-only") == 0) {
            spike_only = true;
        } else if (strcmp(argv[i], "--no-patient") == 0) {
            patient = false;
        } else if (strcmp(argv[i], "--floor-only") == 0) {
            floor_only = true;
        } else if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else {
            fprintf(stderr, "bench_walk: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::string here = getcwd(nullptr, 0);
    const std::string work_unit = argv[1][0] == '/' ? argv[1] : here + "/" + argv[1];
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
        if (floor_only) {
            const double floor = transform_floor(wu_state.samples, wu_state.nsamples, patient);
            printf("floor            %.3f s%s (FFTW %s)\n", floor, patient ? "" : " (without patient plans)",
                   fftwf_version);
            return 0;
        }
        initialize_for_wu();
        // The samples are smoothed in place by the walk: keep a copy for the transforms alone.
        const int N = wu_state.nsamples;
        sample_t* original = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
        memcpy(original, wu_state.samples, sizeof(sample_t) * N);

        wu_state.pair_index = FIRST_PAIR;
        fft_plans_ready();  // a plan file made now is not the walk's time
        fflush(stderr);
        int saved = dup(2);
        FILE* log = freopen("stderr.txt", "w", stderr);
        (void)log;
        const double t0 = cpu_seconds();
        zelv_analyze(&wu_state);
        const double walk = cpu_seconds() - t0;
        fflush(stderr);
        dup2(saved, 2);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        const double walk_peak = ru.ru_maxrss / 1024.0;

        memcpy(wu_state.samples, original, sizeof(sample_t) * N);
        const double alone = transforms_alone(N);
        const double floor = transform_floor(original, N, patient);
        zelv_aligned_free(original);
        printf("work unit        %s%s\n", argv[1], spike_only ? " (spike-only)" : "");
        printf("pairs            %d (from pair %d)\n", num_cfft - FIRST_PAIR, FIRST_PAIR);
        printf("plans            %s (FFTW %s)\n", fft_plans_id().c_str(), fftwf_version);
        printf("walk             %.3f s\n", walk);
        printf("transforms alone %.3f s (walk / transforms alone %.3f)\n", alone, walk / alone);
        printf("floor            %.3f s%s\n", floor, patient ? "" : " (without patient plans)");
        printf("walk / floor     %.3f\n", walk / floor);
        printf("peak memory      %.1f MiB (the benchmark, with a copy of the samples)\n", walk_peak);
        if (program) {
            const program_run r = run_program(program, work_unit.c_str());
            if (r.cpu < 0) {
                printf("program          failed\n");
            } else {
                printf("program          %.3f s, peak memory %.1f MiB\n", r.cpu, r.peak_mib);
                if (!spike_only) printf("program / floor  %.3f\n", r.cpu / floor);
            }
        }
    } catch (const zelv_error& e) {
        e.print();
        return 1;
    }
    std::string cmd = std::string("rm -rf '") + slot + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
