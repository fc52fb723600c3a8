// SPDX-License-Identifier: GPL-3.0-or-later
// The kept transform plans: choosing them, the plan file, and its checks.
//
// The plan file reads
//   zelvane fft plans 2
//   target <the kind of build, as platform::build_target names it>
//   fftw <FFTW's version text>
//   cpu <vendor, brand text, family, model and stepping>
//   sum <FNV-1a 64 of the wisdom text, 16 hex digits>
//   <the wisdom text FFTW exported>
// Its identity, recorded by every checkpoint made with it, is the FNV-1a 64 of the whole file.
// Each kind of build has a file of its own name beside the others': the 32- and the 64-bit
// Windows builds, for one, share a project directory and the user's folders, and another
// kind's plans would import without a complaint and then serve no transform.
#include "client/fft_plans.h"

#include <fftw3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/app_ipc.h"
#include "runtime/grelt_api.h"
#include "support/checksum.h"

const char* const ESTIMATED_PLANS = "estimate";
const char* const PLAN_DIR_VARIABLE = "ZELVANE_PLAN_DIR";

namespace {

constexpr const char* FIRST_LINE = "zelvane fft plans 2";
constexpr const char* ANY_FIRST_LINE = "zelvane fft plans ";
constexpr const char* MEASURING_NOTICE = "measuring transform plans, once per machine\n";
constexpr int FIRST_ORDER = 3;   // 8 points
constexpr int LAST_ORDER = 17;   // 131072 points
constexpr int LAST_EIGHT = 10;   // eight per call up to 1024 points, as the transforms use them
constexpr size_t MAX_FILE = 4 << 20;

bool chosen = false;
std::string plans_id;
platform::kept_terminal user_terminal;  // where a stand-alone run tells its user it measures

// The processor the plans were measured on: plans measured elsewhere may be slow here, and
// another processor may compute other bits with the same plans.
std::string cpu_identity() {
    const platform::cpuid_regs v = platform::cpuid(0);
    char vendor[13];
    std::memcpy(vendor, &v.ebx, 4);
    std::memcpy(vendor + 4, &v.edx, 4);
    std::memcpy(vendor + 8, &v.ecx, 4);
    vendor[12] = '\0';
    char brand[49] = {};
    if (platform::cpuid(0x80000000u).eax >= 0x80000004u) {
        for (uint32_t i = 0; i < 3; ++i) {
            const platform::cpuid_regs r = platform::cpuid(0x80000002u + i);
            std::memcpy(brand + 16 * i, &r, 16);
        }
    }
    std::string b = brand;
    while (!b.empty() && b.back() == ' ') b.pop_back();
    const uint32_t sig = platform::cpuid(1).eax;
    const unsigned family = ((sig >> 8) & 0xf) + ((sig >> 20) & 0xff);
    const unsigned model = ((sig >> 4) & 0xf) | ((sig >> 12) & 0xf0);
    char tail[64];
    std::snprintf(tail, sizeof tail, ", family %u, model %u, stepping %u", family, model, sig & 0xf);
    return std::string(vendor) + ", " + b + tail;
}

// The plan file of this process and its directory; a directory of the user's own (not a
// client's project directory) is made when missing only when `make` is set, so that a restart
// that finds no plan file leaves nothing behind. 0, or why the directory cannot be used as
// -errno (-EPERM: another user's, or others may write to it).
int plan_file_path(std::string& path, std::string& dir, bool make) {
    std::string named, cache;
    platform::get_environment(PLAN_DIR_VARIABLE, named);
    if (platform::user_cache_directory(cache) != 0) cache.clear();
    const char* project = standalone ? "" : app_init_data.project_dir;
    dir = plan_directory(named, project, cache);
    path = dir.empty() ? plan_file_name() : dir + "/" + plan_file_name();
    const bool users_own = !named.empty() || (!project[0] && !cache.empty());
    if (!users_own || (!make && !platform::path_exists(path.c_str()))) return 0;
    return platform::make_private_directory(dir.c_str());
}

bool read_whole(const std::string& path, std::string& text) {
    FILE* f = platform::open_stream(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= MAX_FILE) text.append(buf, n);
    const bool ok = !std::ferror(f) && text.size() <= MAX_FILE;
    std::fclose(f);
    return ok;
}

// The next line of text from pos (without its newline); false when there is no whole line.
bool next_line(const std::string& text, size_t& pos, std::string& line) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
}

}  // namespace

