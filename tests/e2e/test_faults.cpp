// SPDX-License-Identifier: GPL-3.0-or-later
// Injected file faults (ZELVANE_FAULT="kind:k:errno"): the k-th open, write, flush, sync or
// rename of a stand-alone run on the kept unit all_kinds fails once. Every such run must either
// end with an error status and its message and no marker file, or succeed with the kept result;
// and a restart without the fault, in the same slot, must end with the kept result.
//
// What the sweep covers: every call of each kind in a run without periodic checkpoints (the
// fresh start's header copy and its directory's sync, the result's final write, flush and sync,
// the opens of the start and the end), and in a run that checkpoints at every offer the calls of its first checkpoint
// (the result's flush and sync, the state file's write, flush and syncs, the rename and the slot
// directory's sync), which are the same calls as those of every later checkpoint, and two
// lasting faults (ZELVANE_FAULT="kind:k+:errno"), as a disk that fills makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::file_exists;
using test_support::read_file;

const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";

// The zvgen options of the kept unit all_kinds.
std::vector<std::string> all_kinds_options() {
    return test_support::kept_unit_options(fixtures + "/units", "all_kinds");
}

enum class checkpoints { none, at_every_offer };

struct outcome {
    int status = -1;
    bool fired = false;  // the fault was reached
    std::string err;     // the slot's stderr.txt of this run
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_faults");
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> gen{ZVGEN_BIN};
        const std::vector<std::string> options = all_kinds_options();
        ASSERT_FALSE(options.empty());
        gen.insert(gen.end(), options.begin(), options.end());
        gen.insert(gen.end(), {"-o", dir + "/unit.zvn"});
        ASSERT_EQ(test_support::run_program(dir, gen).status, 0);
        kept = read_file(fixtures + "/all_kinds.zvn");
        ASSERT_FALSE(kept.empty());
    }
    void TearDown() override {
        if (!HasFailure()) test_support::remove_tree(dir);
    }

    // A fresh slot with the work unit; with at_every_offer an init data file whose checkpoint
    // period is 0 (there is no client: the run is stand-alone with that period).
    std::string new_slot(const std::string& name, checkpoints c) {
        const std::string slot = dir + "/" + name;
        test_support::remove_tree(slot);
        std::filesystem::create_directory(slot);
        std::filesystem::copy_file(dir + "/unit.zvn", slot + "/work_unit.zvn");
        if (c == checkpoints::at_every_offer)
            test_support::write_file(slot + "/init_data.xml",
                                     "<app_init_data>\n<checkpoint_period>0</checkpoint_period>\n</app_init_data>\n");
        return slot;
    }

    // One run in slot, with the fault when fault is not empty.
    static outcome run(const std::string& slot, const std::string& fault) {
        std::filesystem::remove(slot + "/stderr.txt");
        std::vector<std::string> argv{ZELVANE_BIN};
        if (!fault.empty()) argv = {"/usr/bin/env", "ZELVANE_FAULT=" + fault, ZELVANE_BIN};
        outcome o;
        o.status = test_support::run_program(slot, argv).status;
        o.err = read_file(slot + "/stderr.txt");
        o.fired = o.err.find("Injected fault: ") != std::string::npos;
        return o;
    }

    // What one faulted run and the restart after it did.
    struct trial {
        std::string fault, slot;
        outcome faulted, restarted;
        bool marker_after_fault = false;
        std::string result_after_fault, result_after_restart;
    };

    static void run_trial(trial& t) {
        t.faulted = run(t.slot, t.fault);
        const std::string marker = t.slot + "/grelt_finish_called";
        t.marker_after_fault = file_exists(marker);
        t.result_after_fault = read_file(t.slot + "/result.zvn");
        std::filesystem::remove(marker);
        t.restarted = run(t.slot, "");
        t.result_after_restart = read_file(t.slot + "/result.zvn");
    }

    // Every fault of the list in a slot of its own, four at a time (much of a run is waiting
    // on its own timer), then each checked: the fault was reached; the run succeeded with the
    // kept result and its marker, or ended with an error status, its message and no marker;
    // the restart ended with the kept result.
    std::vector<trial> sweep(const std::vector<std::string>& faults, checkpoints c) {
        std::vector<trial> trials(faults.size());
        for (size_t i = 0; i < faults.size(); ++i) {
            trials[i].fault = faults[i];
            trials[i].slot = new_slot("slot" + std::to_string(i), c);
        }
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < trials.size();) run_trial(trials[i]);
            });
        for (std::thread& w : workers) w.join();
        for (const trial& t : trials) {
            const outcome& o = t.faulted;
            EXPECT_TRUE(o.fired) << t.fault << ": the run has no such call\n" << o.err;
            if (o.status == 0) {
                EXPECT_TRUE(t.result_after_fault == kept) << t.fault << ": succeeded with another result";
                EXPECT_TRUE(t.marker_after_fault) << t.fault;
            } else {
                EXPECT_NE(o.err.find("Zelvane error " + std::to_string(o.status - 256) + " "), std::string::npos)
                    << t.fault << ": status " << o.status << " without its message\n" << o.err;
                EXPECT_FALSE(t.marker_after_fault) << t.fault;
            }
            EXPECT_EQ(t.restarted.status, 0) << t.fault << ": the restart\n" << t.restarted.err;
            EXPECT_TRUE(t.result_after_restart == kept) << t.fault << ": the restart ended with another result";
        }
        return trials;
    }

    std::string dir, kept;
};

