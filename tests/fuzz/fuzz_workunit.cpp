// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit parse: header and samples from any bytes. Every input either parses or raises
// the program's own error; nothing else may happen.
#include <cstdio>

#include "client/analysis_state.h"
#include "client/worker.h"
#include "client/zelv.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    FILE* f = fuzz::open_input(data, size);
    if (!f) return 0;
    analysis_state s;
    try {
        // Larger sample counts only make the fuzzer slow: the decoding does not depend on them.
        if (zelv_parse_wu_header(f) == 0 && swi.nsamples <= (1 << 16)) {
            zelv_parse_data(f, &s);
            fuzz::check(s.nsamples == swi.nsamples && s.samples && s.work_samples, "samples in place");
        }
    } catch (const zelv_error&) {
    }
    zelv_free_samples(&s);
    fclose(f);
    return 0;
}
