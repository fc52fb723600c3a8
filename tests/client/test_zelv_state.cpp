// SPDX-License-Identifier: GPL-3.0-or-later
// The checkpoint state file: its exact text, the restore rules, the result file cut back to the
// checkpoint, and state files that cannot be trusted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/analysis_state.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/fft_plans.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "platform/platform.h"
#include "records/encodings.h"
#include "runtime/grelt_api.h"
#include "support/checksum.h"
#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::write_file;

bool exists(const char* path) { return test_support::file_exists(path); }

int raised_code(const std::function<void()>& f, std::string* print = nullptr) {
    try {
        f();
    } catch (const zelv_error& e) {
        if (print) {
            testing::internal::CaptureStderr();
            e.print();
            *print = testing::internal::GetCapturedStderr();
        }
        return e.code();
    }
    return 0;
}

// The header of the result file a fresh start writes.
const char* const RESULT_HEAD = "<result>\n  <workunit_header>\n";
// A result file's start with a whole (empty) header copy, and one signal record.
const std::string RESULT_START = std::string(RESULT_HEAD) + "  </workunit_header>\n";
const char* const SPIKE_RECORD = "  <spike>\n  </spike>\n";

// A state file's text with the sum and the end element this program puts after it.
std::string summed(const std::string& body) {
    return body + "<state_sum>" + hex16(fnv1a(body)) + "</state_sum>\n<state_end/>\n";
}

// The state file without the elements the earlier releases did not know, as such a release's
// reader sees it (it skips them).
std::string as_earlier_release_reads(const std::string& state) {
    std::istringstream in(state);
    std::string out, line;
    while (std::getline(in, line)) {
        bool skipped = false;
        for (const char* tag : {"<batch_", "<flops_exact>", "<slice_chirp>", "<fft_plans>", "<state_sum>", "<state_end/>"})
            skipped = skipped || line.rfind(tag, 0) == 0;
        if (!skipped) out += line + "\n";
    }
    return out;
}

// A slot of its own as the current directory, a work unit whose plan has lengths 8 and 16 at
// chirp 0 (plus more chirps), the plan in place, and outfile open on "result.zvn".
class State : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("state_test");
        ASSERT_FALSE(dir.empty());
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(std::filesystem::u8path(dir));
        // Plan files only here: the user's kept plans must not decide which checkpoints are used.
        platform::set_environment("ZELVANE_PLAN_DIR", dir.c_str());

        swi = workunit_info();
        swi.nsamples = 262144;
        swi.subband_sample_rate = 9765.625;
        swi.true_angle_range = 0.1;
        swi.angle_range = 0.1;
        swi.beam_width = 0.099;
        analysis_config& a = swi.analysis_cfg;
        a.analysis_fft_lengths = 8 | 16;
        a.chirp_resolution = 0.1;
        a.gauss_pot_length = 64;
        a.pulse_max = 64;
        a.pulse_min = 16;
        a.pulse_fft_max = 8192;
        a.pulse_beams = 1;
        a.triplet_min = 16;
        a.triplet_max = 1024;
        a.pot_min_slew = 0.0001;
        a.pot_max_slew = 1;
        a.chirps = {chirp_parameter_t{2000.0, 8 | 16}};
        a.pulse_pot_length = 16;
        a.triplet_pot_length = 3;
        a.max_signals = 100;
        swi.header = &header;

        fill_fft_len_table(a.analysis_fft_lengths);
        num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &resolution);
        ASSERT_GE(num_cfft, 4);
        ASSERT_EQ(ChirpFftPairs[0].fft_len, 8);
        ASSERT_EQ(ChirpFftPairs[1].fft_len, 16);

        wu_state = analysis_state();
        progress = 0.0;
        signal_count = 0;
        xml_indent_level = 0;
        reset_best_signals();
        ready_to_checkpoint = false;
        ASSERT_EQ(outfile.open("result.zvn", "ab"), 0);
    }
    void TearDown() override {
        outfile.close();
        free(ChirpFftPairs);
        ChirpFftPairs = nullptr;
        num_cfft = 0;
        std::filesystem::current_path(old_cwd);
        platform::set_environment("ZELVANE_PLAN_DIR", "");
        test_support::remove_tree(dir);
    }

    // Restores "state.zvn" as a restart does, after the driver's state reset: a state file that
    // cannot be used starts the result file afresh.
    std::string restart() {
        wu_state = analysis_state();
        progress = 0.0;
        signal_count = 0;
        reset_best_signals();
        xml_indent_level = 0;
        testing::internal::CaptureStderr();
        restore_or_start_afresh();
        return testing::internal::GetCapturedStderr();
    }

    // Appends the result file's start and n signal records to outfile, and counts them.
    void start_result(int n) {
        outfile.printf("%s", RESULT_START.c_str());
        add_signals(n);
    }
    void add_signals(int n) {
        for (int i = 0; i < n; ++i) outfile.printf("%s", SPIKE_RECORD);
        signal_count += n;
    }

    std::string dir;
    std::filesystem::path old_cwd;
    workunit_header header;
    double resolution = 0.0;
};

