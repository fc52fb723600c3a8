// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>


#include "client/analysis_state.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/fft_plans.h"
#include "client/pulsefind_mean.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "records/encodings.h"
#include "platform/platform.h"
#include "records/record.h"
#include "runtime/filesys.h"
#include "runtime/grelt_api.h"
#include "support/checksum.h"
#include "support/mfile.h"
#include "support/parse.h"

const char* const STATE_FILE_NAME = "state.zvn";
const char* const STATE_TMP_NAME = "state.zvn.tmp";
const char* const STATE_END_TAG = "<state_end/>";
const char* const STATE_SUM_TAG = "<state_sum>";
const char* const ROBUST_MEAN_LINE = "<slice_mean>robust</slice_mean>";

namespace {

// Where the checkpoint code raises: the places the error print has always shown.
constexpr raise_site STATE_CREATE{"zelv", 398, "in checkpoint()"};
constexpr raise_site HEAD_WRITE{"zelv", 417, "in checkpoint()"};
constexpr raise_site SPIKE_OPEN_WRITE{"zelv", 422, "in checkpoint()"};
constexpr raise_site SPIKE_FIELDS_WRITE{"zelv", 434, "in checkpoint()"};
constexpr raise_site SPIKE_CLOSE_WRITE{"zelv", 436, "in checkpoint()"};
constexpr raise_site GAUSSIAN_OPEN_WRITE{"zelv", 442, "in checkpoint()"};
constexpr raise_site GAUSSIAN_FIELDS_WRITE{"zelv", 456, "in checkpoint()"};
constexpr raise_site GAUSSIAN_CLOSE_WRITE{"zelv", 458, "in checkpoint()"};
constexpr raise_site PULSE_OPEN_WRITE{"zelv", 465, "in checkpoint()"};
constexpr raise_site PULSE_FIELDS_WRITE{"zelv", 477, "in checkpoint()"};
constexpr raise_site PULSE_CLOSE_WRITE{"zelv", 479, "in checkpoint()"};
constexpr raise_site TRIPLET_OPEN_WRITE{"zelv", 485, "in checkpoint()"};
constexpr raise_site TRIPLET_FIELDS_WRITE{"zelv", 514, "in checkpoint()"};
constexpr raise_site POT_MIN_HEAD_WRITE{"zelv", 525, "in checkpoint()"};
constexpr raise_site POT_MIN_TAIL_WRITE{"zelv", 528, "in checkpoint()"};
constexpr raise_site POT_MAX_HEAD_WRITE{"zelv", 539, "in checkpoint()"};
constexpr raise_site POT_MAX_TAIL_WRITE{"zelv", 542, "in checkpoint()"};
constexpr raise_site TRIPLET_CLOSE_WRITE{"zelv", 544, "in checkpoint()"};
constexpr raise_site STATE_END_WRITE{"zelv", 544, "in checkpoint()"};
constexpr raise_site RESULT_FLUSH{"zelv", 550, "in checkpoint()"};
constexpr raise_site STATE_FLUSH{"zelv", 552, "in checkpoint()"};
constexpr raise_site STATE_CLOSE{"zelv", 554, "in checkpoint()"};
constexpr raise_site STATE_OPEN_READ{"zelv", 599, "in parse_state_file()"};

// The state file reader works line by line in one buffer of this size.
constexpr int LINE_BUFFER = 8192;

// Restores the XML indentation level on every way out of checkpoint().
class indent_guard {
public:
    indent_guard() : saved(xml_indent_level) { xml_indent_level = 0; }
    ~indent_guard() { xml_indent_level = saved; }
    indent_guard(const indent_guard&) = delete;
    indent_guard& operator=(const indent_guard&) = delete;

private:
    int saved;
};

// ---- files ---------------------------------------------------------------------------------

std::string result_path() {
    std::string path;
    grelt_resolve_filename("result.zvn", path);
    return path;
}

// Size of a file in bytes, or -1 when it cannot be seen.
long long file_length(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(n);
}

// ---- writing -------------------------------------------------------------------------------

void put(MFILE& f, const raise_site& site, const char* format, ...) __attribute__((format(printf, 3, 4)));
void put(MFILE& f, const raise_site& site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = f.vprintf(format, args);
    va_end(args);
    if (rc < 0) raise_at(-3, site);
}

void put_text(MFILE& f, const std::string& text) { f.write(text.data(), 1, text.size()); }

// A display array as x-csv bytes, each the low 8 bits of its cell.
void put_pot_array(MFILE& f, const char* name, const std::vector<unsigned int>& cells, const raise_site& head,
                   const raise_site& tail) {
    std::vector<unsigned char> bytes(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) bytes[i] = static_cast<unsigned char>(cells[i] & 0xff);
    const std::string text = xml_encode(bytes.data(), bytes.size(), ENC_X_CSV);
    put(f, head, "<%s length=%d encoding=\"%s\">", name, static_cast<int>(text.size()),
        xml_encoding_name(ENC_X_CSV));
    put_text(f, text);
    put(f, tail, "</%s>\n", name);
}

// The "%f" fields keep six decimals, too few for the later "greater than the best" tests to
// come out as in an uninterrupted run; the exact value follows in an element of its own, which
// readers that do not know it skip.
void put_exact(MFILE& f, const raise_site& site, const char* name, double value) {
    put(f, site, "<%s>%.17g</%s>\n", name, value, name);
}

// The head names a moment at which the walk stood between two of its steps: normally now; inside
// a spike-only batch the moment the batch began, since readers that know no batches continue
// only between pairs (the <batch_...> elements then carry now).
struct head_figures {
    int pair_index, pot_freq, pot_activity;
    double progress;
    int signal_count;
    double flops;
    long long result_len;
};

head_figures now_figures(long long result_len) {
    const analysis_state& s = wu_state;
    return {s.pair_index, s.pot_freq, s.pot_activity, progress, signal_count, s.flops, result_len};
}

head_figures batch_start_figures() {
    const spike_batch_start& b = wu_state.batch_start;
    return {b.pair - 1, -1, 0, b.progress, b.signal_count, b.flops, b.result_len};
}

// progress as the file holds it: 1.0 is written as just below.
double written_progress(double p) { return p > 0.9999999 ? 0.9999999 : p; }

void put_head(MFILE& f, const head_figures& h) {
    const bool in_plan = ChirpFftPairs && h.pair_index >= 0 && h.pair_index < num_cfft;
    const ChirpFftPair p = in_plan ? ChirpFftPairs[h.pair_index] : ChirpFftPair{0.0, 0, 0, 0, 0};
    put(f, HEAD_WRITE,
        "<ncfft>%d</ncfft>\n<cr>%e</cr>\n<fl>%d</fl>\n<prog>%.8f</prog>\n<potfreq>%d</potfreq>\n"
        "<potactivity>%d</potactivity>\n<signal_count>%d</signal_count>\n<flops>%f</flops>\n",
        h.pair_index, p.chirp_rate, p.fft_len, written_progress(h.progress), h.pot_freq, h.pot_activity,
        h.signal_count, h.flops);
    put(f, HEAD_WRITE, "<result_len>%lld</result_len>\n", h.result_len);
    put_exact(f, HEAD_WRITE, "flops_exact", h.flops);
}

void put_batch_position(MFILE& f, const head_figures& now) {
    put(f, HEAD_WRITE,
        "<batch_pair>%d</batch_pair>\n<batch_slices>%d</batch_slices>\n<batch_prog>%.8f</batch_prog>\n"
        "<batch_signal_count>%d</batch_signal_count>\n<batch_result_len>%lld</batch_result_len>\n",
        wu_state.batch_start.pair, wu_state.batch_slices_done, written_progress(now.progress), now.signal_count,
        now.result_len);
    put_exact(f, HEAD_WRITE, "batch_flops", now.flops);
}

void put_slice_chirp(MFILE& f) {
    const int* c = wu_state.slice_chirp;
    put(f, HEAD_WRITE, "<slice_chirp>%d,%d,%d,%d,%d,%d,%d,%d</slice_chirp>\n", c[0], c[1], c[2], c[3], c[4], c[5],
        c[6], c[7]);
}

void put_position(MFILE& f, long long result_len) {
    const head_figures now = now_figures(result_len);
    const bool in_batch = wu_state.batch_slices_done > 0;
    put_head(f, in_batch ? batch_start_figures() : now);
    if (in_batch) put_batch_position(f, now);
    put_slice_chirp(f);
    // The transform plans the numbers so far were computed with: a restart must use the same.
    put(f, HEAD_WRITE, "<fft_plans>%s</fft_plans>\n", fft_plans_id().c_str());
    // The best pulse so far was measured against this slice mean; written only when it is not
    // the default, so that other files stay as they were.
    if (robust_slice_mean_on()) put(f, HEAD_WRITE, "%s\n", ROBUST_MEAN_LINE);
}

void put_best_spike(MFILE& f) {
    const SPIKE_CANDIDATE& b = best_spike;
    if (b.score == 0.0) return;
    put(f, SPIKE_OPEN_WRITE, "<best_spike>\n");
    put_text(f, signal_text(b.signal, "spike"));
    put(f, SPIKE_FIELDS_WRITE, "<bs_score>%f</bs_score>\n<bs_bin>%d</bs_bin>\n<bs_fft_ind>%d</bs_fft_ind>\n", b.score,
        b.bin, b.fft_ind);
    put_exact(f, SPIKE_FIELDS_WRITE, "bs_score_exact", b.score);
    put(f, SPIKE_CLOSE_WRITE, "</best_spike>\n");
}

void put_best_gaussian(MFILE& f) {
    const GAUSS_CANDIDATE& b = best_gaussian;
    if (b.score == 0.0) return;
    put(f, GAUSSIAN_OPEN_WRITE, "<best_gaussian>\n");
    put_text(f, signal_text(b.signal, "gaussian"));
    put(f, GAUSSIAN_FIELDS_WRITE,
        "<bg_score>%f</bg_score>\n<bg_display_power_thresh>%f</bg_display_power_thresh>\n"
        "<bg_bin>%d</bg_bin>\n<bg_fft_ind>%d</bg_fft_ind>\n",
        b.score, b.display_power_thresh, b.bin, b.fft_ind);
    put_exact(f, GAUSSIAN_FIELDS_WRITE, "bg_score_exact", b.score);
    put_exact(f, GAUSSIAN_FIELDS_WRITE, "bg_display_power_thresh_exact", b.display_power_thresh);
    put(f, GAUSSIAN_CLOSE_WRITE, "</best_gaussian>\n");
}

void put_best_pulse(MFILE& f) {
    const PULSE_INFO& b = best_pulse;
    if (b.score == 0.0) return;
    put(f, PULSE_OPEN_WRITE, "<best_pulse>\n");
    put_text(f, signal_text(b.signal, "pulse"));
    put(f, PULSE_FIELDS_WRITE, "<bp_score>%f</bp_score>\n<bp_freq_bin>%d</bp_freq_bin>\n<bp_time_bin>%d</bp_time_bin>\n",
        b.score, b.freq_bin, b.time_bin);
    put_exact(f, PULSE_FIELDS_WRITE, "bp_score_exact", b.score);
    put(f, PULSE_CLOSE_WRITE, "</best_pulse>\n");
}

void put_best_triplet(MFILE& f) {
    const TRIPLET_INFO& b = best_triplet;
    if (b.score == 0.0) return;
    put(f, TRIPLET_OPEN_WRITE, "<best_triplet>\n");
    put_text(f, signal_text(b.signal, "triplet"));
    put(f, TRIPLET_FIELDS_WRITE,
        "<bt_score>%f</bt_score>\n<bt_bperiod>%f</bt_bperiod>\n<bt_tpotind0_0>%d</bt_tpotind0_0>\n"
        "<bt_tpotind0_1>%d</bt_tpotind0_1>\n<bt_tpotind1_0>%d</bt_tpotind1_0>\n"
        "<bt_tpotind1_1>%d</bt_tpotind1_1>\n<bt_tpotind2_0>%d</bt_tpotind2_0>\n"
        "<bt_tpotind2_1>%d</bt_tpotind2_1>\n<bt_freq_bin>%d</bt_freq_bin>\n"
        "<bt_time_bin>%f</bt_time_bin>\n<bt_scale>%f</bt_scale>\n",
        b.score, b.bperiod, b.tpotind0_0, b.tpotind0_1, b.tpotind1_0, b.tpotind1_1, b.tpotind2_0,
        b.tpotind2_1, b.freq_bin, b.time_bin, b.scale);
    put_exact(f, TRIPLET_FIELDS_WRITE, "bt_score_exact", b.score);
    put_pot_array(f, "bt_pot_min", b.pot_min, POT_MIN_HEAD_WRITE, POT_MIN_TAIL_WRITE);
    put_pot_array(f, "bt_pot_max", b.pot_max, POT_MAX_HEAD_WRITE, POT_MAX_TAIL_WRITE);
    put(f, TRIPLET_CLOSE_WRITE, "</best_triplet>\n");
}

}  // namespace

