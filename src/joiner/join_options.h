// The joiner's command line: its options, usage and help.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    std::string prefix;                // the pieces are name_of_piece(prefix, 1), (prefix, 2), ...
    std::string output;                // the joined file; "-" for standard output
    bool output_is_the_prefix = false; // OUTPUT was not given: it is PREFIX, and the join says so
    std::uintmax_t piece_size = 0;     // the size the set was split with; 0: the size of piece 1
    std::int32_t count = 0;            // the set is pieces 1 to count; 0: as the sizes or the list tell
    std::string sums;                  // the list of sums, from --sums; empty: the list beside the pieces, if any
    std::string from;                  // --make-sums: the input the pieces were split from, or empty
    std::uint32_t recovery = 0;        // --make-recovery: that many recovery pieces; 0: none
    bool recovery_share = false;       // recovery is a share of the set's pieces, in per cent
    bool repair = false;               // rebuild the set's bad pieces from its recovery pieces
    bool check = false;                // find the set and write nothing
    bool make_sums = false;            // find the set and write its list of sums
    bool force = false;                // replace an existing output or list; write over a block device
    bool sync = true;                  // OUTPUT on the disk before the join says it is done
    bool verbose = false;              // name each piece as it is joined
    bool quiet = false;                // nothing but errors
};

// Reads the command line into options. -1 when the command is to go on; else
// the status to exit with, after --help, --version or a usage error.
int read_options(int argc, char** argv, Options& options);
