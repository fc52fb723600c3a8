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
struct analysis_state {
    sample_t* work_samples = nullptr;  // de-chirped samples; 131072-point transforms run in place here
    sample_t* samples = nullptr;       // input samples, baseline-smoothed in place at the start
    int nsamples = 0;                  // N [samples], equal to swi.nsamples
    int pair_index = 0;                // plan index of the pair under way; between pairs the last one finished
    int pot_freq = -1;                 // -1 outside power-over-time work, else the bin [bins] to resume at
    int pot_activity = 0;              // which power-over-time search was under way at a checkpoint
    double flops = 0.0;                // floating-point operation count of the analysis
};
