// The analysis main loop and its state.
#pragma once

#include <cstdint>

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
struct analysis_state {
    sample_t* work_samples = nullptr;  // de-chirped samples; 131072-point transforms run in place here
    sample_t* samples = nullptr;       // input samples, baseline-smoothed in place at the start
    int nsamples = 0;                  // N [samples], equal to swi.nsamples
    int pair_index = 0;                // plan index of the pair under way; between pairs the last one finished
    int pot_freq = -1;                 // -1 outside power-over-time work, else the bin [bins] to resume at
    int pot_activity = 0;              // which power-over-time search was under way at a checkpoint
    double flops = 0.0;                // floating-point operation count of the analysis
};

// Multiplier from counted operations to reported operations; replaced by a nonzero
// analysis_cfg.credit_rate at the start of the analysis.
extern double credit_multiplier;

// Analyses the whole work unit: set-up, smoothing, the plan, and the walk from st->pair_index to
// the plan's end; then writes the best signals and "</result>" and closes outfile.
// Before any set-up it refuses with -6, and a text naming the field, a header the walk cannot
// process safely: nsamples not a multiple of 262144; a transform length below 4, giving a number
// of transforms that is not a multiple of 8, above 2 * nsamples / 9 (or, for 131072, more than 8
// transforms); gauss_pot_length, triplet_min, beam_width or angle_range 0; and, once the plan is
// built, an empty plan.
// st is the process's wu_state: the searches, the reporting and the checkpoint find the current
// pair at wu_state.pair_index.
// Returns the result of the final checkpoint (0 in practice); every failure raises zelv_error.
int zelv_analyze(analysis_state* st);
