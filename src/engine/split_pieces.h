// An input cut into pieces as it goes by, through the one copy loop: each
// piece a durable new file, PREFIX0001.pvx, ..., of the piece size but the
// last, which is shorter (empty where the input ends on a piece's edge), so
// that every set ends in a short piece; each summed on other threads once it
// is written, while the copy goes on.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "recovery_write.h"
#include "new_file.h"
#include "piece_set.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What to cut, and how.
struct split_request {
    std::string input_name;                       // the input's name in messages
    std::string prefix;                           // the pieces are name_of_piece(prefix, 1), (prefix, 2), ...
    std::uintmax_t piece_size = 0;                // at least 1
    bool sums = true;                             // each piece's SHA-256
    write_request writing;                        // replace: a piece already there may be replaced
    bool name_pieces = false;                     // each piece told to out as it takes its name
    std::map<std::int32_t, std::string> not_ours; // pieces whose names another set's pieces bear: why each is not
                                                  // written
};

// What came of it: done, with the pieces' sums (with sums) and the bytes in
// all, and each piece as it took its name, with its sum as its listed one;
// or not, with the lines that say why.
struct split_outcome {
    bool done = false;
    std::size_t pieces = 0;
    std::uintmax_t bytes = 0;
    std::vector<sha256_sum> sums;
    std::vector<Piece> written;
    std::vector<report_line> lines{}; // why it stopped, for the caller to tell
};

// Sees the bytes cut so far; true to go on, false to stop the split, as a signal asks.
using split_watch = std::function<bool(std::uintmax_t bytes_done)>;

// Cuts input, which stands at its first byte and is as facts tell, into
// pieces of request.prefix. Each piece takes its name once it is whole (and,
// with sync, on the disk, its name with the last one's), and is added to
// batch.whole: the caller commits the batch once all it writes beside the
// pieces is whole too. With code, each piece is added to it before it takes
// its name. Not done, with why, where a read, a write or a sum fails, or
// watch stops it; each piece named as it takes its name, with
// request.name_pieces, is told to drawn.
struct stream_code;
split_outcome split_pieces(std::FILE* input, const file_facts& facts, const split_request& request,
                           new_file_batch& batch, const split_watch& watch, stream_code* code, const reporter& drawn);

// Cuts the regular file request.input_name, as facts tell, into its pieces
// (as many as codes_unnamed_pieces allows to be open at once with rows) on
// many threads at once, each through a copy loop of its own; then, with
// sums or rows, sums them and codes them into rows recovery pieces in one
// pass that reads them back from memory. The pieces take their names as
// split_pieces gives them; the recovery pieces are left to finish_recovery,
// in coded, until the list beside them is written. Not done, with why,
// where a step fails or the input changes; go_on (asked on the threads that
// cut, as well as the caller's) saying false stops it. The progress and the
// pieces named are told to drawn.
split_outcome split_at_once(const file_facts& facts, const split_request& request, std::size_t rows, bool progress,
                            const std::function<bool()>& go_on, new_file_batch& batch, unnamed_pieces_coded& coded,
                            const reporter& drawn);
