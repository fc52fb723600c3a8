// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvgen/presets.h"

#include <cstring>

const char* const preset_names[5] = {"tiny", "small", "demo", "bench", "reference"};

namespace {

constexpr double SUBBAND_RATE = 9765.625;  // complex samples per second: 2.5 MHz / 256
constexpr double BEAM_WIDTH = 0.099;       // [degrees]
constexpr double RECORDED_JD = 2460371.0;  // 2024-03-01 12:00 UTC
constexpr int ALL_LENGTHS = 262136;        // 8 .. 131072
constexpr int LENGTHS_TO_32K = 65528;      // 8 .. 32768

template <size_t N>
void set_text(char (&field)[N], const char* text) {
    strncpy(field, text, N - 1);
    field[N - 1] = 0;
}

// A recording of nsamples at the sub-band rate, sweeping angle degrees of sky in right ascension.
void set_recording(workunit_header& h, int nsamples, double angle) {
    data_description_t& d = h.group_info.data_desc;
    d.nsamples = nsamples;
    d.true_angle_range = angle;
    d.start_ra = 12.0;
    d.start_dec = 20.0;
    d.end_ra = 12.0 + angle / 15.0;
    d.end_dec = 20.0;
    set_text(d.time_recorded, "Fri Mar  1 12:00:00 2024");
    d.time_recorded_jd = RECORDED_JD;
}

// The fields every preset shares: receiver, recorder, splitter, sub-band and ids.
void set_common(workunit_header& h) {
    h.id = 1;
    h.sb_id = 1;
    workunit_grp& g = h.group_info;
    g.id = 1;
    g.sb_id = 1;
    set_text(g.name, "zvgen.synthetic");
    g.tape_info.id = 1;
    set_text(g.tape_info.name, "zvgen");
    g.tape_info.start_time = RECORDED_JD;
    g.tape_info.last_block_time = RECORDED_JD;
    g.tape_info.sb_id = 1;

    receiver_config& r = g.receiver_cfg;
    r.id = 1;
    r.s4_id = 1;
    set_text(r.name, "zvgen synthetic receiver");
    r.beam_width = BEAM_WIDTH;
    r.center_freq = 1420.0e6;
    r.latitude = 45.0;
    r.longitude = 10.0;
    r.elevation = 500.0;
    r.diameter = 100.0;

    recorder_config& rec = g.recorder_cfg;
    rec.id = 1;
    set_text(rec.name, "zvgen");
    rec.bits_per_sample = 2;
    rec.sample_rate = 2.5e6;
    rec.beams = 1;
    rec.version = 1.0;

    splitter_config& s = g.splitter_cfg;
    s.id = 1;
    s.version = 1.0;
    set_text(s.data_type, "encoded");
    s.fft_len = 2048;
    s.ifft_len = 8;
    set_text(s.filter, "fftwindow");
    set_text(s.window, "hanning");

    h.subband_desc.number = 0;
    h.subband_desc.center = 1420.0e6;
    h.subband_desc.base = 1420.0e6;
    h.subband_desc.sample_rate = SUBBAND_RATE;
}

// Thresholds of a realistic search; the presets change the plan and the limits.
void set_search(analysis_config& a) {
    a.id = 1;
    a.spike_thresh = 24.0;
    a.spikes_per_spectrum = 1;
    a.gauss_null_chi_sq_thresh = 2.22;
    a.gauss_chi_sq_thresh = 1.42;
    a.gauss_power_thresh = 3.0;
    a.gauss_peak_power_thresh = 3.2;
    a.gauss_pot_length = 64;
    a.pulse_thresh = 18.0;
    a.pulse_display_thresh = 0.5;
    a.pulse_max = 40960;
    a.pulse_min = 16;
    a.pulse_fft_max = 8192;
    a.pulse_pot_length = 256;
    a.triplet_thresh = 9.7;
    a.triplet_max = 131072;
    a.triplet_min = 16;
    a.triplet_pot_length = 256;
    a.pot_overlap_factor = 0.5;
    a.pot_t_offset = 1.0;
    a.pot_min_slew = 0.00209;
    a.pot_max_slew = 0.0209;
    a.chirp_resolution = 0.1665;
    a.analysis_fft_lengths = ALL_LENGTHS;
    a.bsmooth_boxcar_length = 8192;
    a.bsmooth_chunk_size = 32768;
    a.pulse_beams = 1.0;
    a.max_signals = 30;
    a.max_spikes = 8;
    a.max_gaussians = 8;
    a.max_pulses = 8;
    a.max_triplets = 8;
    a.keyuniq = 0;
    a.credit_rate = 2.85;
}

void add_chirp(analysis_config& a, double limit, int flags) { a.chirps.push_back({limit, flags}); }

// 2^18 samples, one beam width of sky, lengths up to 32768, 25 pairs: seconds, for tests.
void tiny(preset& p) {
    set_recording(p.header, 262144, 0.1);
    analysis_config& a = p.header.group_info.analysis_cfg;
    a.analysis_fft_lengths = LENGTHS_TO_32K;
    a.pulse_max = 64;  // pulse search only at 4096 and 8192, where slices stay short
    a.max_signals = 1000;
    add_chirp(a, 0.0, LENGTHS_TO_32K);
    add_chirp(a, 0.1, 32768);
}

// tiny over four beam widths, with the pulse search from 1024 up and one signal of each kind:
// 25 pairs, every kind found in seconds. The analysis is that of the kept unit all_kinds of
// tests/fixtures/results/units, the signals its shapes, each well above the signal-to-noise
// ratio at which bench/sensitivity/sensitivity.tsv finds 90 % of that kind alone (snr as
// zvgen --truth gives it):
//   spike     0.1:  snr 1311, 5.5 x its 90 % point 240;
//   gaussian  0.11: snr 418, 1.9 x 215; not stronger, as from about 580 up the search begins to
//             lose Gaussians again (their fit's chi-square grows past its threshold);
//   pulse     1.2:  snr 27420, 1.9 x 14600;
//   triplet   0.8:  snr 1969, 2.2 x 880.
// Together they are not independent: a train this strong takes its share of the one-bit samples
// whenever it is on, which dents the Gaussian's rise and fall. With seeds 1 to 30 the Gaussian
// is found in 25, the others in all (seed 1 is the preset's).
void small(preset& p) {
    tiny(p);
    set_recording(p.header, 262144, 0.4);
    p.header.group_info.analysis_cfg.pulse_max = 256;
    p.signals.push_back({signal_kind::spike, 476.837, 0.04, 0.1, 0, 0, 0});
    p.signals.push_back({signal_kind::gaussian, 1430.51, 0.0, 0.11, 13.42, 0, 0});
    p.signals.push_back({signal_kind::pulse, 2384.19, 0.0, 1.2, 5.0, 2.0, 0.3});
    p.signals.push_back({signal_kind::triplet, 3337.86, 0.0, 0.8, 20.0, 1.0, 0.21});
}

// Bins of 4096-point transforms (2.384 Hz): a tone on this grid is centred in a bin of every
// length from 4096 up, so the demo's signals lose nothing to scalloping.
constexpr double DEMO_BIN = SUBBAND_RATE / 4096;

// 2^20 samples over four beam widths, 6721 pairs, under a minute (most of it the chirp search of
// the longest transform, up to 3 Hz/s). One signal of each kind, each sized against its
// threshold:
//   spike    drifting tone, peak about 37 x mean in 131072-point spectra at its chirp rate,
//            below spike_thresh 24 in shorter ones; 131072 alone resolves the chirp finely
//            (0.00092 Hz/s steps);
//   gaussian per-spectrum power 5 x mean at its peak in 4096-point spectra (4 spectra per
//            power-over-time cell), the beam's width in time;
//   pulse    period 2 s, width 0.3 s, 4 x mean per 1024-point spectrum, folded 12-20 times;
//   triplet  three 0.21 s pulses 1 s apart, 25 x mean per 1024-point spectrum, triplet_thresh 9.7.
// The zero-drift signals are found at chirp 0, where every length that has a power-over-time
// search runs it.
void demo(preset& p) {
    set_recording(p.header, 1048576, 0.4);
    analysis_config& a = p.header.group_info.analysis_cfg;
    a.pulse_max = 256;  // pulse search from 1024 up: slices of at most 253 spectra
    a.max_signals = 5000;
    add_chirp(a, 0.1, LENGTHS_TO_32K);
    add_chirp(a, 0.0, 65536);
    add_chirp(a, 3.0, 131072);
    const double T = 1048576 / SUBBAND_RATE;
    p.signals.push_back({signal_kind::spike, 200 * DEMO_BIN, 0.04, 0.03, 0, 0, 0});
    p.signals.push_back({signal_kind::gaussian, 600 * DEMO_BIN, 0.0, 0.062, T / 2, 0, 0});
    p.signals.push_back({signal_kind::pulse, 1000 * DEMO_BIN, 0.0, 0.113, 10.0, 2.0, 0.3});
    p.signals.push_back({signal_kind::triplet, 1400 * DEMO_BIN, 0.0, 0.28, 80.0, 1.0, 0.21});
}

// 2^20 samples, every length, chirps to 2 Hz/s: 9963 pairs with the search mix of a real work
// unit, a few minutes.
void bench(preset& p) {
    set_recording(p.header, 1048576, 0.4);
    analysis_config& a = p.header.group_info.analysis_cfg;
    a.max_signals = 10000;  // a benchmark must not end early on an overflow
    add_chirp(a, 2.0, ALL_LENGTHS);
}

// 2^20 samples with a full configuration: chirps to 30 Hz/s at every length and to 100 Hz/s at
// 65536, 187323 pairs, most of an hour.
void reference(preset& p) {
    set_recording(p.header, 1048576, 0.4);
    analysis_config& a = p.header.group_info.analysis_cfg;
    a.max_signals = 10000;  // noise alone gives a few dozen signals over this many pairs
    add_chirp(a, 30.0, ALL_LENGTHS);
    add_chirp(a, 100.0, 65536);
}

}  // namespace

void make_track(workunit_header& h) {
    data_description_t& d = h.group_info.data_desc;
    const double rate = h.subband_desc.sample_rate;
    const double seconds = rate > 0 ? d.nsamples / rate : 0.0;
    constexpr int points = 11;
    d.coords.clear();
    for (int i = 0; i < points; i++) {
        double u = i / double(points - 1);
        coordinate_t c;
        c.time = d.time_recorded_jd + u * seconds / 86400.0;
        c.ra = d.start_ra + u * (d.end_ra - d.start_ra);
        c.dec = d.start_dec + u * (d.end_dec - d.start_dec);
        d.coords.push_back(c);
    }
}

bool make_preset(const std::string& name, preset& out) {
    out = preset{};
    set_common(out.header);
    set_search(out.header.group_info.analysis_cfg);
    set_text(out.header.name, ("zvgen." + name).c_str());
    if (name == "tiny")
        tiny(out);
    else if (name == "small")
        small(out);
    else if (name == "demo")
        demo(out);
    else if (name == "bench")
        bench(out);
    else if (name == "reference")
        reference(out);
    else
        return false;
    return true;
}