int checkpoint(bool final) {
    indent_guard indent;
    if (!final && !grelt_time_to_checkpoint()) return 0;
    std::cerr.flush();
    fflush(stderr);

    // The result file goes to the disk first: the state file records its length, and a state
    // file on disk must never name text that is not.
    if (outfile.flush()) raise_at(-3, RESULT_FLUSH);
    const std::string result = result_path();
    if (platform::sync_file(result.c_str())) raise_at(-3, RESULT_FLUSH);
    const long long result_len = file_length(result);

    // The new state is written whole under another name and renamed over the old one, so the
    // slot always holds one complete state file.
    MFILE state;
    if (state.open(STATE_TMP_NAME, "wb")) raise_at(-1, STATE_CREATE);
    put_position(state, result_len);
    put_best_spike(state);
    put_best_gaussian(state);
    put_best_pulse(state);
    put_best_triplet(state);
    // Everything so far is still in the buffer: the sum of it ties the position to the result
    // file's length and the best signals, against bit rot and edits.
    const uint64_t sum = fnv1a(std::string_view(state.buffered(), static_cast<size_t>(state.buffered_length())));
    put(state, STATE_END_WRITE, "%s%s</state_sum>\n", STATE_SUM_TAG, hex16(sum).c_str());
    // Written last: a file that ends before it was cut, whatever else it holds.
    put(state, STATE_END_WRITE, "%s\n", STATE_END_TAG);
    if (state.flush()) raise_at(-3, STATE_FLUSH);
    if (platform::sync_file(STATE_TMP_NAME)) raise_at(-3, STATE_FLUSH);
    if (state.close()) raise_at(-3, STATE_CLOSE);
    // A plain rename does not replace an existing file on every system.
    if (platform::replace_file(STATE_TMP_NAME, STATE_FILE_NAME) != 0) raise_at(-3, STATE_CLOSE);

    grelt_checkpoint_completed();
    return 0;
}

