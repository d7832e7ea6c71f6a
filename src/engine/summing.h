// The SHA-256 sums of files and of ranges of them, on as many threads as the
// process may run on.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "progress.h"
#include "stretch_sum.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a sum of a range came to. error is 0 when the range was read and
// summed; else the errno of the read that failed, or digest_failed.
struct range_sum {
    sha256_sum sum{};
    std::uintmax_t got = 0; // bytes there were: fewer than asked at the file's end
    int error = 0;
};

// Said in place of an errno when the digest library itself failed.
constexpr int digest_failed = -1;

// Reads length bytes of file from offset on into a sum, through buffer; the
// bytes read are added to progress, where there is one.
range_sum sum_of_range(read_only_file file, std::uintmax_t offset, std::uintmax_t length,
                       std::vector<unsigned char>& buffer, shared_progress* progress = nullptr);

// The same, as a stretch sum of kind; with tail, the bytes from tail_at on
// (of the range, up to length) are those of tail, not the file's.
range_sum stretch_sum_of_range(read_only_file file, std::uintmax_t offset, std::uintmax_t length, stretch_kind kind,
                               std::vector<unsigned char>& buffer, const unsigned char* tail = nullptr,
                               std::uintmax_t tail_at = 0, shared_progress* progress = nullptr);

// A file summed as it is now. summed.error is 0 when its bytes were read;
// changed tells that what was read is no longer the file looked up, unchanged.
struct file_sum {
    range_sum summed;
    bool changed = false;
};

// Opens name, in folder in, which looked_up tells of, and sums its
// looked_up.size bytes through buffer; one that another program holds open
// to write it is not summed (error being_written).
file_sum sum_of_file(const folder& in, const std::string& name, const file_facts& looked_up,
                     std::vector<unsigned char>& buffer, shared_progress* progress = nullptr);

// The size of the buffer that files are read through into a sum.
constexpr std::size_t sum_buffer_size = std::size_t{1} << 20;

// The sums of the pieces of a copy, made on worker threads beside it, so that
// the copy does not wait for the digest. A piece is summed from its bytes as
// they go by (a stream's, which cannot be read again), in order, by one
// thread at a time, and the copy waits only when the bytes handed over and
// not yet summed fill a few megabytes; or from the range of the file it was
// copied into, each part read back as soon as it is written, so that many
// pieces are summed at once and the last one's sum ends soon after its copy.
// Once the copy ends, the copying thread sums beside the workers. Where no
// worker thread can be made, it sums a stream's bytes where they are, and a
// file's ranges once the copy ends.
struct copy_sums;

// Starts the sums of a copy of count pieces; they end with the handle. With
// may_view, the file copied into is this process's alone, and its long
// ranges are read where they lie (view_of), not copied out by read_at.
using copy_sums_handle = std::unique_ptr<copy_sums, void (*)(copy_sums*)>;
copy_sums_handle start_copy_sums(std::size_t count, bool may_view);

// Hands size bytes of piece, the next after those handed before, to be summed.
void sum_copied(copy_sums& sums, std::size_t piece, const char* bytes, std::size_t size);

// Says that every byte of piece has been handed over.
void end_copied_piece(copy_sums& sums, std::size_t piece);

// Hands piece over to be summed from the length bytes of file from offset on,
// the file the copy writes, each part once note_written says it is there;
// file is read, never moved, and must stay open until finish_copy_sums.
void sum_copied_range(copy_sums& sums, std::size_t piece, read_only_file file, std::uintmax_t offset,
                      std::uintmax_t length);

// Says that the file the copy writes holds its bytes from its start up to end.
void note_written(copy_sums& sums, std::uintmax_t end);

// The sum of piece, once it is made; false while it is not.
bool copied_sum(copy_sums& sums, std::size_t piece, range_sum& sum);

// Waits until every piece ended is summed; their sums, in order of the pieces
// (got is the bytes handed over of each).
std::vector<range_sum> finish_copy_sums(copy_sums& sums);
