// --repair: a set's lost or damaged pieces, and its list, rebuilt from its recovery pieces.
#pragma once

#include "join_options.h"

// Rebuilds the lost or damaged pieces of the set of options.prefix, and its
// list, from its whole recovery pieces; changes nothing when they cannot
// rebuild them all. The status to exit with.
int repair(const Options& options);
