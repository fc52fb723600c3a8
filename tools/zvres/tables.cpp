// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace {

// One cell: a number, a text, a flag or a pot (byte list), or nothing.
struct cell {
    // The type says which member counts: value for numbers and flags, str for texts, pot for
    // bytes. none is the default and marks a field that the row's kind does not have.
    enum { none, number, text, flag, bytes } type = none;
    double value = 0.0;
    std::string str;
    std::vector<unsigned char> pot;
};

// Each row must hold one cell per column, in column order. The writers and the sort index cells by
// column position without checking, so code that adds or drops a column has to do the same in the
// rows.
struct table {
    std::vector<std::string> columns;
    std::vector<std::vector<cell>> rows;
    bool with_units = false;  // table format: headers with their units, "freq [Hz]"
};

cell num(double v) {
    cell c;
    c.type = cell::number;
    c.value = v;
    return c;
}
cell txt(const std::string& s) {
    cell c;
    c.type = cell::text;
    c.str = s;
    return c;
}
// The flag is kept in value as 0 or 1, which lets cell_before order flags by the same comparison
// as numbers.
cell flag(bool b) {
    cell c;
    c.type = cell::flag;
    c.value = b;
    return c;
}

// Bytes are written as decimal numbers with a space between them: 0, 127 and 255 give "0 127 255".
std::string pot_text(const std::vector<unsigned char>& pot) {
    std::string s;
    for (unsigned char b : pot) {
        if (!s.empty()) s += ' ';
        s += std::to_string(b);
    }
    return s;
}

// For people: six significant digits; large values (frequencies, Julian dates) to six decimals.
std::string short_number(double v) {
    char text[40];
    // Whole numbers below 1e15 print without decimals. Otherwise 1420405751.77 becomes
    // "1420405751.770000", where six significant digits would lose the part that matters, and
    // 0.123456789 becomes "0.123457". The 1e15 limit keeps the fixed-point forms well within the
    // buffer; larger values, nan and infinities go through %.6g.
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(text, sizeof text, "%.0f", v);
    else std::snprintf(text, sizeof text, std::fabs(v) >= 1e5 && std::fabs(v) < 1e15 ? "%.6f" : "%.6g", v);
    return text;
}

// The table form is shortened for reading: rounded numbers, yes or a dash for flags, and a byte
// count for a pot. The other form keeps the full content, with numbers that read back to the same
// double. JSON output does not pass through here, since write_table keeps its cells typed.
std::string cell_text(const cell& c, table_format format) {
    switch (c.type) {
        case cell::none: return "";
        case cell::number: return format == table_format::table ? short_number(c.value) : number_text(c.value);
        case cell::text: return c.str;
        case cell::flag: return c.value != 0 ? (format == table_format::table ? "yes" : "true")
                                             : (format == table_format::table ? "-" : "false");
        case cell::bytes:
            return format == table_format::table ? std::to_string(c.pot.size()) + " bytes" : pot_text(c.pot);
    }
    return "";
}

// Quotes a field only when it holds a comma, a double quote or a line feed, and doubles the quotes
// inside. The text a,b is written as "a,b", while plain numbers stay bare.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

// A column's header for people: its name and its unit.
std::string header_with_unit(const std::string& name) {
    static const std::pair<const char*, const char*> units[] = {
        {"freq", "Hz"},       {"sky_frequency", "Hz"}, {"detection_freq", "Hz"}, {"barycentric_freq", "Hz"},
        {"chirp_rate", "Hz/s"}, {"t_offset", "s"},     {"period", "s"},          {"time", "JD"},
        {"ra", "h"},          {"decl", "deg"},         {"sigma", "bins"}};
    for (const auto& [column, unit] : units)
        if (name == column) return name + " [" + unit + "]";
    return name;
}

