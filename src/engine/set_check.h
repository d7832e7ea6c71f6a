// The bytes of the set held against its list of sums: the pieces as they are
// now, or OUTPUT once they are copied into it.
#pragma once

#include "digest.h"
#include "piece_set.h"
#include "report.h"
#include "summing.h"

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Why a sum could not be had, in words; empty when it was.
std::string why_not_summed(const range_sum& summed, bool changed = false);

// Each listed sum, with the index of its piece in the set.
using listed_sums = std::map<sha256_sum, std::size_t>;
listed_sums piece_of_each_sum(const Set& set);

// What is wrong with piece index of the set, whose bytes sum to sum and are
// size long, by the list (whose sums are listed), as a line about the piece;
// its reason is empty when it is what the list says.
report_line fault_of(const Set& set, const listed_sums& listed, std::size_t index, const sha256_sum& sum,
                     std::uintmax_t size);

// With a list: sums every piece of the set as it is now, and finds each one
// that is missing, damaged, cut, out of place or unreadable: their count
// (all of them when none could be summed) and the lines that name them.
// With progress, the bytes read are told to out while it sums.
findings pieces_not_whole(const Set& set, bool progress, const reporter& out);

// Without a list: opens every piece of the set as a join would, and finds
// each one that cannot be opened, with its reason.
findings pieces_not_opened(const Set& set);

// With a list: checks the bytes that output, named output_name, holds, the
// set from its start, against it, and names each piece whose bytes are not
// the listed ones. copied holds the sums of the pieces' bytes as they were
// copied into output; a piece whose every byte is not summed there (got short
// of its size: the kernel moved them) is read back from output. No lines
// where output holds the set; bad counts the pieces whose bytes are not the
// listed ones (none where it is output that cannot be read back).
findings check_output(const Set& set, std::FILE* output, const std::string& output_name,
                      const std::vector<range_sum>& copied);
