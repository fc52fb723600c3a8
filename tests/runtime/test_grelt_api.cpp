// SPDX-License-Identifier: GPL-3.0-or-later
// The runtime's start-up and timer tick, driven tick by tick on the test's thread: the test
// plays the client through its own mapping of the block. Control messages are obeyed with
// direct_process_action off, so that nothing here suspends or ends the test process (the
// whole-program tests cover those).
#include "runtime/grelt_api.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "runtime/shmem.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The heartbeat watch stays off unless a test asks for it, so that a test which sends no
// heartbeats can tick past 30 seconds in silence. The fields not set here keep their defaults.
GRELT_OPTIONS test_options(int check_heartbeat = 0) {
    GRELT_OPTIONS o;
    o.is_main_program = 0;
    o.direct_process_action = 0;
    o.check_heartbeat = check_heartbeat;
    return o;
}

using test_support::read_file;
using test_support::write_file;

// Each test gets its own temporary directory as the current one, because the runtime looks for
// init_data.xml there. The usual order is start(), which builds the client's side and then starts
// the runtime, then ticks() to let time pass, then a look at the slots through the client mapping.
// Tests of the standalone mode call runtime_start_up() themselves and leave client null.
class RuntimeTest : public testing::Test {
protected:
    // The init data file carries comm_obj_name without the "shm_" prefix; shm_path is the same
    // name with it, as the block is created.
    std::string dir, old_cwd, comm_obj_name, shm_path;
    platform::shared_memory_owner shm_owner;
    // Stays null until prepare() maps the block; TearDown() goes by it to decide whether there is
    // a block to unmap and remove.
    SHARED_MEM* client = nullptr;
    size_t client_size = 0;

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_runtime");
        ASSERT_NE(dir, "");
        // Kept so that TearDown() can step out of the temporary directory before deleting it.
        old_cwd = std::filesystem::current_path().u8string();
        std::filesystem::current_path(dir);
        // The process id keeps parallel test processes apart, and the last six characters of the
        // directory name keep apart the blocks made within one process.
        comm_obj_name = "zvtest_" + std::to_string(platform::process_id()) + "_" + dir.substr(dir.size() - 6);
        shm_path = "shm_" + comm_obj_name;
    }
    void TearDown() override {
        // This must come before remove_tree(): some platforms refuse to delete a directory that is
        // still the current one.
        std::filesystem::current_path(std::filesystem::u8path(old_cwd));
        EXPECT_TRUE(test_support::remove_tree(dir));
        if (client) {
            platform::unmap_shared_memory(client, client_size);
            platform::remove_shared_memory(shm_owner);
        }
    }
    // The client's preparations: the block and an init data file naming it, holding body.
    void prepare(const std::string& body) {
        ASSERT_EQ(platform::create_shared_memory(shm_path.c_str(), SHM_MIN_SIZE, shm_owner), 0);
        client = static_cast<SHARED_MEM*>(
            platform::map_shared_memory(shm_path.c_str(), SHM_MIN_SIZE, client_size));
        ASSERT_NE(client, nullptr);
        write_file("init_data.xml", "<app_init_data>\n<comm_obj_name>" + comm_obj_name +
                                        "</comm_obj_name>\n" + body + "</app_init_data>\n");
    }
    // A start with a block in place must print nothing and must not fall back to standalone mode,
    // so every test that begins here checks both.
    void start(const std::string& body, const GRELT_OPTIONS& options = test_options()) {
        prepare(body);
        CaptureStderr();
        runtime_start_up(options);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_FALSE(standalone);
    }
    // Ten ticks make one second of the runtime's time: ticks(10) passes a second and ticks(600) a
    // minute, with no real waiting.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) timer_tick();
    }
    // Reading empties the slot. A status that is left there makes the channel refuse the next one,
    // so a test takes each status before it waits for another. An empty string means that none was
    // sent.
    std::string take_status() {
        char buf[MSG_TEXT_SIZE];
        return client->app_status.get_msg(buf) ? buf : "";
    }
};