TEST_F(State, CheckpointWritesTheStateFileExactly) {
    wu_state.pair_index = 1;
    wu_state.pot_freq = -1;
    wu_state.flops = 12345.5;
    progress = 1.0;  // written as at most 0.9999999
    signal_count = 3;
    best_gaussian.display_power_thresh = 1.0 / 3;
    best_pulse.score = 1.5;
    best_pulse.freq_bin = 4;
    best_pulse.time_bin = 9;
    best_pulse.signal.len_prof = 2;
    best_pulse.signal.pot.values = {7, 8};
    best_triplet.score = 2.25;
    best_triplet.bperiod = 3;
    best_triplet.tpotind0_0 = 1;
    best_triplet.tpotind2_1 = 6;
    best_triplet.freq_bin = 5;
    best_triplet.time_bin = 11.5;
    best_triplet.scale = 0.5;
    best_triplet.pot_min = {0, 300, 4294967295u};  // cells keep their low 8 bits
    best_triplet.pot_max = {255, 1, 2};
    const int chirps[8] = {3, 3, 3, 3, -3, -3, NO_CHIRP, 7};
    std::copy(chirps, chirps + 8, wu_state.slice_chirp);
    outfile.printf("<result>\n  <spike>\n  </spike>\n");
    xml_indent_level = 2;
    ready_to_checkpoint = true;

    ASSERT_EQ(checkpoint(false), 0);

    EXPECT_EQ(xml_indent_level, 2);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_FALSE(exists(STATE_TMP_NAME));
    EXPECT_EQ(read_file("result.zvn"), "<result>\n  <spike>\n  </spike>\n");  // flushed
    xml_indent_level = 0;
    const std::string expected = summed(
        "<ncfft>1</ncfft>\n<cr>0.000000e+00</cr>\n<fl>16</fl>\n<prog>0.99999990</prog>\n"
        "<potfreq>-1</potfreq>\n<potactivity>0</potactivity>\n<signal_count>3</signal_count>\n"
        "<flops>12345.500000</flops>\n<result_len>30</result_len>\n<flops_exact>12345.5</flops_exact>\n"
        "<slice_chirp>3,3,3,3,-3,-3,-1048576,7</slice_chirp>\n<fft_plans>estimate</fft_plans>\n"
        // no best spike: its score is 0
        "<best_gaussian>\n" + signal_text(best_gaussian.signal, "gaussian") +
        "<bg_score>-12.000000</bg_score>\n<bg_display_power_thresh>0.333333</bg_display_power_thresh>\n"
        "<bg_bin>0</bg_bin>\n<bg_fft_ind>0</bg_fft_ind>\n<bg_score_exact>-12</bg_score_exact>\n"
        "<bg_display_power_thresh_exact>0.33333333333333331</bg_display_power_thresh_exact>\n"
        "</best_gaussian>\n"
        "<best_pulse>\n" + signal_text(best_pulse.signal, "pulse") +
        "<bp_score>1.500000</bp_score>\n<bp_freq_bin>4</bp_freq_bin>\n<bp_time_bin>9</bp_time_bin>\n"
        "<bp_score_exact>1.5</bp_score_exact>\n</best_pulse>\n"
        "<best_triplet>\n" + signal_text(best_triplet.signal, "triplet") +
        "<bt_score>2.250000</bt_score>\n<bt_bperiod>3.000000</bt_bperiod>\n<bt_tpotind0_0>1</bt_tpotind0_0>\n"
        "<bt_tpotind0_1>0</bt_tpotind0_1>\n<bt_tpotind1_0>0</bt_tpotind1_0>\n<bt_tpotind1_1>0</bt_tpotind1_1>\n"
        "<bt_tpotind2_0>0</bt_tpotind2_0>\n<bt_tpotind2_1>6</bt_tpotind2_1>\n<bt_freq_bin>5</bt_freq_bin>\n"
        "<bt_time_bin>11.500000</bt_time_bin>\n<bt_scale>0.500000</bt_scale>\n<bt_score_exact>2.25</bt_score_exact>\n"
        "<bt_pot_min length=12 encoding=\"x-csv\">\n  0,44,255\n</bt_pot_min>\n"
        "<bt_pot_max length=11 encoding=\"x-csv\">\n  255,1,2\n</bt_pot_max>\n"
        "</best_triplet>\n");
    EXPECT_EQ(read_file("state.zvn"), expected);
    EXPECT_EQ(expected.find("<pulse>\n  <peak_power>"), expected.find("<best_pulse>\n") + 13);
}

