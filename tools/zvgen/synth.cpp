// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvgen/synth.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>

namespace {

// Generates complex Gaussian noise with injected signals, sample by sample, as sign bits for a
// work unit or as floats for a recording. Both loops run through sample_at, which takes two random
// numbers per sample whatever the signals are, so one seed gives the same noise with or without
// them. The loops differ in the sense of rotation they pass. pack_two_bit takes the sign bits on
// to bytes, and signal_energy reads the same envelope as the generator, so the stated energy fits
// the injected signal.
constexpr double TWO_PI = 6.283185307179586;
constexpr double LN2 = 0.6931471805599453;

// xoshiro256**, seeded through splitmix64: the same seed gives the same stream everywhere,
// independent of the C library's generators.
class rng {
public:
    // splitmix advances its argument on each call, so the four words come from different inputs.
    // They cannot all be zero, a state this generator would never leave.
    explicit rng(uint64_t seed) {
        for (auto& word : s) word = splitmix(seed);
    }
    uint64_t next() {
        uint64_t result = rotl(s[1] * 5, 7) * 9;
        // Taken before the exclusive-ors change s[1]. Their order is part of the algorithm;
        // swapping lines changes every stream.
        uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in (0, 1]: never 0, so that its logarithm is finite.
    double unit() { return (static_cast<double>(next() >> 11) + 1.0) * (1.0 / 9007199254740992.0); }

private:
    // k must lie in 1 to 63, since a shift by 64 is undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t s[4];
};

// Amplitude envelope of a signal at time t [s].
double envelope(const injected_signal& s, double t, double gauss_sigma_t) {
    switch (s.kind) {
        case signal_kind::spike:
            return s.amplitude;
        case signal_kind::gaussian: {
            // Power follows exp(-ln2 (t - t0)^2 / sigma^2): half power half a beam from the peak.
            double d = (t - s.t0) / gauss_sigma_t;
            // The factor 0.5 turns the power law into an amplitude: at d = 1 the amplitude is
            // 0.707 of the peak and the power one half.
            return s.amplitude * std::exp(-0.5 * LN2 * d * d);
        }
        case signal_kind::pulse: {
            // remainder measures from the nearest pulse centre, so the train also runs before t0.
            // With period 2, t0 10 and width 0.3, t = 9.9 is on and t = 10.2 is off.
            double phase = std::remainder(t - s.t0, s.period);
            return std::fabs(phase) <= 0.5 * s.width ? s.amplitude : 0.0;
        }
        case signal_kind::triplet:
            // t0 is the middle pulse: t0 80 and period 1 put the pulses at 79, 80 and 81 s.
            for (int k = -1; k <= 1; k++)
                if (std::fabs(t - (s.t0 + k * s.period)) <= 0.5 * s.width) return s.amplitude;
            return 0.0;
    }
    return 0.0;
}

// Cycles of f t + c t^2 / 2, reduced to [0, 1) before the angle is formed, so that the phase
// stays exact over long recordings.
double phase_cycles(const injected_signal& s, double t) {
    // The half makes the momentary frequency f + c t, so a chirp of 0.04 Hz/s moves a tone 4 Hz in
    // 100 s.
    double cycles = s.freq * t + 0.5 * s.chirp * t * t;
    return cycles - std::floor(cycles);
}

bool read_values(const std::string& text, std::vector<double>& out) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ':')) {
        char* end = nullptr;
        double v = std::strtod(item.c_str(), &end);
        // Rejects empty items, trailing characters, infinities and NaN. Values read earlier stay
        // in out.
        if (item.empty() || *end || !std::isfinite(v)) return false;
        out.push_back(v);
    }
    return true;
}

}  // namespace

