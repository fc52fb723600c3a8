// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit driver end to end: the real program in a fresh slot, standalone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"

namespace {

class slot {
public:
    slot() : dir(test_support::make_temp_dir("zelv_wu")) {}
    ~slot() {
        if (!dir.empty()) test_support::remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        test_support::write_file(path(name), text);
    }
    std::string read(const std::string& name) const { return test_support::read_file(path(name)); }
    // Runs the program in the slot; returns its exit status as Linux reports it. What it wrote
    // to standard error (directly or into the slot's stderr.txt) lands in err.
    int run(std::string& err) const {
        test_support::run_result r = test_support::run_program(dir, {ZELVANE_BIN});
        err = r.err + read("stderr.txt");
        return r.status;
    }
    std::string dir;
};

// A header with the fields the driver needs; the analysis refuses 8 samples later, which the
// tests of the input stage do not reach.
std::string header(const std::string& type, const std::string& nsamples) {
    return "<workunit_header>\n<group_info>\n<data_desc>\n<nsamples>" + nsamples +
           "</nsamples>\n</data_desc>\n<recorder_cfg>\n<bits_per_sample>2</bits_per_sample>\n"
           "</recorder_cfg>\n<splitter_cfg>\n<data_type>" + type +
           "</data_type>\n</splitter_cfg>\n</group_info>\n<subband_desc>\n<sample_rate>9765.625"
           "</sample_rate>\n</subband_desc>\n</workunit_header>\n";
}

TEST(Workunit, MissingWorkUnitIsCantOpen) {
    slot s;
    std::string err;
    EXPECT_EQ(s.run(err), 251);  // -5
    EXPECT_NE(err.find("Zelvane error -5 Can't open file\n(work_unit.zvn) in read_wu_state() errno=2\n\nFile: "),
              std::string::npos)
        << err;
}

TEST(Workunit, GarbledDataIsMinusSeven) {
    slot s;
    s.write("work_unit.zvn", header("encoded", "32") + "<data length=4 encoding=\"x-hex\">ff00</data>\n");
    std::string err;
    EXPECT_EQ(s.run(err), 249);  // -7
    EXPECT_NE(err.find("Zelvane error -7 Garbled encoded workunit\nin zelv_parse_data()\n"), std::string::npos)
        << err;
}

struct bad_input {
    const char* what;
    std::string text;
    std::set<int> statuses;  // as Linux reports the negative code
    const char* message;     // the error print's first two lines begin so
};

TEST(Workunit, BadInputEndsCleanlyWithItsError) {
    const std::string hx = "<data length=4 encoding=\"x-hex\">ff00ff00</data>\n";
    const std::string full = header("encoded", "8");
    const std::string bad_header = "Zelvane error -6 Bad workunit header\n!swi.data_type || !found || !swi.nsamples\n";
    const std::vector<bad_input> cases = {
        {"no header", "just some text\nand more\n", {250}, bad_header.c_str()},
        {"empty file", "", {250}, bad_header.c_str()},
        {"header cut short", full.substr(0, full.find("<splitter_cfg>")), {250}, bad_header.c_str()},
        {"data type with a capital", header("Encoded", "8") + hx, {250}, bad_header.c_str()},
        {"nsamples 0", header("encoded", "0") + hx, {250}, bad_header.c_str()},
        {"no data element", full, {144}, "Zelvane error -112 Unknown error\nin zelv_parse_data()\n"},
        {"data without its closing tag", full + "<data length=4 encoding=\"x-hex\">ff00ff00\n", {144},
         "Zelvane error -112 Unknown error\nin zelv_parse_data()\n"},
        {"data without its encoding", full + "<data length=4>ff00ff00</data>\n", {144},
         "Zelvane error -112 Unknown error\nin zelv_parse_data()\n"},
        {"data shorter than the samples", header("encoded", "64") + hx, {249},
         "Zelvane error -7 Garbled encoded workunit\nin zelv_parse_data()\n"},
        {"ascii with too few lines", header("ascii", "8") + "1 1\n-1 1\n", {254},
         "Zelvane error -2 Can't read from file\nin zelv_parse_data\n"},
        // Allocated lazily the buffers are refused as too short, else as too large.
        {"absurd sample count", header("encoded", "2147483647") + hx, {249, 252}, "Zelvane error -"},
    };
    for (const bad_input& c : cases) {
        SCOPED_TRACE(c.what);
        slot s;
        s.write("work_unit.zvn", c.text);
        std::string err;
        int status = s.run(err);
        EXPECT_TRUE(c.statuses.count(status)) << "status " << status << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("called grelt_finish"), std::string::npos) << err;
    }
}

