// SPDX-License-Identifier: GPL-3.0-or-later
// Kill and restart: zelvane under zvhost with a one-second checkpoint period is killed with
// SIGKILL at random instants, during a checkpoint and after the last pair, restarted in the same
// slot each time, and must end with the result file of a run that was never interrupted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

using test_support::last_flopcounter;
using test_support::read_file;

bool exists(const std::string& path) { return test_support::file_exists(path); }

timespec wall_now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Whether path was written after the instant t.
bool modified_since(const std::string& path, const timespec& t) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return st.st_mtim.tv_sec > t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec > t.tv_nsec);
}

pid_t start(const std::vector<std::string>& args, const std::string& log) {
    return test_support::start_logged(args, log);
}

int wait_status(pid_t pid) { return test_support::wait_child(pid); }

int run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = start(args, log);
    return pid > 0 ? wait_status(pid) : -1;
}

// The text of element tag (e.g. "<batch_slices>") in a state file's text, or empty.
std::string element(const std::string& state, const std::string& tag) {
    const size_t at = state.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    return state.substr(from, state.find('<', from) - from);
}

// text with the first element tag's value replaced.
std::string with_element(std::string text, const std::string& tag, const std::string& value) {
    const size_t from = text.find(tag) + tag.size();
    return text.replace(from, text.find('<', from) - from, value);
}

// text without the lines that start with one of the prefixes.
std::string without_lines(const std::string& text, const std::vector<std::string>& prefixes) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool drop = false;
        for (const std::string& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
        if (!drop) out += line + "\n";
    }
    return out;
}

