// SPDX-License-Identifier: GPL-3.0-or-later
// FNV-1a 64: the checksum of the texts the program writes and later trusts again (the kept
// transform plans, the checkpoint state file). Not a defence against forgery, only against
// bit rot, a cut or an edit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint64_t FNV1A_START = 14695981039346656037ull;

// The sum of text, continued from sum (so that a text read in pieces sums as a whole).
uint64_t fnv1a(std::string_view text, uint64_t sum = FNV1A_START);

// A sum as 16 lowercase hexadecimal digits.
std::string hex16(uint64_t v);
