// SPDX-License-Identifier: GPL-3.0-or-later
// A result file read back for people: its signal elements in file order, each as its record's
// fields (names, numbers, pot bytes), independent of indentation.
#pragma once

#include <string>
#include <vector>

#include "records/header_records.h"

// The element names a result file holds after its header, in the order they are listed.
extern const char* const signal_kinds[8];  // spike, gaussian, pulse, triplet, best_spike, ...

// One field of a signal record.
struct field_value {
    std::string name;
    bool is_pot = false;
    double number = 0.0;             // when !is_pot
    std::vector<unsigned char> pot;  // when is_pot
};

// One signal element: its kind (an entry of signal_kinds) and its fields in record order.
struct signal_element {
    std::string kind;
    std::vector<field_value> fields;

    // The named numeric field, 0 when absent.
    double get(const char* name) const;
};

struct result_file {
    workunit_header header;               // the copy of the work unit's header
    bool has_header = false;              // the header element was there and parsed
    std::vector<signal_element> signals;  // every element in file order, up to any damage
    bool closed = false;                  // ends with "</result>"
    int closings = 0;                     // how many "</result>" lines it holds
    std::string damage;                   // why reading stopped early; empty when whole

    // The elements of one kind, in file order.
    std::vector<const signal_element*> of_kind(const std::string& kind) const;
};

// Reads path. False, with why set, when it cannot be opened or is not a result file (no
// "<result>" first). A signal element that is cut or cannot be read ends the reading: the
// signals before it are kept and damage says where it stopped.
bool read_result_file(const std::string& path, result_file& out, std::string& why);

// The whole of a file into text; false with why naming the file and the reason (missing,
// unreadable, a directory).
bool read_text_file(const std::string& path, std::string& text, std::string& why);

// As read_result_file, but false also for a damaged file (for judging, where half a file is
// not good enough).
bool read_whole_result_file(const std::string& path, result_file& out, std::string& why);
