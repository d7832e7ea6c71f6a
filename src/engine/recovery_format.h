// The recovery pieces' formats, as bytes; no files. doc/recovery-format.md
// states every field of every version; all numbers are little-endian.
//
// Versions 1 to 3: each recovery piece is a header (its row's and the set's
// sums, a multiple of 4096 bytes) and then its payload, the row's bytes.
// Version 4: each recovery piece holds its row's bytes alone, no more than
// a piece's, and an index beside them (PREFIX.r000.pvr) holds, twice over,
// what the headers held: the set's sums, each row's point and stretch sums,
// and the few bytes of a row past a piece's size.
#pragma once

#include "digest.h"
#include "erasure.h"
#include "stretch_sum.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct recovery_header {
    std::uint32_t version = 2; // 3: its rows counted down from the field's top; 4: of an index
    code_field field = code_field::gf8;
    std::uint64_t piece_size = 0;
    std::uint64_t set_size = 0;
    std::uint32_t rows_made = 0; // N
    std::uint32_t row = 0;
    std::uint64_t payload_size = 0;
    sha256_sum identity{};
    sha256_sum payload_sum{};
    std::vector<sha256_sum> sums;                 // of each piece; their count is the set's
    std::uint64_t stretch = 0;                    // of version 1: the payload size, one stretch
    std::vector<sha256_sum> stretch_sums;         // of each piece's stretches, piece after piece
    std::vector<sha256_sum> payload_stretch_sums; // of this piece's payload's stretches
    std::uint64_t header_size = 0;                // where the payload starts
    // Of version 4: the stretch sums' kind, the payload bytes its file holds
    // (all of them in versions 1 to 3), the bytes past them, and the row's point.
    stretch_kind kind = stretch_kind::sha256;
    std::uint64_t stored = 0;
    std::vector<unsigned char> tail;
    std::uint32_t point = 0;
};

// The stretch that recovery pieces are made with: the most that a repair
// rebuilds of a piece for one damaged byte.
constexpr std::uint64_t made_stretch = std::uint64_t{1} << 20;

// The stretch for a payload of payload_size bytes: made_stretch, or the
// payload rounded up to 4096 bytes where it is shorter.
std::uint64_t stretch_for(std::uint64_t payload_size);

// How many stretches of stretch bytes a payload of payload_size has: one at least.
std::uint64_t stretches_of(std::uint64_t payload_size, std::uint64_t stretch);

// The version whose rows are counted down from the field's top, which no count of pieces changes.
constexpr std::uint32_t stream_version = 3;

// The version whose rows are in files of their own, beside an index.
constexpr std::uint32_t index_version = 4;

// The point of the code that the recovery piece of header is the row of.
std::uint32_t point_of(const recovery_header& header);

// The first bytes of a header, which tell how long it is.
constexpr std::size_t recovery_header_start = 4096;

// Where the payload starts, in a header of version 2 for a set of pieces
// with stretches of each; 0 where no header can be so long.
std::size_t header_size_for(std::size_t pieces, std::uint64_t stretches);

// The payload size of a field for a piece size.
std::uint64_t payload_size_for(code_field field, std::uint64_t piece_size);

// The identity of a set with these sums, which its list gives.
sha256_sum identity_of(const std::vector<sha256_sum>& sums);

// The header's bytes, of version 2 or 3, its own sum made. Empty when the digest library fails.
std::vector<unsigned char> header_bytes(const recovery_header& header);

// How long the header that starts with these bytes (recovery_header_start of
// them, or all a shorter file has) is; 0, with the fault in words, when they
// start no header this program can read.
std::size_t header_size_of(const unsigned char* start, std::size_t size, std::string& fault);

// Reads a whole header of header_size_of bytes into header; false, with the
// fault in words, when it is damaged or does not hold together.
bool read_header(const std::vector<unsigned char>& bytes, recovery_header& header, std::string& fault);

// Version 4's index: the set's part of the header (version 4, its sums of
// each piece and of each of their stretches as XXH3-128), and each row's own.
struct index_row {
    std::uint32_t point = 0;
    std::vector<stretch_sum> stretch_sums; // of its payload's stretches
    std::vector<unsigned char> tail;       // its payload's bytes past set.stored
};
struct recovery_index {
    recovery_header set;
    std::vector<index_row> rows;
};

// The bytes of one copy of the index of a set of pieces, each piece's
// stretches being stretches, with rows of tail bytes each; 0 where the
// index could not be so long.
std::uint64_t index_record_size(std::size_t pieces, std::uint64_t stretches, std::size_t rows, std::uint64_t tail);

// The index file's bytes: the record twice, its own sum made. Empty when
// the sums do not fit the header, or the digest library fails.
std::vector<unsigned char> index_bytes(const recovery_index& index);

// How one copy of the index read.
enum class index_copy { whole, damaged, absent };

// Reads an index file's bytes (all a file holds, however long), from its
// first copy, or its second where the first is damaged. False, with the
// fault in words, when neither is whole; first and second tell how each read.
bool read_index(const std::vector<unsigned char>& bytes, recovery_index& index, index_copy& first, index_copy& second,
                std::string& fault);

// Whether these bytes start an index: its magic.
bool starts_an_index(const unsigned char* bytes, std::size_t size);

// The most bytes an index file may have: what memory is had for when it is read.
constexpr std::uint64_t most_index_file = std::uint64_t{512} << 20;
