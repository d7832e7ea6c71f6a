// --make-recovery: recovery pieces made beside a whole set.
#pragma once

#include "new_file.h"
#include "piece_set.h"

#include <cstddef>
#include <cstdint>

// The count of recovery pieces beside set that asked for gives: so many, or
// with share, so many in a hundred of its pieces, rounded up. 0, having said
// why, where the set cannot have so many.
std::size_t recovery_rows(const Set& set, std::uint32_t asked, bool share);

// Writes rows recovery pieces (from recovery_rows) beside set, which must be
// whole by its list; refused, naming the bad pieces, when it is not. Those
// of an earlier making numbered past rows are removed once the new ones are
// whole.
bool make_recovery(const Set& set, std::size_t rows, const write_request& writing);
