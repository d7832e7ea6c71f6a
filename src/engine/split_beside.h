// What a split writes beside its pieces in the same run: the list of their
// sums and the recovery pieces, as its plan says.
#pragma once

#include "new_file.h"
#include "recovery_plan.h"
#include "recovery_write.h"
#include "report.h"
#include "split_pieces.h"

#include <string>

// What to write beside a split's pieces.
struct beside_request {
    std::string prefix;                    // the pieces' prefix
    bool sums = true;                      // the list
    bool sync = true;                      // each file on the disk before it takes its name
    recovery_asked asked;                  // the recovery pieces
    recovery_way way = recovery_way::none; // how they are made, as the plan says
};

// Writes the list (with request.sums) and the recovery pieces beside the
// pieces split made, as request.way says: those the split coded (in coded),
// those of stream's code, or made now from the pieces read back. Each file
// goes into batch, which the caller commits once all are whole. What was
// made, or not, with the lines that say why; with progress, a making tells
// the bytes it reads to drawn.
struct stream_code;
recovery_made write_beside(const beside_request& request, const split_outcome& split, const stream_code* stream,
                           unnamed_pieces_coded& coded, new_file_batch& batch, bool progress, const reporter& drawn);