// ---- checkpoints inside a spike-only batch -------------------------------------------------

namespace {

// What "result.zvn" holds with the text not yet flushed, or -1 when the file cannot be seen.
long long result_length_now() {
    const long long on_disk = file_length(result_path());
    return on_disk < 0 ? -1 : on_disk + outfile.buffered_length();
}

}  // namespace

void begin_spike_only_batch(analysis_state& s, int b) {
    s.batch_start = spike_batch_start{b, result_length_now(), signal_count, s.flops, progress};
}

int checkpoint_inside_batch(analysis_state& s, int slices_done) {
    // Only while this checkpoint is written: the head then names the batch's start.
    s.batch_slices_done = slices_done;
    const int r = checkpoint(false);
    s.batch_slices_done = 0;
    return r;
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// What a state file holds, read completely before anything is restored.
struct saved_state {
    int ncfft = -1;
    int potfreq = -1;
    int potactivity = 0;
    double flops = 0.0;
    double prog = 0.0;
    int signal_count = 0;
    long long result_len = -2;  // -1: the checkpoint could not see the result file; -2: not read
    // The spike-only batch a restart continues, with the figures of its slices done.
    int batch_pair = -1;
    int batch_slices = 0;
    double batch_prog = 0.0;
    int batch_signal_count = 0;
    double batch_flops = 0.0;
    long long batch_result_len = -1;
    unsigned batch_fields = 0;  // bit per batch element read (batch_field)
    int slice_chirp[8] = {NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP, NO_CHIRP};
    std::string fft_plans = ESTIMATED_PLANS;  // checkpoints that do not name their plans used these
    bool robust_mean = false;                 // written with the robust slice mean
    SPIKE_CANDIDATE spike;
    GAUSS_CANDIDATE gaussian;
    PULSE_INFO pulse;
    TRIPLET_INFO triplet;
    const char* unusable = nullptr;  // why the file cannot be trusted, or null
    unsigned head_fields = 0;        // bit per head number read (head_field)
    bool new_elements = false;       // an element the earlier releases did not write was read
    bool sum_seen = false;           // the checksum line, which matched the text before it
    bool end_seen = false;           // the end element, written last
    bool gaussian_block = false;
    bool pulse_block = false;
    bool triplet_block = false;
    bool closed_by_block = false;    // the last line read closed a best-signal block
    std::set<std::string> seen;      // the elements read so far at the top, or within the block read
    bool result_len_seen() const { return result_len != -2; }
    bool in_batch() const { return batch_fields != 0; }
};

// An element may appear once at the top of the file and once within each block: a second one
// is an edit or a tool's doing, and which of the two is true cannot be told.
void note_element(saved_state& st, const char* tag) {
    if (!st.seen.insert(tag).second) st.unusable = "an element appears twice";
}

// One line at a time from the state file into a fixed buffer, summing what it reads.
class line_reader {
public:
    explicit line_reader(FILE* f) : f(f) {}
    // Reads the next line (or piece of one) into the buffer; false at the end of the file.
    bool next() {
        used = 0;
        buf[0] = '\0';
        sum_before = sum;
        return append();
    }
    // Appends the next line to the text already in the buffer; false at the end of the file or
    // when the buffer has no room left.
    bool append() {
        if (LINE_BUFFER - used <= 1) return false;
        if (!fgets(buf + used, LINE_BUFFER - used, f)) return false;
        const int n = static_cast<int>(strlen(buf + used));
        sum = fnv1a(std::string_view(buf + used, static_cast<size_t>(n)), sum);
        used += n;
        return true;
    }
    const char* text() const { return buf; }
    std::string_view view() const { return std::string_view(buf, used); }
    // The sum of all text before the line in the buffer.
    uint64_t sum_before_line() const { return sum_before; }

private:
    FILE* f;
    char buf[LINE_BUFFER];
    int used = 0;
    uint64_t sum = FNV1A_START;
    uint64_t sum_before = FNV1A_START;
};

// Appends lines until the buffer holds closing; false when the file or the buffer ends first.
bool read_through(line_reader& in, const char* closing) {
    while (!xml_match_tag(in.view(), closing)) {
        if (!in.append()) return false;
    }
    return true;
}

template <class R>
void read_record(line_reader& in, saved_state& st, R& rec, const char* name) {
    note_element(st, name);
    const std::string closing = std::string("</") + name + ">";
    if (!read_through(in, closing.c_str())) {
        st.unusable = "a signal record is cut short";
        return;
    }
    if (parse(rec, in.view(), name) != 0) st.unusable = "a signal record's pot lacks its encoding";
}

// A triplet display array: its element decoded into the cells, each the decoded byte.
void read_pot_array(line_reader& in, saved_state& st, const char* name, std::vector<unsigned int>& cells) {
    note_element(st, name);
    const std::string closing = std::string("</") + name;
    std::vector<unsigned char> bytes;
    if (!read_through(in, closing.c_str()) || xml_decode_element(in.view(), name, bytes) != 0) {
        st.unusable = "a display array is cut short or lacks its encoding";
        return;
    }
    const size_t n = std::min(bytes.size(), cells.size());
    for (size_t i = 0; i < n; ++i) cells[i] = bytes[i];
}

// A number counts only with its closing tag on the same line: a file cut inside
// "<result_len>5442</result_len>" must not read as 54. True when the line holds the tag (the
// value converted as the line readers do, or the file marked unusable when the tag is not closed).
template <class T>
bool read_number(const char* line, const char* tag, T& value, saved_state& st) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    note_element(st, tag);
    const std::string closing = std::string("</") + (tag + 1);
    if (!strstr(p + strlen(tag), closing.c_str())) {
        st.unusable = "a number lacks its closing tag";
        return true;
    }
    if constexpr (std::is_same_v<T, int>) {
        parse_int(line, tag, value);
    } else {
        parse_double(line, tag, value);
    }
    return true;
}

