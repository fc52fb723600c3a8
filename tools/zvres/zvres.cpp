// zvres: what a result file holds, and whether two result files agree.
//
//   zvres summary FILE
//   zvres compare A B [--rtol X] [--pot-atol N]
//
// compare judges as the project's validator does: the same signals of each kind in the same
// order, numbers within a relative tolerance (default 1e-5, exact with 0), pot bytes within an
// absolute tolerance (default 1), the best signals likewise, and the same ending. Indentation
// does not count. Exit status: 0 agree, 1 differ, 2 unreadable input or bad usage.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_version.h"
#include "zvres/result_file.h"

namespace {

constexpr int MAX_REPORTED = 10;  // differences shown per kind

int usage() {
    std::fprintf(stderr,
                 "usage: zvres summary FILE\n"
                 "       zvres compare A B [--rtol X] [--pot-atol N]\n");
    return 2;
}

// ---- summary -------------------------------------------------------------------------------

void print_best(const result_file& r, const char* kind, const char* label) {
    const std::vector<const signal_element*> best = r.of_kind(std::string("best_") + kind);
    if (best.empty()) {
        std::printf("best %-9s none\n", label);
        return;
    }
    const signal_element& s = *best.back();
    std::printf("best %-9s freq %.6f Hz, chirp rate %.4f Hz/s, time %.6f JD, power %.4f\n", label,
                s.get("freq"), s.get("chirp_rate"), s.get("time"), s.get("peak_power"));
}

int summary(const char* path) {
    result_file r;
    std::string why;
    if (!read_result_file(path, r, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    std::printf("%s\n", path);
    std::printf("spikes:    %zu\n", r.of_kind("spike").size());
    std::printf("gaussians: %zu\n", r.of_kind("gaussian").size());
    std::printf("pulses:    %zu\n", r.of_kind("pulse").size());
    std::printf("triplets:  %zu\n", r.of_kind("triplet").size());
    print_best(r, "spike", "spike:");
    print_best(r, "gaussian", "gaussian:");
    print_best(r, "pulse", "pulse:");
    print_best(r, "triplet", "triplet:");
    if (!r.closed) std::printf("unfinished: no </result> at the end\n");
    return 0;
}

// ---- compare -------------------------------------------------------------------------------

struct tolerances {
    double rtol = 1e-5;
    int pot_atol = 1;
};

bool numbers_agree(double a, double b, double rtol) {
    if (a == b) return true;
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::fabs(a - b) <= rtol * std::fmax(std::fabs(a), std::fabs(b));
}

bool pots_agree(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int atol) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > atol) return false;
    }
    return true;
}

// The first field in which two elements of one kind differ, as a text; empty when they agree.
std::string element_difference(const signal_element& a, const signal_element& b, const tolerances& tol) {
    for (size_t i = 0; i < a.fields.size() && i < b.fields.size(); ++i) {
        const field_value& x = a.fields[i];
        const field_value& y = b.fields[i];
        char text[160];
        if (x.is_pot) {
            if (!pots_agree(x.pot, y.pot, tol.pot_atol)) {
                std::snprintf(text, sizeof text, "pot differs (%zu and %zu bytes)", x.pot.size(), y.pot.size());
                return text;
            }
        } else if (!numbers_agree(x.number, y.number, tol.rtol)) {
            std::snprintf(text, sizeof text, "%s %.17g and %.17g", x.name.c_str(), x.number, y.number);
            return text;
        }
    }
    return {};
}

// Compares the elements of one kind; prints what differs. True when they agree.
bool compare_kind(const result_file& a, const result_file& b, const char* kind, const tolerances& tol) {
    const std::vector<const signal_element*> xs = a.of_kind(kind);
    const std::vector<const signal_element*> ys = b.of_kind(kind);
    bool agree = true;
    if (xs.size() != ys.size()) {
        std::printf("%s: %zu in A, %zu in B\n", kind, xs.size(), ys.size());
        agree = false;
    }
    int reported = 0;
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const std::string diff = element_difference(*xs[i], *ys[i], tol);
        if (diff.empty()) continue;
        agree = false;
        if (reported++ < MAX_REPORTED) std::printf("%s %zu: %s\n", kind, i + 1, diff.c_str());
    }
    if (reported > MAX_REPORTED) std::printf("%s: %d more differences\n", kind, reported - MAX_REPORTED);
    return agree;
}

bool parse_options(int argc, char** argv, tolerances& tol) {
    for (int i = 4; i < argc; ++i) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--rtol") == 0 && i + 1 < argc) {
            tol.rtol = std::strtod(argv[++i], &end);
            if (*end || !(tol.rtol >= 0)) return false;
        } else if (std::strcmp(argv[i], "--pot-atol") == 0 && i + 1 < argc) {
            long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 255) return false;
            tol.pot_atol = static_cast<int>(v);
        } else {
            return false;
        }
    }
    return true;
}

int compare(int argc, char** argv) {
    tolerances tol;
    if (!parse_options(argc, argv, tol)) return usage();
    result_file a, b;
    std::string why;
    if (!read_result_file(argv[2], a, why) || !read_result_file(argv[3], b, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    bool agree = true;
    for (const char* kind : signal_kinds) agree = compare_kind(a, b, kind, tol) && agree;
    if (a.closed != b.closed || a.closings != b.closings) {
        std::printf("end: A %s (%d </result>), B %s (%d </result>)\n", a.closed ? "finished" : "unfinished",
                    a.closings, b.closed ? "finished" : "unfinished", b.closings);
        agree = false;
    }
    std::printf(agree ? "results agree\n" : "results differ\n");
    return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_tool_version("zvres");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "summary") == 0) return summary(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "compare") == 0) return compare(argc, argv);
    return usage();
}
