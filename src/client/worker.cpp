// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/worker.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "client/analyzeFuncs.h"
#include "client/analyzeFuncs_progress.h"
#include "client/analyzeReport.h"
#include "client/zelv.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "records/encodings.h"
#include "records/header_records.h"
#include "records/record.h"
#include "runtime/filesys.h"
#include "runtime/grelt_api.h"

namespace {

const char* const WU_FILE_NAME = "work_unit.zvn";
const char* const RESULT_FILE_NAME = "result.zvn";

void report_ops(const analysis_state& s) {
    grelt_ops_cumulative(s.flops * credit_multiplier + FIXED_OPS_ADDEND, 0);
}

// An overflow of the result storage ends the run as a success with what was found so far. The
// best signals and "</result>" belong to the normal end of the analysis and are not written.
[[noreturn]] void finish_after_overflow() {
    fprintf(stderr, "Zelvane Informational message -9 result_overflow\n");
    fprintf(stderr, "NOTE: The number of results detected exceeds the storage space allocated.\n");
    progress = 1.0;
    remaining = 0.0;
    grelt_fraction_done(1.0);
    checkpoint(true);
    report_ops(wu_state);
    grelt_finish(0);
    platform::exit_now(0);
}

}  // namespace

void worker() {
    try {
        read_wu_state();
        int rc = zelv_do_work();
        if (rc) ZELV_RAISE(rc, "from zelv_do_work() in worker()");
    } catch (const zelv_error& e) {
        if (e.code() == -9) finish_after_overflow();
        e.print();
        // The timer thread is running: end at once rather than run static destructors under it.
        fflush(nullptr);
        platform::exit_now(e.code());
    }
    report_ops(wu_state);
    grelt_finish(0);
}

int read_wu_state() {
    std::string path;
    grelt_resolve_filename(WU_FILE_NAME, path);
    FILE* f = grelt_fopen(path.c_str(), "rb");
    if (!f) {
        // Formatted as "(%s) in read_wu_state() errno=%d\n", without a limit on the path's length.
        std::string text = "(" + path + ") in read_wu_state() errno=" + std::to_string(errno) + "\n";
        ZELV_RAISE(-5, text.c_str());
    }
    int rc;
    try {
        rc = zelv_parse_wu(f, &wu_state);
    } catch (...) {
        fclose(f);
        throw;
    }
    fclose(f);
    if (rc) ZELV_RAISE(rc, "from zelv_parse_wu() in read_wu_state()");

    rc = zelv_init_state();
    if (rc) ZELV_RAISE(rc, "from zelv_init_state() in read_wu_state()");

    // The walk reports a restored fraction done once it knows the plan position.
    if (!restore_or_start_afresh()) grelt_fraction_done(progress * remaining + (1 - remaining) * (1 - remaining));
    return 0;
}

bool restore_or_start_afresh() {
    // A checkpoint that cannot be trusted was left alone: the state is still a fresh start's.
    if (grelt_file_exists(STATE_FILE_NAME) && parse_state_file(&wu_state) == 0) return true;
    int rc = initialize_for_wu();
    if (rc) ZELV_RAISE(rc, "from initialize_for_wu() in read_wu_state()");
    return false;
}

int zelv_parse_wu(FILE* f, analysis_state* s) {
    int rc = zelv_parse_wu_header(f);
    if (rc) ZELV_RAISE(rc, "from zelv_parse_wu_header()");
    return zelv_parse_data(f, s);
}

int zelv_init_state() {
    wu_state.pair_index = 0;
    wu_state.pot_freq = -1;
    wu_state.pot_activity = 0;
    wu_state.batch_slices_done = 0;
    wu_state.flops = 0.0;
    std::fill(std::begin(wu_state.slice_chirp), std::end(wu_state.slice_chirp), NO_CHIRP);
    wu_state.resumed = false;
    progress = 0.0;
    signal_count = 0;
    reset_best_signals();
    std::string path;
    grelt_resolve_filename(RESULT_FILE_NAME, path);
    if (outfile.open(path.c_str(), "ab")) ZELV_RAISE(-1, " in zelv_init_state()");
    return 0;
}

int initialize_for_wu() {
    std::string path;
    grelt_resolve_filename(RESULT_FILE_NAME, path);
    FILE* f = grelt_fopen(path.c_str(), "wb");
    if (!f) ZELV_RAISE(-5, "in initialize_for_wu()");
    xml_indent(2);
    std::string text = "<result>\n";
    print(text, *swi.header, true, false, false, "workunit_header");
    // A header copy lost to a full disk would leave a result file that no reader can place.
    bool written = !platform::injected_fault(platform::file_call::write) &&
                   fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) written = false;
    // The file's name reaches the disk now: its data is synced at every checkpoint and at the
    // end, but only a directory sync keeps the name, and a run that ends without a checkpoint
    // (or with its result beside another directory than the state file's) makes none there. A
    // power loss after the marker would otherwise take away the result it announces.
    if (written && platform::sync_directory_of(path.c_str()) != 0) written = false;
    if (!written) ZELV_RAISE(-3, "in initialize_for_wu()");
    return 0;
}

int zelv_do_work() {
    int rc = zelv_analyze(&wu_state);
    zelv_free_samples(&wu_state);
    return rc;
}
