// Recovery pieces: made beside a whole set, and used to rebuild its lost or
// damaged pieces, and its list.
#pragma once

#include "file_system.h"
#include "join_options.h"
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

// Every recovery piece of prefix there is, in order of their numbers.
std::vector<recovery_piece> find_recovery(const std::string& prefix);

// Writes the recovery pieces that options ask for beside set, which must be
// whole by its list; refused, naming the bad pieces, when it is not.
bool make_recovery(const Set& set, const Options& options);

// Rebuilds the lost or damaged pieces of the set of options.prefix, and its
// list, from its whole recovery pieces; changes nothing when they cannot
// rebuild them all. The status to exit with.
int repair(const Options& options);

// After a check or a join that found bad pieces of set, bad of them: says
// whether the recovery pieces beside it can rebuild them, and how.
void note_repairable(const Set& set, std::size_t bad);