// JSON is built straight from the typed cells and returns early. CSV and the aligned table share a
// second path that first turns the header and the cells into text.
void write_table(std::FILE* out, const table& t, table_format format) {
    if (format == table_format::json) {
        // The ordered variant keeps keys in the order they are inserted, so objects list their
        // fields in column order instead of alphabetically.
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& row : t.rows) {
            nlohmann::ordered_json item = nlohmann::ordered_json::object();
            for (size_t i = 0; i < t.columns.size(); ++i) {
                // The 9e15 limit lies just below 2^53, about 9.007e15, so the conversion to an
                // integer is exact. nan fails the comparison with its floor and infinity fails the
                // limit, so neither reaches the cast; the library writes both as null. A cell of
                // type none matches no branch, which leaves its key out of the object.
                const cell& c = row[i];
                // Whole numbers as integers, so that counts, lengths and flags read as such.
                if (c.type == cell::number && c.value == std::floor(c.value) && std::fabs(c.value) < 9e15)
                    item[t.columns[i]] = static_cast<int64_t>(c.value);
                else if (c.type == cell::number) item[t.columns[i]] = c.value;
                else if (c.type == cell::text) item[t.columns[i]] = c.str;
                else if (c.type == cell::flag) item[t.columns[i]] = c.value != 0;
                else if (c.type == cell::bytes) item[t.columns[i]] = c.pot;
            }
            all.push_back(std::move(item));
        }
        std::fprintf(out, "%s\n", all.dump(1).c_str());
        return;
    }
    std::vector<std::vector<std::string>> texts;
    // The header is treated as the first line, so it takes part in the width calculation and the
    // CSV quoting like the data.
    texts.push_back(t.columns);
    // Only the aligned table gets units in its headings; CSV keeps the bare column names, the same
    // ones JSON uses as keys.
    if (t.with_units && format == table_format::table)
        for (std::string& name : texts.front()) name = header_with_unit(name);
    for (const auto& row : t.rows) {
        std::vector<std::string> line;
        for (const cell& c : row) line.push_back(cell_text(c, format));
        texts.push_back(std::move(line));
    }
    if (format == table_format::csv) {
        for (const auto& line : texts) {
            for (size_t i = 0; i < line.size(); ++i) std::fprintf(out, "%s%s", i ? "," : "", csv_field(line[i]).c_str());
            std::fprintf(out, "\n");
        }
        return;
    }
    // Widths count bytes, so a text with multi-byte characters takes up fewer screen columns than
    // were reserved for it.
    std::vector<size_t> width(t.columns.size(), 0);
    for (const auto& line : texts)
        for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    for (const auto& line : texts) {
        std::string s;
        for (size_t i = 0; i < line.size(); ++i) {
            if (i) s += "  ";
            // Pads each cell to its column's width: "pulse" in a column 8 wide gets three spaces,
            // then two more separate it from the next. The padding after the last filled cell is
            // stripped again before printing.
            s += line[i] + std::string(width[i] - line[i].size(), ' ');
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        std::fprintf(out, "%s\n", s.c_str());
    }
}

// The record fields of the rows' kinds, in record order, each once.
std::vector<std::string> field_columns(const std::vector<const signal_row*>& rows) {
    // Names outside the list below are taken in the order they are first seen. The kinds' own
    // fields are collected apart and added at the end in the fixed order, so a pulse listed before
    // a gaussian doesn't move period ahead of sigma. No rows means no names.
    std::vector<std::string> names;
    // Every kind's element lists the shared head first; the kinds' own fields follow in this order.
    static const char* const order[] = {"sigma", "chisqr", "null_chisqr", "score", "max_power",
                                        "period", "snr", "thresh", "len_prof", "pot"};
    std::vector<std::string> own;
    for (const signal_row* r : rows) {
        for (const field_value& f : r->element->fields) {
            if (std::find(names.begin(), names.end(), f.name) != names.end()) continue;
            if (std::find(std::begin(order), std::end(order), f.name) != std::end(order)) {
                if (std::find(own.begin(), own.end(), f.name) == own.end()) own.push_back(f.name);
            } else {
                names.push_back(f.name);
            }
        }
    }
    // Walks the fixed list, not the collected one, to set the final order; a name that no row has
    // is left out.
    for (const char* name : order)
        if (std::find(own.begin(), own.end(), name) != own.end()) names.push_back(name);
    return names;
}

// The unit's columns ahead of the others, and its cells for a signal at freq.
void unit_columns(table& t, const split_unit* unit) {
    // Must be paired with unit_cells for the same unit: this puts three names in front and that
    // puts three cells in front of each row. If only one of them ran, the cells would stand under
    // the wrong headings. A null unit changes nothing in either.
    if (unit) t.columns.insert(t.columns.begin(), {"unit", "subband", "sky_frequency"});
}
void unit_cells(std::vector<cell>& row, const split_unit* unit, double freq) {
    if (unit) row.insert(row.begin(), {txt(unit->file), num(unit->subband), num(freq)});
}

