#include "client/analyzePoT.h"

#include <algorithm>
#include <cmath>

#include "client/chirpfft.h"
#include "client/zelv_header.h"

pot_params_t pot_params;

void setup_pot_params(int num_pairs, int N) {
    int shortest = 0;
    for (int i = 0; i < num_pairs; ++i)
        if (shortest == 0 || ChirpFftPairs[i].fft_len < shortest) shortest = ChirpFftPairs[i].fft_len;
    pot_params.max_spectra = shortest > 0 ? N / shortest : 0;
    pot_params.wu_duration =
        static_cast<float>(static_cast<double>(static_cast<unsigned>(swi.nsamples)) / swi.subband_sample_rate);
    if (swi.true_angle_range == 0.0) return;

    const analysis_config& cfg = swi.analysis_cfg;
    pot_params.slew_rate = static_cast<float>(swi.true_angle_range / pot_params.wu_duration);
    pot_params.beam_rate = static_cast<float>(pot_params.slew_rate / swi.beam_width);
    pot_params.gauss_sigma =
        static_cast<float>((swi.beam_width * 0.5) / (swi.true_angle_range / cfg.gauss_pot_length));
    pot_params.gauss_sigma_sq = pot_params.gauss_sigma * pot_params.gauss_sigma;
    pot_params.gauss_offset_start = static_cast<int>(std::floor(cfg.pot_t_offset * pot_params.gauss_sigma + 0.5));
    pot_params.gauss_offset_stop = cfg.gauss_pot_length - pot_params.gauss_offset_start;
}

void pulse_pot_geometry(int S, int* len, int* overlap) {
    const analysis_config& cfg = swi.analysis_cfg;
    double per_beam;
    // A recording that crosses fewer beam widths than one slice should span gets one slice.
    if (cfg.pulse_beams > pot_params.wu_duration * pot_params.beam_rate)
        per_beam = S;
    else
        per_beam = (1.0 / pot_params.beam_rate) * (S / pot_params.wu_duration);
    *len = std::min(S, static_cast<int>(cfg.pulse_beams * per_beam + 0.5));
    *overlap = static_cast<int>(per_beam * cfg.pot_overlap_factor + 0.5);
}
