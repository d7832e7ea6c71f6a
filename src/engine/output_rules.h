// What OUTPUT may be: a new file, a file to replace (with -f), or a stream;
// never a piece of the set, a name a later join would take for one, or the
// list the set is checked against.
#pragma once

#include "new_file.h"
#include "piece_set.h"
#include "report.h"

#include <optional>
#include <string>

// What a file to be written is to the set.
enum written_as {
    written_output,   // OUTPUT of a join: never a name of the set's pieces, list or recovery pieces
    written_list,     // its list of sums
    written_recovery, // one of its recovery pieces
};

// Looks at what name, to be written as role, leads to, into target: none
// where it may be written; else the line that says why not, to be told
// before any piece is opened. force lets a file be replaced and a block
// device be written over.
std::optional<report_line> output_refusal(const std::string& name, written_as role, const Set& set, bool force,
                                          output_target& target);

// Why the new file for target, named name, could not be opened (error), as a
// line: where its folder may not be written, the folder is named as the cause.
report_line cannot_open(const std::string& name, const output_target& target, int error);
