// The joiner's options, the finding of a whole set of pieces, and the join.
#pragma once

#include "file_system.h"
#include "output.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Options {
    std::string prefix;              // the pieces are name_of_piece(prefix, 1), (prefix, 2), ...
    std::string output;              // the joined file; "-" for standard output
    std::uintmax_t piece_size = 0;   // the size the set was split with; 0: the size of piece 1
    bool check = false;              // find the set and write nothing
    bool force = false;              // replace an existing output; write over a block device
    bool sync = true;                // OUTPUT on the disk before the join says it is done
    bool verbose = false;            // name each piece as it is joined
};

struct Pieces {
    std::int32_t count = 0;            // pieces 1 to count form the set
    std::uintmax_t piece_size = 0;     // the size of every piece but the last
    std::uintmax_t total = 0;          // bytes in the set
    std::vector<file_facts> facts;     // of pieces 1 to count, as they were looked up
    std::int32_t left_over = 0;        // pieces count + 1 to count + left_over, from an earlier split
    std::vector<file_identity> seen;   // every piece looked at, of the set or left over
};

extern Options options;
extern Pieces pieces;

// Reads the command line into options. -1 when the join is to go on; else the
// status to exit with, after --help, --version or a usage error.
int read_options(int argc, char** argv);

// Finds the set by the splitter's rule from piece 1 on, and the pieces left
// over after it. False, with the reason on standard error, when it is not whole.
bool find_set();

// Says on standard error which pieces after the set were left out, if any.
void note_left_over();

// The line of --check: pieces, bytes and piece size. False, with the reason
// on standard error, when it cannot be written.
bool print_summary();

// Looks at what options.output leads to, into target. False, with the reason
// on standard error, when it may not be written: told before any piece is opened.
bool output_is_allowed(output_target& target);

// Writes the set to options.output, which leads to target: a file through a new file beside it that
// takes its name only when every byte is there and on the disk; a device or
// FIFO where it is. False, with the reason on standard error, when it fails;
// no new file is left then, and a file that was to be replaced is whole.
bool write_output(const output_target& target);