TEST_F(State, CheckpointWaitsForPermissionUnlessFinal) {
    xml_indent_level = 4;
    EXPECT_EQ(checkpoint(false), 0);
    EXPECT_FALSE(exists("state.zvn"));
    EXPECT_EQ(xml_indent_level, 4);
    EXPECT_EQ(checkpoint(true), 0);
    EXPECT_TRUE(exists("state.zvn"));
    EXPECT_EQ(xml_indent_level, 4);
}

TEST_F(State, RestoreContinuesAfterAFinishedPairOrAtTheNextBin) {
    best_spike.score = 0.123456789;
    best_spike.bin = 17;
    best_spike.fft_ind = 3;
    best_spike.signal.peak_power = 31.25;
    best_spike.signal.time = 2460371.0123456789;
    best_gaussian.score = 2.5;
    best_gaussian.display_power_thresh = 3.2 / 3;
    best_gaussian.signal.pot.values = {1, 2, 3};
    best_triplet.score = 9;
    best_triplet.pot_min = {1, 2, 3};
    best_triplet.pot_max = {4, 5, 6};
    const SPIKE_CANDIDATE spike = best_spike;
    const GAUSS_CANDIDATE gauss = best_gaussian;
    start_result(7);
    wu_state.flops = 1e6 + 1.0 / 3;  // beyond the six decimals of <flops>
    wu_state.slice_chirp[2] = 5;

    struct row {
        int pair_index, pot_freq, pot_activity;
        int restored_pair, restored_bin;
    } rows[] = {
        {2, -1, 0, 3, -1},  // between pairs: the next pair
        {0, -1, 0, 1, -1},
        {3, 5, 2, 3, 6},    // inside a pair's pulse phase: the next bin of that pair
        {1, 15, 1, 1, 16},  // the last bin of a length-16 pair: its phase simply ends
    };
    for (const row& r : rows) {
        wu_state.pair_index = r.pair_index;
        wu_state.pot_freq = r.pot_freq;
        wu_state.pot_activity = r.pot_activity;
        progress = 0.25;
        ASSERT_EQ(checkpoint(true), 0);
        const std::string err = restart();
        EXPECT_EQ(err, "");
        EXPECT_EQ(wu_state.pair_index, r.restored_pair);
        EXPECT_EQ(wu_state.pot_freq, r.restored_bin);
        EXPECT_EQ(wu_state.pot_activity, r.pot_activity);
        EXPECT_EQ(xml_indent_level, 2);  // signals go inside "<result>", as after a fresh start
        EXPECT_EQ(progress, 0.25);
        EXPECT_EQ(signal_count, 7);
        EXPECT_EQ(wu_state.flops, 1e6 + 1.0 / 3);
        EXPECT_EQ(wu_state.slice_chirp[2], 5);
        EXPECT_EQ(wu_state.slice_chirp[3], NO_CHIRP);
        EXPECT_TRUE(wu_state.resumed);
        // Exact, not rounded to six decimals: later "better than the best" tests come out the same.
        EXPECT_EQ(best_spike.score, spike.score);
        EXPECT_EQ(best_spike.bin, 17);
        EXPECT_EQ(best_spike.fft_ind, 3);
        EXPECT_EQ(signal_text(best_spike.signal, "spike"), signal_text(spike.signal, "spike"));
        EXPECT_EQ(best_gaussian.display_power_thresh, gauss.display_power_thresh);
        EXPECT_EQ(best_gaussian.signal.pot.values, gauss.signal.pot.values);
        EXPECT_EQ(best_pulse.score, 0.0);  // no block: as reset_best_signals made it
        EXPECT_EQ(best_triplet.pot_min, (std::vector<unsigned int>{1, 2, 3}));
        EXPECT_EQ(best_triplet.pot_max, (std::vector<unsigned int>{4, 5, 6}));
    }
}