// Orders a before b on one cell: numbers by value, texts by text, flags false first; empty and
// nan cells last whichever the direction.
bool cell_before(const cell& a, const cell& b, bool descending) {
    const bool a_none = a.type == cell::none || (a.type == cell::number && std::isnan(a.value));
    const bool b_none = b.type == cell::none || (b.type == cell::number && std::isnan(b.value));
    // Two empty cells count as equal and an empty one never comes before a filled one. This also
    // keeps nan out of the comparisons below, where it would break the consistent order that
    // sorting requires.
    if (a_none || b_none) return !a_none && b_none;
    if (a.type == cell::text && b.type == cell::text) return descending ? b.str < a.str : a.str < b.str;
    // A pot is ordered by its number of bytes, not by their values.
    const double x = a.type == cell::bytes ? static_cast<double>(a.pot.size()) : a.value;
    const double y = b.type == cell::bytes ? static_cast<double>(b.pot.size()) : b.value;
    // Descending order swaps the operands instead of negating the result. Equal cells then still
    // compare false both ways, as std::stable_sort needs to keep them in their earlier order.
    return descending ? y < x : x < y;
}

// Keeps only the columns named in keep, in the table's own order.
void keep_columns(table& t, const std::vector<std::string>& keep) {
    // Collects positions first, so the header and the rows are narrowed by the same list and stay
    // aligned. The order of names in keep has no effect.
    std::vector<size_t> kept;
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (std::find(keep.begin(), keep.end(), t.columns[i]) != keep.end()) kept.push_back(i);
    table narrow;
    narrow.with_units = t.with_units;
    for (size_t i : kept) narrow.columns.push_back(t.columns[i]);
    for (const auto& row : t.rows) {
        std::vector<cell> cells;
        for (size_t i : kept) cells.push_back(row[i]);
        narrow.rows.push_back(std::move(cells));
    }
    t = std::move(narrow);
}

// The columns a person looks at first, in that order of need, taken while the line stays
// within width: the rest is for --wide, CSV and JSON.
void fit_columns(table& t, int width) {
    // This order decides which columns get space, not where they appear: keep_columns at the end
    // restores the table's own order.
    static const char* const priority[] = {"kind", "index", "freq",    "t_offset", "measure",   "ratio", "chirp_rate",
                                           "best", "fft_len", "reported", "unit",  "subband", "threshold", "ra", "decl"};
    std::vector<std::string> keep;
    int used = 0;
    for (const char* name : priority) {
        const auto at = std::find(t.columns.begin(), t.columns.end(), name);
        if (at == t.columns.end()) continue;
        const size_t i = static_cast<size_t>(at - t.columns.begin());
        // Measures the heading with its unit and the cells in their table form, which is what
        // write_table prints when with_units is set.
        size_t w = header_with_unit(name).size();
        for (const auto& row : t.rows) w = std::max(w, cell_text(row[i], table_format::table).size());
        const int need = static_cast<int>(w) + (keep.empty() ? 0 : 2);
        // A column that is too wide is passed over and the search goes on, so a narrower one
        // further down can still get in. With a width of 30, a kind column of 8 and an index of 5
        // use 15; a 17-wide freq needs 19 more and is skipped, while a 12-wide t_offset needs 14
        // and brings the line to 29.
        if (used + need > width) continue;
        used += need;
        keep.push_back(name);
    }
    keep_columns(t, keep);
}

// Whether a signal lies within the view's frequency and time ranges.
bool in_view(const signal_row& r, const list_view& view) {
    // Unbounded ranges keep everything, a nan frequency too.
    const auto within = [](double v, double low, double high) {
        // Both limits are inclusive. Once one of them is finite, a nan value is dropped, because
        // its comparisons are false.
        return (std::isinf(low) && std::isinf(high)) || (v >= low && v <= high);
    };
    return (view.kind.empty() || r.kind == view.kind) &&
           within(r.element->get("freq"), view.freq_low, view.freq_high) &&
           within(r.t_offset, view.time_low, view.time_high);
}

}  // namespace