TEST_F(RuntimeTest, StatusMessageCarriesCpuTimesMappedFractionAndCounts) {
    start("<wu_cpu_time>12.5</wu_cpu_time>\n<fraction_done_start>0.2</fraction_done_start>\n"
          "<fraction_done_end>0.6</fraction_done_end>\n"
          "<fraction_done_update_period>1</fraction_done_update_period>\n"
          "<checkpoint_period>60</checkpoint_period>\n");
    // Both times stay at the 12.5 seconds given by wu_cpu_time throughout this test.
    const std::string times =
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>\n";
    ticks(9);
    EXPECT_EQ(take_status(), "") << "status goes once a second";
    ticks(1);
    EXPECT_EQ(take_status(), times) << "no fraction before the science code reports one";

    // The reported fraction is mapped into the range from the init data: 0.2 + 0.5 * (0.6 - 0.2) =
    // 0.4. A count of zero, as for the integer operations here, gets no line.
    grelt_fraction_done(0.5);
    grelt_ops_cumulative(1e9, 0);
    ticks(10);
    EXPECT_EQ(take_status(), times +
                                 "<fraction_done>4.000000e-01</fraction_done>\n"
                                 "<fpops_cumulative>1.000000e+09</fpops_cumulative>\n");

    // NAN is left out just as zero is, and the earlier 1e9 does not come back, since each call
    // replaces both counts. The fraction is repeated without a new report.
    grelt_ops_cumulative(NAN, 3.5e7);
    ticks(10);
    EXPECT_EQ(take_status(), times +
                                 "<fraction_done>4.000000e-01</fraction_done>\n"
                                 "<intops_cumulative>3.500000e+07</intops_cumulative>\n");
}

// The status text is built without stdio; it must read exactly as "%e" would print it.
TEST_F(RuntimeTest, StatusNumbersReadAsPrintfWouldPrintThem) {
    start("<fraction_done_update_period>0</fraction_done_update_period>\n");
    // Chosen for rounding and extremes: 0.99999999 rounds up to 1.000000e+00 and so changes the
    // exponent, 5e-324 is the smallest subnormal, 1e300 needs a three-digit exponent, and 1e300 *
    // 7.7e12 overflows to infinity, which "%e" prints as inf.
    const double values[] = {0,         1,       0.5,        1.0 / 3,   0.9999995, 0.12345650,
                             1e-7,      5e-324,  0.99999999, 2.5e-5,    1e300,     -0.0};
    for (double v : values) {
        grelt_fraction_done(v);
        grelt_ops_cumulative(v * 7.7e12, 0);
        ticks(10);
        char expect[256];
        // No range is given in the init data, so the fraction runs from 0 to 1. The sum is spelled
        // out because it affects the sign of zero: 0.0 + -0.0 is +0.0, so the last value is
        // expected without a minus.
        int n = snprintf(expect, sizeof(expect),
                         "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e"
                         "</checkpoint_cpu_time>\n<fraction_done>%e</fraction_done>\n",
                         0.0, 0.0, 0.0 + v * (1.0 - 0.0));
        // The line for the count is expected only when the count is not zero; n is the place where
        // the text so far ends.
        if (v * 7.7e12 != 0)
            snprintf(expect + n, sizeof(expect) - n, "<fpops_cumulative>%e</fpops_cumulative>\n",
                     v * 7.7e12);
        EXPECT_EQ(take_status(), expect) << v;
    }
}

TEST_F(RuntimeTest, StatusPeriodCountsSeconds) {
    // Periods are cut to whole seconds, so 2.9 acts as 2 and gives seconds 2, 4 and 6. Zero and
    // negative periods send every second, and one too large for an int sends nothing.
    struct {
        const char* period;
        const char* seconds_with_status;  // of the first six
    } cases[] = {{"0", "123456"}, {"1", "123456"}, {"3", "36"}, {"2.9", "246"},
                 {"1e300", ""}, {"-1e300", "123456"}};
    for (const auto& c : cases) {
        // Each case needs a fresh directory, block and start-up. The framework's own SetUp()
        // precedes the first case, where client is still null, and its TearDown() clears up after
        // the last.
        TearDown();
        SetUp();
        start(std::string("<fraction_done_update_period>") + c.period +
              "</fraction_done_update_period>\n");
        std::string seen;
        for (int s = 1; s <= 6; ++s) {
            ticks(10);
            if (!take_status().empty()) seen += std::to_string(s);
        }
        EXPECT_EQ(seen, c.seconds_with_status) << "period " << c.period;
    }
}

