// SPDX-License-Identifier: GPL-3.0-or-later
// The state file parse against a real result file (the kept result of the unit all_kinds, whose
// header gives the plan). Whatever the state file holds, the restart either starts afresh (the
// result file is the fresh start's, the position the start) or continues from a checkpoint:
// the kept result is the real result's beginning without its end-of-run text (or, for an older
// program's file, which records no length, the whole result), the position lies in the plan,
// and restoring the same state file over the kept result again gives the same state and the
// same result file, so a kill right after the restart loses nothing more. A sample of the
// accepted states that carry this program's checksum is also run to the end of the analysis:
// an accepted state must be a true one, giving the real result.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/analysis_state.h"
#include "client/analyzeFuncs.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/worker.h"
#include "client/zelv.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "fuzz_support.h"
#include "records/encodings.h"
#include "support/checksum.h"

namespace {

std::string real_result;  // the whole result of an uninterrupted run
std::string fresh;        // the result file of a fresh start
std::vector<sample_t> unit_samples;  // the unit's samples as decoded, before any smoothing

// Every this many accepted checksummed states, the first one included, runs to the end.
constexpr int ANALYSE_EVERY = 16;
int accepted_summed = 0;

using test_support::read_file;
using test_support::write_file;

struct restored {
    int pair_index, pot_freq, pot_activity, signal_count;
    double flops, progress, spike, gaussian, pulse, triplet;
    std::string result;
    bool afresh;
    bool operator==(const restored& o) const {
        return pair_index == o.pair_index && pot_freq == o.pot_freq && pot_activity == o.pot_activity &&
               signal_count == o.signal_count && flops == o.flops && progress == o.progress &&
               spike == o.spike && gaussian == o.gaussian && pulse == o.pulse && triplet == o.triplet &&
               result == o.result && afresh == o.afresh;
    }
};

// The plan of the unit, in the globals the reader and the walk use.
void make_plan() {
    free(ChirpFftPairs);
    fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
    double resolution = 0;
    num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &resolution);
}

// A restart as the driver makes it: the state reset, outfile open, then the state file read,
// with outfile left open for the analysis.
restored restore(const unsigned char* state, size_t size, const std::string& result) {
    write_file("result.zvn", result);
    write_file(STATE_FILE_NAME, std::string(reinterpret_cast<const char*>(state), size));
    outfile.close();
    xml_indent_level = 0;
    const sample_t* samples = wu_state.samples;
    sample_t* work = wu_state.work_samples;
    const int n = wu_state.nsamples;
    wu_state = analysis_state();
    wu_state.samples = const_cast<sample_t*>(samples);
    wu_state.work_samples = work;
    wu_state.nsamples = n;
    try {
        zelv_init_state();
        restore_or_start_afresh();
    } catch (const zelv_error&) {
        fuzz::fail("the restart raised");
    }
    struct stat st;
    return restored{wu_state.pair_index, wu_state.pot_freq, wu_state.pot_activity, signal_count,
                    wu_state.flops,      progress,          best_spike.score,      best_gaussian.score,
                    best_pulse.score,    best_triplet.score, read_file("result.zvn"),
                    stat(STATE_FILE_NAME, &st) != 0};
}

restored restart(const unsigned char* state, size_t size, const std::string& result) {
    restored r = restore(state, size, result);
    outfile.close();
    r.result = read_file("result.zvn");
    return r;
}

// Restores the state and runs the rest of the analysis from it, on the unit's samples.
std::string analyse_from(const unsigned char* state, size_t size) {
    restore(state, size, real_result);
    std::copy(unit_samples.begin(), unit_samples.end(), wu_state.samples);
    free(ChirpFftPairs);  // the walk makes its own plan, and frees it at its end
    ChirpFftPairs = nullptr;
    try {
        zelv_analyze(&wu_state);
    } catch (const zelv_error&) {
        fuzz::fail("the analysis from an accepted state raised");
    }
    outfile.close();
    make_plan();
    return read_file("result.zvn");
}

// Whether the input holds a checksum line, as this program writes it, over all the text before
// it: then that text is a checkpoint of this program's (a mutation there breaks the sum), and
// what follows the end element does not count. A sum line elsewhere (inside a record, say) is
// not one the reader sees.
bool summed(const unsigned char* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find("<state_sum>"); at != std::string_view::npos; at = text.find("<state_sum>", at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;
        const std::string line = "<state_sum>" + hex16(fnv1a(text.substr(0, at))) + "</state_sum>\n<state_end/>\n";
        if (text.substr(at, line.size()) == line) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    // The kept result was made with estimated plans; measured ones would be planned at length
    // here and give other bits.
    setenv("ZELVANE_FFT_PLANS", "estimate", 1);
    const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";
    real_result = read_file(fixtures + "/all_kinds.zvn");
    fuzz::enter_scratch_dir("zv_fuzz_state");
    // The kept unit itself, for the runs to the end.
    std::vector<std::string> zvgen = {ZVGEN_BIN};
    for (const std::string& o : test_support::kept_unit_options(fixtures + "/units", "all_kinds")) zvgen.push_back(o);
    zvgen.insert(zvgen.end(), {"-o", "work_unit.zvn"});
    if (test_support::run_to_end(zvgen) != 0) fuzz::fail("no kept unit all_kinds");
    FILE* f = fopen("work_unit.zvn", "rb");
    if (!f) fuzz::fail("no kept unit all_kinds");
    try {
        zelv_parse_wu(f, &wu_state);
    } catch (const zelv_error&) {
        fuzz::fail("the kept unit does not read");
    }
    fclose(f);
    unit_samples.assign(wu_state.samples, wu_state.samples + wu_state.nsamples);
    try {
        initialize_for_wu();
    } catch (const zelv_error&) {
        fuzz::fail("no fresh start");
    }
    fresh = read_file("result.zvn");
    fuzz::check(real_result.compare(0, fresh.size(), fresh) == 0, "a fresh start begins the real result");
    make_plan();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const restored first = restart(data, size, real_result);
    if (first.afresh) {
        fuzz::check(first.result == fresh, "a fresh start's result file");
        fuzz::check(first.pair_index == 0 && first.pot_freq == -1 && first.pot_activity == 0, "a fresh position");
        fuzz::check(first.signal_count == 0 && first.progress == 0 && first.flops == 0, "fresh counters");
        return 0;
    }
    // An older program's state file records no result length, so its restart cuts nothing (and
    // the run writes its signals again, as that program's did). Any other restart keeps a
    // beginning of the real result without its end-of-run text.
    if (first.result != real_result) {
        fuzz::check(real_result.compare(0, first.result.size(), first.result) == 0,
                    "the kept result is the real one's beginning");
        fuzz::check(first.result.find("</result>") == std::string::npos, "no end of the run kept");
        fuzz::check(first.result.find("<best_") == std::string::npos, "no best signals kept");
    }
    fuzz::check(first.pair_index >= 0 && first.pair_index <= num_cfft, "the pair lies in the plan");
    fuzz::check(first.pot_freq >= -1, "a power-over-time bin or none");
    const restored second = restart(data, size, first.result);
    fuzz::check(second == first, "a second restart continues where the first did");
    // The earlier releases' files carry no checksum: an edit of their best signals or position
    // cannot be told from the truth, so only this program's are held to the real result.
    if (summed(data, size) && accepted_summed++ % ANALYSE_EVERY == 0)
        fuzz::check(analyse_from(data, size) == real_result, "an accepted state gives the real result");
    return 0;
}
