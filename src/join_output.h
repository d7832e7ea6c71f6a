// How the joiner writes OUTPUT: what its name may lead to, and the copy of
// the set into it, checked against the list of sums where there is one.
#pragma once

#include "output.h"

#include <string>

// Looks at what name, OUTPUT or the list --make-sums writes, leads to, into
// target. False, with the reason on standard error, when it may not be
// written: told before any piece is opened.
bool output_is_allowed(const std::string& name, output_target& target);

// Writes the set to options.output, which leads to target: a file through a
// new file beside it that takes its name only when every byte is there (and,
// with a list, is the listed one) and on the disk; a device or FIFO where it
// is, after every piece is checked against the list. False, with the reason
// on standard error, when it fails; no new file is left then, and a file
// that was to be replaced is whole.
bool write_output(const output_target& target);
