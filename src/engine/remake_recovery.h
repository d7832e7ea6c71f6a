// After a repair, the set whole: its recovery pieces that are damaged, cut,
// unreadable or missing made again from it, each of its own version and at
// its own point, and the index written again where a copy of it is damaged.
#pragma once

#include "new_file.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "recovery_pieces.h"

#include <string>
#include <vector>

// What a remaking came to: done, with the names of the files made again, in
// order; or not, having said why, with nothing of it left.
struct recovery_remade {
    bool done = false;
    std::vector<std::string> made;
};

// Makes again every recovery file of found of the set header gives, that
// is not whole, from the pieces of prefix, which must be whole as header
// gives them (each is read and held to its sum again); those of a code other
// than header's are left as they are.
// Those named in known_whole were read whole by the repair, and are not read again.
recovery_remade remake_recovery(const std::string& prefix, const recovery_header& header,
                                const std::vector<recovery_piece>& found, const write_request& writing,
                                const std::vector<std::string>& known_whole, const reporter& out);
