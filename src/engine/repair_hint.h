// What --check, or a join that found bad pieces, says a repair would do.
#pragma once

#include "piece_set.h"

#include <cstddef>

// After a check or a join that found bad pieces of set, bad of them: says
// whether the recovery pieces beside it can rebuild them, and how, by the
// rule that the rebuild follows, stretch by stretch.
void note_repairable(const Set& set, std::size_t bad);
