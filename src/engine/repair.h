// --repair: a set's lost or damaged pieces, and its list, rebuilt from its recovery pieces.
#pragma once

#include "new_file.h"
#include "piece_set.h"
#include "report.h"

#include <string>

// Rebuilds the lost or damaged pieces of the set of request.prefix, and its
// list, from its whole recovery pieces; changes nothing when they cannot
// rebuild them all. A request.piece_size other than 0 must be the one they
// were made of. Done, with the line that tells what was rebuilt, or not;
// with the lines that say what it found and why it stopped. With progress,
// the bytes read are told to drawn.
verdict repair(const set_request& request, const write_request& writing, bool progress, const reporter& drawn);
