// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost campaign --slurm against a real one-node Slurm that the test starts itself (munged,
// slurmctld and slurmd with a configuration in a scratch directory) and stops at its end:
// eight small units as one job array, one task cancelled with scancel and resubmitted, and
// every result equal to its unit's stand-alone one. Skipped, with the reason, where Slurm
// cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::read_file;

// Takes zvhost's job array submission through a full cycle on daemons that the fixture owns.
// start_slurm finds the programs, writes the key and the configuration, starts the daemons and
// points SLURM_CONF at them, so that the Slurm clients, also those zvhost calls, reach this
// instance. If that fails, the reason is left in why and the test is skipped. The test makes the
// reference results first, then submits, cancels, submits again and compares, polling squeue until
// the array is gone before it looks at results.
const int UNITS = 8;

// Looks in fixed directories and not in PATH, which often lacks the sbin ones for ordinary users.
// path is overwritten at each try, so after a false it holds the last candidate and not an empty
// string.
bool on_path(const std::string& name, std::string& path) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The output of a command (standard output and error together), and its status.
test_support::run_result command(const std::string& dir, const std::vector<std::string>& argv) {
    return test_support::run_program(dir, argv);
}

class CampaignSlurm : public testing::Test {
protected:
    std::string dir, units, out, why;
    // In the order of their start, which TearDown reverses.
    std::vector<pid_t> daemons;
    std::string munged, slurmctld, slurmd, sbatch, squeue, scancel, sinfo;

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_campaign_slurm");
        ASSERT_NE(dir, "");
        units = dir + "/units";
        out = dir + "/out";
        // A skip here leaves out the test body but TearDown still runs, so daemons that did start
        // are stopped.
        if (!start_slurm()) GTEST_SKIP() << "Slurm cannot start here: " << why;
    }
    void TearDown() override {
        // sinfo is empty when a program was missing, and then there may be no scancel to call.
        if (!sinfo.empty()) command(dir, {scancel, "--full", "--name=zvhost-campaign"});
        // munged, started first, is stopped last because the other two authenticate through it.
        // Each is waited for, so none still writes to the directory when it is removed.
        for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) {
            ::kill(*it, SIGTERM);
            test_support::wait_child(*it);
        }
        ASSERT_TRUE(test_support::remove_tree(dir));
    }

    bool start_slurm() {
        for (auto [name, path] : {std::pair<const char*, std::string*>{"munged", &munged}, {"slurmctld", &slurmctld},
                                  {"slurmd", &slurmd}, {"sbatch", &sbatch}, {"squeue", &squeue},
                                  {"scancel", &scancel}, {"sinfo", &sinfo}})
            if (!on_path(name, *path)) {
                why = std::string(name) + " is not installed (scripts/bootstrap slurm)";
                // on_path leaves a path behind even when it finds nothing, so sinfo has to be
                // cleared for TearDown's test to work.
                sinfo.clear();
                return false;
            }
        char host[256] = {};
        // One byte less than the buffer: the last stays zero and ends a name that was cut.
        gethostname(host, sizeof host - 1);
        std::string node = host;
        // Slurm knows nodes by their short name: "node7.lab" becomes "node7", and a name without a
        // dot stays whole.
        node = node.substr(0, node.find('.'));
        const std::string key = dir + "/munge.key";
        std::string bytes(1024, 0);
        std::random_device seed;
        for (char& c : bytes) c = static_cast<char>(seed());
        test_support::write_file(key, bytes);
        // munged objects to a key that others can read.
        chmod(key.c_str(), 0400);
        // munged wants the directory of its socket to be searchable by all users, which a private
        // temporary directory is not.
        chmod(dir.c_str(), 0755);
        // -F here and -D below keep the daemons in the foreground, so the recorded pids stay
        // theirs and TearDown can signal and reap them.
        daemons.push_back(test_support::start_logged(
            {munged, "-F", "-f", "--socket=" + dir + "/munge.sock", "--key-file=" + key, "--pid-file=" + dir + "/munged.pid",
             "--log-file=" + dir + "/munged.log", "--seed-file=" + dir + "/munged.seed"},
            dir + "/munged.out"));
        std::mt19937 random(seed());
        // From 20000 to 39999, with slurmd on the next port: a draw of 123456 gives 23456 and
        // 23457. Random ports make a clash with another Slurm or another run of the test unlikely.
        const int port = 20000 + static_cast<int>(random() % 20000);
        // The daemons run as the user of the test, since without root they could not change to
        // another one.
        const std::string user = getuid() == 0 ? "root" : std::to_string(getuid());
        std::string conf = "ClusterName=zvtest\nSlurmctldHost=" + node + "(127.0.0.1)\n";
        conf += "SlurmctldPort=" + std::to_string(port) + "\nSlurmdPort=" + std::to_string(port + 1) + "\n";
        conf += "AuthType=auth/munge\nAuthInfo=socket=" + dir + "/munge.sock\nCredType=cred/munge\n";
        conf += "SlurmUser=" + user + "\nSlurmdUser=" + user + "\n";
        conf += "StateSaveLocation=" + dir + "/ctld\nSlurmdSpoolDir=" + dir + "/spool\n";
        conf += "SlurmctldPidFile=" + dir + "/ctld.pid\nSlurmdPidFile=" + dir + "/slurmd.pid\n";
        conf += "SlurmctldLogFile=" + dir + "/ctld.log\nSlurmdLogFile=" + dir + "/slurmd.log\n";
        // These plugins need no cgroup set-up. Allocation by core lets several one-CPU tasks share
        // the single node.
        conf += "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSelectType=select/cons_tres\n";
        conf += "SelectTypeParameters=CR_Core\nSchedulerType=sched/builtin\nReturnToService=2\nMpiDefault=none\n";
        conf += "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n";
        // KillWait is the time in seconds a job has between SIGTERM and SIGKILL.
        conf += "MailProg=/bin/true\nKillWait=5\n";
        // With one CPU per task at most four of the eight tasks run at once and the others wait in
        // the queue.
        conf += "NodeName=" + node + " NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN\n";
        conf += "PartitionName=zv Nodes=" + node + " Default=YES MaxTime=INFINITE State=UP\n";
        std::filesystem::create_directories(dir + "/ctld");
        std::filesystem::create_directories(dir + "/spool");
        test_support::write_file(dir + "/slurm.conf", conf);
        // Set in the test's own environment, from which the daemons, the clients and zvhost
        // inherit it.
        setenv("SLURM_CONF", (dir + "/slurm.conf").c_str(), 1);
        // Gives munged time to create its socket before the daemons that need it start.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        daemons.push_back(test_support::start_logged({slurmctld, "-D", "-i"}, dir + "/ctld.out"));
        daemons.push_back(test_support::start_logged({slurmd, "-D"}, dir + "/slurmd.out"));
        const bool idle = test_support::wait_until(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return command(dir, {sinfo, "-h", "-o", "%t"}).out.find("idle") != std::string::npos;
            },
            30);
        if (!idle)
            why = "its node did not come up in 30 s:\n" + read_file(dir + "/ctld.out") + read_file(dir + "/slurmd.out") +
                  read_file(dir + "/munged.out");
        return idle;
    }

    // Waits until no task of the campaign is queued or running.
    bool wait_for_the_array(double seconds) {
        return test_support::wait_until(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                // -h drops the header line; with it the output would never be empty.
                return command(dir, {squeue, "-h", "--name=zvhost-campaign"}).out.empty();
            },
            seconds);
    }
    // Both submissions use this same command, so what is left to do must come from the results
    // directory. The time limit is in minutes and seconds.
    test_support::run_result submit() {
        return command(dir, {ZVHOST_BIN, "campaign", units, "--results", out, "--slurm", "--program", ZELVANE_BIN,
                             "--checkpoint-period", "1", "--cpus-per-task", "1", "--time-limit", "10:00"});
    }
};

