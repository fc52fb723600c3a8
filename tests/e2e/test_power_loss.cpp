// SPDX-License-Identifier: GPL-3.0-or-later
// Power loss: a stand-alone run of the kept unit all_kinds that checkpoints at every offer and
// measures its transform plans records its file operations (ZELVANE_FILE_LOG). From the record
// the test builds, at every sync and rename and at the end, the slots a power loss could leave:
// the directory as its last sync made it with none, some or all of the creates, renames and
// deletes since (in their order), and in every file its data up to its last sync, half of what
// followed, or all of it. Each such slot is started again and must end with the uninterrupted
// run's result or with a clear error, never with status 0 and another result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::read_file;

const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";

// One entry of the record (see platform/fault_injection.h).
struct entry {
    std::string kind;  // open, sync, rename, delete, file
    std::string mode, path, to, bytes;
};

bool next_line(const std::string& text, size_t& pos, std::string& line) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
}

std::vector<entry> read_record(const std::string& text) {
    std::vector<entry> out;
    size_t pos = 0;
    std::string head;
    while (next_line(text, pos, head)) {
        entry e;
        e.kind = head.substr(0, head.find(' '));
        if (!next_line(text, pos, e.path)) break;
        if (e.kind == "open") e.mode = head.substr(5);
        if (e.kind == "rename" && !next_line(text, pos, e.to)) break;
        if (e.kind == "file") {
            const size_t size = std::stoul(head.substr(5));
            e.bytes = text.substr(pos, size);
            pos += size + 1;
        }
        out.push_back(e);
    }
    return out;
}

// The program's files as a power loss can leave them: the data of a file (one inode) up to its
// last sync and as the system held it; a directory's names.
struct inode {
    std::string synced, held;
};
using directory = std::map<std::string, int>;

struct name_change {
    std::string kind, path, to;  // open (a create), rename, delete
    int id = -1;
};

void apply_change(directory& d, const name_change& c) {
    if (c.kind == "open") {
        d[c.path] = c.id;
    } else if (c.kind == "rename") {
        if (d.count(c.path)) d[c.to] = d[c.path];
        d.erase(c.path);
    } else {
        d.erase(c.path);
    }
}

enum class kept { synced, half, all };

std::string contents(const inode& f, kept k) {
    if (k == kept::synced) return f.synced;
    if (k == kept::all) return f.held;
    size_t common = 0;
    while (common < f.synced.size() && common < f.held.size() && f.synced[common] == f.held[common]) ++common;
    return f.held.substr(0, common + (f.held.size() - common) / 2);
}

struct crash_state {
    std::string where;  // for the messages
    std::map<std::string, std::string> files;
};

// The model of the slot while the record is read, and the crash states it allows.
class slot_model {
public:
    void add_existing(const std::string& name, const std::string& bytes) {
        files.push_back({bytes, bytes});
        now[name] = durable[name] = static_cast<int>(files.size()) - 1;
    }

    void read(const entry& e) {
        if (e.kind == "file") {
            if (now.count(e.path)) files[now[e.path]].held = e.bytes;
            return;
        }
        if (e.kind == "open") {
            if (!now.count(e.path)) {
                files.push_back({});
                changes.push_back({"open", e.path, "", static_cast<int>(files.size()) - 1});
                apply_change(now, changes.back());
            }
            if (e.mode.find('w') != std::string::npos) files[now[e.path]].held.clear();
        } else if (e.kind == "sync") {
            if (e.path == ".") {
                durable = now;
                changes.clear();
            } else if (now.count(e.path)) {
                files[now[e.path]].synced = files[now[e.path]].held;
            }
        } else {
            changes.push_back({e.kind, e.path, e.to, -1});
            apply_change(now, changes.back());
        }
    }

    // Every state a power loss at this moment can leave.
    void crash(const std::string& where, std::map<std::string, crash_state>& out) const {
        for (size_t m = 0; m <= changes.size(); ++m) {
            directory d = durable;
            for (size_t k = 0; k < m; ++k) apply_change(d, changes[k]);
            for (kept k : {kept::synced, kept::half, kept::all}) {
                crash_state s;
                s.where = where + ", " + std::to_string(m) + " of " + std::to_string(changes.size()) +
                          " name changes, " + (k == kept::synced ? "synced data" : k == kept::half ? "half" : "all");
                // The program never reads its temporary files (it writes them whole and renames
                // them): states that differ only in those are one state for it.
                std::string key;
                for (const auto& [name, id] : d) {
                    s.files[name] = contents(files[id], k);
                    if (name.find(".tmp") == std::string::npos)
                        key += name + '\n' + std::to_string(s.files[name].size()) + '\n' + s.files[name];
                }
                out.emplace(key, s);
            }
        }
    }

    directory now;

private:
    std::vector<inode> files;
    directory durable;
    std::vector<name_change> changes;  // since the last sync of the directory
};

class PowerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_power_loss");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (!HasFailure()) test_support::remove_tree(dir);
    }

    // zelvane in slot with measured plans kept in the slot itself (the plan file is part of the
    // record; measuring takes seconds).
    test_support::run_result run(const std::string& slot, const std::string& record = "") {
        std::vector<std::string> argv{"/usr/bin/env", "ZELVANE_FFT_PLANS=measure", "ZELVANE_PLAN_DIR=."};
        if (!record.empty()) argv.push_back("ZELVANE_FILE_LOG=" + record);
        argv.push_back(ZELVANE_BIN);
        return test_support::run_program(slot, argv);
    }

    // A new slot whose work unit is the kept unit all_kinds.
    void make_slot(const std::string& slot) {
        std::filesystem::create_directory(slot);
        std::vector<std::string> gen{ZVGEN_BIN};
        const std::vector<std::string> options = test_support::kept_unit_options(fixtures + "/units", "all_kinds");
        ASSERT_FALSE(options.empty());
        gen.insert(gen.end(), options.begin(), options.end());
        gen.insert(gen.end(), {"-o", slot + "/work_unit.zvn"});
        ASSERT_EQ(test_support::run_program(dir, gen).status, 0);
    }

    std::string dir;
};