// A checkpoint between two slices of a spike-only batch has the head of the batch's start (the
// pair before it finished, the counts, operations, progress and result length of then), which
// is what readers that know no batches go by, and the batch's figures of now in elements of
// its own; this program's restart continues the batch there, an earlier release's redoes the
// whole batch after cutting the result back to its start.
TEST_F(State, ACheckpointInsideASpikeOnlyBatchNamesTheBatchStartInItsHead) {
    start_result(2);
    wu_state.flops = 1000.25;
    progress = 0.25;
    const long long at_start = static_cast<long long>(RESULT_START.size() + 2 * strlen(SPIKE_RECORD));
    begin_spike_only_batch(wu_state, 2);
    add_signals(3);  // found in the batch's first slices
    wu_state.pair_index = 3;
    wu_state.flops = 5000.5;
    progress = 0.5;
    ready_to_checkpoint = true;
    ASSERT_EQ(checkpoint_inside_batch(wu_state, 3), 0);
    EXPECT_EQ(wu_state.batch_slices_done, 0);
    const std::string text = read_file("state.zvn");
    const long long now = at_start + 3 * static_cast<long long>(strlen(SPIKE_RECORD));
    EXPECT_EQ(text.substr(0, text.find("<slice_chirp>")),
              "<ncfft>1</ncfft>\n<cr>0.000000e+00</cr>\n<fl>16</fl>\n<prog>0.25000000</prog>\n<potfreq>-1</potfreq>\n"
              "<potactivity>0</potactivity>\n<signal_count>2</signal_count>\n<flops>1000.250000</flops>\n"
              "<result_len>" + std::to_string(at_start) + "</result_len>\n<flops_exact>1000.25</flops_exact>\n"
              "<batch_pair>2</batch_pair>\n<batch_slices>3</batch_slices>\n<batch_prog>0.50000000</batch_prog>\n"
              "<batch_signal_count>5</batch_signal_count>\n<batch_result_len>" + std::to_string(now) +
                  "</batch_result_len>\n<batch_flops>5000.5</batch_flops>\n");

    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 2);
    EXPECT_EQ(wu_state.pot_freq, -1);
    EXPECT_EQ(wu_state.batch_slices_done, 3);
    EXPECT_EQ(signal_count, 5);
    EXPECT_EQ(wu_state.flops, 5000.5);
    EXPECT_EQ(progress, 0.5);
    EXPECT_EQ(static_cast<long long>(read_file("result.zvn").size()), now);
    // The batch's start, for the next checkpoint inside it.
    EXPECT_EQ(wu_state.batch_start.pair, 2);
    EXPECT_EQ(wu_state.batch_start.result_len, at_start);
    EXPECT_EQ(wu_state.batch_start.signal_count, 2);
    EXPECT_EQ(wu_state.batch_start.flops, 1000.25);
    EXPECT_EQ(wu_state.batch_start.progress, 0.25);

    // An earlier release's reader: after pair 1, with the signals and the result of then.
    write_file("state.zvn", as_earlier_release_reads(text));
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 2);
    EXPECT_EQ(wu_state.batch_slices_done, 0);
    EXPECT_EQ(signal_count, 2);
    EXPECT_EQ(wu_state.flops, 1000.25);
    EXPECT_EQ(progress, 0.25);
    EXPECT_EQ(read_file("result.zvn"), RESULT_START + SPIKE_RECORD + SPIKE_RECORD);

    // The first pair of the plan: no pair before it was finished.
    begin_spike_only_batch(wu_state, 0);
    ready_to_checkpoint = true;
    ASSERT_EQ(checkpoint_inside_batch(wu_state, 7), 0);
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 0);
    EXPECT_EQ(wu_state.batch_slices_done, 7);

    // Between pairs nothing of a batch is written, and a restart leaves none.
    wu_state.pair_index = 2;
    wu_state.batch_slices_done = 0;
    ASSERT_EQ(checkpoint(true), 0);
    EXPECT_EQ(read_file("state.zvn").find("<batch_"), std::string::npos);
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 3);
    EXPECT_EQ(wu_state.batch_slices_done, 0);
}

// The head of a state file with the values that matter here.
std::string state_head(const std::string& ncfft, const std::string& potfreq = "-1",
                       const std::string& potactivity = "0") {
    return "<ncfft>" + ncfft + "</ncfft>\n<cr>1.000000e-01</cr>\n<fl>8</fl>\n<prog>0.50000000</prog>\n<potfreq>" +
           potfreq + "</potfreq>\n<potactivity>" + potactivity +
           "</potactivity>\n<signal_count>4</signal_count>\n<flops>99.000000</flops>\n";
}

// The Gaussian block every checkpoint writes, its holder never having been replaced.
const char* const FRESH_GAUSSIAN_BLOCK = "<best_gaussian>\n<bg_score>-12.000000</bg_score>\n</best_gaussian>\n";