// A period beyond the int range means never, also after a completed checkpoint.
TEST_F(RuntimeTest, HugeCheckpointPeriodNeverPermits) {
    start("<checkpoint_period>1e300</checkpoint_period>\n");
    // 700 ticks are 70 seconds, long enough for a huge period that had turned into a small or
    // negative number to show up.
    ticks(700);
    EXPECT_EQ(grelt_time_to_checkpoint(), 0);
    grelt_checkpoint_completed();
    ticks(700);
    EXPECT_EQ(grelt_time_to_checkpoint(), 0);
}

TEST_F(RuntimeTest, CheckpointGateHoldsBackControlMessages) {
    start("<checkpoint_period>60</checkpoint_period>\n");
    // 60 seconds are 600 ticks, so the permission falls due on the very next one.
    ticks(599);
    EXPECT_EQ(grelt_time_to_checkpoint(), 0) << "not before 60 seconds";
    ticks(1);
    ticks(50);
    // The answer 1 also opens the critical section, which lasts until
    // grelt_checkpoint_completed(). The answer 0 above opened nothing.
    EXPECT_EQ(grelt_time_to_checkpoint(), 1) << "the permission waits until asked for";

    // In the critical section the request stays in its slot.
    ASSERT_TRUE(client->process_control_request.send_msg("<suspend/>"));
    ticks(30);
    EXPECT_EQ(client->process_control_request.full.load(), 1);
    EXPECT_EQ(suspended.load(), 0);

    EXPECT_EQ(grelt_checkpoint_completed(), 0);
    // One tick after the section is closed is enough for the waiting request to be read. With
    // direct_process_action off, only the suspended flag shows its effect.
    ticks(1);
    EXPECT_EQ(client->process_control_request.full.load(), 0);
    EXPECT_EQ(suspended.load(), 1);

    // The next permission comes a whole period after the completion, suspended or not.
    ticks(589);
    // 1 + 589 = 590 ticks since the completion, one second short of the period; the ten ticks that
    // follow make up the 600.
    EXPECT_EQ(grelt_time_to_checkpoint(), 0);
    ticks(10);
    EXPECT_EQ(grelt_time_to_checkpoint(), 1);
}

TEST_F(RuntimeTest, SuspensionStopsStatusButNotTheCountdowns) {
    start("<checkpoint_period>3</checkpoint_period>\n");
    // Both tags are obeyed in the same tick and the run ends up resumed, so the status at the end
    // of this second is still sent.
    client->process_control_request.send_msg("<suspend/><resume/>");
    ticks(10);
    EXPECT_EQ(suspended.load(), 0) << "suspend and resume in one tick";
    EXPECT_NE(take_status(), "");

    client->process_control_request.send_msg("<suspend/>");
    ticks(20);
    EXPECT_EQ(suspended.load(), 1);
    EXPECT_EQ(take_status(), "") << "no status while suspended";
    // 10 + 20 ticks make the three seconds of the period, although the last two were spent
    // suspended.
    EXPECT_EQ(grelt_time_to_checkpoint(), 1) << "the checkpoint countdown goes on";
    // Closes the critical section that the answer 1 opened; otherwise the resume request would
    // stay in its slot.
    grelt_checkpoint_completed();

    client->process_control_request.send_msg("<resume/>");
    ticks(10);
    EXPECT_EQ(suspended.load(), 0);
    EXPECT_NE(take_status(), "");
}