std::string number_text(double v) {
    // Handled before the loop because nan never equals itself, so the round-trip test there could
    // not succeed, and to give these values one fixed spelling.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[40];
    // Takes the fewest digits, from 15 up, that read back as the same double; 17 are enough for a
    // finite one. 0.1 stays "0.1" with 15, while the sum of 0.1 and 0.2 needs 17 and prints
    // "0.30000000000000004".
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// Names must match exactly, in lower case. An unknown name returns false and leaves out as it was.
bool parse_table_format(const std::string& name, table_format& out) {
    if (name == "table") out = table_format::table;
    else if (name == "csv") out = table_format::csv;
    else if (name == "json") out = table_format::json;
    else return false;
    return true;
}

// The steps depend on their order: filter, build, sort, cut to the top entries, drop columns,
// write. Cutting after the sort is what makes the kept rows the first in that order, and narrowing
// last allows sorting by a column that is not shown. Nothing is written when false is returned.
bool write_signal_list(std::FILE* out, const std::vector<signal_row>& rows, const list_view& view,
                       table_format format, const split_unit* unit, std::string& why) {
    std::vector<const signal_row*> chosen;
    for (const signal_row& r : rows)
        if (in_view(r, view)) chosen.push_back(&r);
    // Taken from the chosen rows only, so a list of spikes alone carries no columns for pulse
    // fields.
    const std::vector<std::string> fields = field_columns(chosen);
    table t;
    t.columns = {"kind", "index", "best", "reported", "t_offset", "measure", "threshold", "ratio"};
    t.columns.insert(t.columns.end(), fields.begin(), fields.end());
    unit_columns(t, unit);
    for (const signal_row* r : chosen) {
        std::vector<cell> row = {txt(r->kind), num(r->index), flag(r->best), flag(r->reported),
                                 num(r->t_offset), num(r->measure), num(r->threshold), num(r->ratio)};
        for (const std::string& name : fields) {
            // Stays of type none when this row's kind lacks the field, which prints as an empty
            // cell and sorts last.
            cell c;
            for (const field_value& f : r->element->fields) {
                if (f.name != name) continue;
                if (f.is_pot) {
                    c.type = cell::bytes;
                    c.pot = f.pot;
                } else {
                    c = num(f.number);
                }
            }
            row.push_back(c);
        }
        unit_cells(row, unit, r->element->get("freq"));
        t.rows.push_back(std::move(row));
    }
    if (!view.sort.empty()) {
        const auto at = std::find(t.columns.begin(), t.columns.end(), view.sort);
        // An unknown column is an error only when there are rows. Record columns exist only if a
        // listed signal has them, so in an empty list a valid name such as snr would be missing
        // too.
        if (at == t.columns.end() && !t.rows.empty()) {
            why = "no column " + view.sort + " to sort by";
            return false;
        }
        const size_t i = static_cast<size_t>(at - t.columns.begin());
        // With no rows, i may lie past the last column, so the sort is skipped. Being stable, it
        // leaves signals with equal values in the order of the input rows.
        if (!t.rows.empty()) std::stable_sort(t.rows.begin(), t.rows.end(), [&](const std::vector<cell>& a, const std::vector<cell>& b) {
            return cell_before(a[i], b[i], view.descending);
        });
    }
    // A negative top means no limit, and 0 leaves just the header. The sign is tested first
    // because the cast would turn a negative number into a huge one.
    if (view.top >= 0 && t.rows.size() > static_cast<size_t>(view.top)) t.rows.resize(static_cast<size_t>(view.top));
    // Set before fit_columns, which passes it on to the narrowed table; its width calculation
    // assumes headings with units.
    t.with_units = true;
    if (format == table_format::table && !view.wide) fit_columns(t, view.width);
    write_table(out, t, format);
    return true;
}

// Writes the full set of columns in each format: with_units stays false and no columns are dropped
// to fit a width. The column names and the cells below are two parallel lists, so a change to one
// needs the same change at the same position in the other.
void write_candidate_list(std::FILE* out, const std::vector<candidate>& candidates, table_format format,
                          const split_unit* unit) {
    table t;
    t.columns = {"rank",     "score",     "members",   "kinds",     "strongest_kind", "strongest_index",
                 "f_ref",    "freq",      "chirp_rate", "fft_len",  "t_offset",       "measure",
                 "min_len",  "max_len",   "min_chirp", "max_chirp", "spikes",         "gaussians",
                 "pulses",   "triplets"};
    unit_columns(t, unit);
    for (const candidate& c : candidates) {
        const signal_row& s = *c.strongest;
        // The signal values from strongest_kind to measure, apart from f_ref, belong to the
        // strongest member; the others describe the group. counts is read in the order spikes,
        // gaussians, pulses, triplets.
        std::vector<cell> row = {num(c.rank), num(c.score), num(static_cast<double>(c.members.size())), txt(c.kinds()),
                          txt(s.kind), num(s.index), num(c.f_ref), num(s.element->get("freq")),
                          num(s.element->get("chirp_rate")), num(s.element->get("fft_len")), num(s.t_offset),
                          num(s.measure), num(c.min_len), num(c.max_len), num(c.min_chirp), num(c.max_chirp),
                          num(c.counts[0]), num(c.counts[1]), num(c.counts[2]), num(c.counts[3])};
        // The unit's sky_frequency column gets the strongest member's freq, not the group's f_ref.
        unit_cells(row, unit, s.element->get("freq"));
        t.rows.push_back(std::move(row));
    }
    write_table(out, t, format);
}
