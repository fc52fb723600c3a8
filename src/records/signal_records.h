// SPDX-License-Identifier: GPL-3.0-or-later
// The four kinds of signal the analysis reports, as records of the record layer. All share the
// common head (peak_power ... reserved); gaussian, pulse and triplet add fields of their own.
// A new record has every number 0; gaussian and pulse start with an empty x-csv pot.
#pragma once

#include <cstdint>

#include "records/encodings.h"
#include "records/record.h"

// The head every signal kind carries, in element order. Each kind derives from it and visits
// these fields first.
struct signal_head {
    int64_t id = 0;                 // record identity; never written by this system
    // The owning result's id. Never printed (the analysis omits references) and never read,
    // so it is kept as a plain id instead of a copy of the whole result record.
    int64_t result_id = 0;
    double peak_power = 0.0;        // [mean power units]
    double mean_power = 0.0;        // mean power used for the normalisation
    double time = 0.0;              // Julian date
    double ra = 0.0;                // right ascension [hours, 0..24]
    double decl = 0.0;              // declination [unit of the coordinate list]
    int64_t q_pix = 0;              // always 0
    double freq = 0.0;              // [Hz], from the transform bin
    double detection_freq = 0.0;    // [Hz] at the signal's time after the chirp
    double barycentric_freq = 0.0;  // [Hz]; always 0
    int fft_len = 0;                // transform length of the pair
    double chirp_rate = 0.0;        // [Hz/s]
    int rfi_checked = 0;            // always 0
    int rfi_found = 0;              // always 0
    int reserved = 0;               // always 0

    template <class V>
    void head_fields(V& v) {
        v.id(id);
        v("peak_power", peak_power);
        v("mean_power", mean_power);
        v("time", time);
        v("ra", ra);
        v("decl", decl);
        v("q_pix", q_pix);
        v("freq", freq);
        v("detection_freq", detection_freq);
        v("barycentric_freq", barycentric_freq);
        v("fft_len", fft_len);
        v("chirp_rate", chirp_rate);
        v("rfi_checked", rfi_checked);
        v("rfi_found", rfi_found);
        v("reserved", reserved);
    }
};

struct spike : signal_head {
    template <class V>
    void fields(V& v) {
        head_fields(v);
    }
};

struct gaussian : signal_head {
    double sigma = 0.0;        // width [power-over-time bins]
    double chisqr = 0.0;       // chi-square of the fit per power-over-time bin
    double null_chisqr = 0.0;  // the same against a flat line
    double score = 0.0;        // not filled by the analysis
    double max_power = 0.0;    // maximum of the normalised power-over-time array
    encoded_array<unsigned char> pot;  // power over time, 0..255 per element

    template <class V>
    void fields(V& v) {
        head_fields(v);
        v("sigma", sigma);
        v("chisqr", chisqr);
        v("null_chisqr", null_chisqr);
        v("score", score);
        v("max_power", max_power);
        v("pot", pot);
    }
};

struct pulse : signal_head {
    double period = 0.0;  // [s]
    double snr = 0.0;     // strength of the folded profile
    double thresh = 0.0;  // threshold it was compared against
    double score = 0.0;   // not filled by the analysis
    int len_prof = 0;     // folded profile length [bins]
    encoded_array<unsigned char> pot;  // folded profile, 0..255 per element

    template <class V>
    void fields(V& v) {
        head_fields(v);
        v("period", period);
        v("snr", snr);
        v("thresh", thresh);
        v("score", score);
        v("len_prof", len_prof);
        v("pot", pot);
    }
};

struct triplet : signal_head {
    double period = 0.0;  // [s]

    template <class V>
    void fields(V& v) {
        head_fields(v);
        v("period", period);
    }
};

// The text of a signal record as the result file and the state file carry it: element `tag`,
// no id, no result reference, indented from the current xml_indent level.
template <class R>
std::string signal_text(const R& rec, const char* tag) {
    return print(rec, false, false, true, tag);
}
