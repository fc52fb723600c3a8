// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost command line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/tool_output.h"
#include "tool_version.h"
#include "zvhost/campaign.h"
#include "zvhost/zvhost.h"

namespace {

// Turns the command line into one configuration and runs it. main() answers help and version
// itself, hands "campaign" to campaign_main() and handles "run" in its own body. Both paths put
// defaults in a config struct, let the options overwrite them in command-line order, check what is
// left, and only then pass the struct to the code that does the work. Parsing helpers report
// failure by returning false, and the caller turns that into a usage_error() return of 2. Standard
// output is closed last on every path that printed to it or ran something, because a failed write
// must still change a status of 0.
const char* const usage_text =
    "Usage: zvhost run WORKUNIT [options] [-- APPLICATION-ARGS...]\n"
    "  or:  zvhost campaign DIR --results OUT [campaign options] [-- APPLICATION-ARGS...]\n"
    "  or:  zvhost --help | --version\n"
    "\n"
    "Runs one work unit the way a volunteer's client does. zvhost prepares a slot directory\n"
    "and a project directory (the work unit is copied into the project, and copied again,\n"
    "starting the unit afresh, when that copy differs from it; the slot reaches it and the\n"
    "result file through link files), writes the slot's init_data.xml, creates the\n"
    "shared-memory block the application talks through, and starts the application in the\n"
    "slot. While it runs, zvhost sends a heartbeat every second, sends the scripted control\n"
    "messages, and shows the progress reported by the status messages: one self-updating line\n"
    "on a terminal, one line per status message otherwise. At the end it prints the exit\n"
    "status with its meaning (after a failing exit also the last lines of the slot's\n"
    "stderr.txt, where the application's messages go), removes the shared-memory block and\n"
    "exits with that status. The application's arguments after -- are passed on to it.\n"
    "\n"
    "The progress line shows the fraction done, the CPU time, how long ago the last checkpoint\n"
    "was (\"no checkpoint yet\" before the first one) and the time left. The fraction done does\n"
    "not grow evenly with time, so the time left is what is left of it divided by its rate over\n"
    "a recent window: the last 5 seconds or the last tenth of the run, whichever is longer,\n"
    "time suspended not counted (\"-\" until the fraction has grown). While the application\n"
    "measures its transform plans (a minute or two at its first start on a machine), the line\n"
    "says \"measuring transform plans, once per machine\" in place of the time left.\n"
    "\n"
    "The application keeps its plans in the directory that ZELVANE_PLAN_DIR names; zvhost sets\n"
    "it, when it is not set, to the user's own (\"zelvane\" in XDG_CACHE_HOME, ~/.cache by\n"
    "default; in the local application data folder on Windows), where the stand-alone runs keep\n"
    "them too, so that the plans are measured once per user and machine.\n"
    "\n"
    "Options:\n"
    "  --slot DIR               slot directory, created if missing; a kept slot can be used\n"
    "                           again to restart from its checkpoint (default: slot in a new\n"
    "                           directory zvhost-XXXXXX of $TMPDIR or /tmp, kept afterwards)\n"
    "  --project DIR            project directory (default: the slot's name + \"-project\";\n"
    "                           beside the default slot, project)\n"
    "  --program PATH           the application to start (default: zelvane beside zvhost)\n"
    "  --checkpoint-period S    seconds between checkpoint permissions (default 60)\n"
    "  --status-period S        seconds between status messages (default 1)\n"
    "  --wu-cpu-time S          CPU seconds spent on the work unit by earlier runs (default 0)\n"
    "  --at SECONDS:EVENT       at SECONDS after the start, send or do EVENT (see Events);\n"
    "                           may be repeated\n"
    "  --no-init-data           write no init_data.xml: the application runs stand-alone\n"
    "  --no-shm                 write init_data.xml but create no shared memory: the\n"
    "                           application falls back to stand-alone mode\n"
    "  --plain                  plain periodic lines even on a terminal\n"
    "  --campaign-host PID      the run belongs to the campaign host PID: when that process\n"
    "                           ends (killed), the application is asked to quit\n"
    "  --status-log FILE        write a line per status message to FILE: the seconds run\n"
    "                           (time suspended not counted), the CPU time, the CPU time\n"
    "                           of the last checkpoint, the fraction done (-1 when the\n"
    "                           message has none) and the seconds left estimated (-1\n"
    "                           unknown)\n"
    "  -h, --help               show this text and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Campaigns (zvhost campaign DIR --results OUT):\n"
    "  Runs every work unit DIR/NAME.zvn (zvsplit's output, with or without its manifest) on\n"
    "  several slots at once, each by a zvhost run of its own, and puts each result, checked\n"
    "  whole, in OUT/NAME.result.zvn. The campaign directory keeps a record of the units\n"
    "  queued, running, done and failed (campaign.txt, replaced whole at each change) and a\n"
    "  slot and project directory per unit (units/NAME): started again after a stop, a kill\n"
    "  or a power loss, the campaign goes on where it was, each unit from its own checkpoint,\n"
    "  and runs no finished unit again. A unit that fails is reported with its status and the\n"
    "  last lines of its stderr, and run again up to --attempts times in all; the others go\n"
    "  on. Ctrl-C, SIGTERM or SIGHUP asks every running unit to quit (they checkpoint), a\n"
    "  second one kills their applications; the shared memory is removed in every case. A\n"
    "  line on a terminal shows the units done, running, failed and queued, the rate and the\n"
    "  time left from the measured cost of the units done (--plain: a line per event). At the\n"
    "  end every result in OUT is read and counted. Exit status 0 when every unit is done\n"
    "  with a whole result or the campaign was stopped, 1 when a unit failed, a result is not\n"
    "  whole or the campaign could not run, 2 for a bad command line.\n"
    "\n"
    "Campaign options:\n"
    "  --results OUT            the results directory (made when missing); required\n"
    "  --slots N                units run at once (default: the machine's processors)\n"
    "  --campaign-dir DIR       the campaign directory (default: OUT/.campaign)\n"
    "  --attempts N             runs of a failing unit before it is given up (default 3)\n"
    "  --check                  only check and count the results in OUT\n"
    "  --slurm                  submit the units without a whole result to Slurm as one job\n"
    "                           array (campaign-dir/campaign.sbatch, by sbatch): each array\n"
    "                           task runs its unit with --task in a slot on its node, its\n"
    "                           checkpoint kept in the campaign directory, so that a requeued\n"
    "                           or resubmitted task goes on from it; the same command again\n"
    "                           submits what is still missing; --check counts the results\n"
    "  --script-only            write the job script, submit nothing\n"
    "  --cpus-per-task N        processors per array task (default 1)\n"
    "  --time-limit T           an array task's time limit, in Slurm's format (default: the\n"
    "                           partition's)\n"
    "  --partition P            the partition (default: the cluster's)\n"
    "  --sbatch PATH            the submitting program (default: sbatch)\n"
    "  --task NAME              run the unit NAME alone, as an array task does\n"
    "  --node-dir DIR           the task's node-local directory for its slot (default: TMPDIR\n"
    "                           or /tmp)\n"
    "  --program PATH, --checkpoint-period S, --plain\n"
    "                           as for run\n"
    "\n"
    "Events (--at SECONDS:EVENT):\n"
    "  suspend          send <suspend/> (suspensions count: two need two resumes)\n"
    "  resume           send <resume/>\n"
    "  quit             send <quit/> (the application ends with 0)\n"
    "  abort            send <abort/> (the application ends with -197, seen as 59)\n"
    "  heartbeat-stop   stop sending heartbeats (the application gives up after 30 seconds\n"
    "                   and ends with 0)\n"
    "  heartbeat-start  send heartbeats again\n"
    "\n"
    "A control message waits while the application holds the slot (for example while it\n"
    "writes a checkpoint).\n"
    "\n"
    "Stopping:\n"
    "  Ctrl-C sends <quit/> to the application; a second Ctrl-C kills it. SIGTERM, SIGHUP\n"
    "  and a closed output (zvhost ... | head) do the same; an application that has not quit\n"
    "  10 seconds after it was asked is killed. The shared memory is removed in every case.\n"
    "\n"
    "Exit status:\n"
    "  0        success (also after quit, a lost heartbeat or a busy slot lock)\n"
    "  1        zvhost could not make the slot or the shared memory, could not start the\n"
    "           application or could not write its output (or the application ended with 1:\n"
    "           a bad argument after --)\n"
    "  2        a bad command line\n"
    "  59       the application was aborted (-197)\n"
    "  128 + N  signal N ended the application\n"
    "  other    the application's negative error code in 8 bits, for example 251 for -5 and\n"
    "           148 for -108 (the application's exit statuses are listed in zelvane(1))\n"
    "\n"
    "Examples:\n"
    "  $ zvgen --preset small -o small.zvn\n"
    "  $ zvhost run small.zvn --slot s1 --at 1:suspend --at 3:resume\n";

// The fmt argument is used as a printf format and must hold exactly one %s, which arg fills; a
// fixed message is therefore passed as arg with "%s" as the format. It returns 2, the status for a
// bad command line, so that a caller can report and leave in one statement.
int usage_error(const char* fmt, const char* arg) {
    fprintf(stderr, "zvhost: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, " (see zvhost --help)\n");
    return 2;
}

// Accepts a number from 0 to 1e9 that fills the whole text, and leaves out untouched on failure,
// so a default stored there survives a bad value. "1.5" gives 1.5, while "1.5s", "-1" and an empty
// text are refused.
bool parse_seconds(const char* text, double& out) {
    char* end = nullptr;
    double v = strtod(text, &end);
    // end == text means that no number was found, and *end != 0 that something follows it. The
    // test is written !(v >= 0) rather than v < 0 because strtod also reads "nan", for which every
    // comparison is false; "inf" is caught by the upper bound.
    if (end == text || *end != 0 || !(v >= 0) || v > 1e9) return false;
    out = v;
    return true;
}

// The application is started with the slot as its directory, so a relative name has to be fixed
// against zvhost's own directory first: "small.zvn" given in /work becomes "/work/small.zvn". If
// the system can't tell the current directory, the name is returned as it was given.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).string();
    return ec ? path : abs;
}

// zelvane in the directory of this program, which is where the build puts both (with the
// same ".exe" ending on Windows).
std::string default_program() {
    std::string self;
    // Without its own path zvhost falls back on the bare name, with no directory in front.
    if (platform::executable_path(self) != 0) return "zelvane";
    const size_t sep = self.find_last_of("/\\");
    // The length test keeps size() - 4 from wrapping around for a name shorter than the ending.
    const bool exe = self.size() > 4 && self.compare(self.size() - 4, 4, ".exe") == 0;
    // The cut is just after the last separator: for "/opt/bin/zvhost" sep is 8, so nine
    // characters, "/opt/bin/", are kept and the result is "/opt/bin/zelvane". With no separator
    // nothing is kept and the bare name remains.
    return self.substr(0, sep == std::string::npos ? 0 : sep + 1) + (exe ? "zelvane.exe" : "zelvane");
}

// Accepts a whole decimal number from 1 to 4096 and leaves out untouched otherwise. The bounds
// also make the cast to int exact, and a number too big for a long is refused as well, since
// strtol then returns the largest long.
bool parse_count(const char* text, int& out) {
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != 0 || v < 1 || v > 4096) return false;
    out = static_cast<int>(v);
    return true;
}

