// SPDX-License-Identifier: GPL-3.0-or-later
// What a recording holds, read from its file: one or more streams, each a run of complex
// samples at one rate and centre frequency that is split on its own (a SigMF capture, a raw
// file, one coarse channel and polarisation of a GUPPI RAW file), and how to read them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zvsplit/channeliser.h"

enum class sample_type { cf32_le, cf32_be, ci16_le, ci16_be, ci8, cu8 };

// Bytes of one complex sample.
int sample_bytes(sample_type t);

struct track_point {
    double jd = 0.0;
    double ra = 0.0;   // [hours]
    double dec = 0.0;  // [degrees]
};

struct stream {
    std::string label;        // part of the units' names: "" alone, "c1", "ch03.p0", ...
    double rate = 0.0;        // complex samples per second
    double centre = 0.0;      // sky frequency of zero offset [Hz]
    double start_jd = 0.0;    // the first sample's time
    uint64_t nsamples = 0;    // whole samples to split
    bool mirrored = false;    // spectrum reversed (a negative GUPPI OBSBW): conjugated on reading
    int band_index = 0;       // its place in the recording's band, from the lowest (GUPPI channels)
    int channel = -1;         // GUPPI coarse channel, else -1
    int polarisation = -1;    // GUPPI polarisation, else -1
    std::vector<track_point> track;  // sky positions over time (at least one)

    // Where the samples are: contiguous from byte_offset, or (GUPPI) in blocks of
    // block_samples, block b's samples of this channel and polarisation from block_offsets[b].
    sample_type type = sample_type::cf32_le;
    uint64_t byte_offset = 0;
    std::vector<uint64_t> block_offsets;
    uint64_t block_samples = 0;
    int sample_stride = 0;  // bytes from one sample to the next inside a block
};

struct recording {
    std::string format;      // sigmf, guppi, cf32, ci16, ci8, cu8
    std::string data_path;   // the file the samples are read from
    std::string stem;        // the input's name without folders and extensions
    std::string source;      // source name ("" when unknown)
    std::string telescope;   // ("" when unknown)
    std::string recorder;    // what recorded it, for the recorder record
    double recorder_rate = 0.0;
    uint64_t data_bytes = 0;
    std::vector<stream> streams;
    std::vector<std::string> notes;  // things to tell the user (a file cut short)
};

// What the command line says about a recording (raw files need it all; it overrides the file).
struct recording_options {
    std::string format;  // "" to tell from the name or content
    double rate = 0.0, freq = 0.0;
    bool has_rate = false, has_freq = false;
    double start_jd = 0.0;
    bool has_start = false;
    double ra = 0.0, dec = 0.0;
    bool has_ra = false, has_dec = false;
    std::string source, telescope;
    std::string polarisation = "both";  // GUPPI: 0, 1 or both
    bool drift = false;  // the telescope stands still: the sky drifts through the beam
    std::vector<track_point> positions;  // --positions: every stream's track (empty: none given)
};

// Reads what the input holds. False with why set: one line naming the file and what is wrong.
bool open_recording(const std::string& input, const recording_options& o, recording& out, std::string& why);

// Reads samples [first, first + count) of a stream as complex floats.
class stream_reader {
public:
    stream_reader(const recording& r, const stream& s);
    ~stream_reader();
    bool ok() const { return file_ != nullptr; }
    // False with why set when the file cannot be read there.
    bool read(uint64_t first, size_t count, cfloat* out, std::string& why);

private:
    bool read_bytes(uint64_t offset, size_t bytes, std::string& why);
    void convert(const unsigned char* in, size_t count, int stride, cfloat* out) const;
    const recording& rec_;
    const stream& s_;
    FILE* file_ = nullptr;
    std::vector<unsigned char> bytes_;
};

// Reads a positions file: a line per position, "TIME RA DEC" (blanks or commas between), TIME
// as parse_time takes it, RA [hours], DEC [degrees], times rising; blank lines and "#" comments
// skipped. False with why set ("FILE:LINE: ...") when a line is not such or none is there.
bool read_positions(const std::string& path, std::vector<track_point>& out, std::string& why);

// Times: "2024-03-01T12:00:00.5Z" (ISO 8601, UTC) or a Julian date; false when neither.
bool parse_time(const std::string& text, double& jd);
// "Fri Mar  1 12:00:00 2024" for a Julian date, as the work unit header writes times.
std::string time_text(double jd);