// The fixture exercises what the copy must carry: an entity in a text, a field read from the
// first element of its name (group_info's name and both sb_ids come from tape_info), ids that
// are not copied, nested records and record lists, a float array and defaults for what is
// missing.
const char* const FIXTURE_HEADER = R"(<?xml version="1.0"?>
<workunit_header>
<id>17</id>
<name>fixture &amp; co</name>
<group_info>
<id>5</id>
<tape_info>
<id>6</id>
<name>tape_17</name>
<start_time>2460371.25</start_time>
<sb_id>4</sb_id>
</tape_info>
<data_desc>
<true_angle_range>0.1</true_angle_range>
<time_recorded>Fri Mar  1 12:00:00 2024</time_recorded>
<time_recorded_jd>2460371.5</time_recorded_jd>
<nsamples>8</nsamples>
<coords>
<coordinate_t>
<time>2460371.5</time>
<ra>12.5</ra>
<dec>-3.25</dec>
</coordinate_t>
</coords>
</data_desc>
<receiver_cfg>
<id>8</id>
<beam_width>0.099</beam_width>
<az_corr_coeff length=10 encoding="x-csv">
1.5,-2
</az_corr_coeff>
</receiver_cfg>
<recorder_cfg>
<bits_per_sample>2</bits_per_sample>
</recorder_cfg>
<splitter_cfg>
<data_type>encoded</data_type>
<ifft_len>8</ifft_len>
</splitter_cfg>
<analysis_cfg>
<spike_thresh>24</spike_thresh>
<chirps>
<chirp_parameter_t>
<chirp_limit>0.1</chirp_limit>
<fft_len_flags>8</fft_len_flags>
</chirp_parameter_t>
</chirps>
<credit_rate>1.5</credit_rate>
</analysis_cfg>
</group_info>
<subband_desc>
<sample_rate>9765.625</sample_rate>
</subband_desc>
</workunit_header>
<data length=6 encoding="x-hex">ff00</data>
)";

// Checked field by field against the record layout: every field in order, two blanks deeper
// per level below the result's own indentation of 2, no ids, the x-csv array with its line
// breaks (1 + 10 + 6 + 1 + 8 = 26 characters).
const char* const EXPECTED_RESULT_START = R"(<result>
  <workunit_header>
    <name>fixture &amp; co</name>
    <group_info>
      <tape_info>
        <name>tape_17</name>
        <start_time>2460371.25</start_time>
        <last_block_time>0</last_block_time>
        <last_block_done>0</last_block_done>
        <missed>0</missed>
        <tape_quality>0</tape_quality>
        <sb_id>4</sb_id>
      </tape_info>
      <name>tape_17</name>
      <data_desc>
        <start_ra>0</start_ra>
        <start_dec>0</start_dec>
        <end_ra>0</end_ra>
        <end_dec>0</end_dec>
        <true_angle_range>0.1</true_angle_range>
        <time_recorded>Fri Mar  1 12:00:00 2024</time_recorded>
        <time_recorded_jd>2460371.5</time_recorded_jd>
        <nsamples>8</nsamples>
        <coords>
          <coordinate_t>
            <time>2460371.5</time>
            <ra>12.5</ra>
            <dec>-3.25</dec>
          </coordinate_t>
        </coords>
      </data_desc>
      <receiver_cfg>
        <s4_id>0</s4_id>
        <name></name>
        <beam_width>0.099</beam_width>
        <center_freq>0</center_freq>
        <latitude>0</latitude>
        <longitude>0</longitude>
        <elevation>0</elevation>
        <diameter>0</diameter>
        <az_orientation>0</az_orientation>
        <az_corr_coeff length=26 encoding="x-csv">
          1.5,-2
        </az_corr_coeff>
      </receiver_cfg>
      <recorder_cfg>
        <name></name>
        <bits_per_sample>2</bits_per_sample>
        <sample_rate>0</sample_rate>
        <beams>0</beams>
        <version>0</version>
      </recorder_cfg>
      <splitter_cfg>
        <version>0</version>
        <data_type>encoded</data_type>
        <fft_len>0</fft_len>
        <ifft_len>8</ifft_len>
        <filter></filter>
        <window></window>
      </splitter_cfg>
      <analysis_cfg>
        <spike_thresh>24</spike_thresh>
        <spikes_per_spectrum>0</spikes_per_spectrum>
        <gauss_null_chi_sq_thresh>0</gauss_null_chi_sq_thresh>
        <gauss_chi_sq_thresh>0</gauss_chi_sq_thresh>
        <gauss_power_thresh>0</gauss_power_thresh>
        <gauss_peak_power_thresh>0</gauss_peak_power_thresh>
        <gauss_pot_length>0</gauss_pot_length>
        <pulse_thresh>0</pulse_thresh>
        <pulse_display_thresh>0</pulse_display_thresh>
        <pulse_max>0</pulse_max>
        <pulse_min>0</pulse_min>
        <pulse_fft_max>0</pulse_fft_max>
        <pulse_pot_length>0</pulse_pot_length>
        <triplet_thresh>0</triplet_thresh>
        <triplet_max>0</triplet_max>
        <triplet_min>0</triplet_min>
        <triplet_pot_length>0</triplet_pot_length>
        <pot_overlap_factor>0</pot_overlap_factor>
        <pot_t_offset>0</pot_t_offset>
        <pot_min_slew>0</pot_min_slew>
        <pot_max_slew>0</pot_max_slew>
        <chirp_resolution>0</chirp_resolution>
        <analysis_fft_lengths>0</analysis_fft_lengths>
        <bsmooth_boxcar_length>0</bsmooth_boxcar_length>
        <bsmooth_chunk_size>0</bsmooth_chunk_size>
        <chirps>
          <chirp_parameter_t>
            <chirp_limit>0.1</chirp_limit>
            <fft_len_flags>8</fft_len_flags>
          </chirp_parameter_t>
        </chirps>
        <pulse_beams>0</pulse_beams>
        <max_signals>0</max_signals>
        <max_spikes>0</max_spikes>
        <max_gaussians>0</max_gaussians>
        <max_pulses>0</max_pulses>
        <max_triplets>0</max_triplets>
        <keyuniq>0</keyuniq>
        <credit_rate>1.5</credit_rate>
      </analysis_cfg>
      <sb_id>4</sb_id>
    </group_info>
    <subband_desc>
      <number>0</number>
      <center>0</center>
      <base>0</base>
      <sample_rate>9765.625</sample_rate>
    </subband_desc>
    <sb_id>4</sb_id>
  </workunit_header>
)";

