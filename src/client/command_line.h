// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line: splitting the process command-line text into words, and the
// option texts.
#pragma once

// ZELVANE_MAJOR_VERSION and ZELVANE_MINOR_VERSION, printed by -version as "Version: 4.11".
#include "zelvane_version.h"

// Room of the argument vector: at most ARGV_SIZE-1 words and a terminating null.
constexpr int ARGV_SIZE = 100;

// Splits text in place into words: whitespace (isspace) separates words; a word that begins
// with ' or " runs to the next quote of the same kind (the quotes are not part of the word,
// and a quoted word holds at least one character). Each word is cut by overwriting the
// character after it with a zero. argv (ARGV_SIZE pointers) receives the words and a null.
// Returns the number of words, or -1 when there are more than ARGV_SIZE-1 words (argv then
// holds none of them).
int split_command_line(char* text, char** argv);

// Version banner and credits text on standard output.
void print_version();
// The five lines of options on standard output.
void print_usage();

// The option loop over argv[1..argc-1]. Returns -1 to go on with start-up, or the exit status
// the program must end with (0 after -version, 1 after a bad argument).
int handle_options(int argc, char** argv);
