// Recovery pieces: found beside a set, and made beside a whole one.
#pragma once

#include "file_system.h"
#include "new_file.h"
#include "piece_set.h"
#include "recovery_format.h"

#include <string>
#include <vector>

// A recovery piece found beside a set, and what its header says.
struct recovery_piece {
    std::string name;
    file_facts facts;
    recovery_header header;
    std::string fault; // what is wrong with it, in words; empty when its header is whole
};

// Every recovery piece of prefix that its folder names, up to number 65536,
// in order of their numbers.
std::vector<recovery_piece> find_recovery(const std::string& prefix);

// Of the pieces found, those of the set whose identity is given, each whole
// by its header, and of one field: the one most of them have; of several
// copies of one row, the first.
std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity);

// The identity most whole recovery pieces found share; false when none is whole.
bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity);

// The listed sums of the pieces of set, in order.
std::vector<sha256_sum> listed_of(const Set& set);

// The count of recovery pieces beside set that asked for gives: so many, or
// with share, so many in a hundred of its pieces, rounded up. 0, having said
// why, where the set cannot have so many.
std::size_t recovery_rows(const Set& set, std::uint32_t asked, bool share);

// Writes rows recovery pieces (from recovery_rows) beside set, which must be
// whole by its list; refused, naming the bad pieces, when it is not.
bool make_recovery(const Set& set, std::size_t rows, const write_request& writing);
