// SPDX-License-Identifier: GPL-3.0-or-later
// The init data parse and its write-back: any file that reads whole is written in the client's
// format, and that text reads whole again, to the same record. The project preferences are
// compared apart from that, as the client's format has them: the body gains the line feed
// after its start tag, so it grows by one line a round trip.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "runtime/app_ipc.h"

namespace {

// The record without the field that does not round-trip.
APP_INIT_DATA without_growing_fields(const APP_INIT_DATA& aid) {
    APP_INIT_DATA copy(aid);
    free(copy.project_preferences);
    copy.project_preferences = nullptr;
    return copy;
}

std::string written(const APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    write_init_data_file(f, aid);
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

// The text read back as a record; fails unless it reads whole.
void read_back(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = fuzz::open_input(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    fuzz::check(parse_init_data_file(f, aid) == 0, "the written file reads whole");
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    FILE* f = fuzz::open_input(data, size);
    if (!f) return 0;
    APP_INIT_DATA aid;
    const int rc = parse_init_data_file(f, aid);
    fclose(f);
    if (rc != 0) return 0;
    // The first write-back may differ from the second: the reading rules of the preferences
    // (at least one processor, ...) apply to what was written, and a file without preferences
    // is written with the record's zeros. From then on the text stays.
    APP_INIT_DATA once, twice;
    read_back(written(aid), once);
    const std::string text = written(without_growing_fields(once));
    read_back(text, twice);
    fuzz::check(written(without_growing_fields(twice)) == text, "the written file reads back to the same record");
    const bool had_preferences = aid.project_preferences && aid.project_preferences[0];
    const bool has_preferences = once.project_preferences && once.project_preferences[0];
    fuzz::check(had_preferences == has_preferences, "the project preferences are written back");
    return 0;
}
