// SPDX-License-Identifier: GPL-3.0-or-later
// Sample synthesis: complex Gaussian noise from a seed plus injected signals, quantised to one
// sign bit per component and packed as the work unit's two-bit stream.
//
// Sign conventions, chosen so that the analysis reports an injected signal at freq = base + f
// and chirp_rate = c:
//   - the analysis transforms with exp(+2 pi i m k / L), so a sample stream
//     exp(-2 pi i f t) lands in bin f L / sr, which it reports as base + f;
//   - its de-chirp multiplies by exp(+i pi r t^2), which flattens exp(-i pi c t^2) when r = c.
// A signal is therefore s(t) = a(t) exp(-2 pi i (f t + c t^2 / 2)), t = n / sr.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

enum class signal_kind { spike, gaussian, pulse, triplet };

struct injected_signal {
    signal_kind kind = signal_kind::spike;
    double freq = 0.0;       // f [Hz] from the sub-band base, at t = 0
    double chirp = 0.0;      // c [Hz/s]
    double amplitude = 0.0;  // per component, in units of the noise's standard deviation
    double t0 = 0.0;         // centre [s]: Gaussian peak, first pulse, middle triplet pulse
    double period = 0.0;     // pulse period or triplet spacing [s]
    double width = 0.0;      // pulse width [s]
};

// Parses the colon-separated values of a signal option; false with why set on a bad text.
bool parse_signal(signal_kind kind, const std::string& text, injected_signal& out, std::string& why);

struct synth_params {
    int nsamples = 0;
    double sample_rate = 0.0;    // [samples/s]
    double noise = 1.0;          // standard deviation per component
    uint64_t seed = 1;
    double gauss_sigma_t = 0.0;  // [s]: time for the sky to drift half a beam width
};

// The quantised samples: one sign per component (true for a positive value).
struct sign_samples {
    std::vector<bool> re, im;
};

sign_samples synthesise(const synth_params& p, const std::vector<injected_signal>& signals);

// The samples of a recording, before any quantisation: the same noise, with each signal as a
// recording holds a tone at centre + f, exp(+2 pi i (f t + c t^2 / 2)) (a work unit's conjugate).
std::vector<std::complex<float>> synthesise_recording(const synth_params& p, const std::vector<injected_signal>& signals);

// The signal's energy over the recording before quantisation: the sum over the samples of its
// squared amplitude (in units of the noise's variance per component when noise is 1).
double signal_energy(const synth_params& p, const injected_signal& s);

// Packs four samples per byte (sample j of a byte: bit 2j+1 real, bit 2j imaginary) and swaps
// each pair of bytes, the order in which the work unit stores them. An odd byte count is padded
// with one zero byte so that the last pair is whole.
std::vector<unsigned char> pack_two_bit(const sign_samples& s);
