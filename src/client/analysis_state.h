// SPDX-License-Identifier: GPL-3.0-or-later
// The process-wide analysis state: the ground floor of the science code. The driver, the
// analysis, the searches, the reporting and the checkpoint all include this header, so that no
// search has to include the driver to reach the state of the work unit under way.
#pragma once

#include "support/mfile.h"

// One complex sample: real part first.
struct sample_t {
    float re;
    float im;
};

// A chirp index no pair has: an eighth of work_samples that holds no pair's samples.
constexpr int NO_CHIRP = -1048576;

// The figures of the moment a spike-only batch began, which a checkpoint inside it names as its
// head (readers that know no batches redo the batch from there).
struct spike_batch_start {
    int pair = -1;              // the batch's first pair
    long long result_len = -1;  // length of "result.zvn" then, the buffered text included (-1: unknown)
    int signal_count = 0;
    double flops = 0.0;
    double progress = 0.0;
};

// The analysis state shared by the driver, the analysis, the power-over-time searches and the
// checkpoint. Lives for the whole process.
//
// Restart bookkeeping:
//   1. Between pairs pair_index is the last pair finished, pot_freq -1, pot_activity 0; a restart
//      continues at the pair after it.
//   2. Inside a pair's power-over-time work pair_index is that pair and pot_freq the bin to
//      resume at; the restart skips the pair's spike search and resumes analyze_pot there.
//   3. Inside a spike-only batch that starts at pair b, after its first k of eight slices:
//      batch_slices_done k while the checkpoint is written, batch_start the figures of the
//      batch's start (zelv_state.h); the restart runs the same batch from slice k on.
//   4. slice_chirp survives a restart, so that a restarted walk de-chirps again what it must
//      (resumed: its samples are gone) but counts only what an uninterrupted one did.
struct analysis_state {
    sample_t* work_samples = nullptr;  // de-chirped samples; 131072-point transforms run in place here
    sample_t* samples = nullptr;       // input samples, baseline-smoothed in place at the start
    int nsamples = 0;                  // N [samples], equal to swi.nsamples
    int pair_index = 0;                // plan index of the pair under way; between pairs the last one finished
    int pot_freq = -1;                 // -1 outside power-over-time work, else the bin [bins] to resume at
    int pot_activity = 0;              // which power-over-time search was under way at a checkpoint
    int batch_slices_done = 0;         // slices [0, 8) of the spike-only batch under way done; 0 outside one
    spike_batch_start batch_start;     // that batch's start
    double flops = 0.0;                // floating-point operation count of the analysis
    // The chirp index whose de-chirped samples each eighth of work_samples holds (NO_CHIRP: none).
    int slice_chirp[8] = {NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP};
    bool resumed = false;              // restored from a checkpoint: slice_chirp names samples not made here
};

// The analysis state of this process's work unit.
extern analysis_state wu_state;

// The result file, buffered in memory until flushed. Opened for appending by zelv_init_state;
// the analysis and the reporting write signals to it.
extern MFILE outfile;

// Multiplier from counted operations to reported operations: 2.85, replaced by a nonzero
// analysis_cfg.credit_rate at the start of the analysis.
extern double credit_multiplier;

// Operations added to every operation count reported to the host: a fixed addend.
constexpr double FIXED_OPS_ADDEND = 1.42e10;