// Every call of a run without periodic checkpoints (the start's opens, header copy and sync of
// the result's directory, without which a power loss could take away the result file that the
// marker announces; the result's final write, flush and sync); the final ones are the write
// error with its message.
TEST_F(Faults, EveryFileCallOfARunWithoutCheckpoints) {
    const std::vector<std::string> faults{"open:1:5",   "open:2:5",   "open:3:5",  "open:4:5", "open:5:5", "open:6:5",
                                          "write:1:28", "write:2:28", "flush:1:5", "sync:1:5", "sync:2:5"};
    const std::vector<trial> trials = sweep(faults, checkpoints::none);
    const std::string final_write_failed =
        "Zelvane error -3 Can't write to file -- disk full?\nfrom outfile.close() in zelv_analyze()\n";
    for (const trial& t : trials) {
        if (t.fault != "write:2:28" && t.fault != "flush:1:5" && t.fault != "sync:2:5") continue;
        EXPECT_EQ(t.faulted.status, 253) << t.fault;
        EXPECT_NE(t.faulted.err.find(final_write_failed), std::string::npos) << t.fault << "\n" << t.faulted.err;
    }
}

// The calls of a checkpoint (the first one of a run that checkpoints at every offer, after the
// start's sync of the result's directory): the result's flush and sync, the state file's write,
// flush and syncs, the rename and the slot directory's sync; every later checkpoint makes the
// same calls. (Checkpoints are taken by the
// clock, so on a loaded machine a k may fall on the end of the run instead: any outcome must
// still be sound.) Then a disk that fills during the run, for writes and for opens (the state
// file's creation fails after the open's retries).
TEST_F(Faults, EveryFileCallOfACheckpoint) {
    const std::vector<std::string> faults{"write:2:28", "write:3:28", "flush:1:5", "flush:2:5",  "sync:1:5",
                                          "sync:2:5",   "sync:3:5",   "sync:4:5",  "sync:5:5", "rename:1:5",
                                          // a disk that fills: every later write or open fails too
                                          "write:3+:28", "open:8+:28"};
    const std::vector<trial> trials = sweep(faults, checkpoints::at_every_offer);
    for (const trial& t : trials) {
        if (t.fault != "sync:5:5") continue;  // the directory's sync after the rename
        EXPECT_EQ(t.faulted.status, 253);
        EXPECT_NE(t.faulted.err.find(
                      "Zelvane error -3 Can't write to file -- disk full?\nin checkpoint()\nFile: zelv\nLine: 554\n"),
                  std::string::npos)
            << t.faulted.err;
    }
}

}  // namespace