std::string plan_file_name() { return std::string("zelvane_fft_plans_") + platform::build_target() + ".txt"; }

std::string plan_directory(const std::string& named, const char* project_dir, const std::string& user_cache) {
    if (!named.empty()) return named;
    if (project_dir[0]) return project_dir;
    if (!user_cache.empty()) return user_cache + "/zelvane";
    return "";
}

const char* import_plan_text(const std::string& text) {
    size_t pos = 0;
    std::string first, target, fftw, cpu, sum;
    if (!next_line(text, pos, first) || first.rfind(ANY_FIRST_LINE, 0) != 0) return "it is not a plan file";
    if (first != FIRST_LINE) return "it is of another format";
    if (!next_line(text, pos, target) || !next_line(text, pos, fftw) || !next_line(text, pos, cpu) ||
        !next_line(text, pos, sum))
        return "it is cut short";
    if (target != std::string("target ") + platform::build_target()) return "it was made for another target";
    if (fftw != std::string("fftw ") + fftwf_version) return "it was made with another FFTW";
    if (cpu != "cpu " + cpu_identity()) return "it was made on another processor";
    const std::string wisdom = text.substr(pos);
    if (sum != "sum " + hex16(fnv1a(wisdom))) return "it is cut short or garbled";
    fftwf_forget_wisdom();
    if (!fftwf_import_wisdom_from_string(wisdom.c_str())) {
        fftwf_forget_wisdom();
        return "FFTW cannot read its plans";
    }
    return nullptr;
}

std::string plan_file_text(const std::string& wisdom) {
    return std::string(FIRST_LINE) + "\ntarget " + platform::build_target() + "\nfftw " + fftwf_version + "\ncpu " +
           cpu_identity() + "\nsum " + hex16(fnv1a(wisdom)) + "\n" + wisdom;
}