TEST_F(RuntimeTest, MissingHeartbeatEndsTheRunThirtySecondsAfterTheLast) {
    // The long checkpoint period keeps checkpoints out of this test, as a critical section would
    // put off the deadline.
    start("<checkpoint_period>1000</checkpoint_period>\n", test_options(1));
    CaptureStderr();
    for (int tick = 1; tick <= 1309; ++tick) {
        // Sent before the tick that is to read it, every ten seconds, the last at tick 1000. At
        // tick 1300, exactly 30 seconds later, the run is still quiet; the message comes with the
        // next second, at tick 1310.
        if (tick % 100 == 0 && tick <= 1000) client->heartbeat.send_msg("<heartbeat/>");
        timer_tick();
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    timer_tick();
    EXPECT_EQ(GetCapturedStderr(), "No heartbeat from core client for 30 sec - exiting\n");
}

TEST_F(RuntimeTest, HeartbeatDeadlineWaitsForACheckpointInProgress) {
    start("<checkpoint_period>1</checkpoint_period>\n", test_options(1));
    ticks(10);
    ASSERT_EQ(grelt_time_to_checkpoint(), 1);
    CaptureStderr();
    // 40 seconds without a heartbeat are well past the limit, but the critical section opened
    // above is still open, so nothing is said.
    ticks(400);
    EXPECT_EQ(GetCapturedStderr(), "");
    grelt_checkpoint_completed();
    CaptureStderr();
    // A whole second, so that the once-a-second look at the deadline takes place at least once
    // after the completion.
    ticks(10);
    EXPECT_EQ(GetCapturedStderr(), "No heartbeat from core client for 30 sec - exiting\n");
}

TEST_F(RuntimeTest, WithoutInitDataTheRunIsStandalone) {
    CaptureStderr();
    runtime_start_up(test_options(1));
    EXPECT_EQ(GetCapturedStderr(), "Can't open init data file - running in standalone mode\n");
    EXPECT_TRUE(standalone);
    EXPECT_EQ(app_client_shm, nullptr);
    // The caller asked for the heartbeat watch, but standalone mode switches it off, as there is
    // no client to send heartbeats.
    EXPECT_EQ(grelt_options.check_heartbeat, 0);
    CaptureStderr();
    // 2999 ticks are a tenth of a second short of the 300 seconds. The stretch is also ten times
    // the heartbeat limit, which is what gives the silence checked at the end its meaning.
    ticks(2999);
    EXPECT_EQ(grelt_time_to_checkpoint(), 0);
    ticks(1);
    EXPECT_EQ(grelt_time_to_checkpoint(), 1) << "checkpoints every 300 seconds";
    EXPECT_EQ(GetCapturedStderr(), "") << "no heartbeat watch";
}

TEST_F(RuntimeTest, MissingBlockFallsBackToStandalone) {
    // The file names a block that nobody has created. The -1 in the message is the result of
    // setup_shared_mem().
    write_file("init_data.xml", "<app_init_data>\n<comm_obj_name>" + comm_obj_name +
                                    "</comm_obj_name>\n</app_init_data>\n");
    CaptureStderr();
    runtime_start_up(test_options(1));
    EXPECT_EQ(GetCapturedStderr(), "Can't set up shared mem: -1\nWill run in standalone mode.\n");
    EXPECT_TRUE(standalone);
    EXPECT_EQ(app_client_shm, nullptr);
    EXPECT_EQ(grelt_options.check_heartbeat, 0);
}

TEST_F(RuntimeTest, InitDataWithoutPeriodsGrantsCheckpointsEverySecond) {
    // The init data names a block but no periods, so the run is not standalone and the 300 seconds
    // of that mode do not apply.
    start("");
    ticks(9);
    EXPECT_EQ(grelt_time_to_checkpoint(), 0);
    ticks(1);
    EXPECT_EQ(grelt_time_to_checkpoint(), 1);
    grelt_checkpoint_completed();
    ticks(10);
    EXPECT_EQ(grelt_time_to_checkpoint(), 1);
}

TEST_F(RuntimeTest, UploadStatusFilesThatCannotBeParsedAreReported) {
    start("");
    // Only names that begin with grelt_ufs_ count. This one parses and is passed over in silence;
    // the leading dot and the other name keep the last two files out.
    write_file("grelt_ufs_good", "<status>-3</status>\n");
    write_file("grelt_ufs_bad", "garbage\n");
    write_file("grelt_ufs_empty", "");
    write_file(".grelt_ufs_hidden", "garbage\n");
    write_file("other_file", "garbage\n");
    client->trickle_down.send_msg("<have_trickle_down/><upload_file_status/>");
    CaptureStderr();
    ticks(1);
    std::string err = GetCapturedStderr();
    // The message quotes the text that was read, with its own newline, hence the two line ends. An
    // empty file has no text to quote, so its name is given instead.
    EXPECT_NE(err.find("handle_upload_file_status: can't parse garbage\n\n"), std::string::npos) << err;
    EXPECT_NE(err.find("handle_upload_file_status: can't parse grelt_ufs_empty\n"), std::string::npos)
        << err;
    // The order in which a directory is listed is not fixed, so the two messages are looked for
    // one by one, and the total length shows that there is nothing else.
    EXPECT_EQ(err.size(), strlen("handle_upload_file_status: can't parse garbage\n\n") +
                              strlen("handle_upload_file_status: can't parse grelt_ufs_empty\n"))
        << err;
}

TEST_F(RuntimeTest, TrickleDownsAreLeftAloneWhenSwitchedOff) {
    GRELT_OPTIONS o = test_options();
    o.handle_trickle_downs = 0;
    start("", o);
    client->trickle_down.send_msg("<upload_file_status/>");
    ticks(1);
    // The full flag is still set, so the message was not taken out of its slot.
    EXPECT_EQ(client->trickle_down.full.load(), 1);
}

TEST_F(RuntimeTest, WithoutGraphicsLinkRequestsAreNeverRead) {
    // There is no graphics_app file in the directory, so the request stays where it is and no mode
    // is reported back.
    start("");
    client->graphics_request.send_msg("<mode_window/>");
    ticks(20);
    EXPECT_EQ(client->graphics_request.full.load(), 1);
    EXPECT_EQ(client->graphics_reply.full.load(), 0);
}

#ifndef _WIN32
// The graphics program is a shell script here.
bool wait_for_file(const std::string& path) {
    // Waits for content and not just for the file: the shell creates it for the redirection before
    // echo has written anything.
    return test_support::wait_until([&] { return !read_file(path).empty(); }, 5);
}

TEST_F(RuntimeTest, GraphicsProgramStartsFullScreenAndStopsOnHide) {
    // The exec matters: sleep takes over the shell's process id, so the id in pid.txt is that of
    // the program that runs on and has to be stopped.
    write_file("gfx.sh", "#!/bin/sh\necho \"$@\" > args.txt\necho $$ > pid.txt\nexec sleep 30\n");
    chmod("gfx.sh", 0755);
    write_file("graphics_app", "<soft_link>" + dir + "/gfx.sh</soft_link>\n");
    start("");
    char reply[MSG_TEXT_SIZE];
    ticks(1);
    // The first tick reports the hidden mode without having been asked.
    ASSERT_TRUE(client->graphics_reply.get_msg(reply));
    EXPECT_STREQ(reply, "<mode_hide_graphics/>");

    // With two modes in one message, full screen wins, and the program is started with the
    // matching argument.
    client->graphics_request.send_msg("<mode_window/><mode_fullscreen/>");
    ticks(1);
    ASSERT_TRUE(client->graphics_reply.get_msg(reply));
    EXPECT_STREQ(reply, "<mode_fullscreen/>");
    ASSERT_TRUE(wait_for_file("args.txt"));
    ASSERT_TRUE(wait_for_file("pid.txt"));
    EXPECT_EQ(read_file("args.txt"), "--fullscreen\n");
    pid_t pid = std::stoi(read_file("pid.txt"));
    // Signal 0 is not delivered; kill() only tells whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0);

    client->graphics_request.send_msg("<mode_hide_graphics/>");
    ticks(1);
    ASSERT_TRUE(client->graphics_reply.get_msg(reply));
    EXPECT_STREQ(reply, "<mode_hide_graphics/>");
    // A child that has ended but has not been waited for would still be found here, so the failure
    // shows that it has been reaped too.
    EXPECT_EQ(kill(pid, 0), -1) << "the full-screen instance is stopped";
    EXPECT_EQ(errno, ESRCH);
}
#endif

}  // namespace
