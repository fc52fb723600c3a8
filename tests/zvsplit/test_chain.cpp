// SPDX-License-Identifier: GPL-3.0-or-later
// From a recording to found signals: zvgen writes recordings with signals at sky frequencies,
// zvsplit cuts them into units, and each signal turns up in the unit of its sky frequency and
// in no other: through the whole program for a SigMF recording, and in the units' own samples
// for a mirrored GUPPI RAW band of two coarse channels and two polarisations; zvres tells of
// each signal of a unit's result the unit and its sky frequency.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/encodings.h"
#include "records/header_records.h"
#include "records/record.h"
#include "test_support.h"

namespace {

class scratch {
public:
    scratch() : dir(test_support::make_temp_dir("zvsplit_chain")) {}
    ~scratch() {
        if (!dir.empty()) test_support::remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string read(const std::string& name) const { return test_support::read_file(path(name)); }
    int run(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) const {
        test_support::run_result r = test_support::run_program(dir, {"/bin/sh", "-c", command});
        if (out) *out = r.out;
        if (err) *err = r.err;
        return r.status;
    }
    std::string dir;
};

// The SigMF chain: four sub-bands of the small preset's units, 4 x 9765.625 Hz around 1420 MHz:
//   sub-band 0 a drifting carrier, 1 a pulse train, 2 a tone ten times stronger than the others
//   at 0.38 of the spacing from its centre (next to sub-band 3), 3 a weak tone. Amplitudes are
//   per component of the whole band's noise; a sub-band's noise is a quarter of it.
TEST(SplitChain, TheProgramFindsEachSignalInItsOwnUnitAndNowhereElse) {
    scratch s;
    std::string out, err;
    ASSERT_EQ(s.run(std::string(ZVGEN_BIN) + " --preset small --recording sigmf --subbands 4 --datatype ci16_le"
                    " --spike -16000:0.04:0.03 --pulse -3000:0:0.1:2:0.3:5 --spike 8594:0:0.3 --spike 12000:0:0.03"
                    " -o rec --truth truth.json",
                    &out, &err),
              0)
        << err;
    ASSERT_EQ(s.run(std::string(ZVSPLIT_BIN) + " rec.sigmf-meta -o units --preset small --samples 262144", &out, &err), 0)
        << err;
    EXPECT_EQ(out, "zvsplit: 4 units written (1 stream) in units\n");
    const nlohmann::json m = nlohmann::json::parse(s.read("units/manifest.json"));
    ASSERT_EQ(m["units"].size(), 4u);
    std::string results;
    for (int i = 0; i < 4; ++i) {
        const std::string slot = "slot" + std::to_string(i);
        const std::string unit = m["units"][i]["file"];
        ASSERT_EQ(s.run("mkdir " + slot + " && cp units/" + unit + " " + slot + "/work_unit.zvn"), 0);
        results += " " + slot + "/result.zvn";
    }
    // The four units side by side, as a volunteer's machine would run them.
    ASSERT_EQ(s.run("for d in slot0 slot1 slot2 slot3; do (cd $d && exec " + std::string(ZELVANE_BIN) +
                    " 2> run_err) & done; wait; cat slot*/run_err"),
              0);
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(s.read("slot" + std::to_string(i) + "/result.zvn").find("</result>"), std::string::npos) << i;
    const int status = s.run(std::string(ZVRES_BIN) + " check --manifest units/manifest.json truth.json" + results, &out, &err);
    EXPECT_EQ(status, 0) << out << err;
    // The scores depend on the last bits of the transforms; where each signal is found does not.
    const std::vector<std::string> lines = {
        "spike    at 1419984000.000000 Hz, 0.04 Hz/s: found in rec.sb0000.u0000 (candidate 1 of 1, ",
        "pulse    at 1419997000.000000 Hz, 0 Hz/s: found in rec.sb0001.u0000 (candidate 1 of 1, ",
        "spike    at 1420008594.000000 Hz, 0 Hz/s: found in rec.sb0002.u0000 (candidate 1 of 1, ",
        "spike    at 1420012000.000000 Hz, 0 Hz/s: found in rec.sb0003.u0000 (candidate 1 of 1, ",
        "4 of 4 injected signals found"};
    std::istringstream text(out);
    std::string line;
    for (const std::string& want : lines) {
        ASSERT_TRUE(std::getline(text, line)) << out;
        EXPECT_EQ(line.substr(0, want.size()), want) << out;
        EXPECT_EQ(line.find("also in"), std::string::npos) << line;
    }
    EXPECT_FALSE(std::getline(text, line)) << out;

    // A unit's result left out, and a manifest whose third and fourth units trade their bands:
    // the strong tone then belongs to the fourth, which lacks it, and shows in the third.
    EXPECT_EQ(s.run(std::string(ZVRES_BIN) + " check --manifest units/manifest.json truth.json slot0/result.zvn "
                    "slot1/result.zvn slot2/result.zvn", &out, &err), 1);
    EXPECT_NE(out.find("spike    at 1420012000.000000 Hz, 0 Hz/s: missed: no result of its unit rec.sb0003.u0000 given\n"
                       "3 of 4 injected signals found\n"), std::string::npos) << out;
    nlohmann::json traded = m;
    for (const char* key : {"sky_frequency_low", "sky_frequency_high"})
        std::swap(traded["units"][2][key], traded["units"][3][key]);
    test_support::write_file(s.path("traded.json"), traded.dump());
    EXPECT_EQ(s.run(std::string(ZVRES_BIN) + " check --manifest traded.json truth.json" + results, &out, &err), 1);
    EXPECT_NE(out.find("spike    at 1420008594.000000 Hz, 0 Hz/s: missed in rec.sb0003.u0000, and also in "
                       "rec.sb0002.u0000, not its unit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2 of 4 injected signals found\n"), std::string::npos) << out;

    // Each signal of a unit's result with the unit and its sky frequency, in every format: named
    // by --manifest, or by a manifest beside a result named after its unit.
    const std::string zvres = std::string(ZVRES_BIN) + " ";
    const std::string given = " slot2/result.zvn --manifest units/manifest.json";
    ASSERT_EQ(s.run(zvres + "summary" + given, &out, &err), 0) << err;
    EXPECT_NE(out.find("\nunit:      rec.sb0002.u0000.zvn, sub-band 2, sky frequencies 1420000000.000000 to "
                       "1420009765.625000 Hz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nbest spike:     sky frequency 142000859"), std::string::npos) << out;
    ASSERT_EQ(s.run(zvres + "list" + given + " --format json", &out, &err), 0) << err;
    const nlohmann::json rows = nlohmann::json::parse(out);
    ASSERT_FALSE(rows.empty());
    for (const nlohmann::json& row : rows) {
        EXPECT_EQ(row["unit"], "rec.sb0002.u0000.zvn");
        EXPECT_EQ(row["subband"], 2);
        EXPECT_EQ(row["sky_frequency"], row["freq"]);
        EXPECT_GE(row["sky_frequency"].get<double>(), 1420000000.0);
        EXPECT_LT(row["sky_frequency"].get<double>(), 1420009765.625);
    }
    ASSERT_EQ(s.run(zvres + "list" + given + " --format csv", &out, &err), 0) << err;
    EXPECT_EQ(out.substr(0, 43), "unit,subband,sky_frequency,kind,index,best,") << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1, 34), "rec.sb0002.u0000.zvn,2,1420008583.") << out;
    ASSERT_EQ(s.run(zvres + "candidates" + given, &out, &err), 0) << err;
    EXPECT_EQ(out.substr(0, 56), "unit                  subband  sky_frequency      rank  ") << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1, 41), "rec.sb0002.u0000.zvn  2        1420008594") << out;
    std::string beside;
    ASSERT_EQ(s.run(zvres + "candidates" + given + " --format csv", &out, &err), 0) << err;
    ASSERT_EQ(s.run("cp slot2/result.zvn units/rec.sb0002.u0000.result.zvn && " + zvres +
                    "candidates units/rec.sb0002.u0000.result.zvn --format csv", &beside, &err), 0) << err;
    EXPECT_EQ(beside, out);
    // A result named after another unit than its header's, or with a manifest that lacks its unit.
    ASSERT_EQ(s.run("cp slot2/result.zvn units/rec.sb0001.u0000.result.zvn && " + zvres +
                    "candidates units/rec.sb0001.u0000.result.zvn --format csv", &out, &err), 0) << err;
    EXPECT_EQ(out.substr(0, 11), "rank,score,") << out;
    nlohmann::json lacking = m;
    lacking["units"].erase(2);
    test_support::write_file(s.path("lacking.json"), lacking.dump());
    EXPECT_EQ(s.run(zvres + "list slot2/result.zvn --manifest lacking.json", &out, &err), 2);
    EXPECT_EQ(err, "zvres: slot2/result.zvn: its work unit rec.sb0002.u0000 is not in lacking.json\n");
    EXPECT_EQ(out, "");
}