TEST_F(PowerLoss, EveryCrashStateRestartsToTheResultOrAClearError) {
    const std::string rec = dir + "/recorded";
    ASSERT_NO_FATAL_FAILURE(make_slot(rec));
    const std::string init = "<app_init_data>\n<checkpoint_period>0</checkpoint_period>\n</app_init_data>\n";
    test_support::write_file(rec + "/init_data.xml", init);
    slot_model model;
    model.add_existing("work_unit.zvn", read_file(rec + "/work_unit.zvn"));
    model.add_existing("init_data.xml", init);

    ASSERT_EQ(run(rec, dir + "/record").status, 0) << read_file(rec + "/stderr.txt");
    const std::string reference = read_file(rec + "/result.zvn");
    ASSERT_NE(reference.find("</result>"), std::string::npos);

    const std::vector<entry> record = read_record(read_file(dir + "/record"));
    std::map<std::string, crash_state> states;
    int points = 0;
    bool plan_file = false, state_file = false;
    for (const entry& e : record) {
        if (e.kind == "sync" || e.kind == "rename") {
            model.crash("before " + e.kind + " " + e.path + (e.to.empty() ? "" : " to " + e.to), states);
            ++points;
        }
        if (e.kind == "rename") {
            plan_file = plan_file || e.to.find("zelvane_fft_plans") != std::string::npos;
            state_file = state_file || e.to == "state.zvn";
        }
        model.read(e);
    }
    // After the end: what the system held then.
    for (const auto& [name, id] : model.now) {
        (void)id;
        entry e{"file", "", name, "", read_file(rec + "/" + name)};
        model.read(e);
    }
    model.crash("after the end", states);
    ++points;
    // The record holds the plan file's and the checkpoint's writes.
    EXPECT_TRUE(plan_file) << "no plan file was made";
    EXPECT_TRUE(state_file) << "no checkpoint was made";
    std::printf("%d crash points, %zu distinct crash states\n", points, states.size());

    struct trial {
        const crash_state* state;
        std::string slot;
        test_support::run_result out;
        std::string err, result;
    };
    std::vector<trial> trials;
    int k = 0;
    for (const auto& [key, s] : states) trials.push_back({&s, dir + "/crash" + std::to_string(k++), {}, "", ""});
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < trials.size();) {
                trial& t = trials[i];
                std::filesystem::create_directory(t.slot);
                for (const auto& [name, bytes] : t.state->files) test_support::write_file(t.slot + "/" + name, bytes);
                t.out = run(t.slot);
                t.err = read_file(t.slot + "/stderr.txt");
                t.result = read_file(t.slot + "/result.zvn");
            }
        });
    for (std::thread& w : workers) w.join();

    for (const trial& t : trials) {
        if (t.out.status != 0) {
            EXPECT_NE(t.err.find("Zelvane error "), std::string::npos)
                << t.state->where << ": status " << t.out.status << " without a message\n" << t.err;
            continue;
        }
        if (t.result == reference) continue;
        // A slot whose plan file was lost starts afresh with plans measured again, whose
        // transforms may differ in their last bits: the same signals within the default tolerance.
        const bool new_plans = t.err.find("Measuring the transform plans") != std::string::npos;
        EXPECT_TRUE(new_plans) << t.state->where << ": status 0 with another result\n" << t.err;
        if (!new_plans) continue;
        const test_support::run_result cmp =
            test_support::run_program(dir, {ZVRES_BIN, "compare", rec + "/result.zvn", t.slot + "/result.zvn"});
        EXPECT_EQ(cmp.status, 0) << t.state->where << ": status 0 with another result\n" << cmp.out << t.err;
    }
}

// A run that makes no checkpoint (stand-alone: the default period outlasts it) announces its
// result with the marker at the end. A power loss after that end must leave the whole result:
// the result file's name on the disk as well as its data.
TEST_F(PowerLoss, TheResultTheEndAnnouncesOutlivesAPowerLossAfterIt) {
    const std::string rec = dir + "/recorded";
    ASSERT_NO_FATAL_FAILURE(make_slot(rec));
    slot_model model;
    model.add_existing("work_unit.zvn", read_file(rec + "/work_unit.zvn"));

    ASSERT_EQ(run(rec, dir + "/record").status, 0) << read_file(rec + "/stderr.txt");
    ASSERT_TRUE(test_support::file_exists(rec + "/grelt_finish_called"));
    ASSERT_FALSE(test_support::file_exists(rec + "/state.zvn")) << "the run made a checkpoint";
    const std::string reference = read_file(rec + "/result.zvn");
    ASSERT_NE(reference.find("</result>"), std::string::npos);

    for (const entry& e : read_record(read_file(dir + "/record"))) model.read(e);
    for (const auto& [name, id] : model.now) {
        (void)id;
        model.read(entry{"file", "", name, "", read_file(rec + "/" + name)});
    }
    std::map<std::string, crash_state> states;
    model.crash("after the end", states);
    for (const auto& [key, s] : states) {
        (void)key;
        const auto result = s.files.find("result.zvn");
        EXPECT_TRUE(result != s.files.end() && result->second == reference) << s.where << ": the result is lost";
    }
}

}  // namespace
