// The join: the set copied into OUTPUT, and with a list, every byte checked
// against it before the join says it is done.
#pragma once

#include "new_file.h"
#include "piece_set.h"
#include "report.h"

#include <cstddef>
#include <string>
#include <vector>

// A join: where to, and how.
struct join_request {
    std::string output;       // the joined file's name; "-" for standard output
    write_request writing;    // replace: an existing file may be replaced; mode: the pieces' (mode_of)
    folder in;                // OUTPUT's folder where it is the pieces' (folder_for), which it is made through
    bool name_pieces = false; // each piece told to out as it is joined
    bool progress = false;    // the bytes done, told to out as they go
};

// What a join came to: joined, or not, with the lines that say why, in order,
// for the caller to tell; bad_pieces counts the pieces it found not as listed
// (each named there), which a repair might rebuild. A set that lacks a listed
// piece is not joined at all, and says nothing: the caller checks it whole,
// so that every piece to fetch again is named at once.
struct join_outcome {
    bool joined = false;
    std::size_t bad_pieces = 0;
    bool listed_piece_missing = false;
    std::vector<report_line> lines;
};

// Writes the set to request.output, which leads to target: a file through a
// new file beside it that takes its name only when every byte is there (and,
// with a list, is the listed one) and, with sync, on the disk; a device or
// FIFO where it is, each piece summed as it goes out. Not joined, with the
// reason in its lines, when it fails: no new file is left then, and a
// file that was to be replaced is whole.
join_outcome join_set(const Set& set, const join_request& request, const output_target& target, const reporter& out);
