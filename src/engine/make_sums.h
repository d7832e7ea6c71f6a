// --make-sums: the list of the set's sums written beside its pieces.
#pragma once

#include "digest.h"
#include "new_file.h"
#include "piece_set.h"
#include "report.h"

#include <optional>
#include <string>
#include <vector>

// Sums the pieces of the set and writes their list beside them, through the
// durable new file; with from (the input the set was split from, or empty),
// only once every piece is found to hold exactly its range of that input, and
// the set to end where the input does; done, with the line that tells what
// it wrote, or not, with the lines that say why.
// With progress, the bytes read are told to out while it sums.
verdict make_sums(const Set& set, const std::string& from, const write_request& writing, bool progress,
                  const reporter& out);

// Writes the list of set, whose pieces' sums are given in order, into
// target (named name) through the durable new file, replacing a file there
// only with replace. None where it is written; else the line that says why not.
std::optional<report_line> write_list(const Set& set, const std::vector<sha256_sum>& sums, const output_target& target,
                                      const std::string& name, bool replace, bool sync);