// A whole state file as this program writes it (the result length 50 ends the header copy of
// RESULT_START).
std::string whole_state(const std::string& head, const std::string& result_len = "50",
                        const std::string& blocks = FRESH_GAUSSIAN_BLOCK) {
    return summed(head + "<result_len>" + result_len + "</result_len>\n" + blocks);
}

TEST_F(State, OlderProgramsWholeStateFilesRestoreAsTheyAlwaysHave) {
    write_file("result.zvn", "<result>\n  <spike>\n  </spike>\n");
    write_file("state.zvn",
               state_head("2") + "<best_spike>\n<spike>\n  <peak_power>30</peak_power>\n</spike>\n"
                                 "<bs_score>0.123457</bs_score>\n<bs_bin>3</bs_bin>\n</best_spike>\n" +
                   FRESH_GAUSSIAN_BLOCK + "<best_triplet>\n<bt_score>5.000000</bt_score>\n</best_triplet>\n");
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 3);
    EXPECT_EQ(wu_state.pot_freq, -1);
    EXPECT_EQ(progress, 0.5);
    EXPECT_EQ(signal_count, 4);
    EXPECT_EQ(wu_state.flops, 99.0);
    EXPECT_EQ(best_spike.score, 0.123457);  // six decimals
    EXPECT_EQ(best_spike.bin, 3);
    EXPECT_EQ(best_spike.signal.peak_power, 30.0);
    EXPECT_EQ(best_triplet.score, 5.0);
    EXPECT_EQ(best_triplet.pot_min, std::vector<unsigned int>(3, 0u));  // no display arrays
    EXPECT_EQ(best_gaussian.score, -12.0);
    // Without a recorded length the result file stays as it is.
    EXPECT_EQ(read_file("result.zvn"), "<result>\n  <spike>\n  </spike>\n");

    // Numbers that do not convert read as 0; a double that is not finite leaves its value.
    std::string odd = state_head("x1") + FRESH_GAUSSIAN_BLOCK;
    odd.replace(odd.find("0.50000000"), 10, "nan");
    odd.replace(odd.find("<signal_count>4"), 15, "<signal_count>zz");
    write_file("state.zvn", odd);
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(wu_state.pair_index, 1);
    EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(signal_count, 0);
}

// A real state file cut at every byte, in this program's format and in the earlier release's
// (the same file without the elements it did not know): only the whole file restores; every
// shorter one, however plausible its last line ("<result_len>54" of 5442, a head without the
// length, a file that ends after a block's closing line), starts the work unit afresh with the
// message.
TEST_F(State, AStateFileCutAnywhereIsNotUsed) {
    const std::string kept = std::string(RESULT_HEAD) + std::string(5324, ' ') + "\n  </workunit_header>\n" +
                             SPIKE_RECORD + "  <pulse>\n  </pulse>\n  <triplet>\n  </triplet>\n";
    best_spike.score = 1.25;
    best_spike.signal.peak_power = 30;
    best_pulse.score = 2.5;
    best_pulse.signal.pot.values = {7, 8, 9};
    best_triplet.score = 3.5;
    best_triplet.pot_min = {1, 2, 3};
    best_triplet.pot_max = {4, 5, 6};
    outfile.printf("%s", kept.c_str());
    wu_state.pair_index = 2;
    signal_count = 3;
    ASSERT_EQ(checkpoint(true), 0);
    const std::string state = read_file("state.zvn");
    ASSERT_EQ(kept.size(), 5442u);
    ASSERT_NE(state.find("<result_len>5442</result_len>"), std::string::npos);

    for (const std::string& whole : {state, as_earlier_release_reads(state)})
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        write_file("result.zvn", kept + "<spike>\n</spike>\n");
        write_file("state.zvn", whole.substr(0, cut));
        const std::string err = restart();
        if (cut == whole.size()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(wu_state.pair_index, 3);
            EXPECT_EQ(read_file("result.zvn"), kept);
            EXPECT_EQ(best_triplet.pot_max, (std::vector<unsigned int>{4, 5, 6}));
            continue;
        }
        const std::string opening = "The checkpoint in state.zvn cannot be used (";
        const std::string closing = "): starting the work unit afresh.\n";
        ASSERT_GT(err.size(), opening.size() + closing.size()) << cut;
        EXPECT_EQ(err.substr(0, opening.size()), opening) << cut;
        EXPECT_EQ(err.substr(err.size() - closing.size()), closing) << cut;
        EXPECT_EQ(wu_state.pair_index, 0) << cut;
        EXPECT_EQ(read_file("result.zvn").find("<spike>"), std::string::npos) << cut;
        xml_indent_level = 0;
    }
}

