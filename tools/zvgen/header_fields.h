// SPDX-License-Identifier: GPL-3.0-or-later
// Setting any field of a work unit header by name: "spike_thresh=30", "nsamples=524288",
// "group_info.tape_info.name=t1". A name matches a field whose dotted path equals it or ends
// with "." and the name, so the short name is enough where it is unique; a full path always
// names its own field.
#pragma once

#include <string>
#include <vector>

#include "records/header_records.h"

// Every settable field's dotted path, in print order (for the help text).
std::vector<std::string> header_field_paths();

// Sets the one field that name matches to value. Returns "" on success, else why not (no such
// field, a name that matches several fields, a value that does not fit the field).
std::string set_header_field(workunit_header& h, const std::string& name, const std::string& value);