bool read_spike_field(const char* line, SPIKE_CANDIDATE& b, saved_state& st) {
    return read_number(line, "<bs_score>", b.score, st) || read_number(line, "<bs_bin>", b.bin, st) ||
           read_number(line, "<bs_fft_ind>", b.fft_ind, st) || read_number(line, "<bs_score_exact>", b.score, st);
}

bool read_gaussian_field(const char* line, GAUSS_CANDIDATE& b, saved_state& st) {
    return read_number(line, "<bg_score>", b.score, st) ||
           read_number(line, "<bg_display_power_thresh>", b.display_power_thresh, st) ||
           read_number(line, "<bg_bin>", b.bin, st) || read_number(line, "<bg_fft_ind>", b.fft_ind, st) ||
           read_number(line, "<bg_score_exact>", b.score, st) ||
           read_number(line, "<bg_display_power_thresh_exact>", b.display_power_thresh, st);
}

bool read_pulse_field(const char* line, PULSE_INFO& b, saved_state& st) {
    return read_number(line, "<bp_score>", b.score, st) || read_number(line, "<bp_freq_bin>", b.freq_bin, st) ||
           read_number(line, "<bp_time_bin>", b.time_bin, st) || read_number(line, "<bp_score_exact>", b.score, st);
}

bool read_triplet_field(const char* line, TRIPLET_INFO& b, saved_state& st) {
    return read_number(line, "<bt_score>", b.score, st) || read_number(line, "<bt_bperiod>", b.bperiod, st) ||
           read_number(line, "<bt_tpotind0_0>", b.tpotind0_0, st) ||
           read_number(line, "<bt_tpotind0_1>", b.tpotind0_1, st) ||
           read_number(line, "<bt_tpotind1_0>", b.tpotind1_0, st) ||
           read_number(line, "<bt_tpotind1_1>", b.tpotind1_1, st) ||
           read_number(line, "<bt_tpotind2_0>", b.tpotind2_0, st) ||
           read_number(line, "<bt_tpotind2_1>", b.tpotind2_1, st) ||
           read_number(line, "<bt_freq_bin>", b.freq_bin, st) || read_number(line, "<bt_time_bin>", b.time_bin, st) ||
           read_number(line, "<bt_scale>", b.scale, st) || read_number(line, "<bt_score_exact>", b.score, st);
}

