// Which pieces form the set. Without a list of sums: the splitter's rule of
// sizes read backwards, with the pieces' times as the evidence that tells
// the left-overs of an earlier split from a piece cut short. With a list (the
// one beside the pieces, or --sums): what it lists, every byte checked
// against it.
#pragma once

#include "digest.h"
#include "file_system.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Pieces {
    std::int32_t count = 0;          // pieces 1 to count form the set
    std::uintmax_t piece_size = 0;   // the size of every piece but the last
    std::uintmax_t total = 0;        // bytes in the set
    std::vector<file_facts> facts;   // of pieces 1 to count, as they were looked up
    std::vector<char> missing;       // of pieces 1 to count: listed but not there (only with a list)
    std::int32_t left_over = 0;      // pieces count + 1 to count + left_over, from an earlier split
    std::vector<file_identity> seen; // every piece looked at, of the set or left over
    std::string list;                // the list the set is taken from; empty when there is none
    std::vector<sha256_sum> sums;    // of pieces 1 to count, as the list gives them
};

extern Pieces pieces;

// A piece is still the one that was looked up while its device and number,
// its size and its time of change are the same.
bool is_as_looked_up(const file_facts& now, const file_facts& looked_up);

// Finds the set: by the list, where there is one (and --make-sums is not
// making one), else by sizes and times; and the pieces left over after it.
// False, with the reason on standard error, when it is not whole or in doubt.
bool find_set();

// Says on standard error which pieces after the set were left out, if any.
void note_left_over();

// The line of --check: pieces, bytes and piece size. False, with the reason
// on standard error, when it cannot be written.
bool print_summary();

// With a list: sums every piece of the set as it is now, and names on
// standard error each one that is missing, damaged, cut or out of place.
// False when any is.
bool check_pieces();

// With a list: checks the bytes that output holds, the set from its start,
// against it, and names each piece whose bytes are not the listed ones.
bool check_output(std::FILE* output);

// Sums the pieces of the set and writes their list beside them, as OUTPUT is
// written. False, with the reason on standard error, when it cannot.
bool make_sums();