// Reads the campaign options into a campaign_config, fills in the defaults that depend on other
// options, and hands over to submit_campaign() or run_campaign(). It gets the full argv of main(),
// so the directory is argv[2] and options start at index 3.
int campaign_main(int argc, char** argv) {
    // argc is tested first because argv[2] may not exist. A leading dash means that the directory
    // was left out, as in "campaign --results OUT"; a directory really named so can be written
    // "./-name".
    if (argc < 3 || argv[2][0] == '-') return usage_error("%s", "campaign needs a directory of work units");
    campaign_config cfg;
    cfg.units = absolute(argv[2]);
    cfg.program = default_program();
    // Held at 1 or more, the same lower bound that parse_count() sets for --slots.
    cfg.slots = std::max(1, platform::describe_host().processors);
    // Here an unknown path of zvhost is fatal, unlike in default_program(), because a campaign
    // runs each unit by a zvhost run of its own and there is no name to fall back on.
    if (platform::executable_path(cfg.self) != 0) return usage_error("%s", "can't find zvhost itself");
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            // The rest goes to the application unread, even words that look like zvhost's options.
            // The inner loop moves i itself, so the outer loop has nothing left.
            for (++i; i < argc; ++i) cfg.program_args.push_back(argv[i]);
            break;
        }
        if (a == "--plain" || a == "--check" || a == "--slurm" || a == "--script-only") {
            (a == "--plain" ? cfg.plain : a == "--check" ? cfg.check_only : a == "--slurm" ? cfg.slurm : cfg.script_only) = true;
            continue;
        }
        // Each name listed here needs a branch in the chain below. The last branch has no name
        // test and takes whatever is left as the checkpoint period, so a name added only to this
        // list would overwrite that period.
        static const char* const valued[] = {"--results",   "--slots",     "--campaign-dir", "--attempts",
                                             "--program",   "--checkpoint-period", "--cpus-per-task",
                                             "--time-limit", "--partition", "--sbatch", "--task", "--node-dir"};
        if (std::find(std::begin(valued), std::end(valued), a) == std::end(valued))
            return usage_error("unknown option '%s'", a.c_str());
        if (i + 1 >= argc) return usage_error("%s needs a value", a.c_str());
        // Whatever comes next is the value, even if it starts with a dash. A repeated option
        // overwrites the earlier value.
        const char* v = argv[++i];
        if (a == "--results") {
            cfg.results = absolute(v);
        } else if (a == "--campaign-dir") {
            cfg.state = absolute(v);
        } else if (a == "--program") {
            // A bare name here means a file in the current directory, not a command to search for.
            cfg.program = absolute(v);
        } else if (a == "--slots") {
            if (!parse_count(v, cfg.slots)) return usage_error("bad number of slots '%s'", v);
        } else if (a == "--attempts") {
            if (!parse_count(v, cfg.attempts)) return usage_error("bad number of attempts '%s'", v);
        } else if (a == "--cpus-per-task") {
            if (!parse_count(v, cfg.cpus_per_task)) return usage_error("bad number of processors '%s'", v);
        } else if (a == "--time-limit") {
            cfg.time_limit = v;
        } else if (a == "--partition") {
            cfg.partition = v;
        } else if (a == "--sbatch") {
            // Kept as typed: absolute() would turn a bare command name such as "sbatch" into a
            // path under the current directory.
            cfg.sbatch = v;
        } else if (a == "--task") {
            if (!plain_name(v)) return usage_error("bad unit name '%s'", v);
            cfg.task = v;
        } else if (a == "--node-dir") {
            cfg.node_dir = absolute(v);
        } else if (!parse_seconds(v, cfg.checkpoint_period)) {
            return usage_error("bad period '%s'", v);
        }
    }
    // Tested only after the loop, since the options may come in any order.
    if (cfg.results.empty()) return usage_error("%s", "campaign needs --results OUT");
    if (!platform::is_directory(cfg.units.c_str()))
        return usage_error("%s is not a directory", cfg.units.c_str());
    // Depends on the final results directory, so it can't be set with the other defaults before
    // the loop: "--results /data/out" gives "/data/out/.campaign".
    if (cfg.state.empty()) cfg.state = cfg.results + "/.campaign";
    // Writing the script is part of the Slurm path, so --script-only alone has to select it; this
    // must come before the choice below.
    if (cfg.script_only) cfg.slurm = true;
    // --slurm decides alone: --check together with it goes to submit_campaign(), and without it to
    // run_campaign().
    const int status = cfg.slurm ? submit_campaign(cfg) : run_campaign(cfg);
    // A failure already reported keeps its own status; only a 0 turns into 1 when the output could
    // not be written.
    if (!close_standard_output("zvhost")) return status != 0 ? status : 1;
    return status;
}

}  // namespace