TEST_F(State, RestartCutsTheResultFileBackToTheCheckpoint) {
    const std::string kept = RESULT_START + SPIKE_RECORD;
    outfile.printf("%s", kept.c_str());
    wu_state.pair_index = 1;
    signal_count = 1;
    ASSERT_EQ(checkpoint(true), 0);
    // Signals reported after the checkpoint, then the end of the run, then a kill.
    write_file("result.zvn", kept + "<spike>\n</spike>\n<best_gaussian>\n</best_gaussian>\n</result>");
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(read_file("result.zvn"), kept);
    EXPECT_EQ(wu_state.pair_index, 2);

    // A checkpoint taken after the best signals were written: they are dropped too, since the
    // restarted run writes them again.
    write_file("result.zvn", kept);
    outfile.printf("<best_gaussian>\n</best_gaussian>\n");
    ASSERT_EQ(checkpoint(true), 0);
    write_file("result.zvn", read_file("result.zvn") + "</result>");
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(read_file("result.zvn"), kept);
}

TEST_F(State, UntrustworthyStateFilesStartTheWorkUnitAfresh) {
    const std::string head = state_head("1") + "<result_len>50</result_len>\n";
    // The head after pair 1 with n signals.
    auto counted_head = [](int n) {
        std::string h = state_head("1");
        return h.replace(h.find("<signal_count>4<"), 16, "<signal_count>" + std::to_string(n) + "<");
    };
    const std::string counted = counted_head(1);
    const std::string batch = "<batch_pair>2</batch_pair>\n<batch_slices>3</batch_slices>\n<batch_prog>0.6</batch_prog>\n"
                              "<batch_signal_count>1</batch_signal_count>\n<batch_result_len>71</batch_result_len>\n"
                              "<batch_flops>100</batch_flops>\n";
    const std::string unsummed = head + FRESH_GAUSSIAN_BLOCK + "<state_end/>\n";
    const std::string spike_block = "<best_spike>\n<spike>\n  <peak_power>30</peak_power>\n</spike>\n</best_spike>\n";
    const std::string csv = "<bt_pot_min length=12 encoding=\"x-csv\">\n  0,44,255\n</bt_pot_min>\n";
    struct row {
        const char* what;
        std::string state;
        const char* reason;
    } rows[] = {
        {"empty", "", "it is cut short"},
        {"older head without its Gaussian block", state_head("1"), "it is cut short"},
        {"older head cut", state_head("1").substr(0, 40) + FRESH_GAUSSIAN_BLOCK, "it is cut short"},
        {"without the end element", head + "<fft_plans>estimate</fft_plans>\n" + FRESH_GAUSSIAN_BLOCK,
         "it is cut short"},
        {"earlier release's file not ended by a block", head + FRESH_GAUSSIAN_BLOCK + "<best_pul", "it is cut short"},
        {"earlier release's file whose last line is not the block's",
         head + "<best_gaussian>\n<bg_score>1</bg_score>\n</best_gaussian> \n", "it is cut short"},
        {"without the sum", unsummed, "its checksum is missing"},
        {"sum not of its content", summed(head + FRESH_GAUSSIAN_BLOCK).replace(0, 16, "<ncfft>2</ncfft>"),
         "its checksum does not match its content"},
        {"text after the sum",
         head + FRESH_GAUSSIAN_BLOCK + "<state_sum>" + hex16(fnv1a(head + FRESH_GAUSSIAN_BLOCK)) +
             "</state_sum>\n\n<state_end/>\n",
         "it holds text after its checksum"},
        {"a head element twice", whole_state(state_head("1") + "<ncfft>1</ncfft>\n"), "an element appears twice"},
        {"a batch element twice",
         whole_state(state_head("1") + batch + "<batch_slices>3</batch_slices>\n", "50"), "an element appears twice"},
        {"a block twice", whole_state(state_head("1"), "50", std::string(FRESH_GAUSSIAN_BLOCK) + FRESH_GAUSSIAN_BLOCK),
         "an element appears twice"},
        {"a block's field twice",
         whole_state(state_head("1"), "50", "<best_gaussian>\n<bg_bin>1</bg_bin>\n<bg_bin>2</bg_bin>\n</best_gaussian>\n"),
         "an element appears twice"},
        {"a block's record twice",
         whole_state(state_head("1"), "50", "<best_spike>\n<spike>\n</spike>\n<spike>\n</spike>\n</best_spike>\n"),
         "an element appears twice"},
        {"result length inside a record", whole_state(counted, "60"),
         "its result length does not end a record of the result file"},
        {"result length inside the header copy", whole_state(state_head("1"), "29"),
         "its result length does not end a record of the result file"},
        {"more signals than records", whole_state(state_head("1"), "71"), "its signal count does not match the result file"},
        {"batch's signals not its records",
         whole_state(counted_head(0) + std::string(batch).replace(batch.find("1</batch_signal_count>"), 1, "2"), "50"),
         "its signal count does not match the result file"},
        {"de-chirped slices garbled", whole_state(state_head("1") + "<slice_chirp>1,2,3</slice_chirp>\n"),
         "its de-chirped slices are garbled"},
        {"without the result length", summed(state_head("1") + FRESH_GAUSSIAN_BLOCK), "it is cut short"},
        {"a head number without its closing tag", "<ncfft>1\n", "a number lacks its closing tag"},
        {"a block number without its closing tag", head + "<best_spike>\n<bs_bin>3\n</best_spike>\n<state_end/>\n",
         "a number lacks its closing tag"},
        {"no pair index", whole_state(state_head("-1")), "it names no finished pair"},
        {"cut inside a record", head + spike_block.substr(0, 30), "a signal record is cut short"},
        {"cut inside a block", head + "<best_spike>\n<bs_score>1.0</bs_score>\n", "a best-signal block is cut short"},
        {"pot without encoding",
         head + "<best_pulse>\n<pulse>\n  <pot length=3>1,2</pot>\n</pulse>\n</best_pulse>\n",
         "a signal record's pot lacks its encoding"},
        {"display array cut", head + "<best_triplet>\n" + csv.substr(0, 40),
         "a display array is cut short or lacks its encoding"},
        {"display array without encoding", head + "<best_triplet>\n<bt_pot_min length=3>1</bt_pot_min>\n</best_triplet>\n",
         "a display array is cut short or lacks its encoding"},
        {"pair beyond the plan", whole_state(state_head("100000")), "its pair index lies outside the plan"},
        {"negative pair", whole_state(state_head("-7")), "its pair index lies outside the plan"},
        {"bin beyond the pair", whole_state(state_head("1", "16", "2")), "its frequency bin lies outside the pair"},
        {"bin without a phase", whole_state(state_head("1", "3", "0")), "its frequency bin lies outside the pair"},
        {"unknown phase", whole_state(state_head("1", "3", "3")), "its power-over-time phase is unknown"},
        {"phase without a bin", whole_state(state_head("1", "-1", "2")), "its power-over-time position is incomplete"},
        {"result file shorter", whole_state(state_head("1"), "100000"),
         "the result file is shorter than the state file records"},
        {"garbled result length", whole_state(state_head("1"), "x"), "its result length is garbled"},
        {"batch slices beyond the eighth",
         whole_state(state_head("1") + std::string(batch).replace(batch.find("3</batch_slices>"), 1, "8")),
         "its spike-only batch position lies outside the plan"},
        {"batch beyond the plan", whole_state(state_head("99999") + "<batch_pair>100000</batch_pair>\n<batch_slices>1</batch_slices>\n"),
         "its spike-only batch position lies outside the plan"},
        {"batch not after the finished pair", whole_state(state_head("0") + "<batch_pair>2</batch_pair>\n<batch_slices>1</batch_slices>\n"),
         "its spike-only batch position lies outside the plan"},
        {"batch without its slices", whole_state(state_head("1") + "<batch_pair>2</batch_pair>\n"),
         "its spike-only batch position lies outside the plan"},
        {"plans without their closing tag",
         whole_state(state_head("1"), "50", "<fft_plans>0123456789abcdef\n" + std::string(FRESH_GAUSSIAN_BLOCK)),
         "its transform plans are garbled"},
        // No plan file in the slot: the plans this checkpoint was computed with are gone.
        {"plans not at hand",
         whole_state(state_head("1"), "50", "<fft_plans>0123456789abcdef</fft_plans>\n" + std::string(FRESH_GAUSSIAN_BLOCK)),
         "the plan file it was made with cannot be used"},
    };
    for (const row& r : rows) {
        write_file("result.zvn", RESULT_START + SPIKE_RECORD + "  <spike>\n");
        write_file("state.zvn", r.state);
        const std::string err = restart();
        EXPECT_EQ(err, std::string("The checkpoint in state.zvn cannot be used (") + r.reason +
                           "): starting the work unit afresh.\n")
            << r.what;
        EXPECT_EQ(read_file("result.zvn").substr(0, strlen(RESULT_HEAD)), RESULT_HEAD) << r.what;
        EXPECT_EQ(read_file("result.zvn").find("<spike>"), std::string::npos) << r.what;
        EXPECT_EQ(wu_state.pair_index, 0) << r.what;
        EXPECT_EQ(wu_state.pot_freq, -1) << r.what;
        EXPECT_EQ(signal_count, 0) << r.what;
        EXPECT_EQ(best_spike.signal.peak_power, 0.0) << r.what;
        EXPECT_FALSE(exists("state.zvn")) << r.what;
        xml_indent_level = 0;  // the fresh start raised it for the header copy
    }
}

