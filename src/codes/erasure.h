// The erasure code of recovery pieces, through a library made for it:
// Intel's ISA-L (erasure_isal.cpp), on every platform. Each byte position of
// the pieces (the last taken as padded with zeros) is one codeword of a
// systematic Cauchy code: a recovery row of point x is the sum over pieces j
// of piece_j / (x + j), where x is at least the count of pieces. Any square
// part of a Cauchy matrix can be inverted, so any lost pieces, as many as
// there are whole recovery rows of distinct points, can be rebuilt, wherever
// they are.
//
// Over GF(2^8) (ISA-L's, polynomial 0x11D) while pieces + rows <= 256. Beyond
// that over GF(2^16), taken as GF(2^8)[x] / (x^2 + x + 32): an element is a
// byte pair a0 + a1 x, and a coefficient c acts on it as the 2x2 matrix
// [[c0, 32 c1], [c1, c0 + c1]] over GF(2^8), so ISA-L's kernels do the work.
// The pairs are laid out by stripes of 4096 bytes: byte i < 2048 of a stripe
// is a0, and byte i + 2048 its a1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class code_field : std::uint32_t { gf8 = 8, gf16 = 16 };

// The field for a set of pieces and its recovery rows; most_rows tells how
// many rows a set of pieces can have at all.
code_field field_for(std::size_t pieces, std::size_t rows);
constexpr std::size_t most_rows(const std::size_t pieces) { return pieces < 65536 ? 65536 - pieces : 0; }

// The points of recovery rows 0, 1, ...: counted on from the pieces (x =
// pieces + r), or down from the top of the field (x = 2^field - 1 - r),
// which no count of pieces changes: the code of a stream whose count is not
// known until it ends. Row r of a set of pieces must be below most_rows.
enum class row_order { after_pieces, from_top };
std::uint32_t row_point(code_field field, row_order order, std::size_t pieces, std::size_t row);

// Payloads of a field are a whole number of these bytes.
constexpr std::size_t stripe_of(const code_field field) { return field == code_field::gf16 ? 4096 : 1; }

// How many rows a code of a set of pieces makes at a time, so that its
// tables stay within a few hundred megabytes.
std::size_t rows_a_pass(code_field field, std::size_t pieces);

// What apply_code needs to make outputs from sources.
struct code_tables {
    code_field field = code_field::gf8;
    std::size_t sources = 0;
    std::size_t outputs = 0;
    std::size_t outputs_a_group = 1;                // the outputs are made so many at a time,
    std::vector<std::vector<unsigned char>> groups; // each group from ISA-L's expanded tables of its own
};

// The tables that make the recovery rows of points (from row_point) from the pieces.
code_tables encoding_tables(code_field field, std::size_t pieces, const std::vector<std::uint32_t>& points);

// The tables that rebuild the lost pieces (their indices) of a set of pieces
// from as many recovery rows (of points, whose bytes are the last sources)
// and the other pieces, in order (the first sources). False when the rows
// cannot rebuild them: there must be as many rows as lost pieces.
bool decoding_tables(code_field field, std::size_t pieces, const std::vector<std::size_t>& lost,
                     const std::vector<std::uint32_t>& points, code_tables& tables);

// The tables that add the share of one piece (its index, below every point)
// to the recovery rows of points, for rows made a piece at a time.
code_tables share_tables(code_field field, std::size_t piece, const std::vector<std::uint32_t>& points);

// Makes the outputs' length bytes from the sources' (a whole number of
// stripes); of outputs first to first + count alone, where outputs points at
// output first. Threads may make different outputs at once.
void apply_code(const code_tables& tables, std::size_t first, std::size_t count, std::size_t length,
                const unsigned char* const* sources, unsigned char* const* outputs);

// Adds the share of length bytes (a whole number of stripes) of one piece,
// through its share_tables, to every output's bytes. Threads may add to
// different bytes of the outputs at once.
void add_share(const code_tables& tables, std::size_t length, const unsigned char* source,
               unsigned char* const* outputs);
