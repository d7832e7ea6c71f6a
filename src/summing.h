// The SHA-256 sums of files and of ranges of them, on as many threads as the
// process may run on.
#pragma once

#include "digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// Reads length bytes of file from offset on into a sum, through buffer.
range_sum sum_of_range(std::FILE* file, std::uintmax_t offset, std::uintmax_t length,
                       std::vector<unsigned char>& buffer);

// Calls sum_one(index, buffer) for every index below count, on as many
// threads as the process may run on (and no more than there is work for),
// each with one buffer of its own: memory does not grow with the number of
// sums or their sizes. Where a thread cannot be made, the threads that could
// be do the work, down to the calling thread alone. False only when not even
// the calling thread's buffer could be had.
bool in_parallel(std::size_t count, const std::function<void(std::size_t, std::vector<unsigned char>&)>& sum_one);