// The samples of a unit, decoded as the program decodes them (+1 for a set bit).
std::vector<std::complex<double>> unit_samples(const std::string& text, workunit_header& h) {
    parse(h, text, "workunit_header");
    std::vector<unsigned char> bytes;
    if (xml_decode_element(text, "data", bytes) != 0) return {};
    std::vector<std::complex<double>> x;
    for (size_t k = 0; k + 1 < bytes.size() + 1 && x.size() < static_cast<size_t>(h.group_info.data_desc.nsamples); ++k) {
        const unsigned char byte = bytes[k ^ 1];
        for (int j = 0; j < 4; ++j)
            x.emplace_back((byte >> (2 * j + 1) & 1) ? 1.0 : -1.0, (byte >> (2 * j) & 1) ? 1.0 : -1.0);
    }
    return x;
}

// Power at freq (sky) as the analysis sees it, over the noise's mean power in one bin.
double bin_power(const std::vector<std::complex<double>>& x, const workunit_header& h, double freq) {
    const double cycles = (freq - h.subband_desc.base) / h.subband_desc.sample_rate;
    std::complex<double> acc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double c = cycles * static_cast<double>(i);
        acc += x[i] * std::polar(1.0, 2 * M_PI * (c - std::floor(c)));
    }
    return std::norm(acc) / (2.0 * static_cast<double>(x.size()));
}

