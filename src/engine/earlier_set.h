// What an earlier set of a prefix left in its folder, so that a new split
// neither joins with it by mistake nor overwrites its own input: its pieces,
// its list and its recovery pieces, each as it was looked up.
#pragma once

#include "file_system.h"
#include "neighbours.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct earlier_file {
    std::string name;
    file_facts facts;
    std::int32_t piece = 0;    // its number as a piece, or 0
    std::int32_t recovery = 0; // its number as a recovery piece, or 0
};

// What a prefix's folder holds: the earlier set's own files, and another
// set's pieces whose names are names of the prefix's pieces too
// (part10001.pvx, piece 1 of part1, where part's set is there), which are
// never its to write over or remove.
struct earlier_set {
    std::vector<earlier_file> files;                    // pieces, list, recovery pieces
    std::vector<std::pair<earlier_file, claim>> others; // in order of their numbers as the prefix's
};

// The earlier set of prefix in its folder; none where the folder cannot be
// read (the split's own writes there then say why).
earlier_set earlier_set_of(const std::string& prefix);

// Why piece number of prefix, whose name another set's piece bears, is not
// to be written, in words; empty where it may be.
std::string claimed_piece(const earlier_set& earlier, std::int32_t number);

// Whether a new split of input (as facts tell), into pieces pieces (0 where
// not known: a stream), may go on beside earlier: never over its own input,
// nor over another set's piece, and without replace, over nothing at all.
// False, having said why.
bool may_split_beside(const earlier_set& earlier, const std::string& input_name, const file_facts& input,
                      std::size_t pieces, bool replace);

// Removes what of earlier the new set does not replace: pieces past its
// last, its list where it has none, recovery pieces past its own rows.
// False, having said why, where one cannot be removed.
bool remove_left_over(const earlier_set& earlier, std::size_t pieces, bool list, std::size_t rows);
