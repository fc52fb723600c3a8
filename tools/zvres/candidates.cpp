// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/candidates.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// A reported signal with the values the grouping compares, read from its element once. row points
// into the caller's rows.
struct observation {
    const signal_row* row;
    double f_ref;
    double chirp;
    int len;
};

// Follows the parents to the group's root and shortens the path on the way: with parents {1, 2,
// 2}, looking up 0 links it straight to 2.
int find_root(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// The index serves both kind_measures and candidate::counts, so the two must keep the same order.
// A kind not in the table counts under index 0.
int kind_index(const std::string& kind) {
    for (int k = 0; k < 4; ++k)
        if (kind == kind_measures[k].kind) return k;
    return 0;
}

// The group must have at least one member, since strongest is read without a test after the loop.
candidate make_candidate(const std::vector<const observation*>& group) {
    candidate c;
    for (const observation* o : group) {
        c.members.push_back(o->row);
        // Strictly greater, so among equal ratios the first member stays.
        if (!c.strongest || o->row->ratio > c.strongest->ratio) {
            c.strongest = o->row;
            c.f_ref = o->f_ref;
        }
        ++c.counts[kind_index(o->row->kind)];
        // The ranges start from the first member; starting from the fields' zeros would keep every
        // minimum at 0 or below.
        if (c.members.size() == 1) {
            c.min_len = c.max_len = o->len;
            c.min_chirp = c.max_chirp = o->chirp;
        }
        c.min_len = std::min(c.min_len, o->len);
        c.max_len = std::max(c.max_len, o->len);
        c.min_chirp = std::min(c.min_chirp, o->chirp);
        c.max_chirp = std::max(c.max_chirp, o->chirp);
    }
    c.score = c.strongest->ratio;
    c.telling = c.strongest;
    const signal_row* best = nullptr;
    for (const signal_row* m : c.members) {
        if (!m->best) continue;
        // A spike gives way to any other kind whatever the ratios: a best spike at 9 loses to a
        // best gaussian at 1.2. Ratios decide only between two spikes or two signals of other
        // kinds.
        const bool beyond_spike = m->kind != "spike", best_beyond = best && best->kind != "spike";
        if (!best || (beyond_spike && !best_beyond) || (beyond_spike == best_beyond && m->ratio > best->ratio))
            best = m;
    }
    if (best) c.telling = best;
    return c;
}

}  // namespace

std::string candidate::kinds() const {
    std::string text;
    for (int k = 0; k < 4; ++k) {
        if (!counts[k]) continue;
        if (!text.empty()) text += ' ';
        text += kind_measures[k].kind;
    }
    return text;
}

resolution resolution_of(const workunit_header& h) {
    resolution res;
    res.rate = h.subband_desc.sample_rate;
    res.seconds = recording_seconds(h);
    return res;
}

bool same_source(const resolution& res, double f_a, double chirp_a, int len_a, double f_b, double chirp_b,
                 int len_b) {
    const double dc = std::fabs(chirp_a - chirp_b);
    // The shorter transform has the wider bins and sets both tolerances. At rate 10000 and T =
    // 100, lengths 10000 and 5000 have bins of 1 and 2 Hz: chirp rates may differ by 4, and at a
    // difference of 3 the frequencies may differ by 2 * 2 + 3 * 50 = 154 Hz.
    if (dc > std::max(res.chirp_width(len_a), res.chirp_width(len_b))) return false;
    const double df = std::fabs(f_a - f_b);
    return df <= 2 * std::max(res.bin_width(len_a), res.bin_width(len_b)) + dc * res.seconds / 2;
}

// The candidates hold pointers into rows, which must outlive them and must not be resized
// meanwhile.
std::vector<candidate> group_candidates(const std::vector<signal_row>& rows, const resolution& res) {
    std::vector<observation> obs;
    for (const signal_row& row : rows) {
        if (!row.reported) continue;
        const double chirp = row.element->get("chirp_rate");
        const double f = res.f_ref(row.element->get("freq"), chirp);
        // A "nan" frequency or chirp rate belongs to no source.
        if (!std::isfinite(f) || !std::isfinite(chirp)) continue;
        obs.push_back({&row, res.f_ref(row.element->get("freq"), chirp), chirp,
                       static_cast<int>(row.element->get("fft_len"))});
    }
    // Sorted by f_ref, only neighbours within the largest possible frequency tolerance need a test.
    std::sort(obs.begin(), obs.end(), [](const observation& a, const observation& b) { return a.f_ref < b.f_ref; });
    double widest = 0.0;
    double chirp_lo = 0.0, chirp_hi = 0.0;
    for (const observation& o : obs) {
        widest = std::max(widest, res.bin_width(o.len));
        chirp_lo = std::min(chirp_lo, o.chirp);
        chirp_hi = std::max(chirp_hi, o.chirp);
    }
    // No pair can have a larger tolerance in same_source, as it uses the widest bin and the full
    // spread of chirp rates. With a widest bin of 2, chirp rates from -1 to 3 and T = 100 it is 4
    // + 4 * 50 = 204 Hz.
    const double window = 2 * widest + (chirp_hi - chirp_lo) * res.seconds / 2;
    std::vector<int> parent(obs.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t i = 0; i < obs.size(); ++i) {
        // The distance only grows with j, so the first one beyond the window ends the search.
        for (size_t j = i + 1; j < obs.size() && obs[j].f_ref - obs[i].f_ref <= window; ++j) {
            if (same_source(res, obs[i].f_ref, obs[i].chirp, obs[i].len, obs[j].f_ref, obs[j].chirp, obs[j].len))
                parent[find_root(parent, static_cast<int>(i))] = find_root(parent, static_cast<int>(j));
        }
    }
    std::vector<std::vector<const observation*>> groups(obs.size());
    // obs is neither sorted nor resized after this point, so the pointers stay valid. Only the
    // slots of roots receive members; the others stay empty and are passed over below.
    for (size_t i = 0; i < obs.size(); ++i) groups[find_root(parent, static_cast<int>(i))].push_back(&obs[i]);
    std::vector<candidate> out;
    for (const auto& g : groups)
        if (!g.empty()) out.push_back(make_candidate(g));
    // Ties keep the order of frequency, so that the ranking is the same on every run.
    std::stable_sort(out.begin(), out.end(), [](const candidate& a, const candidate& b) { return a.score > b.score; });
    for (size_t i = 0; i < out.size(); ++i) out[i].rank = static_cast<int>(i + 1);
    return out;
}
