// SPDX-License-Identifier: GPL-3.0-or-later
// Listings of signals and candidates as an aligned table for people, CSV for spreadsheets and
// data frames (one header row, one row per item), or JSON (an array of objects, one per item).
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "zvres/candidates.h"
#include "zvres/signals.h"
#include "zvres/units.h"

enum class table_format { table, csv, json };

// Parses "table", "csv" or "json".
bool parse_table_format(const std::string& name, table_format& out);

// Which signals a listing shows, in what order, and how wide its table may be.
struct list_view {
    std::string kind;             // only this kind; all when empty
    double freq_low = -INFINITY;  // freq [Hz] within [freq_low, freq_high]
    double freq_high = INFINITY;
    double time_low = -INFINITY;  // t_offset [s] within [time_low, time_high]
    double time_high = INFINITY;
    std::string sort;             // a column's name; file order when empty
    bool descending = false;
    int top = -1;                 // at most this many rows; all when negative
    bool wide = false;            // table: every column, not only those that fit in width
    int width = 80;               // table: characters per line
};

// Every row of rows that view lets through, with all record fields. With the unit of a split,
// each row starts with the unit's file, its sub-band and the signal's sky frequency (freq: a
// split unit's analysis reports sky frequencies). The table's headers carry units ("freq [Hz]");
// unless view.wide, it holds the most telling columns that fit in view.width. False (nothing
// written, why set) when view.sort names no column.
bool write_signal_list(std::FILE* out, const std::vector<signal_row>& rows, const list_view& view,
                       table_format format, const split_unit* unit, std::string& why);

void write_candidate_list(std::FILE* out, const std::vector<candidate>& candidates, table_format format,
                          const split_unit* unit = nullptr);

// The shortest decimal text that reads back as the same double.
std::string number_text(double v);
