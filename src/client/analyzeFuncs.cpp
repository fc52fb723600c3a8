// SPDX-License-Identifier: GPL-3.0-or-later
// The walk over the analysis plan.
//
// Invariants of the walk:
//   1. slice_chirp[s] is the chirp index whose de-chirped samples work_samples holds in eighth s,
//      or NO_CHIRP when that eighth was transformed in place (length 131072) or never filled.
//      Within a spike-only batch's slice they may lie in MirrorData instead (mirror_slice::stale);
//      the slice's end puts them back. After a restart slice_chirp is the checkpoint's, while
//      the samples of a lost eighth were never made in this process: the walk makes them again
//      but counts only the de-chirps an uninterrupted run makes.
//   2. Between pairs st->pair_index is the last pair finished; checkpoint() is offered there
//      (after a single pair, or after a whole spike-only batch) and between the slices of a
//      batch (checkpoint_inside_batch, which names the batch's start).
//   3. A pair's spike search is skipped only while st->pot_freq != -1, i.e. for the one pair whose
//      power-over-time work a restart resumes.
#include "client/analyzeFuncs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "client/analysis_state.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeFuncs_vector.h"
#include "client/analyzePoT.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/gaussfit.h"
#include "client/processor_report.h"
#include "client/spike.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "records/encodings.h"
#include "platform/platform.h"
#include "records/signal_records.h"
#include "runtime/filesys.h"
#include "runtime/grelt_api.h"

namespace {

constexpr int IN_PLACE_LEN = 131072;     // transforms of this length run in place in work_samples
constexpr int DECHIRP_BLOCK = 32768;     // samples per de-chirp call for the shorter lengths
constexpr int FIRST_UNBATCHED = 80;      // pairs below this index are never batched together
// Below this length a transform call costs about as much as the transform itself, so eight
// transforms go in one call; their output rows then lie L complex samples apart.
constexpr int GROUPED_BELOW = 64;

// Where the analysis raises: the places the error print has always shown.
constexpr raise_site POWER_SPECTRUM_ALLOC{"analyzeFuncs", 515, "PowerSpectrum == NULL"};
constexpr raise_site FFT_SETUP_ALLOC{"analyzeFuncs", 568, "ippsFFTInitAlloc failed"};
constexpr raise_site FFT_BUF_ALLOC{"analyzeFuncs", 624, "FftBuf == NULL"};
constexpr raise_site WORK_DATA_ALLOC{"analyzeFuncs", 645, "WorkData == NULL"};
constexpr raise_site PLAN_ALLOC{"analyzeFuncs", 677, "num_cfft == MALLOC_FAILED"};
constexpr raise_site FIND_SPIKES_BATCH{"analyzeFuncs", 986, "from FindSpikes"};
constexpr raise_site CHECKPOINT_BATCH{"analyzeFuncs", 1008, "from checkpoint() in zelv_analyze()"};
constexpr raise_site FIND_SPIKES_PAIR{"analyzeFuncs", 1098, "from FindSpikes"};
constexpr raise_site ANALYZE_POT{"analyzeFuncs", 1144, "from analyze_pot"};
constexpr raise_site CHECKPOINT_PAIR{"analyzeFuncs", 1153, "from checkpoint() in zelv_analyze()"};
constexpr raise_site WRITE_BEST_SPIKE{"analyzeFuncs", 1657, "from outfile.printf (best spike) in zelv_analyze()"};
constexpr raise_site WRITE_BEST_GAUSSIAN{"analyzeFuncs", 1664,
                                         "from outfile.printf (best gaussian) in zelv_analyze()"};
constexpr raise_site WRITE_BEST_PULSE{"analyzeFuncs", 1670, "from outfile.printf (best pulse) in zelv_analyze()"};
constexpr raise_site WRITE_BEST_TRIPLET{"analyzeFuncs", 1676,
                                        "from outfile.printf (best triplet) in zelv_analyze()"};
// A place of this program's own: the line follows those of the best-signal writes.
constexpr raise_site CLOSE_RESULT{"analyzeFuncs", 1680, "from outfile.close() in zelv_analyze()"};

void* FftBuf = nullptr;

void release_buffers(struct walk_context& w);

// The buffers and transforms zelv_analyze owns for one run; freed however the run ends, so that
// an error raised after the set-up leaks nothing. (The plan is process-wide and stays on an
// error: the result-overflow finish still writes its pair into the state file.)
struct walk_context {
    walk_context() = default;
    walk_context(const walk_context&) = delete;
    walk_context& operator=(const walk_context&) = delete;
    ~walk_context() { release_buffers(*this); }

