// --make-recovery: recovery pieces made beside a whole set.
#pragma once

#include "new_file.h"
#include "piece_set.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The count of recovery pieces beside a set of pieces that asked for gives:
// so many, or with share, so many in a hundred of its pieces, rounded up. 0,
// having said why, where the set cannot have so many.
std::size_t recovery_rows(std::size_t pieces, std::uint32_t asked, bool share);

// What a making of recovery pieces came to: done, with the names of the
// first and the last, their count and their payload's size.
struct recovery_made {
    bool done = false;
    std::string first;
    std::string last;
    std::size_t rows = 0;
    std::uint64_t payload_size = 0;
};

// Writes rows recovery pieces (from recovery_rows) beside set, which must be
// whole by its list; refused, naming the bad pieces, when it is not. Those
// of an earlier making numbered past rows are removed once the new ones are
// whole.
// With progress, a line on a terminal shows the bytes read.
recovery_made make_recovery(const Set& set, std::size_t rows, const write_request& writing, bool progress = false);

// The line that tells what was made, for a set of pieces.
std::string recovery_report(const recovery_made& made, std::size_t pieces);
