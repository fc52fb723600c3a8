// SPDX-License-Identifier: GPL-3.0-or-later
// Candidates: the signals that one source leaves in a result file, grouped.
//
// One source shows up at many pairs of chirp rate and transform length, and a drifting tone in
// short transforms at many frequencies. Each signal is put at a common reference time, the middle
// of the recording, along its own chirp rate: f_ref = freq + chirp_rate * T / 2 (freq is the
// frequency at the start of the recording for the pair's chirp rate). Two signals belong to the
// same candidate when
//   |chirp_a - chirp_b| <= max(c(L_a), c(L_b))    and
//   |f_ref_a - f_ref_b| <= 2 max(b(L_a), b(L_b)) + |chirp_a - chirp_b| T / 2,
// where b(L) = rate / L is the bin width of a length-L transform [Hz] and c(L) = b(L)^2 the chirp
// rate that moves a tone by one bin within one transform [Hz/s] (finer chirp differences are
// invisible at that length), and the last term is the frequency two chirp rates drift apart by
// over half the recording. Candidates are the connected groups of that relation (a chain of
// close signals is one candidate), ranked by their strongest member: the largest measure /
// threshold of any member (1 at its kind's reporting threshold).
//
// Every source leaves spikes, and a strong tone's spikes outscore everything else, so the
// strongest member does not tell what kind of source a candidate is. It is shown as the kind of
// the best signal (the analysis's own pick of each kind) that it holds, the strongest of them
// when it holds several, a spike only when it holds the best of no other kind; without any
// best signal, as its strongest member's kind.
#pragma once

#include <string>
#include <vector>

#include "zvres/signals.h"

struct resolution {
    double rate = 0.0;      // sub-band sample rate [samples/s]
    double seconds = 0.0;   // recording length T [s]
    double bin_width(int fft_len) const { return fft_len > 0 ? rate / fft_len : rate; }
    double chirp_width(int fft_len) const { return bin_width(fft_len) * bin_width(fft_len); }
    double f_ref(double freq, double chirp_rate) const { return freq + chirp_rate * seconds / 2; }
};

struct candidate {
    int rank = 0;                         // 1 = strongest
    std::vector<const signal_row*> members;
    const signal_row* strongest = nullptr;
    double score = 0.0;                   // the strongest member's ratio
    double f_ref = 0.0;                   // the strongest member's frequency at T/2 [Hz]
    int counts[4] = {};                   // members per kind: spike, gaussian, pulse, triplet
    int min_len = 0, max_len = 0;         // transform lengths of the members
    double min_chirp = 0.0, max_chirp = 0.0;  // [Hz/s]

    const signal_row* telling = nullptr;  // the member whose kind the candidate is shown as

    std::string kinds() const;            // e.g. "spike gaussian"
};

resolution resolution_of(const workunit_header& h);

// Whether two observations (f_ref, chirp rate, transform length) can come from one source.
bool same_source(const resolution& res, double f_a, double chirp_a, int len_a, double f_b, double chirp_b,
                 int len_b);

// The candidates of the reported signals among rows, strongest first.
std::vector<candidate> group_candidates(const std::vector<signal_row>& rows, const resolution& res);