    analysis_state* st = nullptr;
    int N = 0;
    float* PowerSpectrum = nullptr;
    sample_t* WorkData = nullptr;
    sample_t* MirrorData = nullptr;  // N/8 samples for the spike-only batches, made at their first use
    fft_setup* setups[32] = {};  // by order
    int* slice_chirp = nullptr;  // st->slice_chirp, eight eighths
    bool lost[8] = {};           // the eighth's samples, which slice_chirp names, are not in work_samples
};

// Whether eighth s must be de-chirped for chirp index k, and whether an uninterrupted run would
// have had to (only that is counted).
struct dechirp_need {
    bool make;
    bool count;
};

dechirp_need dechirp_needed_for(const walk_context& w, int s, int k) {
    const bool differs = k != w.slice_chirp[s];
    return {differs || w.lost[s], differs};
}

void* aligned_zeroed(size_t bytes) {
    void* p = zelv_aligned_malloc(bytes);
    if (p) memset(p, 0, bytes);
    return p;
}

// Transforms per de-chirp call: 32768 samples' worth, or one transform for the longer lengths.
int batch_of(int order) { return order < 15 ? DECHIRP_BLOCK >> order : 1; }

// ---- refusals before the walk -----------------------------------------------------------------

// The walk reads samples in 32768-sample de-chirp blocks and in eighths, transposes every eighth
// transform (and groups of eight within a slice), keeps one slice_chirp entry per in-place transform and needs each ring of eight rows
// (4.5 L complex samples) to fit in WorkData; the plan builder divides by these fields.
void check_header_fields(int N) {
    const analysis_config& cfg = swi.analysis_cfg;
    if (N <= 0 || N % 262144 != 0) ZELV_REFUSE("swi.nsamples " + std::to_string(N) + " is not a multiple of 262144");
    if (cfg.gauss_pot_length <= 0)
        ZELV_REFUSE("analysis_cfg.gauss_pot_length is " + std::to_string(cfg.gauss_pot_length));
    if (cfg.triplet_min == 0) ZELV_REFUSE("analysis_cfg.triplet_min is 0");
    if (swi.beam_width == 0.0) ZELV_REFUSE("swi.beam_width is 0");
    if (swi.angle_range == 0.0) ZELV_REFUSE("swi.angle_range is 0");
    for (int b = 0; b < 32; ++b) {
        if (!(static_cast<unsigned>(cfg.analysis_fft_lengths) >> b & 1u)) continue;
        std::string where = "analysis_cfg.analysis_fft_lengths: length 2^" + std::to_string(b);
        if (b > 30) ZELV_REFUSE(where + " is too long");
        long long L = 1LL << b;
        if (L < 4) ZELV_REFUSE(where + " is below 4");  // the power kernel takes four bins per step
        if ((N / L) % 8 != 0 || N / L == 0) ZELV_REFUSE(where + " does not give a multiple of 8 transforms");
        if (L == IN_PLACE_LEN && N / L > 8) ZELV_REFUSE(where + " gives more than 8 in-place transforms");
        if (L != IN_PLACE_LEN && 9 * L > 2LL * N) ZELV_REFUSE(where + " is above 2 * nsamples / 9");
    }
}


// ---- spike-only look-ahead -----------------------------------------------------------------

bool is_spike_only(const ChirpFftPair& p, int N) {
    if (p.gauss_search || p.pulse_search) return false;
    int len = 0, overlap = 0;
    pulse_pot_geometry(N / p.fft_len, &len, &overlap);
    return len < swi.analysis_cfg.triplet_min || len > swi.analysis_cfg.triplet_max;
}

// The number of consecutive spike-only pairs from plan index i on; at most 1 below
// FIRST_UNBATCHED, so the scan stops there. 0 when pair i needs power-over-time work.
int spike_only_run_length(int i, int nsamples) {
    const int limit = i < FIRST_UNBATCHED ? 1 : num_cfft - i;
    int F = 0;
    while (F < limit && i + F < num_cfft && is_spike_only(ChirpFftPairs[i + F], nsamples)) ++F;
    return F;
}

// ---- one pair alone --------------------------------------------------------------------------

// Floats between the power rows of consecutive transforms.
int row_stride(int L) { return L == IN_PLACE_LEN || L < GROUPED_BELOW ? 2 * L : L; }

// Complex samples of WorkData that length L writes: eight grouped rows, the ring of eight rows
// L/2 apart, or nothing for the in-place length. Only these are allocated and touched, so that
// a run's memory is what its longest out-of-place length needs, not a second copy of the samples.
size_t work_data_samples(int L) {
    if (L == IN_PLACE_LEN) return 0;
    if (L < GROUPED_BELOW) return 8 * static_cast<size_t>(L);
    return 7 * static_cast<size_t>(L / 2) + static_cast<size_t>(L);
}

// Runs transform j on its samples at in and returns where its spectrum (later its power row)
// lies: in place for the longest length; for the grouped short lengths in the WorkData row j % 8,
// all eight transformed when j is the first of them; else at out.
sample_t* transform_into_row(walk_context& w, sample_t* in, int j, int L, int order, sample_t* out) {
    if (L < GROUPED_BELOW) {
        if (j % 8 == 0) fft_pos8(w.setups[order], in, w.WorkData);
        return w.WorkData + static_cast<size_t>(j % 8) * L;
    }
    if (L == IN_PLACE_LEN) {
        fft_pos(w.setups[order], in, in, FftBuf);
        w.slice_chirp[j] = NO_CHIRP;  // that eighth of the de-chirped samples is gone
        return in;
    }
    fft_pos(w.setups[order], in, out, FftBuf);
    return out;
}

void analyze_pair(walk_context& w, int i) {
    analysis_state& st = *w.st;
    const ChirpFftPair& P = ChirpFftPairs[i];
    const int L = P.fft_len;
    const int order = order_of(L);
    const int nffts = w.N / L;
    const double sample_rate = swi.subband_sample_rate;

    const dechirp_need need = dechirp_needed_for(w, 0, P.chirp_index);
    const bool dechirp_needed = need.make;
    st.pair_index = i;
    std::fill_n(w.slice_chirp, 8, P.chirp_index);
    std::fill_n(w.lost, 8, false);
    // A restart within the pair's power-over-time work makes its spectra again; the checkpoint's
    // count holds them already. So does it hold a de-chirp an uninterrupted run did not make.
    double redone = 0.0;
    double& flops = st.pot_freq == -1 ? st.flops : redone;
    double& dechirp_flops = need.count ? flops : redone;

    const int batch = batch_of(order);
    if (nffts > 0) {
        const double remaining_after = 1.0 - static_cast<double>(i + 1) / num_cfft;
        const double step = spectra_weight(i, w.N) * progress_unit / nffts;
        const int batches = (nffts + batch - 1) / batch;
        const double rate = static_cast<double>(static_cast<float>(P.chirp_rate));
        for (int c = 0; c < batches; ++c) {
            const int j0 = c * batch;
            if (dechirp_needed)
                dechirp(st.samples, st.work_samples, P.chirp_index, rate, j0 * L, batch * L, sample_rate,
                        dechirp_flops);
            for (int j = j0; j < j0 + batch; ++j) {
                flops += 5.0 * L * order;
                // The WorkData ring's rows start L/2 complex samples apart, so that eight power
                // rows lie back to back for the transposition.
                sample_t* ring_row = w.WorkData + static_cast<size_t>(j % 8) * (L / 2);
                sample_t* spectrum =
                    transform_into_row(w, st.work_samples + static_cast<size_t>(j) * L, j, L, order, ring_row);
                flops += L;
                power_stats stats = power_and_stats(spectrum, L, flops);
                float* row = reinterpret_cast<float*>(spectrum);
                if (st.pot_freq == -1) {
                    flops += L;
                    int r = FindSpikes(row, L, j, swi, stats.max_power, stats.max_bin, stats.mean_power);
                    if (r) raise_at(r, FIND_SPIKES_PAIR);
                    progress += step;
                }
                if (j % 8 == 7) {
                    const int stride = row_stride(L);
                    transpose_rows(row - 7 * stride, stride, L, w.PowerSpectrum + (j - 7), nffts);
                }
                progress = std::min(progress, 1.0);
                remaining = remaining_after;
                report_fraction_done(progress, remaining);
            }
        }
    }

    int pot = analyze_pot(w.PowerSpectrum, w.N, &P);
    if (pot) raise_at(pot, ANALYZE_POT);

    if (i == num_cfft - 1) {
        progress = 1.0;
        remaining = 0.0;
        report_fraction_done(1.0, 0.0);
    }
    int r = checkpoint(false);
    if (r) raise_at(r, CHECKPOINT_PAIR);
}

// ---- spike-only batches ----------------------------------------------------------------------

// The plan puts the pairs of chirp index -k right after those of k, and one pass of the de-chirp
// makes the samples of both (dechirp_with_mirror). Within a batch the mirror's samples of the
// current slice go to MirrorData, and the mirror pairs read them there. work_samples then still
// holds pair k's samples: `stale` says so, and the slice's end copies the mirror's in, so that
// slice_chirp keeps its meaning for the pairs after the batch.
struct mirror_slice {
    sample_t* data = nullptr;  // slice_len samples
    int chirp = NO_CHIRP;      // whose samples data holds for the current slice
    bool stale = false;        // the current slice's samples of slice_chirp[s] are in data only
};

// Whether pair m of the batch b .. b+F-1 (chirp index k > 0) is followed, after the other pairs
// of index k, by a pair of index -k.
bool mirror_follows(int b, int F, int m) {
    const int k = ChirpFftPairs[b + m].chirp_index;
    if (k <= 0) return false;
    int n = m + 1;
    while (n < F && ChirpFftPairs[b + n].chirp_index == k) ++n;
    return n < F && ChirpFftPairs[b + n].chirp_index == -k;
}

// Pairs b .. b+F-1, slice by slice so that one eighth of the samples stays in cache across the
// run; every (slice, pair) step counts as one eighth of a pair. Slices before first_slice were
// done by an earlier process. A checkpoint due inside the batch is taken between two slices, so
// that a long run of spike-only pairs loses at most one slice of work; the restart runs the
// batch from that slice on: the signals come in the same order, and every slice it de-chirps
// again holds the same samples.
void spike_only_batch(walk_context& w, int b, int F, int first_slice) {
    analysis_state& st = *w.st;
    const int slice_len = w.N / 8;
    const bool keep_powers = swi.analysis_cfg.spikes_per_spectrum > 1;
    const double sample_rate = swi.subband_sample_rate;
    // Two de-chirps in one pass pay only with the vector paths; without the buffer the batch
    // de-chirps every pair itself.
    if (kernel_uses_avx2() && !w.MirrorData)
        w.MirrorData = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * static_cast<size_t>(slice_len)));
    const bool mirrors = w.MirrorData != nullptr;
    mirror_slice mirror;
    mirror.data = w.MirrorData;

    if (first_slice == 0) begin_spike_only_batch(st, b);
    for (int s = first_slice; s < 8; ++s) {
        if (s > first_slice) {
            int r = checkpoint_inside_batch(st, s);
            if (r) raise_at(r, CHECKPOINT_BATCH);
        }
        sample_t* const slice = st.work_samples + static_cast<size_t>(s) * slice_len;
        mirror.chirp = NO_CHIRP;
        for (int m = 0; m < F; ++m) {
            const ChirpFftPair& P = ChirpFftPairs[b + m];
            const int L = P.fft_len;
            const int order = order_of(L);
            const dechirp_need need = dechirp_needed_for(w, s, P.chirp_index);
            const bool dechirp_needed = need.make;
            st.pair_index = b + m;
            w.slice_chirp[s] = P.chirp_index;
            w.lost[s] = false;
            // A lost slice is made again uncounted, by itself as an uninterrupted run has it.
            double uncounted = 0.0;
            double& dechirp_flops = need.count ? st.flops : uncounted;

            // Where this pair's samples of the slice come from, and how they are made.
            const bool from_mirror = dechirp_needed ? mirror.chirp == P.chirp_index : mirror.stale;
            const bool make_mirror = need.count && !from_mirror && mirrors && mirror_follows(b, F, m);
            if (dechirp_needed) mirror.stale = from_mirror;
            if (make_mirror) mirror.chirp = -P.chirp_index;
            sample_t* const source = from_mirror ? mirror.data : slice;

            const int slice_ffts = slice_len / L;
            const int batch = batch_of(order);
            const int first = s * slice_ffts;
            const double remaining_here = 1.0 - (b + (F * s + m) / 8.0) / num_cfft;
            // The pair's de-chirp is charged with its transforms, slice by slice as it is done.
            const double step = spectra_weight(b + m, w.N) * progress_unit / (8 * slice_ffts);
            const float rate = static_cast<float>(P.chirp_rate);
            const int batches = (slice_ffts + batch - 1) / batch;
            for (int c = 0; c < batches; ++c) {
                const int j0 = first + c * batch;
                if (dechirp_needed && from_mirror)
                    count_dechirp(batch * L, dechirp_flops);
                else if (make_mirror)
                    dechirp_with_mirror(st.samples, st.work_samples, mirror.data + (j0 - first) * L, rate, j0 * L,
                                        batch * L, sample_rate, dechirp_flops);
                else if (dechirp_needed)
                    dechirp(st.samples, st.work_samples, P.chirp_index, rate, j0 * L, batch * L, sample_rate,
                            dechirp_flops);
                for (int j = j0; j < j0 + batch; ++j) {
                    st.flops += 5.0 * L * order;
                    // Nothing is transposed here: every transform of the run reuses the first row.
                    sample_t* in = source + static_cast<size_t>(j - first) * L;
                    sample_t* out = transform_into_row(w, in, j, L, order, w.WorkData);
                    st.flops += L;
                    power_stats stats = keep_powers ? power_and_stats(out, L, st.flops)
                                                    : power_stats_only(out, L, st.flops);
                    if (st.pot_freq == -1) {
                        st.flops += L;
                        int r = FindSpikes(reinterpret_cast<float*>(out), L, j, swi, stats.max_power,
                                           stats.max_bin, stats.mean_power);
                        if (r) raise_at(r, FIND_SPIKES_BATCH);
                        progress += step;
                    }
                    progress = std::min(progress, 1.0);
                    remaining = remaining_here;
                    report_fraction_done(progress, remaining);
                }
            }
            if (L == IN_PLACE_LEN && from_mirror) {  // transformed in place there
                mirror.chirp = NO_CHIRP;
                mirror.stale = false;
            }
        }
        if (mirror.stale) std::memcpy(slice, mirror.data, sizeof(sample_t) * static_cast<size_t>(slice_len));
        mirror.stale = false;
    }

    const int last = b + F - 1;
    if (last == num_cfft - 1) {
        progress = 1.0;
        remaining = 0.0;
        report_fraction_done(1.0, 0.0);
    }
    st.pair_index = last;
    int r = checkpoint(false);
    if (r) raise_at(r, CHECKPOINT_BATCH);
}

