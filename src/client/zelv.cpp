// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "records/encodings.h"
#include "platform/platform.h"

namespace {

constexpr size_t SAMPLE_ALIGN = 32;  // the transform kernels load 32-byte aligned blocks

// n complex samples, 32-byte aligned, not initialised: the decoders write every sample, and
// pages of a buffer for an absurd n stay untouched until the data has proved to be there.
// Null when n is not positive or the memory cannot be had.
sample_t* alloc_samples(int n) {
    if (n <= 0) return nullptr;
    const size_t bytes = static_cast<size_t>(n) * sizeof(sample_t);
    return static_cast<sample_t*>(platform::aligned_allocate(bytes, SAMPLE_ALIGN, platform::fill::none));
}

// Packed data only: the size check divides by 8 / bits_per_sample.
bool bits_per_sample_usable(int b) { return b == 1 || b == 2 || b == 4 || b == 8; }

// One sample per line, "%f%f". Returns 0, or -2 when the data ends before n lines.
int read_ascii(FILE* f, sample_t* data, int n) {
    char line[256];
    for (int i = 0; i < n; i++) {
        if (!fgets(line, sizeof line, f)) return -2;
        // A line without two numbers gives the sample 0, not whatever the buffer held.
        float re = 0, im = 0;
        if (sscanf(line, "%f%f", &re, &im) != 2) re = im = 0;
        data[i] = {re, im};
    }
    return 0;
}

// The whole file from its start: the data element may stand anywhere after the header.
bool read_whole_file(FILE* f, std::string& text) {
    if (fseek(f, 0, SEEK_SET)) return false;
    char block[256];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
    return !ferror(f);
}

// Two bits per sample, four samples per byte; bytes are taken in swapped pairs (stream byte k
// is decoded byte k ^ 1), and within a byte sample j reads bit 2j+1 (real) and bit 2j (imag).
// The last n mod 4 samples, which no byte holds, are 0.
void unpack_two_bit(const std::vector<unsigned char>& bytes, sample_t* data, int n) {
    int nbytes = n / 4;
    for (int i = 4 * nbytes; i < n; i++) data[i] = {0.0f, 0.0f};
    for (int k = 0; k < nbytes; k++) {
        unsigned char b = bytes[static_cast<size_t>(k ^ 1)];
        for (int j = 0; j < 4; j++) {
            data[4 * k + j].re = (b >> (2 * j + 1)) & 1 ? 1.0f : -1.0f;
            data[4 * k + j].im = (b >> (2 * j)) & 1 ? 1.0f : -1.0f;
        }
    }
}

// Returns 0, -112 when the data element is incomplete, -7 when it is too short, -2 when the
// file cannot be read again from its start.
int read_packed(FILE* f, sample_t* data, int n, int spb) {
    std::string text;
    if (!read_whole_file(f, text)) return -2;
    std::vector<unsigned char> bytes;
    int rc = xml_decode_element(text, "data", bytes);
    if (rc) return rc;
    size_t needed = static_cast<size_t>(n / spb);
    // The pair swap reads byte (n/4 - 1) ^ 1, one past the last when n/4 is odd.
    size_t touched = static_cast<size_t>(n / 4 + (n / 4) % 2);
    if (bytes.size() < needed) return -7;
    if (bytes.size() < touched) bytes.resize(touched, 0);
    unpack_two_bit(bytes, data, n);
    return 0;
}

}  // namespace

void zelv_free_samples(analysis_state* s) {
    platform::aligned_free(s->work_samples);
    platform::aligned_free(s->samples);
    s->work_samples = nullptr;
    s->samples = nullptr;
}

int zelv_parse_data(FILE* f, analysis_state* s) {
    const int n = swi.nsamples;
    const int type = swi.data_type;
    const bool packed = type == DATA_ENCODED || type == DATA_SUN_BINARY;
    if (packed && !bits_per_sample_usable(swi.bits_per_sample))
        ZELV_RAISE(-6, "bits_per_sample is not 1, 2, 4 or 8 in zelv_parse_data()");

    sample_t* data = alloc_samples(n);
    if (!data) ZELV_RAISE(-4, "!data");
    sample_t* bin_data = alloc_samples(n);
    if (!bin_data) {
        platform::aligned_free(data);
        ZELV_RAISE(-4, "!bin_data");
    }

    int rc = 0;
    try {
        if (type == DATA_ASCII)
            rc = read_ascii(f, data, n);
        else if (packed)
            rc = read_packed(f, data, n, 8 / swi.bits_per_sample);
    } catch (const std::bad_alloc&) {
        rc = -4;
    }
    if (rc) {
        platform::aligned_free(data);
        platform::aligned_free(bin_data);
        if (rc == -2 && type == DATA_ASCII) ZELV_RAISE(-2, "in zelv_parse_data");
        ZELV_RAISE(rc, "in zelv_parse_data()");
    }
    memcpy(bin_data, data, static_cast<size_t>(n) * sizeof(sample_t));

    s->work_samples = data;
    s->samples = bin_data;
    s->nsamples = n;
    return 0;
}
