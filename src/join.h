// The join: the set copied into OUTPUT, and with a list, every byte checked
// against it before the join says it is done.
#pragma once

#include "join_options.h"
#include "new_file.h"
#include "piece_set.h"

// Writes the set to options.output, which leads to target: a file through a
// new file beside it that takes its name only when every byte is there (and,
// with a list, is the listed one) and, unless options say otherwise, on the
// disk; a device or FIFO where it is, each piece summed as it goes out. False,
// with the reason on standard error, when it fails: no new file is left then,
// and a file that was to be replaced is whole.
bool join_set(const Set& set, const Options& options, const output_target& target);
