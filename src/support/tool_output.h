// SPDX-License-Identifier: GPL-3.0-or-later
// What the tools write, either whole or reported: a file goes to a temporary name beside it and
// is renamed into place once every byte is written, flushed and closed, so a full disk leaves
// no partial file and an earlier file of that name stays as it was; standard output is checked
// at the tool's end, since a failed write to it sets only the stream's error flag. A failure
// prints one line on standard error, "TOOL: cannot write WHAT: REASON", REASON the system's.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Writes the file path with fill, which writes the contents to the open stream (its failed
// writes are found on the stream afterwards) and returns false, having said why, when it cannot
// make them: then nothing is written. A path that exists and is not a plain file (a
// device such as /dev/null, a pipe, a symbolic link) is written where it is: a file renamed over
// it would replace the device or the link. False, after the message, when the file was not
// written.
bool write_whole_file(const char* tool, const std::string& path, const std::function<bool(std::FILE*)>& fill);
bool write_whole_file(const char* tool, const std::string& path, const std::string& bytes);

// Flushes and closes standard output at the end of a tool; nothing may be written to it after.
// False, after the message, when any write to it failed.
bool close_standard_output(const char* tool);
