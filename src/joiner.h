// The joiner's options, and what its rooms share: the names of the pieces
// and the one way it speaks. The set is found in piece_set.cpp, OUTPUT
// written in join_output.cpp.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    std::string prefix;              // the pieces are name_of_piece(prefix, 1), (prefix, 2), ...
    std::string output;              // the joined file; "-" for standard output
    std::uintmax_t piece_size = 0;   // the size the set was split with; 0: the size of piece 1
    std::string sums;                // the list of sums, from --sums; empty: the list beside the pieces, if any
    bool check = false;              // find the set and write nothing
    bool make_sums = false;          // find the set and write its list of sums
    bool force = false;              // replace an existing output or list; write over a block device
    bool sync = true;                // OUTPUT on the disk before the join says it is done
    bool verbose = false;            // name each piece as it is joined
};

extern Options options;

// Reads the command line into options. -1 when the join is to go on; else the
// status to exit with, after --help, --version or a usage error.
int read_options(int argc, char** argv);

// The name of piece number of the set.
std::string piece(std::int32_t number);

// Says what on standard error, as "file-parvex-join: what".
void complain(const std::string& what);
