// The pieces of a set opened ahead of a copy that reads them in order, on a
// thread of their own: each one's open, look and lease against writers, the
// costs of a small piece but its bytes, beside the copy of the one before,
// so that a set of many small pieces is joined at the speed of its reads.
#pragma once

#include "piece_set.h"

#include <cstddef>
#include <cstdio>
#include <memory>

struct pieces_ahead;
using pieces_ahead_handle = std::unique_ptr<pieces_ahead, void (*)(pieces_ahead*)>;

// Starts opening the pieces of set in order, where there are enough of them
// and a processor to spare; none otherwise, and each piece is opened as the
// copy comes to it. What is opened and not taken is closed with the handle.
pieces_ahead_handle open_ahead(const Set& set);

// Piece index, the next in order, as open_looked_up_input opens it with its
// writers refused (nullptr, with errno set, where it could not be): the
// caller's to close. With no pieces opened ahead, it is opened now.
std::FILE* take_opened(pieces_ahead* ahead, const Set& set, std::size_t index);
