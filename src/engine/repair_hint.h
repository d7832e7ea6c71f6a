// What --check, or a join that found bad pieces, says of the recovery
// pieces beside a set: which of them are damaged, missing or of another
// code, and whether --repair would rebuild the set, by the rule the rebuild
// follows, stretch by stretch.
#pragma once

#include "piece_set.h"
#include "recovery_pieces.h"
#include "report.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The words of damage in a stretches of stretches, the first being first:
// "damaged in stretch 3 of 100", or "damaged in 2 of its 100 stretches".
std::string damaged_in(std::size_t bad, std::size_t stretches, std::size_t first);

// The words of recovery pieces of another code than the used rows beside
// them have: "p.r003.pvr, p.r004.pvr: of another code (GF(2^16)): not used
// with the 2 here"; empty where there are none.
std::string of_another_code(const std::vector<const recovery_piece*>& others, std::size_t used);

// After a check or a join of set, of whose pieces bad were found bad (0:
// the set is whole, and only the recovery pieces are read): says which
// recovery pieces are damaged or missing, and whether those whole can
// rebuild the bad pieces. Of a set with no list, the recovery pieces' own
// sums are those the pieces are held to. The count of pieces found bad, and
// those lines.
findings what_a_repair_would_do(const Set& set, std::size_t bad);

// The first piece of set that a repair would write (missing, or not holding
// its sum of sums, the list's or the recovery pieces') whose name another
// set in the folder claims (its list lists it, or, where set's own list does
// not, its piece 1 shows it): the line that names both sets, and what a
// repair would do, in words. None where no such piece is.
std::optional<report_line> another_sets_name_to_rebuild(const Set& set, const std::vector<sha256_sum>& sums,
                                                        const std::string& what_a_repair_does);

// Where no set of prefix is found at all: the lines that say whether its
// recovery pieces would rebuild one, its pieces and its list.
std::vector<report_line> what_recovery_would_rebuild(const std::string& prefix);
