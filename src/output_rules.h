// What OUTPUT may be: a new file, a file to replace (with -f), or a stream;
// never a piece of the set, a name a later join would take for one, or the
// list the set is checked against.
#pragma once

#include "new_file.h"
#include "piece_set.h"

#include <string>

// Looks at what name leads to, into target. False, with the reason on
// standard error, when it may not be written: told before any piece is
// opened. force lets a file be replaced and a block device be written over.
bool output_is_allowed(const std::string& name, const Set& set, bool force, output_target& target);