TEST_F(State, FailuresRaiseWithThePlaceTheyHaveAlwaysReported) {
    std::string print;
    EXPECT_EQ(raised_code([] { parse_state_file(&wu_state); }, &print), -5);
    EXPECT_EQ(print, "Zelvane error -5 Can't open file\nin parse_state_file()\nFile: zelv\nLine: 599\n\n");

    // The new state file cannot be created (its name is taken by a directory; the open retries
    // for a while): -1, and the state file of the last checkpoint is still there, whole.
    wu_state.pair_index = 2;
    ASSERT_EQ(checkpoint(true), 0);
    const std::string last = read_file("state.zvn");
    ASSERT_TRUE(std::filesystem::create_directory(STATE_TMP_NAME));
    wu_state.pair_index = 3;
    EXPECT_EQ(raised_code([] { checkpoint(true); }, &print), -1);
    EXPECT_EQ(print, "Zelvane error -1 Can't create file -- disk full?\nin checkpoint()\nFile: zelv\nLine: 398\n\n");
    EXPECT_EQ(read_file("state.zvn"), last);
    ASSERT_TRUE(std::filesystem::remove(STATE_TMP_NAME));
    ASSERT_TRUE(std::filesystem::remove("state.zvn"));

    // "state.zvn" is a directory: the new state file cannot replace it.
    ASSERT_TRUE(std::filesystem::create_directory("state.zvn"));
    write_file("state.zvn/x", "x");
    EXPECT_EQ(raised_code([] { checkpoint(true); }, &print), -3);
    EXPECT_EQ(print, "Zelvane error -3 Can't write to file -- disk full?\nin checkpoint()\nFile: zelv\nLine: 554\n\n");
    EXPECT_EQ(xml_indent_level, 0);
}

