// The engine called in this process, as the joiner calls it: what it tells
// and returns kept as values, and worded as the joiner prints them where a
// test holds the wording.
#pragma once

#include "report.h"

#include <string>
#include <vector>

// What a command came to in the process.
struct engine_answer {
    int status = -1;                // what the joiner would exit with
    std::string report;             // what it says it did, on standard output
    std::vector<report_line> lines; // what it answered, in order
    std::vector<report_line> drawn; // what it handed on the way: with no progress or -v asked, nothing
};

// A reporter that keeps every line it is handed in lines.
reporter keeper(std::vector<report_line>& lines);

// The messages among lines as the joiner prints them: "file-parvex-join: NAME: reason\n".
std::string joiner_words(const std::vector<report_line>& lines);

// Whether some message among lines, as "NAME: reason", or the report holds text.
bool says(const engine_answer& answer, const std::string& text);

// --repair of the set of prefix, in the working folder.
engine_answer repair_here(const std::string& prefix);

// The pieces of the set of prefix held against its list (list, where it is
// given), or opened where it has none: the set found, then each piece not
// whole named.
engine_answer check_pieces_here(const std::string& prefix, const std::string& list = "");

// The set of prefix joined into the file output, in the working folder;
// with force, a file there may be replaced.
engine_answer join_here(const std::string& prefix, const std::string& output, bool force = false);
