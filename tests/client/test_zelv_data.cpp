// SPDX-License-Identifier: GPL-3.0-or-later
// Sample data decoding: the packed two-bit format, ascii lines, and the errors of bad data.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "client/zelv.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "records/encodings.h"
#include "test_support.h"

namespace {

std::string header(const char* type, long long nsamples, int bits = 2) {
    return std::string("<workunit_header>\n<group_info>\n<data_desc>\n<nsamples>") + std::to_string(nsamples) +
           "</nsamples>\n</data_desc>\n<recorder_cfg>\n<bits_per_sample>" + std::to_string(bits) +
           "</bits_per_sample>\n</recorder_cfg>\n<splitter_cfg>\n<data_type>" + type +
           "</data_type>\n</splitter_cfg>\n</group_info>\n</workunit_header>\n";
}

std::string data_element(const std::vector<unsigned char>& bytes, int encoding) {
    return xml_encoded_element("data", xml_encode(bytes.data(), bytes.size(), encoding), encoding);
}

struct outcome {
    int code = 0;          // 0: decoded
    std::string printed;   // the error print, when raised
    analysis_state state;
};

// Header and data through the program's own readers, from a scratch file.
outcome decode(const std::string& text) {
    outcome out;
    FILE* f = test_support::scratch_file(text);
    try {
        zelv_parse_wu_header(f);
        zelv_parse_data(f, &out.state);
    } catch (const zelv_error& e) {
        out.code = e.code();
        testing::internal::CaptureStderr();
        e.print();
        out.printed = testing::internal::GetCapturedStderr();
    }
    fclose(f);
    return out;
}

struct samples_guard {
    analysis_state* s;
    ~samples_guard() { zelv_free_samples(s); }
};

void expect_sample(const analysis_state& s, int i, float re, float im) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(s.work_samples[i].re, re);
    EXPECT_EQ(s.work_samples[i].im, im);
    EXPECT_EQ(s.samples[i].re, re);
    EXPECT_EQ(s.samples[i].im, im);
}

TEST(ZelvParseData, PairSwapPutsSecondByteFirst) {
    outcome o = decode(header("encoded", 8) + data_element({0xFF, 0x00}, ENC_X_HEX));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    EXPECT_EQ(o.state.nsamples, 8);
    for (int i = 0; i < 4; i++) expect_sample(o.state, i, -1.0f, -1.0f);
    for (int i = 4; i < 8; i++) expect_sample(o.state, i, 1.0f, 1.0f);
}

TEST(ZelvParseData, BitOrderWithinAByte) {
    // 0x1B = 00 01 10 11: sample 0 from bits 1,0 = 11, sample 3 from bits 7,6 = 00.
    outcome o = decode(header("sun_binary", 8) + data_element({0x00, 0x1B}, ENC_BASE64));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    expect_sample(o.state, 0, 1, 1);
    expect_sample(o.state, 1, 1, -1);
    expect_sample(o.state, 2, -1, 1);
    expect_sample(o.state, 3, -1, -1);
}

TEST(ZelvParseData, BuffersAreAlignedFor32ByteLoads) {
    outcome o = decode(header("encoded", 16) + data_element({1, 2, 3, 4}, ENC_X_ZELVANE));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o.state.work_samples) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o.state.samples) % 32, 0u);
    EXPECT_NE(o.state.work_samples, o.state.samples);
}

TEST(ZelvParseData, ExactlyTheNeededBytesAreEnoughOneLessIsGarbled) {
    // n = 24 needs 6 bytes; x-hex decodes to exactly as many bytes as it encodes.
    std::vector<unsigned char> six = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    outcome ok = decode(header("encoded", 24) + data_element(six, ENC_X_HEX));
    samples_guard g{&ok.state};
    EXPECT_EQ(ok.code, 0) << ok.printed;

    six.pop_back();
    outcome shortened = decode(header("encoded", 24) + data_element(six, ENC_X_HEX));
    EXPECT_EQ(shortened.code, -7);
    EXPECT_NE(shortened.printed.find("Zelvane error -7 Garbled encoded workunit\nin zelv_parse_data()\n"),
              std::string::npos)
        << shortened.printed;
    EXPECT_EQ(shortened.state.work_samples, nullptr);
}

TEST(ZelvParseData, OddByteCountDoesNotReadPastTheData) {
    // n = 12: three bytes, the last of which the pair swap pairs with a byte that is not there.
    outcome o = decode(header("encoded", 12) + data_element({0x00, 0xFF, 0x55}, ENC_X_HEX));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    expect_sample(o.state, 0, 1, 1);    // byte 1 (0xFF)
    expect_sample(o.state, 4, -1, -1);  // byte 0 (0x00)
    expect_sample(o.state, 8, -1, -1);  // the missing partner reads as 0
}