// The rest of a block's line: the display arrays of a triplet, nothing for the other kinds.
bool read_no_array(line_reader&, saved_state&) { return false; }

bool read_triplet_array(line_reader& in, saved_state& st) {
    if (xml_match_tag(in.view(), "<bt_pot_min")) {
        read_pot_array(in, st, "bt_pot_min", st.triplet.pot_min);
    } else if (xml_match_tag(in.view(), "<bt_pot_max")) {
        read_pot_array(in, st, "bt_pot_max", st.triplet.pot_max);
    } else {
        return false;
    }
    return true;
}

// Reads one best-signal block after its opening line, up to "</best_kind>", with the elements
// within it counted apart from those at the top.
template <class H, class FieldReader, class ArrayReader>
void read_block(line_reader& in, saved_state& st, const char* kind, H& holder, FieldReader read_field,
                ArrayReader read_array) {
    const std::string closing = std::string("</best_") + kind + ">";
    const std::string opening = std::string("<") + kind + ">";
    std::set<std::string> top;
    top.swap(st.seen);
    while (!st.unusable) {
        if (!in.next()) {
            st.unusable = "a best-signal block is cut short";
            break;
        }
        if (xml_match_tag(in.view(), closing)) {
            // As the block writer ends it, with nothing after the tag.
            st.closed_by_block = in.view() == closing + "\n";
            break;
        }
        if (xml_match_tag(in.view(), opening)) {
            read_record(in, st, holder.signal, kind);
        } else if (!read_field(in.text(), holder, st)) {
            read_array(in, st);
        }
    }
    top.swap(st.seen);
}

// -1 is what a checkpoint writes when it could not see the result file.
void read_length(const char* line, const char* tag, long long& value, saved_state& st) {
    note_element(st, tag);
    const char* digits = strstr(line, tag) + strlen(tag);
    const std::string closing = std::string("</") + (tag + 1);
    char* end = nullptr;
    errno = 0;
    const long long n = strtoll(digits, &end, 10);
    if (end == digits || errno == ERANGE || n < -1 || strncmp(end, closing.c_str(), closing.size()) != 0) {
        st.unusable = "its result length is garbled";
        return;
    }
    value = n;
}

// The head's numbers, in the order the file has them; each is needed for a whole file.
enum head_field { NCFFT, CR, FL, PROG, POTFREQ, POTACTIVITY, SIGNAL_COUNT, FLOPS, HEAD_FIELDS };

bool read_head_field(const char* line, saved_state& st) {
    int ignored_int = 0;
    double ignored_double = 0.0;
    int field = HEAD_FIELDS;
    if (read_number(line, "<ncfft>", st.ncfft, st)) field = NCFFT;
    else if (read_number(line, "<cr>", ignored_double, st)) field = CR;
    else if (read_number(line, "<fl>", ignored_int, st)) field = FL;
    else if (read_number(line, "<prog>", st.prog, st)) field = PROG;
    else if (read_number(line, "<potfreq>", st.potfreq, st)) field = POTFREQ;
    else if (read_number(line, "<potactivity>", st.potactivity, st)) field = POTACTIVITY;
    else if (read_number(line, "<signal_count>", st.signal_count, st)) field = SIGNAL_COUNT;
    else if (read_number(line, "<flops>", st.flops, st)) field = FLOPS;
    if (field == HEAD_FIELDS) return false;
    st.head_fields |= 1u << field;
    return true;
}