TEST_F(CampaignSlurm, AJobArrayWithATaskCancelledAndResubmittedGivesTheStandAloneResults) {
    std::filesystem::create_directories(units);
    std::vector<pid_t> alone;
    for (int i = 0; i < UNITS; ++i) {
        // Names count from 0 to match the array's task numbers, so task 0 is u0; the seeds count
        // from 1.
        const std::string name = "u" + std::to_string(i);
        ASSERT_EQ(test_support::run_to_end({ZVGEN_BIN, "--preset", "small", "--seed", std::to_string(i + 1), "-o",
                                            units + "/" + name + ".zvn"}),
                  0);
        alone.push_back(test_support::start_logged({ZVHOST_BIN, "run", units + "/" + name + ".zvn", "--no-init-data",
                                                    "--plain", "--program", ZELVANE_BIN, "--slot",
                                                    dir + "/alone-" + name},
                                                   dir + "/alone.txt"));
    }
    for (pid_t pid : alone) ASSERT_EQ(test_support::wait_child(pid), 0) << read_file(dir + "/alone.txt");

    test_support::run_result first = submit();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Cuts out the job number between "job array ", 10 characters long, and the next colon. In
    // "job array 12: 8 of 8 units" the colon is at 12, so 12 - 0 - 10 = 2 characters are taken:
    // "12".
    const std::string job = first.out.substr(first.out.find("job array ") + 10,
                                             first.out.find(':', first.out.find("job array ")) -
                                                 first.out.find("job array ") - 10);
    EXPECT_NE(first.out.find(": 8 of 8 units"), std::string::npos) << first.out;
    const std::string script = read_file(out + "/.campaign/campaign.sbatch");
    EXPECT_NE(script.find("#SBATCH --array=0,1,2,3,4,5,6,7\n#SBATCH --cpus-per-task=1\n#SBATCH --time=10:00\n"),
              std::string::npos)
        << script;
    // Task 0 cancelled once its checkpoint is in the campaign directory.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            // A short interval, so that the cancel comes soon after the checkpoint, while the unit
            // is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return test_support::file_exists(out + "/.campaign/units/u0/state.zvn");
        },
        120));
    EXPECT_EQ(command(dir, {scancel, job + "_0"}).status, 0);
    ASSERT_TRUE(wait_for_the_array(300));
    // Shows that the cancel came before the unit was done; otherwise the second submission would
    // have nothing to resume.
    EXPECT_FALSE(test_support::file_exists(out + "/u0.result.zvn"));

    test_support::run_result again = submit();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(": 1 of 8 units"), std::string::npos) << again.out;
    // The script is written anew for the one unit left, which keeps its task number.
    EXPECT_NE(read_file(out + "/.campaign/campaign.sbatch").find("#SBATCH --array=0\n"), std::string::npos);
    ASSERT_TRUE(wait_for_the_array(300));
    const std::string job2 = again.out.substr(again.out.find("job array ") + 10,
                                              again.out.find(':', again.out.find("job array ")) -
                                                  again.out.find("job array ") - 10);
    const std::string task = read_file(out + "/.campaign/slurm-" + job2 + "_0.txt");
    // The restored checkpoint shows that the unit was resumed and not run from its beginning.
    EXPECT_NE(task.find("u0: the checkpoint in " + out + "/.campaign/units/u0/state.zvn restored"), std::string::npos)
        << task;
    for (int i = 0; i < UNITS; ++i) {
        const std::string name = "u" + std::to_string(i);
        EXPECT_TRUE(read_file(out + "/" + name + ".result.zvn") == read_file(dir + "/alone-" + name + "-project/result.zvn"))
            << name << "\n" << read_file(out + "/.campaign/slurm-" + job + "_" + std::to_string(i) + ".txt");
    }
    test_support::run_result check = command(dir, {ZVHOST_BIN, "campaign", units, "--results", out, "--check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find("results: 8 of 8 whole in " + out), std::string::npos) << check.out;
    // With all results present a further submission finds no unit left.
    EXPECT_NE(submit().out.find("nothing to submit"), std::string::npos);
}

}  // namespace