TEST(ZelvParseData, SamplesNoByteHoldsAreZero) {
    outcome o = decode(header("encoded", 10) + data_element({0xFF, 0xFF, 0xFF, 0xFF}, ENC_X_HEX));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    expect_sample(o.state, 7, 1, 1);
    expect_sample(o.state, 8, 0, 0);
    expect_sample(o.state, 9, 0, 0);
}

TEST(ZelvParseData, XZelvaneGroupsCoverTheSamples) {
    // n = 40 needs 10 bytes: ceil(40 / 12) = 4 groups, which decode to 12 bytes, the last two
    // unused.
    std::vector<unsigned char> bytes(10, 0xAA);  // 10 10 10 10: every sample +1 - 1i
    std::string text = xml_encode(bytes.data(), bytes.size(), ENC_X_ZELVANE);
    ASSERT_EQ(text.size(), 1 + 4 * 4 + 1u);  // line feed, four groups, line feed
    outcome o = decode(header("encoded", 40) + data_element(bytes, ENC_X_ZELVANE));
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    for (int i : {0, 20, 39}) expect_sample(o.state, i, 1, -1);
}

TEST(ZelvParseData, AsciiLines) {
    outcome o = decode(header("ascii", 3) + "1.5 -2.25\n-0.5\t4\nnot numbers\n");
    samples_guard g{&o.state};
    ASSERT_EQ(o.code, 0) << o.printed;
    expect_sample(o.state, 0, 1.5f, -2.25f);
    expect_sample(o.state, 1, -0.5f, 4.0f);
    expect_sample(o.state, 2, 0, 0);
}

struct bad_data {
    const char* what;
    std::string text;
    int code;
    const char* message;  // second line of the error print
};

TEST(ZelvParseData, BadDataGetsItsError) {
    const std::string hx = "<data length=4 encoding=\"x-hex\">ff00ff00</data>\n";
    const std::vector<bad_data> cases = {
        {"no data element", header("encoded", 8), -112, "in zelv_parse_data()"},
        {"no closing tag", header("encoded", 8) + "<data length=4 encoding=\"x-hex\">ff00\n", -112,
         "in zelv_parse_data()"},
        {"no encoding attribute", header("encoded", 8) + "<data length=4>ff00</data>\n", -112,
         "in zelv_parse_data()"},
        {"data shorter than the samples", header("encoded", 32) + hx, -7, "in zelv_parse_data()"},
        {"ascii with too few lines", header("ascii", 4) + "1 1\n2 2\n", -2, "in zelv_parse_data"},
        {"bits per sample not dividing 8", header("encoded", 8, 3) + hx, -6,
         "bits_per_sample is not 1, 2, 4 or 8 in zelv_parse_data()"},
        {"bits per sample 0", header("encoded", 8, 0) + hx, -6,
         "bits_per_sample is not 1, 2, 4 or 8 in zelv_parse_data()"},
    };
    for (const bad_data& c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = decode(c.text);
        EXPECT_EQ(o.code, c.code);
        std::string line2 = o.printed.substr(o.printed.find('\n') + 1);
        EXPECT_EQ(line2.substr(0, line2.find('\n')), c.message);
        EXPECT_EQ(o.state.work_samples, nullptr);
        EXPECT_EQ(o.state.samples, nullptr);
    }
}

#ifndef _WIN32
// Windows has no limit of a process's address space that fails an allocation at once.

// Caps the address space a little above what the process uses now, so that an allocation of
// more than the headroom fails at once instead of being overcommitted.
void limit_address_space(size_t headroom) {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (fscanf(f, "%lu", &pages) != 1) pages = 0;
        fclose(f);
    }
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = pages * 4096UL + headroom;
    setrlimit(RLIMIT_AS, &lim);
}

// In a forked child: exits with the negated error code of decoding text under the limit.
[[noreturn]] void decode_limited(const std::string& text, size_t headroom) {
    FILE* f = test_support::scratch_file(text);
    zelv_parse_wu_header(f);
    limit_address_space(headroom);
    analysis_state s;
    try {
        zelv_parse_data(f, &s);
    } catch (const zelv_error& e) {
        e.print();
        _exit(-e.code());
    }
    _exit(0);
}

