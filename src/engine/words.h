// The words the engine's lines are made of: names as a line shows them,
// the system's reasons, counts. Nothing here prints.
#pragma once

#include <cstddef>
#include <string>

// The system's words for error; never "Success", where error is 0.
std::string reason_of(int error);

// name as a message shows it: as it is, or, where it holds a line end, a
// control character or bytes that are no UTF-8, or starts or ends in a
// blank, quoted as a shell reads it back ('a'$'\n''b', 'a  '), so that one
// line of a message is one message, and its blanks are seen.
std::string shown(const std::string& name);

// A run of files named first to last, as a message shows it: "A", or "A to B".
std::string shown_run(const std::string& first, const std::string& last);

// "piece" or "pieces", as count asks.
std::string pieces_word(std::size_t count);
