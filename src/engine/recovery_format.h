// The header of a recovery piece, as bytes; no files. All numbers are
// little-endian, on every platform:
//
//   offset  size  field
//        0     8  magic: "PVXREC\r\n"
//        8     4  version: 2 or 3 (1 is still read: it has no stretches)
//       12     4  field: 8 for GF(2^8), 16 for GF(2^16)
//       16     8  piece size: the bytes of every piece of the set but the last
//       24     8  the set's size: the bytes of all its pieces
//       32     4  the set's count of pieces, k
//       36     4  the count of recovery pieces made with this one, N
//       40     4  this piece's row r, from 0: its point is x = k + r, or in
//                 version 3, made as a stream goes by, x = 2^field - 1 - r
//       44     4  header size: where the payload starts, a multiple of 4096
//       48     8  payload size: the piece size, rounded up to the field's stripe
//       56    32  the set's identity: the SHA-256 of its k sums below, one after another
//       88    32  the SHA-256 of the payload
//      120    32  the SHA-256 of the header (its header size bytes) with these 32 bytes zero
//      152     8  the stretch: the bytes summed on their own, a multiple of 4096
//      160  32 k  the SHA-256 of each piece, in order
//              32 k m  the SHA-256 of each stretch of each piece, piece after piece: m
//                 stretches, each of the piece's own bytes from s times the stretch on
//                 (none past its end); m is the payload size over the stretch, rounded up
//              32 m  the SHA-256 of each stretch of the payload
//                 then zeros up to the header size
//
// Version 1 has no stretch: its piece sums stand at 152, and it is read as
// a header of one stretch as long as the payload.
#pragma once

#include "digest.h"
#include "erasure.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct recovery_header {
    std::uint32_t version = 2; // 3: its rows counted down from the field's top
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