TEST(ZelvParseDataDeathTest, SampleCountThatCannotBeAllocated) {
    const std::string hx = "<data length=4 encoding=\"x-hex\">ff00ff00</data>\n";
    const long long gib = 1LL << 30;
    // 2^28 samples are 2 GiB per buffer: none fits in 1 GiB, one but not two in 3 GiB.
    EXPECT_EXIT(decode_limited(header("encoded", 1 << 28) + hx, gib), testing::ExitedWithCode(4), "!data");
    EXPECT_EXIT(decode_limited(header("encoded", 1 << 28) + hx, 3 * gib), testing::ExitedWithCode(4),
                "!bin_data");
    // The largest count: where the system grants both buffers lazily the data proves too short
    // before a page is touched; where it does not, the allocation fails. Never a crash.
    auto refused = [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 7);
    };
    EXPECT_EXIT(decode_limited(header("encoded", 2147483647) + hx, 40 * gib), refused, "Zelvane error -[47]");
}
#endif  // _WIN32

// Reads a work unit that zvgen writes with the given extra options (words without spaces) into
// s; returns the error code, 0 when decoded.
int generate_and_decode(const std::string& options, analysis_state& s) {
    const std::string dir = test_support::make_temp_dir("zelv_data");
    if (dir.empty()) return 1;
    const std::string path = dir + "/wu.zvn";
    std::vector<std::string> words = {ZVGEN_BIN};
    std::istringstream split(options);
    for (std::string w; split >> w;) words.push_back(w);
    words.insert(words.end(), {"-o", path});
    int code = test_support::run_to_end(words, dir.c_str(), 120) == 0 ? 0 : 1;
    FILE* fp = code ? nullptr : fopen(path.c_str(), "rb");
    if (fp) {
        try {
            zelv_parse_wu_header(fp);
            zelv_parse_data(fp, &s);
        } catch (const zelv_error& e) {
            code = e.code();
        }
        fclose(fp);
    }
    test_support::remove_tree(dir);
    return code;
}

// The same samples through every encoding that carries arbitrary bytes, and through ascii lines.
TEST(ZelvParseData, EveryEncodingCarriesTheSameSamples) {
    const std::string base = "--seed 3 --set nsamples=65536 --spike 100:0:0.5";
    analysis_state ref;
    ASSERT_EQ(generate_and_decode(base, ref), 0);
    samples_guard gr{&ref};
    struct row {
        const char* options;
        int code;
    };
    const row rows[] = {
        {"--encoding x-xml-entity", 0}, {"--encoding x-xml-cdata", 0}, {"--encoding quoted-printable", 0},
        {"--encoding base64", 0},       {"--encoding x-base85", 0},    {"--encoding x-hex", 0},
        {"--encoding x-csv", 0},        {"--encoding 8bit", 0},        {"--encoding binary", 0},
        {"--ascii", 0},
        // Not carriers of bytes: blanks and commas vanish, or nothing is written at all.
        {"--encoding x-xml-values", -7}, {"--encoding x-uuencode", -7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        analysis_state s;
        ASSERT_EQ(generate_and_decode(base + " " + r.options, s), r.code);
        samples_guard g{&s};
        if (r.code == 0) {
            ASSERT_EQ(s.nsamples, ref.nsamples);
            EXPECT_EQ(memcmp(s.samples, ref.samples, sizeof(sample_t) * ref.nsamples), 0);
        }
    }
}

// zvgen's sign conventions against the decoder: an injected tone exp(-2 pi i (f t + c t^2/2)),
// de-chirped with exp(+i pi c t^2) and transformed with exp(+2 pi i m k / n), must peak at
// bin m = f n / rate, the bin the analysis reports as base + f.
TEST(ZelvParseData, GeneratedToneLandsInItsBin) {
    const int n = 4096;
    const double rate = 9765.625;
    const int bin = 300;  // f = 300 * rate / n
    const double f = bin * rate / n;
    const double c = 20.0;
    analysis_state s;
    ASSERT_EQ(generate_and_decode("--noise 0 --set nsamples=" + std::to_string(n) + " --spike " +
                                      std::to_string(f) + ":" + std::to_string(c) + ":1",
                                  s),
              0);
    samples_guard g{&s};

    std::vector<std::complex<double>> x(n);
    for (int k = 0; k < n; k++) {
        double t = k / rate;
        x[k] = std::complex<double>(s.samples[k].re, s.samples[k].im) * std::polar(1.0, M_PI * c * t * t);
    }
    auto power = [&](int m) {
        std::complex<double> sum = 0;
        for (int k = 0; k < n; k++) sum += x[k] * std::polar(1.0, 2 * M_PI * double(m) * k / n);
        return std::norm(sum);
    };
    double peak = power(bin);
    EXPECT_GT(peak, 0.5 * double(n) * n);  // a quantised tone keeps most of its power
    for (int m : {bin - 2, bin + 2, n - bin}) EXPECT_LT(power(m), 0.01 * peak) << "bin " << m;
}

}  // namespace
