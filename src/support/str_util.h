// SPDX-License-Identifier: GPL-3.0-or-later
// Texts of the runtime's and support library's error codes (0, a few HTTP statuses, and the
// negative codes from -100 down).
#pragma once

// The text of code. A code outside the table gives "Error <code>" in one static buffer that
// the next such call overwrites.
const char* grelt_error_text(int code);
