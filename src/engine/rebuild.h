// The rebuild of a set's bad stretches from its whole recovery pieces: which
// rows rebuild which pieces at each stretch, passes of the code over only
// the stretches that need them, and the rebuilt bytes held to their sums,
// stretch by stretch and piece by piece, before any piece takes them.
#pragma once

#include "piece_set.h"
#include "rebuild_plan.h"
#include "recovery_pieces.h"
#include "recovery_format.h"
#include "report.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The words of a shortfall in a set of pieces of stretches each:
// "3 pieces bad, 2 recovery pieces whole in stretch 4 of 9".
std::string where_short(const shortfall& where, std::size_t stretches);

// How many pieces are bad and how many recovery pieces whole, in words.
std::string counts_of(std::size_t bad, std::size_t whole);

// What whole recovery rows can rebuild of set as it is now, by the rule of
// the rebuild: every stretch of every piece, and of each recovery piece's
// payload, read and held to its sum.
struct repair_verdict {
    bool rebuildable = false;
    std::size_t bad_pieces = 0;  // with a bad stretch, missing, or of another size
    std::vector<char> piece_bad; // of each piece: so
    std::size_t bad_stretches = 0;
    std::size_t stretches = 1;               // of each piece
    std::size_t fewest_whole = 0;            // rebuildable: the fewest whole rows at a stretch with a bad piece
    shortfall where;                         // not rebuildable: a stretch with too few
    std::vector<std::size_t> rows_bad;       // of each recovery piece, its bad stretches
    std::vector<std::size_t> rows_first_bad; // and the first of them
    std::vector<int> row_errors;             // of each recovery piece, the errno that kept it from being read, or 0
    std::vector<std::size_t> foreign;        // pieces that share no whole stretch with what they should be: another
                                             // split's, which a repair replaces, keeping what they hold beside them
    std::vector<std::size_t> being_written;  // pieces another program holds open to write: no repair touches them
};

// Pieces known_whole gives (where given) are whole, as a check of their sums
// found them, and are not read again.
repair_verdict verdict_of(const Set& set, const recovery_header& header,
                          const std::vector<const recovery_piece*>& recovery,
                          const std::vector<char>* known_whole = nullptr);

// What a rebuild came to: done, with the pieces rebuilt (in order) and the
// names that what some of them held is kept under; or not, having said why
// to out, with changed where a piece is not as it was.
struct rebuild_outcome {
    bool done = false;
    bool changed = false;
    std::vector<std::size_t> rebuilt;
    std::vector<std::pair<std::size_t, std::string>> kept;
    std::vector<std::string> rows_whole; // recovery pieces read whole, every stretch as its sum gives it
};

// Rebuilds every piece of set that is missing, of another size than header
// gives, or holds a stretch that is not as its sum: a piece of the right size
// has only its bad stretches written again, in place; any other is made anew
// and takes its name. recovery holds the recovery pieces of header's set and
// field, each whole by its header, a row once. Each stretch position is a
// code of its own, so damage anywhere is rebuilt where no position has more
// bad pieces than whole rows there.
// With progress, a line on a terminal shows the bytes read while it reads.
rebuild_outcome rebuild_set(const Set& set, const recovery_header& header,
                            const std::vector<const recovery_piece*>& recovery, bool sync, bool progress,
                            const reporter& out);
