// SPDX-License-Identifier: GPL-3.0-or-later
// The state file parse against a real result file (the kept result of the unit all_kinds, whose
// header gives the plan). Whatever the state file holds, the restart either starts afresh (the
// result file is the fresh start's, the position the start) or continues from a checkpoint:
// the kept result is the real result's beginning without its end-of-run text (or, for an older
// program's file, which records no length, the whole result), the position lies in the plan,
// and restoring the same state file over the kept result again gives the same state and the
// same result file, so a kill right after the restart loses nothing more.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "client/analysis_state.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "fuzz_support.h"
#include "records/encodings.h"

namespace {

std::string real_result;  // the whole result of an uninterrupted run
std::string fresh;        // the result file of a fresh start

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

// A restart as the driver makes it: the state reset, outfile open, then the state file read.
restored restart(const unsigned char* state, size_t size, const std::string& result) {
    write_file("result.zvn", result);
    write_file(STATE_FILE_NAME, std::string(reinterpret_cast<const char*>(state), size));
    outfile.close();
    xml_indent_level = 0;
    signal_count = 0;
    wu_state = analysis_state();
    try {
        zelv_init_state();
        parse_state_file(&wu_state);
    } catch (const zelv_error&) {
        fuzz::fail("the restart raised");
    }
    outfile.close();
    struct stat st;
    return restored{wu_state.pair_index, wu_state.pot_freq, wu_state.pot_activity, signal_count,
                    wu_state.flops,      progress,          best_spike.score,      best_gaussian.score,
                    best_pulse.score,    best_triplet.score, read_file("result.zvn"),
                    stat(STATE_FILE_NAME, &st) != 0};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    // The kept result was made with estimated plans; measured ones would be planned at length
    // here and give other bits.
    setenv("ZELVANE_FFT_PLANS", "estimate", 1);
    const std::string path = std::string(TEST_SOURCE_DIR) + "/fixtures/results/all_kinds.zvn";
    real_result = read_file(path);
    fuzz::enter_scratch_dir("zv_fuzz_state");
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) fuzz::fail("no kept result of all_kinds");
    try {
        zelv_parse_wu_header(f);
    } catch (const zelv_error&) {
        fuzz::fail("the kept result's header copy does not read");
    }
    fclose(f);
    try {
        initialize_for_wu();
    } catch (const zelv_error&) {
        fuzz::fail("no fresh start");
    }
    fresh = read_file("result.zvn");
    fuzz::check(real_result.compare(0, fresh.size(), fresh) == 0, "a fresh start begins the real result");
    fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
    double resolution = 0;
    num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &resolution);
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
    return 0;
}
