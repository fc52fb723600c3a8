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

// The analysis state shared by the driver, the analysis, the power-over-time searches and the
// checkpoint. Lives for the whole process.
//
// Restart bookkeeping:
//   1. Between pairs pair_index is the last pair finished, pot_freq -1, pot_activity 0; a restart
//      continues at the pair after it.
//   2. Inside a pair's power-over-time work pair_index is that pair and pot_freq the bin to
//      resume at; the restart skips the pair's spike search and resumes analyze_pot there.
//   3. Inside a spike-only batch that starts at pair b, after its first k of eight slices:
//      pair_index b and batch_slices_done k while the checkpoint is written (the file names
//      pair b - 1 as the last one finished, for readers that do not know batches); the restart
//      runs the same batch from slice k on.
struct analysis_state {
    sample_t* work_samples = nullptr;  // de-chirped samples; 131072-point transforms run in place here
    sample_t* samples = nullptr;       // input samples, baseline-smoothed in place at the start
    int nsamples = 0;                  // N [samples], equal to swi.nsamples
    int pair_index = 0;                // plan index of the pair under way; between pairs the last one finished
    int pot_freq = -1;                 // -1 outside power-over-time work, else the bin [bins] to resume at
    int pot_activity = 0;              // which power-over-time search was under way at a checkpoint
    int batch_slices_done = 0;         // slices [0, 8) of the spike-only batch at pair_index done; 0 outside one
    double flops = 0.0;                // floating-point operation count of the analysis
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