TEST(SplitChain, AMirroredGuppiBandComesOutInSkyOrderForBothPolarisations) {
    scratch s;
    std::string out, err;
    // Two coarse channels of two sub-bands, stored from the top down with mirrored spectra.
    ASSERT_EQ(s.run(std::string(ZVGEN_BIN) + " --preset tiny --set nsamples=16384 --recording guppi --channels 2"
                    " --subbands 2 --reversed --spike -7000:0:0.2 --spike 15000:0:0.2 -o rec.raw",
                    &out, &err),
              0)
        << err;
    ASSERT_EQ(s.run(std::string(ZVSPLIT_BIN) + " rec.raw -o units --preset tiny --samples 16384", &out, &err), 0) << err;
    EXPECT_EQ(out, "zvsplit: 8 units written (4 streams) in units\n");
    const nlohmann::json m = nlohmann::json::parse(s.read("units/manifest.json"));
    ASSERT_EQ(m["units"].size(), 8u);
    const double tones[] = {1420e6 - 7000, 1420e6 + 15000};
    for (const nlohmann::json& u : m["units"]) {
        const int sb = u["subband"];
        const int channel = u["coarse_channel"];
        EXPECT_EQ(channel, sb < 2 ? 1 : 0) << "the file's channel 1 is the lower one";
        EXPECT_DOUBLE_EQ(u["sky_frequency_low"].get<double>(), 1420e6 - 19531.25 + sb * 9765.625);
        workunit_header h;
        const std::vector<std::complex<double>> x = unit_samples(s.read("units/" + u["file"].get<std::string>()), h);
        ASSERT_EQ(x.size(), 16384u);
        EXPECT_STREQ(h.group_info.receiver_cfg.name, "ZVGEN");
        EXPECT_STREQ(h.group_info.recorder_cfg.name, "GUPPI RAW 8-bit");
        for (double f : tones) {
            const bool inside = f >= u["sky_frequency_low"].get<double>() && f < u["sky_frequency_high"].get<double>();
            const double p = bin_power(x, h, f);
            if (inside)
                EXPECT_GT(p, 100.0) << u["file"] << " lacks " << f;
            else
                EXPECT_LT(p, 30.0) << u["file"] << " shows " << f;
            // The mirror image of a tone is noise only.
            if (inside) {
                EXPECT_LT(bin_power(x, h, 2 * u["centre"].get<double>() - f), 30.0) << u["file"];
            }
        }
    }
    // Cut inside its last block, the file is split to the block before, with a message; one
    // polarisation when asked.
    ASSERT_EQ(s.run("head -c -1000 rec.raw > cut.raw"), 0);
    ASSERT_EQ(s.run(std::string(ZVSPLIT_BIN) + " cut.raw -o cut --preset tiny --samples 8192 --pol 1", &out, &err), 0)
        << err;
    EXPECT_EQ(out, "zvsplit: 4 units written (2 streams) in cut\n");
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "zvsplit: cut.raw: the file ends inside block 4; split to the block before it\n");
    const nlohmann::json c = nlohmann::json::parse(s.read("cut/manifest.json"));
    for (const nlohmann::json& u : c["units"]) EXPECT_EQ(u["polarisation"], 1);
}

}  // namespace
