// file-parvex-split's command line: its options, usage and help.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    std::string input;             // the file to split; "-" for standard input
    std::string prefix;            // the pieces are PREFIX0001.pvx, ...; INPUT's own name where not given
    std::uintmax_t piece_size = 0; // -b: the bytes of every piece but the last
    std::uintmax_t count = 0;      // -n: that many pieces instead, of one size but the last
    std::uint32_t recovery = 0;    // --recovery: that many recovery pieces; 0: none
    bool recovery_share = false;   // recovery is a share of the pieces, in per cent
    bool sums = true;              // write PREFIX.sha256
    bool force = false;            // replace an earlier set of PREFIX, and remove what is left of it
    bool sync = true;              // every file on the disk before the split says it is done
    bool quiet = false;            // nothing but errors
    bool verbose = false;          // name each piece
};

// Reads the command line into options. -1 when the command is to go on; else
// the status to exit with, after --help, --version or a usage error.
int read_options(int argc, char** argv, Options& options);
