// The rebuild of a set's bad stretches from its whole recovery pieces: which
// rows rebuild which pieces at each stretch, passes of the code over only
// the stretches that need them, and the rebuilt bytes held to their sums,
// stretch by stretch and piece by piece, before any piece takes them.
#pragma once

#include "piece_set.h"
#include "recovery_pieces.h"
#include "recovery_format.h"

#include <cstddef>
#include <vector>

// What a rebuild came to: done, with the pieces rebuilt (in order); or not,
// having said why on standard error, with no piece changed.
struct rebuild_outcome {
    bool done = false;
    std::vector<std::size_t> rebuilt;
};

// Rebuilds every piece of set that is missing, of another size than header
// gives, or holds a stretch that is not as its sum: a piece of the right size
// has only its bad stretches written again, in place; any other is made anew
// and takes its name. recovery holds the recovery pieces of header's set and
// field, each whole by its header, a row once. Each stretch position is a
// code of its own, so damage anywhere is rebuilt where no position has more
// bad pieces than whole rows there.
rebuild_outcome rebuild_set(const Set& set, const recovery_header& header,
                            const std::vector<const recovery_piece*>& recovery, bool sync);

// After a check or a join that found bad pieces of set, bad of them: says
// whether the recovery pieces beside it can rebuild them, and how, by the
// rule that the rebuild follows, stretch by stretch.
void note_repairable(const Set& set, std::size_t bad);