// The best pulse of a checkpoint was measured against one slice mean: a checkpoint
// of the robust mean names it, and a restart uses a checkpoint only under the mean it was made
// with. The default mean's files hold no such line (they stay as they were).
TEST_F(State, ACheckpointIsUsedOnlyUnderTheSliceMeanItWasMadeWith) {
    const std::string robust_line = "<slice_mean>robust</slice_mean>\n";
    const std::string other = "it was written with the other slice mean of the pulse search";
    ASSERT_EQ(use_checkpoint_plans(ESTIMATED_PLANS), nullptr);  // no plans measured for this test
    struct row {
        const char* what;
        int written_with, restarted_with;
        const char* reason;  // null: used
    } rows[] = {
        {"robust, restarted robust", 1, 1, nullptr},
        {"robust, restarted with the mean of all values", 1, 0, other.c_str()},
        {"mean of all values, restarted robust", 0, 1, other.c_str()},
        {"mean of all values, restarted so", 0, 0, nullptr},
    };
    for (const row& r : rows) {
        write_file("result.zvn", RESULT_START + SPIKE_RECORD);
        signal_count = 1;
        wu_state.pair_index = 1;
        wu_state.pot_freq = -1;
        swi.analysis_cfg.robust_slice_mean = r.written_with;
        ASSERT_EQ(checkpoint(true), 0) << r.what;
        EXPECT_EQ(read_file("state.zvn").find(robust_line) != std::string::npos, r.written_with == 1) << r.what;
        swi.analysis_cfg.robust_slice_mean = r.restarted_with;
        const std::string err = restart();
        if (r.reason) {
            EXPECT_EQ(err, std::string("The checkpoint in state.zvn cannot be used (") + r.reason +
                               "): starting the work unit afresh.\n")
                << r.what;
            EXPECT_EQ(wu_state.pair_index, 0) << r.what;
        } else {
            EXPECT_EQ(err, "") << r.what;
            EXPECT_EQ(wu_state.pair_index, 2) << r.what;
        }
        std::remove("state.zvn");
        xml_indent_level = 0;
    }
    swi.analysis_cfg.robust_slice_mean = 1;
    write_file("result.zvn", RESULT_START + SPIKE_RECORD);
    write_file("state.zvn", whole_state(state_head("1") + "<slice_mean>robust\n"));
    EXPECT_EQ(restart(), "The checkpoint in state.zvn cannot be used (its slice mean is garbled): starting the work "
                         "unit afresh.\n");
    swi.analysis_cfg.robust_slice_mean = 0;
    xml_indent_level = 0;
}

}  // namespace