// The plan position at the start of the walk as the last report before the checkpoint it
// continues from gave it: inside a pair's power-over-time work that pair counts as passed, inside
// a spike-only batch the slices done count. A restart's first report then shows the fraction
// done of that checkpoint (the driver reports nothing after a restore: it knows no plan yet).
double remaining_at_start(const analysis_state& st, int N) {
    const int i = st.pair_index;
    if (st.pot_freq != -1) return 1.0 - static_cast<double>(i + 1) / num_cfft;
    const double slices = st.batch_slices_done;
    return 1.0 - (i + spike_only_run_length(i, N) * slices / 8.0) / num_cfft;
}

// ---- set-up and the end of the run -----------------------------------------------------------

void set_up(walk_context& w) {
    analysis_config& cfg = swi.analysis_cfg;
    fft_init_dispatch();
    if (cfg.credit_rate != 0.0)
        credit_multiplier = cfg.credit_rate;
    else
        cfg.credit_rate = credit_multiplier;

    w.PowerSpectrum = static_cast<float*>(aligned_zeroed(sizeof(float) * static_cast<size_t>(w.N)));
    if (!w.PowerSpectrum) raise_at(-4, POWER_SPECTRUM_ALLOC);

    int work_size = 0;
    size_t work_data = 1;
    fill_fft_len_table(cfg.analysis_fft_lengths);
    for (int k = 0; k < fft_len_table.count; ++k) {
        const int b = fft_len_table.orders[k];
        work_data = std::max(work_data, work_data_samples(1 << b));
        if (fft_setup_create(&w.setups[b], b, FFT_HINT_FAST) != 0) raise_at(-4, FFT_SETUP_ALLOC);
        int bytes = 0;
        fft_get_buf_size(w.setups[b], &bytes);
        work_size = std::max(work_size, bytes);
    }
    if (work_size > 0) {
        FftBuf = zelv_aligned_malloc(static_cast<size_t>(work_size));
        if (!FftBuf) raise_at(-4, FFT_BUF_ALLOC);
    }
    w.WorkData = static_cast<sample_t*>(aligned_zeroed(sizeof(sample_t) * work_data));
    if (!w.WorkData) raise_at(-4, WORK_DATA_ALLOC);
}

