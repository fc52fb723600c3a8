// SPDX-License-Identifier: GPL-3.0-or-later
// A campaign on a cluster: the units without a whole result become one Slurm job array whose
// tasks each run `zvhost campaign ... --task NAME`, and sbatch submits it. Submitting again
// after a task was cancelled or failed submits what is still missing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/tool_output.h"
#include "zvhost/campaign.h"
#include "zvhost/zvhost.h"
#include "zvres/result_file.h"

namespace {

// A word for sh: in single quotes, a quote inside as '\''.
std::string quoted(const std::string& word) {
    // Since sh reads no escape inside single quotes, the word is closed, an escaped quote added
    // and the quotes opened again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The program's path through PATH, as a shell would find it (a name with a slash as it is).
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    if (!platform::get_environment("PATH", path)) path = "/usr/bin:/bin";
    // Each round takes one entry, the last one ending where the string ends. With "/a::/b" the
    // candidates are /a/name and /b/name; the empty entry in the middle fails colon > from and is
    // skipped.
    for (size_t from = 0; from <= path.size();) {
        size_t colon = path.find(':', from);
        if (colon == std::string::npos) colon = path.size();
        const std::string candidate = path.substr(from, colon - from) + "/" + name;
        if (colon > from && platform::is_plain_file(candidate.c_str())) return candidate;
        from = colon + 1;
    }
    return "";
}

// Options go into #SBATCH lines, which no shell reads: only plain words.
bool slurm_word(const std::string& text) {
    // A space would end the option's value, and Slurm itself expands a % in the output path, so
    // neither passes. An empty text does pass, because the time limit and the partition may be
    // left out.
    for (char c : text)
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("_-.:,/+", c))) return false;
    return true;
}

// The script carries its own table from array index to unit name. With units 0 and 2 pending it
// gets --array=0,2 and one case arm for each, so a task still finds its unit when the directory's
// listing has changed since the submission.
std::string job_script(const campaign_config& cfg, const std::vector<std::string>& units,
                       const std::vector<size_t>& pending) {
    std::string array;
    for (size_t i : pending) array += (array.empty() ? "" : ",") + std::to_string(i);
    std::string s = "#!/bin/sh\n# zvhost campaign: an array task a work unit of " + cfg.units + "\n";
    s += "#SBATCH --job-name=zvhost-campaign\n";
    s += "#SBATCH --array=" + array + "\n";
    s += "#SBATCH --cpus-per-task=" + std::to_string(cfg.cpus_per_task) + "\n";
    if (!cfg.time_limit.empty()) s += "#SBATCH --time=" + cfg.time_limit + "\n";
    if (!cfg.partition.empty()) s += "#SBATCH --partition=" + cfg.partition + "\n";
    // A requeued (preempted) task starts again from the checkpoint in the campaign directory.
    s += "#SBATCH --requeue\n#SBATCH --open-mode=append\n";
    // Slurm puts the array's job id for %A and the task's index for %a, which gives each task its
    // own log.
    s += "#SBATCH --output=" + cfg.state + "/slurm-%A_%a.txt\n";
    s += "case \"$SLURM_ARRAY_TASK_ID\" in\n";
    // The name stands here without quotes, which holds only because submit_campaign has put every
    // unit through plain_name first.
    for (size_t i : pending) s += std::to_string(i) + ") unit=" + units[i] + " ;;\n";
    s += "*) echo \"zvhost: no work unit for array task $SLURM_ARRAY_TASK_ID\" >&2; exit 1 ;;\nesac\n";
    char period[32];
    snprintf(period, sizeof period, "%g", cfg.checkpoint_period);
    // With exec the host takes the shell's place, so its exit status is the task's and signals
    // sent to that process reach it directly. Paths and arguments go through quoted because,
    // unlike the #SBATCH lines, this line is read by sh.
    s += "exec " + quoted(cfg.self) + " campaign " + quoted(cfg.units) + " --results " + quoted(cfg.results) +
         " --campaign-dir " + quoted(cfg.state) + " --task \"$unit\" --program " + quoted(cfg.program) +
         " --checkpoint-period " + period + " --attempts " + std::to_string(cfg.attempts) + " --plain";
    if (!cfg.node_dir.empty()) s += " --node-dir " + quoted(cfg.node_dir);
    if (!cfg.program_args.empty()) {
        s += " --";
        for (const std::string& a : cfg.program_args) s += " " + quoted(a);
    }
    return s + "\n";
}