// Splits at the first colon, so "1.5:suspend" gives at = 1.5 and what = "suspend", and
// "10:quit:now" fails because "quit:now" is no event. On failure err holds the message, and ev may
// already carry the new time, so the caller must drop it.
bool parse_event(const std::string& text, host_event& ev, std::string& err) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        err = "an event is SECONDS:EVENT, not '" + text + "'";
        return false;
    }
    std::string when = text.substr(0, colon), what = text.substr(colon + 1);
    if (!parse_seconds(when.c_str(), ev.at)) {
        err = "bad event time '" + when + "'";
        return false;
    }
    // These names must agree with run_host(), which acts on the two heartbeat events itself and
    // looks up the others in control_text(). A name added only here would pass the command line
    // and then be queued as an empty message.
    static const char* const known[] = {"suspend",        "resume",         "quit", "abort",
                                        "heartbeat-stop", "heartbeat-start"};
    for (const char* k : known) {
        if (what == k) {
            ev.what = what;
            return true;
        }
    }
    err = "unknown event '" + what + "'";
    return false;
}

// Handles help, version and the command word, then parses the options of "run" and checks the
// paths before run_host() starts. The returned status is the application's own when it ran and the
// output could be written.
int main(int argc, char** argv) {
    platform::binary_standard_streams();
    platform::utf8_arguments(argc, argv);
    // --help after the command too (zvhost run --help), but not among the application's arguments.
    bool help = false;
    // Looks at the first two arguments only and stops at "--": "zvhost run --help" shows the help,
    // while "zvhost run -- --help" does not.
    for (int i = 1; i < argc && i <= 2 && strcmp(argv[i], "--") != 0; ++i)
        help = help || !strcmp(argv[i], "--help") || !strcmp(argv[i], "-h");
    if (help) {
        fputs(usage_text, stdout);
        return close_standard_output("zvhost") ? 0 : 1;
    }
    if (argc >= 2 && !strcmp(argv[1], "--version")) {
        print_tool_version("zvhost");
        return close_standard_output("zvhost") ? 0 : 1;
    }
    // Everything below reads argv[1], so the count is checked first.
    if (argc < 2) return usage_error("%s", "no command (expected: run WORKUNIT)");
    // Comes before the command names, so that a mistyped "--versoin" is reported as an option and
    // not as a command.
    if (argv[1][0] == '-') return usage_error("unknown option '%s'", argv[1]);
    if (!strcmp(argv[1], "campaign")) return campaign_main(argc, argv);
    if (strcmp(argv[1], "run") != 0) return usage_error("unknown command '%s' (expected: run WORKUNIT)", argv[1]);
    if (argc < 3 || argv[2][0] == '-') return usage_error("%s", "run needs a WORKUNIT file");
    host_config cfg;
    cfg.workunit = absolute(argv[2]);
    cfg.program = default_program();
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i) cfg.program_args.push_back(argv[i]);
            break;
        }
        if (a == "--plain") {
            cfg.plain = true;
            continue;
        }
        if (a == "--no-init-data") {
            // This also rules out the shared memory, whatever create_shm says, since run_host()
            // creates it only when both are set.
            cfg.write_init_data = false;
            continue;
        }
        if (a == "--no-shm") {
            // Without the block, run_host() can't send control messages: scripted ones are
            // reported as not sent, and a stop request kills the application at once instead of
            // asking it to quit.
            cfg.create_shm = false;
            continue;
        }
        // A name listed here without a branch below would be accepted, and its value swallowed
        // with no effect.
        static const char* const valued[] = {"--slot", "--project", "--program", "--checkpoint-period",
                                             "--status-period", "--wu-cpu-time", "--at", "--status-log",
                                             "--campaign-host"};
        if (std::find(std::begin(valued), std::end(valued), a) == std::end(valued))
            return usage_error("unknown option '%s'", a.c_str());
        if (i + 1 >= argc) return usage_error("%s needs a value", a.c_str());
        const char* v = argv[++i];
        if (a == "--slot") {
            cfg.slot = absolute(v);
        } else if (a == "--project") {
            cfg.project = absolute(v);
        } else if (a == "--program") {
            cfg.program = absolute(v);
        } else if (a == "--checkpoint-period") {
            if (!parse_seconds(v, cfg.checkpoint_period)) return usage_error("bad period '%s'", v);
        } else if (a == "--status-period") {
            if (!parse_seconds(v, cfg.status_period)) return usage_error("bad period '%s'", v);
        } else if (a == "--campaign-host") {
            char* end = nullptr;
            const long pid = strtol(v, &end, 10);
            // The upper bound keeps the cast to int exact. Zero is refused because run_host()
            // watches the campaign host only when the id is above 0.
            if (end == v || *end != 0 || pid < 1 || pid > 0x7fffffff) return usage_error("bad process id '%s'", v);
            cfg.campaign_host = static_cast<int>(pid);
        } else if (a == "--status-log") {
            cfg.status_log = absolute(v);
        } else if (a == "--wu-cpu-time") {
            if (!parse_seconds(v, cfg.wu_cpu_time)) return usage_error("bad CPU time '%s'", v);
        } else if (a == "--at") {
            host_event ev;
            std::string err;
            if (!parse_event(v, ev, err)) return usage_error("%s", err.c_str());
            // Events add up instead of replacing each other, and need no sorting: run_host()
            // compares each one's time with the clock on every pass. "--at 3:resume --at
            // 1:suspend" still suspends first; events due in the same pass go in command-line
            // order.
            cfg.events.push_back(ev);
        }
    }
    // Refused before anything is made, so that a mistake leaves no directory behind.
    if (platform::is_directory(cfg.workunit.c_str()))
        return usage_error("the work unit %s is a directory", cfg.workunit.c_str());
    // Opened only to learn whether it can be read, and closed at once. The directory test comes
    // first because some systems let a directory be opened for reading.
    if (FILE* wu = platform::open_stream(cfg.workunit.c_str(), "rb"))
        std::fclose(wu);
    else
        return usage_error(("can't read the work unit %s: " + std::string(strerror(errno))).c_str(),
                           cfg.workunit.c_str());
    // Covers the names given as options. An empty one gets its default further down, and a path
    // that does not exist yet passes, since a missing slot is created later.
    for (const std::string* dir : {&cfg.slot, &cfg.project})
        if (!dir->empty() && platform::path_exists(dir->c_str()) && !platform::is_directory(dir->c_str()))
            return usage_error("%s exists and is not a directory", dir->c_str());
    // With a new directory "/tmp/zvhost-abc" the slot becomes "/tmp/zvhost-abc/slot" and the
    // project "/tmp/zvhost-abc/project", unless --project named another place. This waits until
    // the checks above have passed.
    if (cfg.slot.empty()) {
        std::string top;
        if (platform::make_temp_directory("zvhost-", top) != 0)
            return usage_error("can't create a directory under %s", "the directory for temporary files");
        cfg.slot = top + "/slot";
        if (cfg.project.empty()) cfg.project = top + "/project";
    }
    while (cfg.slot.size() > 1 && cfg.slot.back() == '/') cfg.slot.pop_back();
    // Needs the trailing slashes gone: "/work/s1/" is first cut to "/work/s1" and gives
    // "/work/s1-project" beside the slot, where the uncut name would give "/work/s1/-project"
    // inside it.
    if (cfg.project.empty()) cfg.project = cfg.slot + "-project";
    const int status = run_host(cfg);
    // A run whose progress could not be shown is not a success, whatever the application did.
    if (!close_standard_output("zvhost")) return status != 0 ? status : 1;
    return status;
}