// Whether a restarted walk's position lies after the work unit's first Gaussian fit: a pair with
// the Gaussian search before it, or that pair's power-over-time work resumed (its first bin,
// where the fits begin, was done).
bool first_gauss_fit_done(const analysis_state& st) {
    for (int i = 0; i < num_cfft && i <= st.pair_index; ++i) {
        if (!ChirpFftPairs[i].gauss_search) continue;
        return i < st.pair_index || st.pot_freq != -1;
    }
    return false;
}

void print_start_messages(const analysis_state& st) {
    if (st.pair_index == 0) {
        print_banner();
        report_processor();
        fprintf(stderr, "Work Unit Info:\n");
        fprintf(stderr, "...............\n");
        fprintf(stderr, "Credit multiplier is :  %.2f\n", credit_multiplier);
        fprintf(stderr, "WU true angle range is :  %f\n", swi.true_angle_range);
    } else {
        fprintf(stderr, "Restarted at %.2f percent.\n", progress * 100);
    }
    fflush(stderr);
}

void write_best(double score, const std::string& text, const raise_site& site) {
    if (score == 0.0) return;
    if (outfile.printf("%s", text.c_str()) < 0) raise_at(-3, site);
}

void write_best_signals() {
    write_best(best_spike.score, signal_text(best_spike.signal, "best_spike"), WRITE_BEST_SPIKE);
    write_best(best_gaussian.score, signal_text(best_gaussian.signal, "best_gaussian"), WRITE_BEST_GAUSSIAN);
    write_best(best_pulse.score, signal_text(best_pulse.signal, "best_pulse"), WRITE_BEST_PULSE);
    write_best(best_triplet.score, signal_text(best_triplet.signal, "best_triplet"), WRITE_BEST_TRIPLET);
}

