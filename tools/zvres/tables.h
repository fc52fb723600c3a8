// SPDX-License-Identifier: GPL-3.0-or-later
// Listings of signals and candidates as an aligned table for people, CSV for spreadsheets and
// data frames (one header row, one row per item), or JSON (an array of objects, one per item).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zvres/candidates.h"
#include "zvres/signals.h"

enum class table_format { table, csv, json };

// Parses "table", "csv" or "json".
bool parse_table_format(const std::string& name, table_format& out);

// Every row of rows whose kind is kind (all when kind is empty), with all record fields.
void write_signal_list(std::FILE* out, const std::vector<signal_row>& rows, const std::string& kind,
                       table_format format);

void write_candidate_list(std::FILE* out, const std::vector<candidate>& candidates, table_format format);

// The shortest decimal text that reads back as the same double.
std::string number_text(double v);