// The figures of a checkpoint inside a spike-only batch: all of them, or none.
enum batch_field { BATCH_PAIR, BATCH_SLICES, BATCH_PROG, BATCH_SIGNAL_COUNT, BATCH_FLOPS, BATCH_RESULT_LEN, BATCH_FIELDS };

bool read_batch_field(line_reader& in, saved_state& st) {
    const char* line = in.text();
    int field = BATCH_FIELDS;
    if (read_number(line, "<batch_pair>", st.batch_pair, st)) field = BATCH_PAIR;
    else if (read_number(line, "<batch_slices>", st.batch_slices, st)) field = BATCH_SLICES;
    else if (read_number(line, "<batch_prog>", st.batch_prog, st)) field = BATCH_PROG;
    else if (read_number(line, "<batch_signal_count>", st.batch_signal_count, st)) field = BATCH_SIGNAL_COUNT;
    else if (read_number(line, "<batch_flops>", st.batch_flops, st)) field = BATCH_FLOPS;
    else if (match_tag(line, "<batch_result_len>")) {
        read_length(line, "<batch_result_len>", st.batch_result_len, st);
        field = BATCH_RESULT_LEN;
    }
    if (field == BATCH_FIELDS) return false;
    st.batch_fields |= 1u << field;
    st.new_elements = true;
    return true;
}

// Eight chirp indices, as the writer puts them.
void read_slice_chirp(const char* line, saved_state& st) {
    note_element(st, "<slice_chirp>");
    st.new_elements = true;
    int c[8];
    int end = 0;
    const int n = sscanf(line, "<slice_chirp>%d,%d,%d,%d,%d,%d,%d,%d</slice_chirp>\n%n", &c[0], &c[1], &c[2], &c[3],
                         &c[4], &c[5], &c[6], &c[7], &end);
    if (n != 8 || end == 0 || line[end] != '\0') {
        st.unusable = "its de-chirped slices are garbled";
        return;
    }
    std::copy(c, c + 8, st.slice_chirp);
}

// The plans' identity counts only whole, with its closing tag.
void read_fft_plans(const char* line, saved_state& st) {
    note_element(st, "<fft_plans>");
    st.new_elements = true;
    if (!strstr(line, "</fft_plans>") || !parse_str(line, "<fft_plans>", st.fft_plans))
        st.unusable = "its transform plans are garbled";
}

void read_slice_mean(const line_reader& in, saved_state& st) {
    note_element(st, "<slice_mean>");
    st.new_elements = true;
    if (in.view() == std::string(ROBUST_MEAN_LINE) + "\n") {
        st.robust_mean = true;
    } else {
        st.unusable = "its slice mean is garbled";
    }
}

// The sum of everything before its line, as 16 hexadecimal digits.
void read_sum(const line_reader& in, saved_state& st) {
    note_element(st, STATE_SUM_TAG);
    st.new_elements = true;
    const std::string expected = std::string(STATE_SUM_TAG) + hex16(in.sum_before_line()) + "</state_sum>\n";
    if (in.view() == expected) {
        st.sum_seen = true;
    } else {
        st.unusable = "its checksum does not match its content";
    }
}

void read_end(const line_reader& in, saved_state& st) {
    st.new_elements = true;
    // Whole only with its line feed: the very last byte written; and right after the sum.
    if (in.view() != std::string(STATE_END_TAG) + "\n") {
        st.unusable = "it is cut short";
    } else if (!st.sum_seen) {
        st.unusable = "its checksum is missing";
    } else {
        st.end_seen = true;
    }
}

void read_line(line_reader& in, saved_state& st) {
    const char* line = in.text();
    st.closed_by_block = false;
    if (st.sum_seen && !match_tag(line, STATE_END_TAG)) {
        st.unusable = "it holds text after its checksum";
        return;
    }
    if (read_head_field(line, st)) return;
    if (match_tag(line, "<result_len>")) {
        read_length(line, "<result_len>", st.result_len, st);
        return;
    }
    if (read_number(line, "<flops_exact>", st.flops, st)) {
        st.new_elements = true;
        return;
    }
    if (read_batch_field(in, st)) return;
    if (match_tag(line, "<slice_chirp>")) {
        read_slice_chirp(line, st);
        return;
    }
    if (match_tag(line, "<fft_plans>")) {
        read_fft_plans(line, st);
        return;
    }
    if (match_tag(line, "<slice_mean>")) {
        read_slice_mean(in, st);
        return;
    }
    if (match_tag(line, STATE_SUM_TAG)) {
        read_sum(in, st);
        return;
    }
    if (match_tag(line, STATE_END_TAG)) {
        read_end(in, st);
        return;
    }
    if (xml_match_tag(in.view(), "<best_spike>")) {
        note_element(st, "<best_spike>");
        read_block(in, st, "spike", st.spike, read_spike_field, read_no_array);
    } else if (xml_match_tag(in.view(), "<best_gaussian>")) {
        note_element(st, "<best_gaussian>");
        read_block(in, st, "gaussian", st.gaussian, read_gaussian_field, read_no_array);
        st.gaussian_block = true;
    } else if (xml_match_tag(in.view(), "<best_pulse>")) {
        note_element(st, "<best_pulse>");
        read_block(in, st, "pulse", st.pulse, read_pulse_field, read_no_array);
        st.pulse_block = true;
    } else if (xml_match_tag(in.view(), "<best_triplet>")) {
        note_element(st, "<best_triplet>");
        read_block(in, st, "triplet", st.triplet, read_triplet_field, read_triplet_array);
        st.triplet_block = true;
    }
}