// The message of a restart that does not use the state file, up to the reason.
const char* const NOT_USED = "The checkpoint in state.zvn cannot be used (";

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("restart_test");
        ASSERT_FALSE(dir.empty());
        log = dir + "/log.txt";
        wu = dir + "/wu.zvn";
        // A tiny work unit with about 2000 pairs (seconds, so that one-second checkpoints fall
        // all over the walk and inside the power-over-time phases) and injected tones, pulses and
        // a triplet that give a few thousand spikes, pulses and triplets to keep exactly once.
        ASSERT_EQ(run({ZVGEN_BIN, "--preset", "tiny", "--set", "spike_thresh=30", "--set", "max_signals=100000",
                       "--chirp", "0:65528", "--chirp", "3:65528", "--pulse", "2384.2:0:0.2:2:0.3:10", "--triplet",
                       "3337.9:0:0.25:13:1:0.21", "--gaussian", "1430.5:0:0.1:13", "-o", wu},
                      log),
                  0);
    }
    void TearDown() override {
        if (HasFailure()) {
            const std::string text = read_file(log);
            std::printf("%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        }
        test_support::remove_tree(dir);
    }

    // A slot and its project directory copied under another name, for another restart from the
    // same checkpoint (zvhost writes the slot's links anew at every start).
    void copy_slot(const std::string& from, const std::string& to) {
        namespace fs = std::filesystem;
        for (const char* tail : {"", "-project"})
            fs::copy(dir + "/" + from + tail, dir + "/" + to + tail, fs::copy_options::recursive);
    }

    // A work unit of the kept 1f4ef0b checkpoint's options, as path.
    void make_unit(const std::string& options_file, const std::string& path) {
        std::vector<std::string> args = {ZVGEN_BIN};
        for (const std::string& o : test_support::kept_unit_options(options_file, "unit")) args.push_back(o);
        args.insert(args.end(), {"-o", path});
        ASSERT_EQ(run(args, log), 0);
    }

    std::vector<std::string> host(const std::string& slot) { return host(slot, wu); }
    std::vector<std::string> host(const std::string& slot, const std::string& unit) {
        return host_in(slot, slot + "-project", unit);
    }

    // A run in slot whose project directory (where the kept plan file lives) is project.
    std::vector<std::string> host_in(const std::string& slot, const std::string& project) {
        return host_in(slot, project, wu);
    }
    std::vector<std::string> host_in(const std::string& slot, const std::string& project, const std::string& unit) {
        return {ZVHOST_BIN, "run", unit, "--slot", dir + "/" + slot, "--project", dir + "/" + project,
                "--checkpoint-period", "1", "--plain"};
    }

    // Starts args and kills the application once it has written a checkpoint in slot; true when
    // it was killed then (not ended by itself before).
    bool kill_after_checkpoint(const std::vector<std::string>& args, const std::string& slot) {
        const pid_t zvhost = start(args, log);
        if (zvhost <= 0) return false;
        pid_t app = 0;
        const bool checkpointed = test_support::wait_until(
            [&] {
                if (!app) app = test_support::application_in(dir + "/" + slot);
                return exists(dir + "/" + slot + "/state.zvn") || waitpid(zvhost, nullptr, WNOHANG) != 0;
            },
            120);
        const bool killed = checkpointed && app && exists(dir + "/" + slot + "/state.zvn") && kill(app, SIGKILL) == 0;
        wait_status(zvhost);
        return killed;
    }

    std::string dir, log, wu;
};

// How one run of the soak is ended.
enum class kill_when { at_random, in_checkpoint, after_last_pair };

TEST_F(Restart, KillsAtAnyInstantLoseAndDuplicateNothing) {
    const auto ref_start = clock_type::now();
    ASSERT_EQ(run(host("ref"), log), 0);
    const double ref_seconds = std::chrono::duration<double>(clock_type::now() - ref_start).count();
    const std::string reference = dir + "/ref-project/result.zvn";
    const std::string expected = read_file(reference);
    for (const char* kind : {"<spike>", "<pulse>", "<triplet>"})
        ASSERT_NE(expected.find(kind), std::string::npos) << "the reference run found no " << kind;

    const std::string slot = dir + "/soak";
    const std::string result = slot + "-project/result.zvn";
    const unsigned seed = static_cast<unsigned>(getpid());
    std::mt19937 random(seed);
    // Every fourth kill waits for a checkpoint in progress, every fourth for the end of the
    // result file; the others fall at random instants of a run as long as the last one that
    // ended by itself.
    double run_seconds = ref_seconds;
    int kills = 0;
    int kills_in_checkpoint = 0;
    int kills_after_last_pair = 0;
    for (int attempt = 0; kills < 12 && attempt < 30; ++attempt) {
        const kill_when when = attempt % 4 == 1 ? kill_when::in_checkpoint
                               : attempt % 4 == 3 ? kill_when::after_last_pair
                                                  : kill_when::at_random;
        std::uniform_real_distribution<double> delay(0.05, 0.95 * run_seconds);
        pid_t zvhost = start(host("soak"), log);
        ASSERT_GT(zvhost, 0);
        const auto started = clock_type::now();
        const timespec run_began = wall_now();
        const auto deadline = started + std::chrono::milliseconds(static_cast<int>(delay(random) * 1000));
        pid_t app = 0;
        auto next_look = started;  // for the application: a look through /proc can take ms
        bool fire = false;
        // Poll fast, so that a kill can land inside a checkpoint's short window.
        while (!fire && waitpid(zvhost, nullptr, WNOHANG) == 0) {
            if (!app && clock_type::now() >= next_look) {
                app = test_support::application_in(slot);
                next_look = clock_type::now() + std::chrono::milliseconds(5);
            }
            switch (when) {
            case kill_when::at_random:  // once the application is to be seen (under Wine a moment)
                fire = app && clock_type::now() >= deadline;
                break;
            case kill_when::in_checkpoint:
                fire = exists(slot + "/state.zvn.tmp");
                break;
            case kill_when::after_last_pair:
                // The ending of an earlier run stays until this run has restored its state.
                fire = modified_since(result, run_began) && read_file(result).find("</result>") != std::string::npos;
                break;
            }
            if (!fire) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (fire && app && kill(app, SIGKILL) == 0) {
            ++kills;
            kills_in_checkpoint += when == kill_when::in_checkpoint;
            kills_after_last_pair += when == kill_when::after_last_pair;
            wait_status(zvhost);
        } else {
            if (fire) wait_status(zvhost);
            run_seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        }
    }
    EXPECT_GE(kills_after_last_pair, 1) << "seed " << seed;
    std::printf("kills: %d (%d during a checkpoint, %d after the last pair)\n", kills, kills_in_checkpoint,
                kills_after_last_pair);
    EXPECT_GE(kills, 10) << "seed " << seed;

    // The last restart runs to the end.
    ASSERT_EQ(run(host("soak"), log), 0) << "seed " << seed;
    const std::string compare = dir + "/compare.txt";
    EXPECT_EQ(run({ZVRES_BIN, "compare", reference, result, "--rtol", "0", "--pot-atol", "0"}, compare), 0)
        << "seed " << seed << "\n" << read_file(compare);
    const std::string text = read_file(result);
    EXPECT_EQ(text.find("</result>"), text.size() - 9);
    EXPECT_EQ(text.find("<best_spike>"), text.rfind("<best_spike>"));
    // The restarts claim the operations of the uninterrupted run, not those they did twice.
    EXPECT_EQ(last_flopcounter(slot), last_flopcounter(dir + "/ref")) << "seed " << seed;
}

// A unit whose plan from pair 80 on (length 32768 at chirps up to 20 Hz/s) is one spike-only
// batch of several seconds, in which the drifting tone gives spikes, with pulses and a triplet
// before it; and a run of it killed inside that batch, after two slices or more, so that a
// restart is seen to skip work. Returns the state file of the kill (empty when the run ended
// first).
class BatchRestart : public Restart {
protected:
    void SetUp() override {
        Restart::SetUp();
        unit = dir + "/batch.zvn";
        ASSERT_EQ(run({ZVGEN_BIN, "--preset", "tiny", "--set", "spike_thresh=30", "--chirp", "0:65528", "--chirp",
                       "20:32768", "--spike", "476.837:0.5:0.06", "--pulse", "2384.2:0:0.2:2:0.3:10", "--triplet",
                       "3337.9:0:0.25:13:1:0.21", "-o", unit},
                      log),
                  0);
        ASSERT_EQ(run(host("ref", unit), log), 0);
        expected = read_file(dir + "/ref-project/result.zvn");
        ASSERT_NE(expected.find("<triplet>"), std::string::npos);
    }

    std::string kill_inside_batch(const std::string& slot) {
        const pid_t zvhost = start(host(slot, unit), log);
        if (zvhost <= 0) return "";
        const std::string state = dir + "/" + slot + "/state.zvn";
        pid_t app = 0;
        bool inside_batch = false, ended = false;
        // (The single spike-only pairs before the batch take checkpoints between their slices
        // too.) The kill follows at once, before the next checkpoint a second later.
        test_support::wait_until(
            [&] {
                if (!app) app = test_support::application_in(dir + "/" + slot);
                const std::string text = read_file(state);
                inside_batch = text.find("<batch_pair>80<") != std::string::npos &&
                               text.find("<batch_slices>1<") == std::string::npos;
                if (inside_batch && app) kill(app, SIGKILL);
                ended = !inside_batch && waitpid(zvhost, nullptr, WNOHANG) == zvhost;
                return inside_batch || ended;
            },
            120);
        if (app) kill(app, SIGKILL);
        if (!ended) wait_status(zvhost);
        return inside_batch ? read_file(state) : "";  // the last one on disk
    }

    std::string unit, expected;
};

// The restart continues the batch where the checkpoint left it: the result is byte for byte
// the uninterrupted run's, and so is the operation count. A reader that knows no batches (an
// earlier release after a downgrade: the same file without the elements it did not know) finds
// the head of the batch's start, cuts the result back there and redoes the whole batch, also
// to the uninterrupted result, though spikes of the batch were in the result file at the kill.
TEST_F(BatchRestart, AKillInsideASpikeOnlyBatchLosesAtMostOneSlice) {
    const std::string at_kill = kill_inside_batch("killed");
    ASSERT_FALSE(at_kill.empty());
    EXPECT_NE(at_kill.find("<ncfft>79</ncfft>\n"), std::string::npos) << at_kill;  // the batch's start
    ASSERT_GT(std::stoi(element(at_kill, "<batch_signal_count>")), std::stoi(element(at_kill, "<signal_count>")))
        << at_kill;
    copy_slot("killed", "earlier");

    ASSERT_EQ(run(host("killed", unit), log), 0);
    EXPECT_TRUE(read_file(dir + "/killed-project/result.zvn") == expected);
    EXPECT_EQ(last_flopcounter(dir + "/killed"), last_flopcounter(dir + "/ref"));
    // The restart went on from the checkpoint's progress, not from the start of the batch.
    const double prog = std::stod(element(at_kill, "<batch_prog>"));
    char restarted[64];
    std::snprintf(restarted, sizeof restarted, "Restarted at %.2f percent.", prog * 100);
    EXPECT_NE(read_file(dir + "/killed/stderr.txt").find(restarted), std::string::npos) << restarted;

    test_support::write_file(dir + "/earlier/state.zvn",
                             without_lines(at_kill, {"<batch_", "<flops_exact>", "<slice_chirp>", "<fft_plans>",
                                                     "<state_sum>", "<state_end/>"}));
    ASSERT_EQ(run(host("earlier", unit), log), 0);
    const std::string err = read_file(dir + "/earlier/stderr.txt");
    EXPECT_EQ(err.find(NOT_USED), std::string::npos) << err;
    EXPECT_NE(err.find("Restarted at"), std::string::npos) << err;
    EXPECT_TRUE(read_file(dir + "/earlier-project/result.zvn") == expected);
}

// A state file edited so that it stays plausible (the slices done, the batch's pair moved with
// the head's, the batch elements gone or doubled, the result length lowered) is not used: the
// restart says so, starts afresh and ends with the uninterrupted result.
TEST_F(BatchRestart, EditedStateFilesStartAfresh) {
    const std::string at_kill = kill_inside_batch("killed");
    ASSERT_FALSE(at_kill.empty());
    const int slices = std::stoi(element(at_kill, "<batch_slices>"));
    const int pair = std::stoi(element(at_kill, "<batch_pair>"));
    const long long result_len = std::stoll(element(at_kill, "<result_len>"));
    std::vector<std::pair<std::string, std::string>> edits;
    for (int k : {slices - 1, 1, 7})
        if (k != slices)
            edits.push_back({"batch_slices " + std::to_string(k), with_element(at_kill, "<batch_slices>", std::to_string(k))});
    edits.push_back({"batch_pair and ncfft moved by one",
                     with_element(with_element(at_kill, "<batch_pair>", std::to_string(pair + 1)), "<ncfft>",
                                  std::to_string(pair))});
    edits.push_back({"batch lines deleted", without_lines(at_kill, {"<batch_pair>", "<batch_slices>"})});
    edits.push_back({"a second batch_slices", std::string(at_kill).insert(at_kill.find("<batch_slices>"),
                                                                          "<batch_slices>" + std::to_string(slices) +
                                                                              "</batch_slices>\n")});
    for (long long lower : {1, 100})
        edits.push_back({"result_len lowered by " + std::to_string(lower),
                         with_element(at_kill, "<result_len>", std::to_string(result_len - lower))});

    for (size_t e = 0; e < edits.size(); ++e) {
        SCOPED_TRACE(edits[e].first);
        const std::string slot = "edit" + std::to_string(e);
        copy_slot("killed", slot);
        test_support::write_file(dir + "/" + slot + "/state.zvn", edits[e].second);
        ASSERT_EQ(run(host(slot, unit), log), 0);
        const std::string err = read_file(dir + "/" + slot + "/stderr.txt");
        EXPECT_NE(err.find(NOT_USED), std::string::npos) << err;
        EXPECT_NE(err.find("): starting the work unit afresh.\n"), std::string::npos) << err;
        EXPECT_TRUE(read_file(dir + "/" + slot + "-project/result.zvn") == expected);
    }
}

// The checkpoint of the previous release (tests/fixtures/state_1f4ef0b: made by commit 1f4ef0b
// inside a pulse phase, with the result file it left) is taken up, and the run ends with the
// uninterrupted result. That release wrote no checksum: a lowered result length is caught by the
// result file, a file cut after a block's closing line by the triplets the result holds.
TEST_F(Restart, TheEarlierReleasesCheckpointIsTakenUp) {
    const std::string fixture = std::string(TEST_SOURCE_DIR) + "/fixtures/state_1f4ef0b";
    const std::string unit = dir + "/unit.zvn";
    make_unit(fixture + "/options", unit);
    ASSERT_EQ(run(host("ref", unit), log), 0);
    const std::string expected = read_file(dir + "/ref-project/result.zvn");
    const std::string state = read_file(fixture + "/state.zvn");
    const long long result_len = std::stoll(element(state, "<result_len>"));
    const std::string cut_after_pulse = state.substr(0, state.find("<best_triplet>\n"));

    struct row {
        const char* what;
        std::string state;
        const char* message;  // null: taken up
    } rows[] = {
        {"as made", state, nullptr},
        {"result_len lowered by 1", with_element(state, "<result_len>", std::to_string(result_len - 1)),
         "its result length does not end a record of the result file"},
        {"result_len lowered by 100", with_element(state, "<result_len>", std::to_string(result_len - 100)),
         "its result length does not end a record of the result file"},
        {"cut after the pulse block", cut_after_pulse, "it is cut short"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string slot = std::string("old") + std::to_string(&r - rows);
        for (const char* tail : {"", "-project"}) std::filesystem::create_directories(dir + "/" + slot + tail);
        test_support::write_file(dir + "/" + slot + "/state.zvn", r.state);
        test_support::write_file(dir + "/" + slot + "-project/result.zvn", read_file(fixture + "/result.zvn"));
        ASSERT_EQ(run(host(slot, unit), log), 0);
        const std::string err = read_file(dir + "/" + slot + "/stderr.txt");
        if (r.message) {
            EXPECT_NE(err.find(std::string(NOT_USED) + r.message + "): starting the work unit afresh.\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err.find(NOT_USED), std::string::npos) << err;
            EXPECT_NE(err.find("Restarted at 13.64 percent."), std::string::npos) << err;
        }
        EXPECT_TRUE(read_file(dir + "/" + slot + "-project/result.zvn") == expected);
    }
}

// One line of zvhost --status-log: the seconds run, the CPU time, that of the last checkpoint
// and the fraction done (-1 when the message had none).
struct status_line {
    double run, cpu, checkpoint_cpu, fraction;
};

std::vector<status_line> status_log(const std::string& path) {
    std::vector<status_line> out;
    std::istringstream in(read_file(path));
    double run = 0, cpu = 0, ckpt = 0, fraction = 0, left = 0;
    while (in >> run >> cpu >> ckpt >> fraction >> left) out.push_back({run, cpu, ckpt, fraction});
    return out;
}

// The fraction done a restart loses is the work lost since its checkpoint: killed inside a long
// spike-only batch, a second or more of CPU time after its last checkpoint, the restart's
// fraction done at its start (its first two reports carried back to its CPU time 0: a status
// message comes once a second) is below the last one of the killed run by the share of the CPU
// time between that checkpoint and that report, within 0.05.
TEST_F(Restart, ARestartLosesTheFractionOfTheWorkItLoses) {
    const std::string unit = dir + "/batch.zvn";
    ASSERT_EQ(run({ZVGEN_BIN, "--preset", "tiny", "--set", "spike_thresh=30", "--chirp", "0:65528", "--chirp",
                   "60:32768", "--spike", "476.837:0.5:0.06", "--pulse", "2384.2:0:0.2:2:0.3:10", "--triplet",
                   "3337.9:0:0.25:13:1:0.21", "-o", unit},
                  log),
              0);
    // Checkpoints at least 5 s apart; a checkpoint comes after the last status message that
    // names the one before it, and the kill less than 4 s after that message, before the next
    // checkpoint whatever the load.
    auto with_log = [&](const std::string& name) {
        std::vector<std::string> args = host("killed", unit);
        args[args.size() - 2] = "5";  // --checkpoint-period
        args.insert(args.end(), {"--status-log", dir + "/" + name});
        return args;
    };
    const pid_t zvhost = start(with_log("killed.log"), log);
    ASSERT_GT(zvhost, 0);
    pid_t app = 0;
    status_line last{-1, -1, -1, -1};
    test_support::wait_until(
        [&] {
            if (!app) app = test_support::application_in(dir + "/killed");
            const std::vector<status_line> lines = status_log(dir + "/killed.log");
            if (!app || lines.size() < 2) return waitpid(zvhost, nullptr, WNOHANG) == zvhost;
            const status_line& now = lines.back();
            size_t first = lines.size() - 1;  // the first message that names this checkpoint
            while (first > 0 && lines[first - 1].checkpoint_cpu == now.checkpoint_cpu) --first;
            const bool in_time = first > 0 && now.run - lines[first - 1].run < 4;
            if (now.checkpoint_cpu > 0 && in_time && now.cpu - now.checkpoint_cpu >= 0.8 && now.fraction > 0.2 &&
                now.fraction < 0.9 && kill(app, SIGKILL) == 0)
                last = now;
            return last.fraction >= 0 || waitpid(zvhost, nullptr, WNOHANG) == zvhost;
        },
        120);
    if (last.fraction >= 0) wait_status(zvhost);
    ASSERT_GE(last.fraction, 0) << "no report a second after a checkpoint\n" << read_file(dir + "/killed.log");

    ASSERT_EQ(run(with_log("restarted.log"), log), 0);
    const std::vector<status_line> lines = status_log(dir + "/restarted.log");
    std::vector<status_line> reports;
    for (const status_line& l : lines)
        if (l.fraction >= 0 && l.fraction < 1) reports.push_back(l);
    ASSERT_GE(reports.size(), 2u) << read_file(dir + "/restarted.log");
    const status_line &a = reports[0], &b = reports[1];
    const double at_start = a.fraction - (b.fraction - a.fraction) / (b.cpu - a.cpu) * a.cpu;
    // The whole run's CPU time: up to the checkpoint, then the restart's.
    const double total = last.checkpoint_cpu + lines.back().cpu;
    std::printf("lost %.4f of the fraction done for %.4f of the CPU time\n", last.fraction - at_start,
                (last.cpu - last.checkpoint_cpu) / total);
    EXPECT_NEAR(last.fraction - at_start, (last.cpu - last.checkpoint_cpu) / total, 0.05)
        << read_file(dir + "/killed.log") << "--\n" << read_file(dir + "/restarted.log");
}

// Kept measured plans: every start in a project uses the plan file made by the first one, so a
// killed and restarted run computes the same bits as an uninterrupted one.
TEST_F(Restart, KeptPlansGiveARestartTheSameBits) {
    setenv("ZELVANE_FFT_PLANS", "measure", 1);
    const std::string plans = dir + "/plans";
    setenv("ZELVANE_PLAN_DIR", plans.c_str(), 1);
    ASSERT_EQ(run(host_in("ref", "machine"), log), 0);
    EXPECT_NE(read_file(dir + "/ref/stderr.txt").find("Measuring the transform plans"), std::string::npos);
    ASSERT_NE(test_support::plan_file_in(plans), "");
    EXPECT_EQ(test_support::plan_file_in(dir + "/machine"), "");
    const std::string reference = dir + "/reference.zvn";
    ASSERT_EQ(std::rename((dir + "/machine/result.zvn").c_str(), reference.c_str()), 0);
    ASSERT_TRUE(kill_after_checkpoint(host_in("soak", "machine"), "soak"));
    EXPECT_NE(read_file(dir + "/soak/state.zvn").find("<fft_plans>"), std::string::npos);
    ASSERT_EQ(run(host_in("soak", "machine"), log), 0);
    const std::string err = read_file(dir + "/soak/stderr.txt");
    EXPECT_EQ(err.find("Measuring the transform plans"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be used"), std::string::npos) << err;
    // The same signals with the same bits (a restart may write them in another order).
    const std::string compare = dir + "/compare.txt";
    EXPECT_EQ(run({ZVRES_BIN, "compare", reference, dir + "/machine/result.zvn", "--rtol", "0", "--pot-atol", "0"},
                  compare),
              0)
        << read_file(compare);
}

// A checkpoint whose plan file is gone starts afresh with new plans, and a checkpoint of
// estimated plans continues with estimated plans even where kept plans are the default.
TEST_F(Restart, CheckpointKeepsItsPlansOrStartsAfresh) {
    setenv("ZELVANE_FFT_PLANS", "estimate", 1);
    const std::string plans = dir + "/plans";
    setenv("ZELVANE_PLAN_DIR", plans.c_str(), 1);
    ASSERT_EQ(run(host("estimated"), log), 0);
    const std::string estimated = dir + "/estimated-project/result.zvn";
    const std::string compare = dir + "/compare.txt";
    ASSERT_TRUE(kill_after_checkpoint(host("mixed"), "mixed"));
    EXPECT_NE(read_file(dir + "/mixed/state.zvn").find("<fft_plans>estimate</fft_plans>"), std::string::npos);
    setenv("ZELVANE_FFT_PLANS", "measure", 1);
    ASSERT_EQ(run(host("mixed"), log), 0);
    EXPECT_EQ(run({ZVRES_BIN, "compare", estimated, dir + "/mixed-project/result.zvn", "--rtol", "0", "--pot-atol",
                   "0"},
                  compare),
              0)
        << read_file(compare);
    EXPECT_EQ(test_support::plan_file_in(plans), "");

    ASSERT_TRUE(kill_after_checkpoint(host("gone"), "gone"));
    const std::string plan_file = test_support::plan_file_in(plans);
    ASSERT_NE(plan_file, "");
    ASSERT_EQ(std::remove(plan_file.c_str()), 0);
    ASSERT_EQ(run(host("gone"), log), 0);
    const std::string err = read_file(dir + "/gone/stderr.txt");
    EXPECT_NE(err.find("The checkpoint in state.zvn cannot be used (the plan file it was made with cannot be "
                       "used): starting the work unit afresh."),
              std::string::npos)
        << err;
    EXPECT_EQ(run({ZVRES_BIN, "compare", estimated, dir + "/gone-project/result.zvn"},
                  compare),
              0)
        << read_file(compare);
}

}  // namespace
