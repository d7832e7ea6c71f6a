// --make-recovery: recovery pieces made beside a whole set.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "new_file.h"
#include "piece_set.h"
#include "recovery_write.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The count of recovery pieces beside a set of pieces that asked for gives:
// so many, or with share, so many in a hundred of its pieces, rounded up.
std::size_t recovery_rows(std::size_t pieces, std::uint32_t asked, bool share);

// Why a set of pieces cannot have rows recovery pieces, as a line about
// about (the input split, or the set's prefix); none where it can.
std::optional<report_line> rows_refusal(const std::string& about, std::size_t pieces, std::size_t rows);

// Writes rows recovery pieces (that rows_refusal allows) beside set, which must be
// whole by its list; refused, naming the bad pieces, when it is not. Those
// of an earlier making numbered past rows are removed once the new ones are
// whole. With progress, the bytes read are told to drawn.
recovery_made make_recovery(const Set& set, std::size_t rows, const write_request& writing, bool progress,
                            const reporter& drawn);

// Whether so many pieces and rows are coded in one pass with every piece,
// new file and recovery piece open at once.
bool codes_unnamed_pieces(std::size_t pieces, std::size_t rows);

// Sums each of the new pieces, reading it back (from memory, as it was just
// written), and makes rows recovery pieces of them (which codes_unnamed_pieces
// allows; none, sums alone) in the same pass, each left open in batch. Not
// done, having said why, where a read, a write or a sum fails; go_on saying
// false stops it, which the caller says. With progress, a line on a
// terminal shows the bytes read.
unnamed_pieces_coded code_unnamed_pieces(const unnamed_pieces& made, std::size_t rows, const write_request& writing,
                                         new_file_batch& batch, bool progress, const std::function<bool()>& go_on,
                                         const reporter& out);

// Writes the recovery pieces that code made as a stream was cut into set,
// whose pieces are whole and named, each left open in batch as
// code_unnamed_pieces leaves them. Not done, having said why, where the set
// cannot have so many or a write fails.
struct stream_code;
unnamed_pieces_coded write_stream_code(const stream_code& code, const Set& set, const write_request& writing,
                                       new_file_batch& batch, const reporter& out);

// Names the recovery pieces that code_unnamed_pieces or write_stream_code made, once the pieces and their list are
// whole.
bool finish_recovery(unnamed_pieces_coded& coded, const write_request& writing, new_file_batch& batch,
                     const reporter& out);

// The line that tells what was made, for a set of pieces.
std::string recovery_report(const recovery_made& made, std::size_t pieces);