namespace {

bool patient_wanted = true;  // false: measured plans only (ZELVANE_FFT_PLANS=measure)

// Planning effort of the transforms the walk runs, from measurements of one pair of 2^20 points
// with the power pass (bench_walk): patient plans are 12-25 % faster than measured ones from
// 4096 points up and no faster below. The walk transforms out of place below 131072 points and in
// place at 131072; patient planning of those takes about a minute once, and every other
// transform (the smoothing's, the batched short ones) is measured, in a few seconds.
unsigned effort(int order, bool in_place) {
    const bool walk = in_place ? order == 17 : order >= 12 && order < 17;
    return walk && patient_wanted ? FFTW_PATIENT : FFTW_MEASURE;
}

// Every transform the analysis and the smoothing can ask for, planned with the effort of its
// length, left in FFTW's wisdom.
bool plan_all_lengths() {
    fftwf_forget_wisdom();
    bool ok = true;
    for (int order = FIRST_ORDER; order <= LAST_ORDER && ok; ++order) {
        const int L = 1 << order;
        const size_t rows = order <= LAST_EIGHT ? 8 : 1;
        fftwf_complex* a = fftwf_alloc_complex(rows * L);
        fftwf_complex* b = fftwf_alloc_complex(rows * L);
        ok = a && b;
        fftwf_plan plans[4] = {};
        if (ok) {
            plans[0] = fftwf_plan_dft_1d(L, a, b, FFTW_BACKWARD, effort(order, false));
            plans[1] = fftwf_plan_dft_1d(L, a, a, FFTW_BACKWARD, effort(order, true));
            plans[2] = fftwf_plan_dft_1d(L, a, a, FFTW_FORWARD, FFTW_MEASURE);
            if (rows == 8) {
                int n[1] = {L};
                plans[3] = fftwf_plan_many_dft(1, n, 8, a, nullptr, 1, L, b, nullptr, 1, L, FFTW_BACKWARD,
                                               FFTW_MEASURE);
            }
            ok = plans[0] && plans[1] && plans[2] && (rows == 1 || plans[3]);
        }
        for (fftwf_plan p : plans)
            if (p) fftwf_destroy_plan(p);
        fftwf_free(a);
        fftwf_free(b);
    }
    return ok;
}

// Measures the plans and puts the plan file in place. False when it cannot be written.
bool make_plan_file(const std::string& path) {
    std::fprintf(stderr, "Measuring the transform plans for %s (once per machine).\n", path.c_str());
    std::fflush(stderr);
    // A client or zvhost shows its own line; stand-alone the terminal would stay silent for a
    // minute, its standard error being in the slot.
    if (standalone) platform::write_terminal(user_terminal, MEASURING_NOTICE);
    const double t0 = platform::wall_seconds();
    if (!plan_all_lengths()) return false;
    char* exported = fftwf_export_wisdom_to_string();
    if (!exported) return false;
    const std::string wisdom = exported;
    std::free(exported);
    fftwf_forget_wisdom();
    const std::string text = plan_file_text(wisdom);
    // A name of its own: another process may be writing the plan file at the same time.
    const std::string tmp = path + ".tmp" + hex16(platform::read_tsc());
    FILE* f = platform::open_stream(tmp.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || platform::replace_file(tmp.c_str(), path.c_str()) != 0) {
        platform::delete_file(tmp.c_str());
        return false;
    }
    std::fprintf(stderr, "Measured the transform plans in %.1f s.\n", platform::wall_seconds() - t0);
    return true;
}

// Reads and imports the plan file: its identity, or empty with why not in *why.
std::string read_plan_file(const std::string& path, const char** why) {
    std::string text;
    if (!read_whole(path, text)) {
        *why = "it cannot be read";
        return "";
    }
    *why = import_plan_text(text);
    return *why ? "" : hex16(fnv1a(text));
}

void choose_fresh() {
    chosen = true;
    plans_id = ESTIMATED_PLANS;
    const char* env = std::getenv("ZELVANE_FFT_PLANS");
    if (env && std::strcmp(env, ESTIMATED_PLANS) == 0) return;
    patient_wanted = !(env && std::strcmp(env, "measure") == 0);
    std::string path, dir;
    const int ready = plan_file_path(path, dir, true);
    if (ready != 0) {
        std::fprintf(stderr, "The plan directory %s cannot be used (%s): using estimated plans.\n", dir.c_str(),
                     ready == -EPERM ? "it belongs to another user or others may write to it" : std::strerror(-ready));
        std::fflush(stderr);
        return;
    }
    const char* why = nullptr;
    if (platform::path_exists(path.c_str())) {
        const std::string id = read_plan_file(path, &why);
        if (!why) {
            plans_id = id;
            return;
        }
        std::fprintf(stderr, "The plan file %s cannot be used (%s): planning the transforms afresh.\n",
                     path.c_str(), why);
    }
    // The plans come from the file as written, never from this process's planner directly:
    // a restart can only reproduce what is on the disk.
    if (make_plan_file(path)) {
        const std::string id = read_plan_file(path, &why);
        if (!why) {
            plans_id = id;
            return;
        }
    }
    fftwf_forget_wisdom();
    std::fprintf(stderr, "The plan file %s cannot be kept: using estimated plans.\n", path.c_str());
    std::fflush(stderr);
}

}  // namespace

void fft_plans_ready() {
    if (!chosen) choose_fresh();
}

const char* use_checkpoint_plans(const std::string& id) {
    if (id == ESTIMATED_PLANS) {
        fftwf_forget_wisdom();
        chosen = true;
        plans_id = id;
        return nullptr;
    }
    std::string path, dir;
    const char* why = nullptr;
    const std::string found = plan_file_path(path, dir, false) == 0 ? read_plan_file(path, &why) : "";
    if (why || found.empty()) return "the plan file it was made with cannot be used";
    if (found != id) {
        fftwf_forget_wisdom();
        return "it was made with other transform plans";
    }
    chosen = true;
    plans_id = id;
    return nullptr;
}

const std::string& fft_plans_id() {
    fft_plans_ready();
    return plans_id;
}

void keep_user_terminal() { platform::keep_stderr_terminal(user_terminal); }

void reset_fft_plans() {
    fftwf_forget_wisdom();
    chosen = false;
    plans_id.clear();
}
