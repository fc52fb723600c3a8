// SPDX-License-Identifier: GPL-3.0-or-later
// zvres list, candidates and check, run as the real tool: listings read back by a parser and
// compared with the XML field by field, the candidate grouping on small hand-made result files,
// and the check of kept results against the truth zvgen writes for their units.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/header_records.h"
#include "records/record.h"
#include "records/signal_records.h"
#include "test_support.h"
#include "tool_test.h"

namespace {

const std::string FIXTURES = TEST_SOURCE_DIR "/fixtures/results/";

class ZvresResults : public tool_test {
protected:
    int run(const char* program, const std::string& args) { return run_tool(program, args); }
};

// The zvgen options of a kept unit, from the list that made its result.
std::string unit_options(const std::string& name) {
    std::string options;
    for (const std::string& w : test_support::kept_unit_options(FIXTURES + "units", name))
        options += " " + w;
    return options;
}

// ---- the XML side, read with the program's record layer --------------------------------------

struct xml_fields {
    std::map<std::string, double> numbers;
    std::vector<int> pot;

    void id(int64_t&) {}
    template <class R> void ref(const char*, R&) {}
    void operator()(const char* name, int& v) { numbers[name] = v; }
    void operator()(const char* name, int64_t& v) { numbers[name] = static_cast<double>(v); }
    void operator()(const char* name, double& v) { numbers[name] = v; }
    void operator()(const char*, encoded_array<unsigned char>& a) { pot.assign(a.values.begin(), a.values.end()); }
};

template <class R>
xml_fields fields_of(std::string_view element, const char* tag) {
    R rec{};
    EXPECT_EQ(parse(rec, element, tag), 0);
    xml_fields f;
    rec.fields(f);
    return f;
}

// The reported signals of a result file in file order, as (kind, fields).
std::vector<std::pair<std::string, xml_fields>> xml_signals(const std::string& text) {
    std::vector<std::pair<std::string, xml_fields>> out;
    size_t pos = text.find("</workunit_header>");
    for (;;) {
        size_t best = std::string::npos;
        std::string kind;
        for (const char* k : {"spike", "gaussian", "pulse", "triplet"}) {
            const size_t at = text.find(std::string("<") + k + ">", pos);
            if (at < best) best = at, kind = k;
        }
        if (best == std::string::npos) return out;
        const size_t end = text.find("</" + kind + ">", best) + kind.size() + 3;
        const std::string_view element = std::string_view(text).substr(best, end - best);
        if (kind == "spike") out.emplace_back(kind, fields_of<spike>(element, "spike"));
        if (kind == "gaussian") out.emplace_back(kind, fields_of<gaussian>(element, "gaussian"));
        if (kind == "pulse") out.emplace_back(kind, fields_of<pulse>(element, "pulse"));
        if (kind == "triplet") out.emplace_back(kind, fields_of<triplet>(element, "triplet"));
        pos = end;
    }
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string item;
    std::istringstream in(line);
    while (std::getline(in, item, sep)) parts.push_back(item);
    if (!line.empty() && line.back() == sep) parts.emplace_back();
    return parts;
}

// Every reported signal of a kept result comes back from CSV and from JSON with every field of
// its record, bit for bit, in file order; the best of each kind is marked once.
TEST_F(ZvresResults, ListGivesEveryFieldOfEverySignal) {
    const std::string path = FIXTURES + "all_kinds.zvn";
    const auto xml = xml_signals(test_support::read_file(path));
    ASSERT_GT(xml.size(), 100u);

    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --format json"), 0) << errors;
    const nlohmann::json rows = nlohmann::json::parse(output);
    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --format csv"), 0) << errors;
    std::istringstream csv(output);
    std::string line;
    std::getline(csv, line);
    const std::vector<std::string> columns = split(line, ',');

    // Every best signal of this file is also a reported one: no extra rows.
    ASSERT_EQ(rows.size(), xml.size());
    std::map<std::string, int> bests;
    for (size_t i = 0; i < xml.size(); ++i) {
        SCOPED_TRACE("signal " + std::to_string(i + 1));
        const auto& [kind, f] = xml[i];
        const nlohmann::json& j = rows[i];
        ASSERT_TRUE(std::getline(csv, line));
        const std::vector<std::string> cells = split(line, ',');
        ASSERT_EQ(cells.size(), columns.size());
        std::map<std::string, std::string> c;
        for (size_t k = 0; k < columns.size(); ++k) c[columns[k]] = cells[k];

        EXPECT_EQ(j["kind"], kind);
        EXPECT_EQ(c["kind"], kind);
        EXPECT_TRUE(j["reported"].get<bool>());
        if (j["best"].get<bool>()) ++bests[kind];
        EXPECT_EQ(c["best"], j["best"].get<bool>() ? "true" : "false");
        for (const auto& [name, value] : f.numbers) {
            EXPECT_EQ(j[name].get<double>(), value) << name;
            EXPECT_EQ(std::strtod(c[name].c_str(), nullptr), value) << name;
        }
        if (!f.pot.empty()) {
            EXPECT_EQ(j["pot"].get<std::vector<int>>(), f.pot);
            std::vector<int> pot;
            std::istringstream bytes(c["pot"]);
            for (int b; bytes >> b;) pot.push_back(b);
            EXPECT_EQ(pot, f.pot);
        }
    }
    EXPECT_FALSE(std::getline(csv, line));
    EXPECT_EQ(bests, (std::map<std::string, int>{{"spike", 1}, {"gaussian", 1}, {"pulse", 1}, {"triplet", 1}}));

    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --kind triplet --format json"), 0);
    EXPECT_EQ(nlohmann::json::parse(output).size(), 49u);
}

// ---- candidates on hand-made result files ------------------------------------------------------

constexpr double RATE = 9765.625;  // [samples/s]
constexpr int NSAMPLES = 262144;   // 26.8 s
constexpr double BASE = 1420000000.0;

std::string header_text() {
    workunit_header h;
    std::strcpy(h.name, "hand-made");
    h.subband_desc.sample_rate = RATE;
    h.subband_desc.base = BASE;
    h.group_info.data_desc.nsamples = NSAMPLES;
    h.group_info.data_desc.time_recorded_jd = 2460371;
    h.group_info.analysis_cfg.spike_thresh = 24;
    xml_indent_level = 2;
    std::string text = "<result>\n" + print(h, true, true, false, "workunit_header");
    return text;
}

// A spike of a tone at base + f [Hz] with drift c [Hz/s], seen in a transform of length len at
// chirp rate r and at time t [s]: the frequency the pair reports is f + (c - r) t.
std::string seen(double f, double c, int len, double r, double t, double power) {
    spike s;
    s.freq = BASE + f + (c - r) * t;
    s.chirp_rate = r;
    s.fft_len = len;
    s.peak_power = power;
    s.mean_power = 1;
    s.time = 2460371 + t / 86400;
    return signal_text(s, "spike");
}

std::string finished(const std::string& signals) {
    xml_indent_level = 0;
    return header_text() + signals + "</result>";
}

TEST_F(ZvresResults, OneToneAtSeveralChirpsAndLengthsIsOneCandidate) {
    const double f = 500, c = 0.05;
    std::string signals;
    // The long transform resolves the drift; the short ones see it at chirp 0 at many times.
    signals += seen(f, c, 131072, 0.0495, 13.4, 40);
    signals += seen(f, c, 131072, 0.0504, 13.4, 30);
    signals += seen(f, c, 65536, 0.05, 6.7, 28);
    for (double t : {2.0, 8.0, 14.0, 20.0, 26.0}) signals += seen(f, c, 4096, 0.0, t, 25);
    signals += seen(f, c, 16384, -0.1, 20.0, 26);
    ASSERT_EQ(run(ZVRES_BIN, "candidates " + write("one.zvn", finished(signals)) + " --format json"), 0) << errors;
    const nlohmann::json cands = nlohmann::json::parse(output);
    ASSERT_EQ(cands.size(), 1u) << output;
    EXPECT_EQ(cands[0]["members"], 9);
    EXPECT_EQ(cands[0]["kinds"], "spike");
    EXPECT_EQ(cands[0]["fft_len"], 131072);
    EXPECT_DOUBLE_EQ(cands[0]["score"].get<double>(), 40.0 / 24);
    EXPECT_EQ(cands[0]["min_len"], 4096);
    EXPECT_EQ(cands[0]["max_len"], 131072);
    EXPECT_DOUBLE_EQ(cands[0]["min_chirp"].get<double>(), -0.1);
    EXPECT_DOUBLE_EQ(cands[0]["max_chirp"].get<double>(), 0.0504);
}

TEST_F(ZvresResults, TwoTonesAFewBinsApartAreTwoCandidates) {
    const double bin = RATE / 4096;
    std::string signals;
    for (double t : {3.0, 10.0, 17.0}) {
        signals += seen(700, 0, 4096, 0, t, 30);
        signals += seen(700 + 4 * bin, 0, 4096, 0, t, 50);
    }
    signals += seen(700, 0, 32768, 0, 10, 35);
    signals += seen(700 + 4 * bin, 0, 32768, 0, 10, 45);
    ASSERT_EQ(run(ZVRES_BIN, "candidates " + write("two.zvn", finished(signals)) + " --format json"), 0) << errors;
    const nlohmann::json cands = nlohmann::json::parse(output);
    ASSERT_EQ(cands.size(), 2u) << output;
    // Strongest first.
    EXPECT_EQ(cands[0]["rank"], 1);
    EXPECT_NEAR(cands[0]["f_ref"].get<double>(), BASE + 700 + 4 * bin, 1e-3);  // 14 digits in the file
    EXPECT_NEAR(cands[1]["f_ref"].get<double>(), BASE + 700, 1e-3);
    EXPECT_EQ(cands[0]["members"], 4);
    EXPECT_EQ(cands[1]["members"], 4);
}

// list's view: ranges, order and cut on four tones, the rows named by their index; a table for
// people that fits its width with units in its headers, and every field with --wide.
TEST_F(ZvresResults, ListFiltersSortsCutsAndFits) {
    std::string signals;
    signals += seen(100, 0, 4096, 0, 3, 30);
    signals += seen(200, 0, 4096, 0, 10, 50);
    signals += seen(300, 0, 4096, 0, 17, 40);
    signals += seen(400, 0, 4096, 0, 24, 26);
    const std::string path = write("four.zvn", finished(signals));
    struct row {
        const char* options;
        std::vector<int> indexes;
    } rows[] = {
        {"", {1, 2, 3, 4}},
        {"--sort -measure", {2, 3, 1, 4}},
        {"--sort measure --top 2", {4, 1}},
        {"--freq 1420000150:1420000350", {2, 3}},
        {"--freq 1420000300:", {3, 4}},
        {"--time :12", {1, 2}},
        {"--time 5: --sort -freq --top 1", {4}},
        {"--kind gaussian", {}},
        {"--top 0", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --format json " + r.options), 0) << errors;
        std::vector<int> indexes;
        for (const nlohmann::json& j : nlohmann::json::parse(output)) indexes.push_back(j["index"].get<int>());
        EXPECT_EQ(indexes, r.indexes);
    }

    unsetenv("COLUMNS");
    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --sort -ratio --top 2"), 0) << errors;
    EXPECT_EQ(output,
              "kind   index  t_offset [s]  measure  ratio    freq [Hz]   chirp_rate [Hz/s]\n"
              "spike  2      9.99649       50       2.08333  1420000200  0\n"
              "spike  3      17.0035       40       1.66667  1420000300  0\n");
    setenv("COLUMNS", "40", 1);
    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --top 1"), 0) << errors;
    unsetenv("COLUMNS");
    EXPECT_EQ(output,
              "kind   index  t_offset [s]  freq [Hz]\n"
              "spike  1      2.99809       1420000100\n");
    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --top 1 --wide"), 0) << errors;
    EXPECT_EQ(output.substr(0, output.find('\n')),
              "kind   index  best  reported  t_offset [s]  measure  threshold  ratio  peak_power  mean_power  "
              "time [JD]       ra [h]  decl [deg]  q_pix  freq [Hz]   detection_freq [Hz]  barycentric_freq [Hz]  "
              "fft_len  chirp_rate [Hz/s]  rfi_checked  rfi_found  reserved");
    // CSV keeps every field under its own name.
    ASSERT_EQ(run(ZVRES_BIN, "list " + path + " --format csv --top 1"), 0) << errors;
    EXPECT_EQ(output.rfind("kind,index,best,reported,t_offset,measure,threshold,ratio,peak_power,mean_power,time,ra,"
                           "decl,q_pix,freq,",
                           0),
              0u)
        << output;

    const struct {
        const char* options;
        const char* message;
    } bad[] = {
        {"--freq 5", "zvres: list: bad value '5' of --freq (see zvres --help)\n"},
        {"--time 9:1", "zvres: list: bad value '9:1' of --time (see zvres --help)\n"},
        {"--top -1", "zvres: list: bad value '-1' of --top (see zvres --help)\n"},
        {"--sort period", "zvres: list: no column period to sort by (see zvres --help)\n"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(run(ZVRES_BIN, "list " + path + " " + b.options), 2) << b.options;
        EXPECT_EQ(errors, b.message);
        EXPECT_EQ(output, "");
    }
}

// On the demo unit each of the four injected signals is one of the four strongest candidates.
TEST_F(ZvresResults, DemoInjectedSignalsAreTheFourStrongestCandidates) {
    ASSERT_EQ(run(ZVRES_BIN, "candidates " + FIXTURES + "demo.zvn --format json"), 0) << errors;
    const nlohmann::json cands = nlohmann::json::parse(output);
    ASSERT_GE(cands.size(), 4u);
    std::vector<double> offsets;
    for (int i = 0; i < 4; ++i) offsets.push_back(cands[i]["freq"].get<double>() - BASE);
    std::sort(offsets.begin(), offsets.end());
    // Injected at 200, 600, 1000 and 1400 bins of 4096: 476.8, 1430.5, 2384.2, 3337.9 Hz; the
    // strongest member of a drifting or pulsed source may sit a few Hz off.
    const double injected[] = {476.837, 1430.51, 2384.19, 3337.86};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(offsets[i], injected[i], 6.0) << i;
}

// ---- check against the truth of the kept units -------------------------------------------------

TEST_F(ZvresResults, CheckFindsTheDemosFourSignals) {
    ASSERT_EQ(run(ZVGEN_BIN, "--preset demo -o " + dir + "/unit.zvn --truth " + dir + "/truth.json"), 0) << errors;
    ASSERT_EQ(run(ZVRES_BIN, "check " + FIXTURES + "demo.zvn " + dir + "/truth.json"), 0) << output << errors;
    EXPECT_NE(output.find("spike    at 1420000476.837158 Hz, 0.04 Hz/s: found, candidate "), std::string::npos)
        << output;
    EXPECT_NE(output.find("\n4 of 4 injected signals found\n"), std::string::npos) << output;
}

// all_kinds injects its pulse too weak for the pulse search: what the analysis reports as pulses
// there are the triplet's.
TEST_F(ZvresResults, CheckSaysMissedForATooWeakSignal) {
    ASSERT_EQ(run(ZVGEN_BIN, unit_options("all_kinds") + " -o " + dir + "/unit.zvn --truth " + dir + "/truth.json"), 0) << errors;
    EXPECT_EQ(run(ZVRES_BIN, "check " + FIXTURES + "all_kinds.zvn " + dir + "/truth.json"), 1) << output;
    EXPECT_NE(output.find("pulse    at 1420002384.190000 Hz, 0 Hz/s: missed\n"), std::string::npos) << output;
    EXPECT_NE(output.find("triplet  at 1420003337.860000 Hz, 0 Hz/s: found, candidate 1 "), std::string::npos)
        << output;
    EXPECT_NE(output.find("\n3 of 4 injected signals found\n"), std::string::npos) << output;
}

TEST_F(ZvresResults, BadTruthFileIsRefusedWithItsLine) {
    const std::string result = FIXTURES + "all_kinds.zvn";
    struct row {
        const char* what;
        const char* text;
        const char* message;
    } rows[] = {
        {"garbled", "{\n  \"signals\": [\n    {\"kind\": \"spike\",,}\n  ]\n}\n", "t.json:3: not a truth file: "},
        {"cut", "{\n  \"signals\": [\n", "t.json:3: not a truth file: "},
        {"no list", "{\"signal\": []}", "t.json: not a truth file (no \"signals\" list)"},
        {"unknown kind", "{\"signals\": [{\"kind\": \"chirp\"}]}", "t.json: signal 1: no kind"},
        {"no expectation", "{\"signals\": [{\"kind\": \"pulse\", \"expected\": {\"freq\": 1}}]}",
         "t.json: signal 1: no expected freq and chirp_rate"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(run(ZVRES_BIN, "check " + result + " " + write("t.json", r.text)), 2) << r.what;
        EXPECT_NE(errors.find(r.message), std::string::npos) << r.what << ": " << errors;
        EXPECT_EQ(output, "") << r.what;
    }
}

}  // namespace