// The run is a success only with the whole result on disk: written, flushed and synced. A
// failure leaves the state file of the last checkpoint, from which a restart writes the same
// result again (the restart cuts the result file back to that checkpoint).
void close_result_file() {
    bool whole = outfile.printf("</result>") >= 0;
    if (outfile.close() != 0) whole = false;
    std::string path;
    grelt_resolve_filename("result.zvn", path);
    if (whole && platform::sync_file(path.c_str()) != 0) whole = false;
    if (!whole) raise_at(-3, CLOSE_RESULT);
}

void release_buffers(walk_context& w) {
    zelv_aligned_free(w.PowerSpectrum);
    w.PowerSpectrum = nullptr;
    for (fft_setup*& s : w.setups) {
        if (s) fft_setup_free(s);
        s = nullptr;
    }
    zelv_aligned_free(FftBuf);
    FftBuf = nullptr;
    zelv_aligned_free(w.WorkData);
    w.WorkData = nullptr;
    zelv_aligned_free(w.MirrorData);
    w.MirrorData = nullptr;
}

}  // namespace

int zelv_analyze(analysis_state* st) {
    walk_context w;
    w.st = st;
    w.N = st->nsamples;
    // A fresh walk has no de-chirped samples; a restarted one knows which ones it lost.
    w.slice_chirp = st->slice_chirp;
    if (!st->resumed) std::fill_n(w.slice_chirp, 8, NO_CHIRP);
    std::fill_n(w.lost, 8, st->resumed);
    check_header_fields(w.N);

    set_up(w);
    // The checkpoint's count holds the smoothing already.
    double smoothed_again = 0.0;
    v_BaseLineSmooth(st->samples, w.N, swi.analysis_cfg.bsmooth_boxcar_length, swi.analysis_cfg.bsmooth_chunk_size,
                     st->resumed ? smoothed_again : st->flops);
    double resolution = 0.0;
    num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &resolution);
    if (num_cfft == -4) raise_at(-4, PLAN_ALLOC);
    if (num_cfft <= 0) {
        free(ChirpFftPairs);  // nothing of an empty plan is used after the refusal
        ChirpFftPairs = nullptr;
        ZELV_REFUSE("analysis_cfg.chirps: the plan is empty (no entry selects a length of analysis_fft_lengths)");
    }
    print_start_messages(*st);
    setup_pot_params(num_cfft, w.N);
    if (st->resumed && first_gauss_fit_done(*st)) gauss_tables_counted_before();
    progress_unit = compute_progress_unit(w.N, num_cfft);
    remaining = remaining_at_start(*st, w.N);
    report_fraction_done(progress, remaining);

    for (int i = st->pair_index; i < num_cfft;) {
        int F = spike_only_run_length(i, w.N);
        grelt_ops_cumulative(st->flops * credit_multiplier + FIXED_OPS_ADDEND, 0);
        remaining = 1.0 - static_cast<double>(i) / num_cfft;
        // Set only by a restart inside a batch, for the batch it names.
        const int first_slice = std::exchange(st->batch_slices_done, 0);
        if (F >= 1) {
            spike_only_batch(w, i, F, first_slice);
            i += F;
        } else {
            analyze_pair(w, i);
            i += 1;
        }
    }

    write_best_signals();
    fprintf(stderr, "\nFlopcounter: %f\n\n", st->flops);
    fprintf(stderr, "Spike count:    %d\n", spike_count);
    fprintf(stderr, "Pulse count:    %d\n", pulse_count);
    fprintf(stderr, "Triplet count:  %d\n", triplet_count);
    fprintf(stderr, "Gaussian count: %d\n", gaussian_count);
    fflush(stderr);
    int result = checkpoint(false);
    xml_indent(-2);
    close_result_file();
    release_buffers(w);
    free(ChirpFftPairs);
    ChirpFftPairs = nullptr;
    return result;
}