// sbatch's answer (--parsable: the job id, then ";cluster" on some clusters).
int run_sbatch(const campaign_config& cfg, const std::string& script, std::string& job) {
    const std::string sbatch = find_program(cfg.sbatch);
    if (sbatch.empty()) {
        fprintf(stderr, "zvhost: can't find %s to submit %s\n", cfg.sbatch.c_str(), script.c_str());
        return 1;
    }
    const std::string log = cfg.state + "/sbatch.txt";
    // An answer left by an earlier submission must not be read as this one's job id.
    platform::delete_file(log.c_str());
    const char* argv[] = {sbatch.c_str(), "--parsable", script.c_str(), nullptr};
    platform::child_process c;
    int rc = platform::start_program_logged(sbatch.c_str(), argv, nullptr, log.c_str(), c);
    if (rc != 0) {
        fprintf(stderr, "zvhost: can't start %s: %s\n", sbatch.c_str(), strerror(-rc));
        return 1;
    }
    platform::program_end end;
    while (platform::program_running(c, end)) platform::sleep_seconds(0.1);
    std::vector<std::string> lines = last_lines(log, 8);
    // An exit status of 0 without any output counts as a failure too, as there is no job id to
    // report.
    if (end.status != 0 || lines.empty()) {
        fprintf(stderr, "zvhost: %s %s failed with exit status %d:\n", sbatch.c_str(), script.c_str(), end.status);
        for (const std::string& line : lines) fprintf(stderr, "  %s\n", line.c_str());
        return 1;
    }
    // The answer is taken from the last line, so messages printed before it do no harm.
    // "1234;alpha" gives "1234"; without a semicolon find returns npos and the whole line is kept.
    job = lines.back().substr(0, lines.back().find(';'));
    return 0;
}

}  // namespace

// Names that pass can stand unquoted in the script's case arms and hold no slash, so they stay
// within one directory. An empty name is refused.
bool plain_name(const std::string& name) {
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("._+-", c))) return false;
    return !name.empty();
}

// Only the verdict and the reason are handed on; the parsed result is dropped on return.
bool whole_result(const std::string& path, std::string& why) {
    result_file r;
    return read_whole_result_file(path, r, why);
}

// All checks come before the first directory or file is made, so a refused campaign leaves nothing
// behind. Returns 0 when the job is submitted, when only the script was asked for, or when nothing
// is left to do, and 1 after a message.
int submit_campaign(const campaign_config& cfg) {
    for (const std::string* word : {&cfg.state, &cfg.time_limit, &cfg.partition})
        if (!slurm_word(*word)) {
            fprintf(stderr, "zvhost: '%s' can't go into a job script (letters, digits and _-.:,/+ only)\n",
                    word->c_str());
            return 1;
        }
    const std::vector<std::string> units = list_work_units(cfg.units);
    // Holds positions in units, not names: they become the array's task indices.
    std::vector<size_t> pending;
    for (size_t i = 0; i < units.size(); ++i) {
        if (!plain_name(units[i])) {
            fprintf(stderr, "zvhost: the unit name '%s' can't go into a job script\n", units[i].c_str());
            return 1;
        }
        std::string why;
        if (!whole_result(cfg.results + "/" + units[i] + ".result.zvn", why)) pending.push_back(i);
    }
    // This test has to precede the one for pending: without units pending is empty as well, and a
    // wrong directory would be reported as a finished campaign.
    if (units.empty()) {
        fprintf(stderr, "zvhost: no work units (*.zvn) in %s\n", cfg.units.c_str());
        return 1;
    }
    if (pending.empty()) {
        printf("zvhost: every unit of %s has a whole result in %s: nothing to submit\n", cfg.units.c_str(),
               cfg.results.c_str());
        return 0;
    }
    // The state directory must exist before the script is written, and before a task starts, as
    // Slurm does not create the directory of an output file. One that is already there is fine.
    for (const std::string* dir : {&cfg.results, &cfg.state}) {
        const int rc = platform::make_directory(dir->c_str());
        if (rc != 0 && rc != -EEXIST) {
            fprintf(stderr, "zvhost: can't create %s: %s\n", dir->c_str(), strerror(-rc));
            return 1;
        }
    }
    const std::string script = cfg.state + "/campaign.sbatch";
    if (!write_whole_file("zvhost", script, job_script(cfg, units, pending))) return 1;
    if (cfg.script_only) {
        printf("zvhost: %s: a job array of %zu units\n", script.c_str(), pending.size());
        return 0;
    }
    std::string job;
    if (run_sbatch(cfg, script, job) != 0) return 1;
    printf("zvhost: submitted job array %s: %zu of %zu units (%s)\n", job.c_str(), pending.size(), units.size(),
           script.c_str());
    return 0;
}
