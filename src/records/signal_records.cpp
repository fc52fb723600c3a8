// SPDX-License-Identifier: GPL-3.0-or-later
// The signal record types are header-only (their print and parse come from the record layer);
// this unit checks that each of them is a record type the layer accepts.
#include "records/signal_records.h"

static_assert(record_detail::is_record<spike>::value, "spike must be a record");
static_assert(record_detail::is_record<gaussian>::value, "gaussian must be a record");
static_assert(record_detail::is_record<pulse>::value, "pulse must be a record");
static_assert(record_detail::is_record<triplet>::value, "triplet must be a record");