// Whether the file was read whole. This program's files end with the sum and the end element
// (after which nothing counts); the earlier releases' files, with none of the elements this
// program added, are whole when the head is complete, the Gaussian block that those releases
// always wrote is there and the last line closes a block, as those releases ended every file.
const char* check_whole(const saved_state& st) {
    if (st.head_fields != (1u << HEAD_FIELDS) - 1) return "it is cut short";
    if (st.new_elements) return st.end_seen && st.result_len_seen() ? nullptr : "it is cut short";
    return st.gaussian_block && st.closed_by_block ? nullptr : "it is cut short";
}

// Reads the whole state file into st. Raises -5 when it cannot be opened.
void read_state_file(saved_state& st) {
    FILE* f = grelt_fopen(STATE_FILE_NAME, "rb");
    if (!f) raise_at(-5, STATE_OPEN_READ);
    line_reader in(f);
    while (!st.unusable && !st.end_seen && in.next()) read_line(in, st);
    fclose(f);
}

}  // namespace

namespace {

// The end-of-run text (best signals, "</result>") starts with one of these lines; a restart that
// finds it rewrites it, so it is dropped with the signals reported after the checkpoint.
bool is_run_end_line(std::string_view line) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    line.remove_prefix(b);
    for (const char* tag : {"<best_spike>", "<best_gaussian>", "<best_pulse>", "<best_triplet>", "</result>"}) {
        if (line.substr(0, strlen(tag)) == tag) return true;
    }
    return false;
}

// The name of the element a line of the result file opens or closes at the records' level
// (two blanks in), or empty.
std::string_view record_tag(std::string_view line, bool& closing) {
    if (line.size() < 4 || line.substr(0, 3) != "  <") return {};
    line.remove_prefix(3);
    closing = line[0] == '/';
    if (closing) line.remove_prefix(1);
    const size_t end = line.find_first_of("> ");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end);
}

bool is_signal_record(std::string_view name) {
    return name == "spike" || name == "gaussian" || name == "pulse" || name == "triplet";
}

// What the result file holds up to the length a state file records.
struct result_prefix {
    long long run_end = 0;      // where the end-of-run text starts, or the length when none does
    bool at_boundary = false;   // the length falls between two records, after the header copy
    int signals = 0;            // the signal records before run_end
    int pulses = 0, triplets = 0;  // of them
};

result_prefix scan_result(const std::string& path, long long limit) {
    result_prefix r;
    r.run_end = limit;
    FILE* f = platform::open_stream(path.c_str(), "rb");
    if (!f) return r;
    std::string line, open;
    bool header_done = false, run_end_seen = false;
    bool blank_due = false;  // a Gaussian record is followed by an empty line, its part
    long long offset = 0;
    int c = 0;
    while (offset < limit && c != EOF) {
        line.clear();
        const long long start = offset;
        while ((c = fgetc(f)) != EOF) {
            ++offset;
            if (c == '\n') break;
            line += static_cast<char>(c);
        }
        if (offset > limit) break;  // the length falls inside this line
        if (open.empty() && !run_end_seen && is_run_end_line(line)) {
            run_end_seen = true;
            r.run_end = start;
        }
        if (line.empty()) blank_due = false;
        bool closing = false;
        const std::string_view name = record_tag(line, closing);
        if (name.empty()) continue;
        if (!closing && open.empty()) {
            open = name;
        } else if (closing && name == open) {
            if (open == "workunit_header") header_done = true;
            if (!run_end_seen && is_signal_record(open)) {
                ++r.signals;
                r.pulses += open == "pulse";
                r.triplets += open == "triplet";
            }
            blank_due = open == "gaussian";
            open.clear();
        }
    }
    r.at_boundary = offset == limit && c == '\n' && open.empty() && !blank_due && header_done;
    fclose(f);
    return r;
}

// Whether the result file bears out a recorded length and signal count: the length ends a
// record (or the header copy) and the signal records before it are the count. An earlier
// release's file cut between two blocks looks whole; but a reported pulse or triplet always
// made its holder's score positive, so then its block must be there.
const char* check_result(const saved_state& st, long long result_len, int count) {
    if (result_len == -2) return nullptr;  // an older program's file: nothing to hold it against
    // Written when the checkpoint could not see the result file: what to cut back is unknown.
    if (result_len < 0) return "its result length is not known";
    const std::string path = result_path();
    if (file_length(path) < result_len) return "the result file is shorter than the state file records";
    const result_prefix r = scan_result(path, result_len);
    if (!r.at_boundary) return "its result length does not end a record of the result file";
    if (r.signals != count) return "its signal count does not match the result file";
    if ((r.pulses > 0 && !st.pulse_block) || (r.triplets > 0 && !st.triplet_block)) return "it is cut short";
    return nullptr;
}

// Cuts "result.zvn" back to what belongs to the restored state. Null, or why it cannot be done.
const char* cut_result_file(long long result_len) {
    if (result_len < 0) return nullptr;
    const std::string path = result_path();
    const long long keep = scan_result(path, result_len).run_end;
    if (file_length(path) == keep) return nullptr;
    std::error_code ec;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(keep), ec);
    return ec ? "the result file cannot be cut back" : nullptr;
}

