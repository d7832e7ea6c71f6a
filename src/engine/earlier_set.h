// What an earlier set of a prefix left in its folder, so that a new split
// neither joins with it by mistake nor overwrites its own input: its pieces,
// its list and its recovery pieces, each as it was looked up.
#pragma once

#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct earlier_file {
    std::string name;
    file_facts facts;
    std::int32_t piece = 0;    // its number as a piece, or 0
    std::int32_t recovery = 0; // its number as a recovery piece, or 0
};

// Every piece, list and recovery piece of prefix in its folder; none where
// the folder cannot be read (the split's own writes there then say why).
std::vector<earlier_file> earlier_files_of(const std::string& prefix);

// Whether a new split of input (as facts tell) may go on beside earlier:
// never over its own input, and without replace, over nothing at all.
// False, having said why.
bool may_split_beside(const std::vector<earlier_file>& earlier, const std::string& input_name, const file_facts& input,
                      bool replace);

// Removes what of earlier the new set does not replace: pieces past its
// last, its list where it has none, recovery pieces past its own rows.
// False, having said why, where one cannot be removed.
bool remove_left_over(const std::vector<earlier_file>& earlier, std::size_t pieces, bool list, std::size_t rows);
