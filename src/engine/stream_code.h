// Recovery rows made as a stream's pieces go by: each piece read back once
// it is written, while it is still in memory, summed whole and stretch by
// stretch, and its share added to the rows, which are held in memory until
// the stream ends. Their points count down from the top of GF(2^16), as no
// row may depend on the count of pieces, which is not known before the end.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "stretch_sum.h"
#include "summing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The most memory that a stream's rows may take: beyond it, the recovery
// pieces are made once the stream ends, from its pieces read back.
constexpr std::uint64_t most_stream_code_bytes = std::uint64_t{1} << 30;

// Whether rows recovery pieces of pieces of piece_size bytes fit within
// most_stream_code_bytes, and within the memory the process may take
// (memory_to_be_had) with room for the rest of the split. Where they do not
// for want of memory, fault says so in words.
bool fits_stream_code(std::size_t rows, std::uint64_t piece_size, std::string& fault);

// Gives back what calloc gave.
struct free_bytes {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// The rows of a stream's code, as far as its pieces have been added.
struct stream_code {
    std::uint64_t payload_size = 0; // of the piece size asked for: a set that ends sooner has shorter pieces
    std::uint64_t stretch = 0;
    std::vector<std::uint32_t> points;
    // The rows' bytes, zeros until a piece adds to them; the system gives
    // them pages only as they are written.
    std::vector<std::unique_ptr<unsigned char, free_bytes>> rows;
    std::unique_ptr<std::mutex[]> stretch_locks; // one for each stretch: pieces are added on several threads at once
    // Whether a piece has written each stretch of the rows yet, under its
    // lock: the first writes its share over the zeros, never reading them,
    // as a page's first touch being a read costs a second fault on its write.
    std::vector<char> stretch_begun;
    std::mutex sums_lock;
    std::vector<std::vector<stretch_sum>> stretch_sums; // of each piece, by its index (XXH3-128)
};

// Starts the code of rows recovery pieces for pieces of piece_size bytes;
// false where its memory cannot be had.
bool start_stream_code(stream_code& code, std::size_t rows, std::uint64_t piece_size);

// Reads the size bytes of piece index (from 0) from file, once, through
// buffer, into its sum, sums each of its stretches too, and adds its share
// to the rows.
range_sum add_to_stream_code(stream_code& code, std::size_t index, read_only_file file, std::uint64_t size,
                             std::vector<unsigned char>& buffer);