// The transform length of each pair of the plan the walk is going to build from swi.
std::vector<int> plan_lengths() {
    fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
    ChirpFftPair* pairs = nullptr;
    double resolution = 0.0;
    const int n = make_chirp_fft_pairs(&pairs, &resolution);
    std::vector<int> lengths;
    if (n > 0 && pairs) {
        lengths.reserve(n);
        for (int i = 0; i < n; ++i) lengths.push_back(pairs[i].fft_len);
    }
    free(pairs);
    return lengths;
}

// A checkpoint between two slices of a spike-only batch: the batch in the plan, one to seven
// slices done, the head at the pair before it, and the figures of now not below those of then.
const char* check_batch_position(const saved_state& st, int pairs) {
    const bool whole = st.batch_fields == (1u << BATCH_FIELDS) - 1 && st.batch_pair >= 0 &&
                       st.batch_pair < pairs && st.batch_slices >= 1 && st.batch_slices < 8 &&
                       st.ncfft == st.batch_pair - 1 && st.potfreq == -1 && st.potactivity == 0 &&
                       st.batch_signal_count >= st.signal_count && st.batch_result_len >= st.result_len;
    return whole ? nullptr : "its spike-only batch position lies outside the plan";
}

// Whether the restored position is one the walk can continue from: a finished pair of the plan
// (or none), or a frequency bin of a pair's power-over-time phase.
const char* check_position(const saved_state& st) {
    if (st.potactivity < 0 || st.potactivity > 2) return "its power-over-time phase is unknown";
    const std::vector<int> lengths = plan_lengths();
    const int pairs = static_cast<int>(lengths.size());
    if (st.in_batch()) return check_batch_position(st, pairs);
    if (st.ncfft < -1 || st.ncfft >= pairs) return "its pair index lies outside the plan";
    if (st.potfreq == -1) {
        if (st.potactivity != 0) return "its power-over-time position is incomplete";
        return st.ncfft == -1 ? "it names no finished pair" : nullptr;
    }
    if (st.ncfft < 0) return "its pair index lies outside the plan";
    if (st.potactivity == 0 || st.potfreq < 0 || st.potfreq >= lengths[st.ncfft])
        return "its frequency bin lies outside the pair";
    return nullptr;
}

// The checks in order; the first failure, or null when the file can be used.
const char* check_state(const saved_state& st) {
    if (st.unusable) return st.unusable;
    if (const char* why = check_whole(st)) return why;
    if (const char* why = check_position(st)) return why;
    if (const char* why = use_checkpoint_plans(st.fft_plans)) return why;
    if (st.robust_mean != robust_slice_mean_on())
        return "it was written with the other slice mean of the pulse search";
    if (const char* why = check_result(st, st.result_len, st.signal_count)) return why;
    if (st.in_batch()) return check_result(st, st.batch_result_len, st.batch_signal_count);
    return nullptr;
}

void refuse(const char* why) {
    std::fprintf(stderr, "The checkpoint in %s cannot be used (%s): starting the work unit afresh.\n",
                 STATE_FILE_NAME, why);
    fflush(stderr);
    std::remove(STATE_FILE_NAME);
}

void restore(analysis_state* s, const saved_state& st) {
    // The signals that follow go inside "<result>" as a fresh start's do (initialize_for_wu),
    // so that a restarted run writes the bytes an uninterrupted one writes.
    xml_indent(2);
    progress = st.prog;
    signal_count = st.signal_count;
    s->flops = st.flops;
    s->pot_activity = st.potactivity;
    s->batch_slices_done = 0;
    if (st.in_batch()) {
        // Inside the batch after the pair of the head: its slices done, with the figures of now.
        s->pair_index = st.batch_pair;
        s->pot_freq = -1;
        s->batch_slices_done = st.batch_slices;
        s->batch_start = spike_batch_start{st.batch_pair, st.result_len, st.signal_count, st.flops, st.prog};
        progress = st.batch_prog;
        signal_count = st.batch_signal_count;
        s->flops = st.batch_flops;
    } else if (st.potfreq == -1) {
        s->pair_index = st.ncfft + 1;  // that pair was finished
        s->pot_freq = -1;
    } else {
        s->pair_index = st.ncfft;  // continue within it at the next frequency bin
        s->pot_freq = st.potfreq + 1;
    }
    std::copy(st.slice_chirp, st.slice_chirp + 8, s->slice_chirp);
    s->resumed = true;
    best_spike = st.spike;
    best_gaussian = st.gaussian;
    best_pulse = st.pulse;
    best_triplet = st.triplet;
}

}  // namespace

int parse_state_file(analysis_state* s) {
    progress = 0.0;
    // Blocks missing from the file leave the holders as reset_best_signals made them.
    saved_state st;
    st.spike = best_spike;
    st.gaussian = best_gaussian;
    st.pulse = best_pulse;
    st.triplet = best_triplet;
    read_state_file(st);
    const char* why = check_state(st);
    if (!why) why = cut_result_file(st.in_batch() ? st.batch_result_len : st.result_len);
    if (why) {
        refuse(why);
        return STATE_UNUSABLE;
    }
    restore(s, st);
    return 0;
}
