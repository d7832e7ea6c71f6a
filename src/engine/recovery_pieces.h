// Recovery pieces found beside a set: the numbers its folder names, their
// headers read, and which of them are the set's.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "piece_set.h"
#include "recovery_format.h"

#include <cstdint>
#include <string>
#include <vector>

// No code has more rows than this, so no recovery piece a higher number.
constexpr std::int32_t recovery_numbers_at_most = 65536;

// The numbers of the recovery pieces of prefix that its folder names, in
// order; none where the folder cannot be read (the set's own look at it
// says why).
std::vector<std::int32_t> recovery_numbers(const std::string& prefix);

// A recovery piece found beside a set, and what its header says.
struct recovery_piece {
    std::string name;
    file_facts facts;
    recovery_header header;
    std::string fault; // what is wrong with it, in words; empty when its header is whole
};

// Every recovery piece of prefix that its folder names, up to number
// recovery_numbers_at_most, in order of their numbers.
std::vector<recovery_piece> find_recovery(const std::string& prefix);

// Of the pieces found, those of the set whose identity is given, each whole
// by its header, and of one field: the one most of them have; of several
// copies of one row, the first.
std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity);

// The identity most whole recovery pieces found share; false when none is whole.
bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity);

// The listed sums of the pieces of set, in order.
std::vector<sha256_sum> listed_of(const Set& set);