TEST(Workunit, ResultStartsWithAByteExactHeaderCopy) {
    slot s;
    s.write("work_unit.zvn", FIXTURE_HEADER);
    s.write("result.zvn", "left over from an earlier run\n");
    std::string err;
    s.run(err);  // the analysis refuses 8 samples afterwards; the copy is written before it
    std::string result = s.read("result.zvn");
    const std::string expected = EXPECTED_RESULT_START;
    EXPECT_EQ(result.substr(0, expected.size()), expected);
}

// More signals than max_signals allows: the run ends as a success with what was found, a
// final checkpoint and no end of the result (no best signals, no closing tag).
TEST(Workunit, ResultOverflowFinishesAsSuccess) {
    slot s;
    std::string gen = std::string(ZVGEN_BIN) + " --set max_signals=2 --spike 500:0:0.2 -o " + s.path("work_unit.zvn");
    ASSERT_EQ(system(gen.c_str()), 0);
    std::string err;
    EXPECT_EQ(s.run(err), 0);
    EXPECT_NE(err.find("Zelvane Informational message -9 result_overflow\n"
                       "NOTE: The number of results detected exceeds the storage space allocated.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("called grelt_finish"), std::string::npos) << err;
    EXPECT_NE(s.read("state.zvn").find("<signal_count>"), std::string::npos);
    std::string result = s.read("result.zvn");
    const std::string last = "</spike>\n";
    ASSERT_GE(result.size(), last.size());
    EXPECT_EQ(result.substr(result.size() - last.size()), last);
    EXPECT_EQ(result.find("<best_spike>"), std::string::npos);
    EXPECT_EQ(result.find("</result>"), std::string::npos);
}

// Starts the program in the slot, kills it as soon as its first checkpoint is on disk and
// returns whether that happened before it ended by itself.
bool kill_after_first_checkpoint(const slot& s) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(s.dir.c_str()) != 0) _exit(127);
        freopen("first_stderr", "w", stderr);
        execl(ZELVANE_BIN, ZELVANE_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    bool checkpointed = false, ended = false;
    test_support::wait_until(
        [&] {
            checkpointed = test_support::file_exists(s.path("state.zvn"));
            ended = !checkpointed && waitpid(pid, nullptr, WNOHANG) == pid;
            return checkpointed || ended;
        },
        60);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return checkpointed;
}

// A run killed after a checkpoint and started again keeps its result file (the header is not
// written twice) and ends with the result file of an uninterrupted run, byte for byte: the
// restart indents its signals as the fresh start did.
TEST(Workunit, RestartAfterACheckpointKeepsTheResult) {
    const std::string init = "<app_init_data>\n<checkpoint_period>1</checkpoint_period>\n</app_init_data>\n";
    slot whole, killed;
    std::string gen = std::string(ZVGEN_BIN) + " --spike 500:0:0.2 --spike 1200:0.05:0.1 -o ";
    ASSERT_EQ(system((gen + whole.path("work_unit.zvn")).c_str()), 0);
    ASSERT_EQ(system((gen + killed.path("work_unit.zvn")).c_str()), 0);
    whole.write("init_data.xml", init);
    killed.write("init_data.xml", init);
    std::string err;
    ASSERT_EQ(whole.run(err), 0) << err;

    ASSERT_TRUE(kill_after_first_checkpoint(killed)) << killed.read("first_stderr");
    ASSERT_EQ(killed.run(err), 0) << err;

    std::string expected = whole.read("result.zvn");
    std::string result = killed.read("result.zvn");
    EXPECT_EQ(result.find("<result>", 1), std::string::npos);
    EXPECT_EQ(err.find("cannot be used"), std::string::npos) << err;  // it continued the first one's file
    EXPECT_TRUE(result == expected);
}

}  // namespace
