// SPDX-License-Identifier: GPL-3.0-or-later
// Listings of signals and candidates as an aligned table for people, CSV for spreadsheets and
// data frames (one header row, one row per item), or JSON (an array of objects, one per item).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zvres/candidates.h"
#include "zvres/signals.h"
#include "zvres/units.h"

enum class table_format { table, csv, json };

// Parses "table", "csv" or "json".
bool parse_table_format(const std::string& name, table_format& out);

// Every row of rows whose kind is kind (all when kind is empty), with all record fields. With
// the unit of a split, each row starts with the unit's file, its sub-band and the signal's sky
// frequency (freq: a split unit's analysis reports sky frequencies).
void write_signal_list(std::FILE* out, const std::vector<signal_row>& rows, const std::string& kind,
                       table_format format, const split_unit* unit = nullptr);

void write_candidate_list(std::FILE* out, const std::vector<candidate>& candidates, table_format format,
                          const split_unit* unit = nullptr);

// The shortest decimal text that reads back as the same double.
std::string number_text(double v);
