// --make-sums: the list of the set's sums written beside its pieces.
#pragma once

#include "join_options.h"
#include "piece_set.h"

// Sums the pieces of the set and writes their list beside them, through the
// durable new file; with options.from, only once every piece is found to hold
// exactly its range of that input, and the set to end where the input does.
// Says on standard output what it wrote. False, with the reason on standard
// error, when it cannot.
bool make_sums(const Set& set, const Options& options);