// A wrong count or an unreadable number leaves out untouched; a bad period or width is found only
// after out has been filled.
bool parse_signal(signal_kind kind, const std::string& text, injected_signal& out, std::string& why) {
    static const size_t counts[] = {3, 4, 6, 6};  // spike, gaussian, pulse, triplet
    std::vector<double> v;
    // The kind is used as an index, so the table must follow the numbering of signal_kind.
    size_t want = counts[static_cast<int>(kind)];
    if (!read_values(text, v) || v.size() != want) {
        why = "expected " + std::to_string(want) + " numbers separated by ':'";
        return false;
    }
    out = injected_signal{};
    out.kind = kind;
    out.freq = v[0];
    out.chirp = v[1];
    out.amplitude = v[2];
    if (kind == signal_kind::gaussian) out.t0 = v[3];
    if (kind == signal_kind::pulse) {
        out.period = v[3];
        out.width = v[4];
        out.t0 = v[5];
    }
    // The order differs from a pulse: t0 comes first here, last there.
    if (kind == signal_kind::triplet) {
        out.t0 = v[3];
        out.period = v[4];
        out.width = v[5];
    }
    if ((kind == signal_kind::pulse || kind == signal_kind::triplet) && (out.period <= 0 || out.width <= 0)) {
        why = "period and width must be positive";
        return false;
    }
    return true;
}

namespace {

// Sample n: noise from gen plus the signals, each turning as exp(sign 2 pi i (f t + c t^2 / 2)).
void sample_at(rng& gen, const synth_params& p, const std::vector<injected_signal>& signals, int n, double sign,
               double& re, double& im) {
    // Box-Muller: one pair of normal deviates per complex sample.
    double r = p.noise * std::sqrt(-2.0 * std::log(gen.unit()));
    double a = TWO_PI * gen.unit();
    re = r * std::cos(a);
    im = r * std::sin(a);
    double t = n / p.sample_rate;
    for (const injected_signal& s : signals) {
        double amp = envelope(s, t, p.gauss_sigma_t);
        // Skips the trigonometry while a pulse is off.
        if (amp == 0.0) continue;
        double angle = sign * TWO_PI * phase_cycles(s, t);
        re += amp * std::cos(angle);
        im += amp * std::sin(angle);
    }
}

}  // namespace

// Keeps only the sign of each part, and exactly zero counts as not positive. The rotation is
// negative here, opposite to synthesise_recording.
sign_samples synthesise(const synth_params& p, const std::vector<injected_signal>& signals) {
    sign_samples out;
    out.re.resize(p.nsamples);
    out.im.resize(p.nsamples);
    rng gen(p.seed);
    for (int n = 0; n < p.nsamples; n++) {
        double re, im;
        sample_at(gen, p, signals, n, -1.0, re, im);
        out.re[n] = re > 0;
        out.im[n] = im > 0;
    }
    return out;
}

std::vector<std::complex<float>> synthesise_recording(const synth_params& p,
                                                      const std::vector<injected_signal>& signals) {
    std::vector<std::complex<float>> out(static_cast<size_t>(p.nsamples));
    rng gen(p.seed);
    for (int n = 0; n < p.nsamples; n++) {
        double re, im;
        // With the positive sign, a signal of positive freq lies above the centre of the stream.
        sample_at(gen, p, signals, n, +1.0, re, im);
        out[static_cast<size_t>(n)] = std::complex<float>(static_cast<float>(re), static_cast<float>(im));
    }
    return out;
}

std::vector<unsigned char> pack_two_bit(const sign_samples& s) {
    size_t n = s.re.size();
    size_t nbytes = (n + 3) / 4;
    // An even byte count is needed because the bytes are swapped in pairs: a single sample is
    // stored in byte 1.
    std::vector<unsigned char> bytes(nbytes + nbytes % 2, 0);
    for (size_t i = 0; i < n; i++) {
        size_t k = i / 4;
        int j = static_cast<int>(i % 4);
        unsigned char bits = static_cast<unsigned char>((s.re[i] ? 2 : 0) | (s.im[i] ? 1 : 0));
        // Four samples share a byte, the earliest in the lowest bits, with the real part in the
        // upper bit of each pair. Sample 5 has k = 1 and j = 1 and goes to bits 2 and 3 of byte 0.
        bytes[k ^ 1] |= static_cast<unsigned char>(bits << (2 * j));
    }
    return bytes;
}

// Sums the squared envelope over all samples; frequency, chirp and noise play no part. A spike of
// amplitude 0.1 over 262144 samples gives 2621.44.
double signal_energy(const synth_params& p, const injected_signal& s) {
    double sum = 0.0;
    for (int n = 0; n < p.nsamples; n++) {
        const double amp = envelope(s, n / p.sample_rate, p.gauss_sigma_t);
        sum += amp * amp;
    }
    return sum;
}
