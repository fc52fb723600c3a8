// A result file read back for people: its signal elements in file order, each as its record's
// fields (names, numbers, pot bytes), independent of indentation.
#pragma once

#include <string>
#include <vector>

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
    std::vector<signal_element> signals;  // every element in file order
    bool closed = false;                  // ends with "</result>"
    int closings = 0;                     // how many "</result>" lines it holds

    // The elements of one kind, in file order.
    std::vector<const signal_element*> of_kind(const std::string& kind) const;
};

// Reads path. False, with why set, when it cannot be opened, is not a result file (no
// "<result>" first), or holds a signal element that cannot be read whole.
bool read_result_file(const std::string& path, result_file& out, std::string& why);
