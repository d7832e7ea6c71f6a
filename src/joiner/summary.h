// The words of a --check that found the set whole.
#pragma once

#include "piece_set.h"

// The line of --check on standard output: pieces, bytes and piece size;
// with verbose, each piece's size before it on standard error. False, with
// the reason on standard error, when it cannot be written.
bool print_summary(const Set& set, bool verbose);
