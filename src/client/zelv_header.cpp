// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv_header.h"

#include <cstring>
#include <memory>
#include <string>

#include "client/zelv_error.h"
#include "records/record.h"

workunit_info swi;

namespace {

// The header record that swi.header points at; replaced by each parse.
std::unique_ptr<workunit_header> parsed_header;

// Lines arrive in pieces of at most 255 characters; each piece is tested as a line.
constexpr int LINE_PIECE = 256;

int data_type_code(const char* name) {
    if (strcmp(name, "ascii") == 0) return DATA_ASCII;
    if (strcmp(name, "encoded") == 0) return DATA_ENCODED;
    if (strcmp(name, "sun_binary") == 0) return DATA_SUN_BINARY;
    return DATA_TYPE_NONE;
}

// The header text: from the first piece holding "<workunit_header" through the first later
// piece holding "</workunit_header". Without an opening tag only the last piece read is kept.
std::string read_header_text(FILE* f) {
    std::string text;
    text.reserve(10240);
    char piece[LINE_PIECE];
    bool opened = false;
    while (fgets(piece, sizeof piece, f)) {
        text.assign(piece);
        if (xml_match_tag(text, "<workunit_header")) {
            opened = true;
            break;
        }
    }
    if (!opened) return text;
    while (fgets(piece, sizeof piece, f)) {
        text += piece;
        if (xml_match_tag(piece, "</workunit_header")) break;
    }
    return text;
}

void fill_swi(workunit_header* h) {
    const workunit_grp& g = h->group_info;
    swi = workunit_info{};
    swi.data_type = data_type_code(g.splitter_cfg.data_type);
    swi.nsamples = g.data_desc.nsamples;
    swi.bits_per_sample = g.recorder_cfg.bits_per_sample;
    swi.subband_sample_rate = h->subband_desc.sample_rate;
    swi.subband_base = h->subband_desc.base;
    swi.ifft_len = g.splitter_cfg.ifft_len;
    swi.time_recorded_jd = g.data_desc.time_recorded_jd;
    swi.angle_range = g.data_desc.true_angle_range;
    swi.true_angle_range = g.data_desc.true_angle_range;
    swi.beam_width = g.receiver_cfg.beam_width;
    swi.coords = g.data_desc.coords;
    swi.num_positions = static_cast<int>(swi.coords.size());
    swi.analysis_cfg = g.analysis_cfg;
    swi.header = h;
}

}  // namespace

int zelv_parse_wu_header(FILE* f) {
    swi.data_type = DATA_TYPE_NONE;
    const std::string text = read_header_text(f);

    swi.header = nullptr;
    parsed_header.reset();
    parsed_header = std::make_unique<workunit_header>();
    parse(*parsed_header, text, "workunit_header");
    fill_swi(parsed_header.get());

    // A negative count is refused with 0: no buffer can hold it.
    if (!swi.data_type || swi.nsamples <= 0) {
        ZELV_RAISE(-6, "!swi.data_type || !found || !swi.nsamples");
    }
    return 0;
}
