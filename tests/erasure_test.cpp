// The erasure code alone: random pieces, recovery rows made from them, pieces
// lost, rebuilt, and held against what they were.
#include "erasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The pointers hold while the buffers are neither resized nor destroyed. Callers pass the returned
// vector's data() straight into a call: the temporary lives until that call has returned, so it
// must not be kept for later.
std::vector<unsigned char*> pointers_of(std::vector<bytes>& buffers)
{
    std::vector<unsigned char*> pointers;
    for (bytes& buffer : buffers)
        pointers.push_back(buffer.data());
    return pointers;
}

// One parameter of the suite. A case in the order after_pieces must name the field that field_for
// picks for its counts, or the test stops at once; a case from the top may name either.
struct code_case {
    std::size_t pieces;
    std::size_t rows;
    code_field field;
    bool every_count = true; // losses of every count up to the rows; else only as many as the rows
    row_order order = row_order::after_pieces;
};

// Shown by its counts, where the test log would show raw bytes.
std::string name_of(const code_case& c)
{
    // The names tell the instances apart, so no two may be equal: 300 pieces with 20 rows in gf16
    // is run in both orders, and only the ending FromTheTop separates the two.
    return std::to_string(c.pieces) + "Pieces" + std::to_string(c.rows) + "Rows" +
           (c.field == code_field::gf8 ? "Of8Bits" : "Of16Bits") + (c.order == row_order::from_top ? "FromTheTop" : "");
}

// The generator is taken by reference, so the draws made after this call go on from where the
// pieces ended. The cast keeps the low 8 bits of each draw.
std::vector<bytes> random_pieces(const std::size_t count, const std::size_t length, std::mt19937& random)
{
    std::vector<bytes> pieces(count, bytes(length));
    for (bytes& piece : pieces)
        for (unsigned char& byte : piece)
            byte = static_cast<unsigned char>(random());
    return pieces;
}

// The point at index i belongs to row i; the tests rely on this when they pick rows and points by
// the same index.
std::vector<std::uint32_t> points_of(const code_field field, const row_order order, const std::size_t pieces,
                                     const std::size_t rows)
{
    std::vector<std::uint32_t> points;
    for (std::size_t row = 0; row < rows; ++row)
        points.push_back(row_point(field, order, pieces, row));
    return points;
}

// The rows of points made a piece at a time, as a stream's pieces come, each
// piece's share added in two parts, the second from a stripe's edge on.
std::vector<bytes> rows_piece_by_piece(const code_field field, std::vector<bytes>& pieces,
                                       const std::vector<std::uint32_t>& points)
{
    const std::size_t length = pieces.front().size();
    // Dividing before multiplying rounds down to whole stripes: a length of 3 stripes gives 3 / 2
    // = 1 stripe here and leaves 2 for the second part.
    const std::size_t first_part = length / stripe_of(field) / 2 * stripe_of(field);
    // The rows start as zeros, since every piece's share is added onto what is already there.
    std::vector<bytes> rows(points.size(), bytes(length));
    std::vector<unsigned char*> at_part(rows.size());
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        const code_tables tables = share_tables(field, piece, points);
        add_share(tables, first_part, pieces[piece].data(), pointers_of(rows).data());
        for (std::size_t i = 0; i < rows.size(); ++i)
            at_part[i] = rows[i].data() + first_part;
        add_share(tables, length - first_part, pieces[piece].data() + first_part, at_part.data());
    }
    return rows;
}

// GoogleTest finds this by the namespace of its argument, so it has to stay in the one that holds
// code_case.
void PrintTo(const code_case& c, std::ostream* os) { *os << name_of(c); }

class ErasureCode : public testing::TestWithParam<code_case> {};

// Makes the recovery rows in two ways that must agree, then for each count of losses rebuilds the
// lost pieces from the survivors and as many rows, and compares them with the pieces kept in
// memory.
TEST_P(ErasureCode, AnyLossesUpToTheRowsAreRebuilt)
{
    const code_case& the_case = GetParam();
    if (the_case.order == row_order::after_pieces) {
        // Only this order is held to field_for: 11 pieces with 2 rows are gf8 here, while the same
        // counts from the top are run in gf16.
        ASSERT_EQ(field_for(the_case.pieces, the_case.rows), the_case.field);
    }
    const std::size_t length = 3 * std::max<std::size_t>(stripe_of(the_case.field), 64);
    // The seed comes from the counts, 11002 for 11 pieces and 2 rows, so a failing case draws the
    // same bytes when run again.
    std::mt19937 random(static_cast<unsigned>(the_case.pieces * 1000 + the_case.rows));
    std::vector<bytes> pieces = random_pieces(the_case.pieces, length, random);
    const std::vector<std::uint32_t> points = points_of(the_case.field, the_case.order, the_case.pieces, the_case.rows);
    std::vector<bytes> recovery(the_case.rows, bytes(length));
    const code_tables encoding = encoding_tables(the_case.field, the_case.pieces, points);
    // In two calls, as threads make parts of the outputs, the second from the middle on.
    const std::size_t half = recovery.size() / 2;
    // With a single row half is 0: this call then makes no output and the next one makes the row.
    // With 3 rows they make 1 and 2.
    apply_code(encoding, 0, half, length, pointers_of(pieces).data(), pointers_of(recovery).data());
    // The output pointers start at the first output of the call, hence the + half, while the
    // sources are passed whole both times.
    apply_code(encoding, half, recovery.size() - half, length, pointers_of(pieces).data(),
               pointers_of(recovery).data() + half);
    ASSERT_TRUE(rows_piece_by_piece(the_case.field, pieces, points) == recovery)
        << "the rows made a piece at a time are not those made at once";

    // Losses of every count up to the rows, at random places, the first and the last piece among them;
    // rebuilt from a random choice of the rows.
    const std::size_t most_lost = std::min(the_case.rows, the_case.pieces);
    // Without every_count the loop runs once, at the largest count: 120 for 1100 pieces and 120
    // rows. For 2 pieces and 300 rows it ends at 2, as no more can be lost.
    for (std::size_t lost_count = the_case.every_count ? 1 : most_lost; lost_count <= most_lost; ++lost_count) {
        std::vector<std::size_t> order(the_case.pieces);
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::size_t> lost(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lost_count));
        if (lost_count >= 2) {
            // These overwrite two drawn places and may repeat a number drawn further on: of 40
            // pieces, 12, 5, 0, 39 becomes 0, 39, 0, 39.
            lost[0] = 0;
            lost[1] = the_case.pieces - 1;
        }
        // Sorted order is needed by unique just below and by the binary search for survivors.
        std::sort(lost.begin(), lost.end());
        // Dropping repeats can leave fewer losses than lost_count, so what follows goes by
        // lost.size().
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
        std::vector<std::size_t> used(the_case.rows);
        for (std::size_t i = 0; i < used.size(); ++i)
            used[i] = i;
        std::shuffle(used.begin(), used.end(), random);
        // One row for each piece lost, left in shuffled order, so that rows need not be used in
        // the order they were made.
        used.resize(lost.size());
        std::vector<std::uint32_t> used_points;
        for (const std::size_t row : used)
            used_points.push_back(points[row]);

        std::vector<const unsigned char*> sources;
        for (std::size_t piece = 0; piece < the_case.pieces; ++piece)
            if (!std::binary_search(lost.begin(), lost.end(), piece))
                sources.push_back(pieces[piece].data());
        // The rows follow the surviving pieces, in the same order as used_points; otherwise the
        // tables would be applied to the wrong rows. Survivors and rows together are again as many
        // as the pieces.
        for (const std::size_t row : used)
            sources.push_back(recovery[row].data());
        code_tables decoding;
        ASSERT_TRUE(decoding_tables(the_case.field, the_case.pieces, lost, used_points, decoding));
        std::vector<bytes> rebuilt(lost.size(), bytes(length));
        // The same routine that encodes also rebuilds, given other tables; output i is the piece
        // lost[i].
        apply_code(decoding, 0, rebuilt.size(), length, sources.data(), pointers_of(rebuilt).data());
        for (std::size_t i = 0; i < lost.size(); ++i)
            ASSERT_EQ(rebuilt[i], pieces[lost[i]]) << "piece " << lost[i] << " of " << lost.size() << " lost";
    }
}

// The counts stand on both sides of the change of field: 250 + 6 = 256 points still fit the 256
// elements of gf8, while 251 + 6 = 257 need gf16.
INSTANTIATE_TEST_SUITE_P(Fields, ErasureCode,
                         testing::Values(code_case{1, 1, code_field::gf8}, code_case{1, 3, code_field::gf8},
                                         code_case{11, 2, code_field::gf8}, code_case{200, 20, code_field::gf8},
                                         code_case{250, 6, code_field::gf8}, code_case{251, 6, code_field::gf16},
                                         code_case{300, 20, code_field::gf16}, code_case{2, 300, code_field::gf16},
                                         // more outputs than ISA-L's tables of one group hold
                                         code_case{1100, 120, code_field::gf16, false},
                                         code_case{1, 1, code_field::gf16, true, row_order::from_top},
                                         code_case{11, 2, code_field::gf16, true, row_order::from_top},
                                         code_case{40, 7, code_field::gf8, true, row_order::from_top},
                                         code_case{300, 20, code_field::gf16, true, row_order::from_top}),
                         [](const testing::TestParamInfo<code_case>& instance) { return name_of(instance.param); });

// Two pieces lost and one point given: the refusal comes as a false return, which callers must
// check before applying the tables.
TEST(ErasureCode, TooFewRowsAreRefused)
{
    code_tables tables;
    EXPECT_FALSE(decoding_tables(code_field::gf8, 10, {1, 2}, {10}, tables));
}

// Rows of both orders of one field are rows of one code: lost pieces are
// rebuilt from some of each.
TEST(ErasureCode, RowsOfBothOrdersRebuildTogether)
{
    const std::size_t count = 11;
    const std::size_t length = 2 * stripe_of(code_field::gf16);
    std::mt19937 random(7);
    std::vector<bytes> pieces = random_pieces(count, length, random);
    const std::vector<std::uint32_t> after = points_of(code_field::gf16, row_order::after_pieces, count, 2);
    const std::vector<std::uint32_t> top = points_of(code_field::gf16, row_order::from_top, count, 2);
    const std::vector<bytes> after_rows = rows_piece_by_piece(code_field::gf16, pieces, after);
    const std::vector<bytes> top_rows = rows_piece_by_piece(code_field::gf16, pieces, top);
    // Four losses, as many as the two rows of each order together, so neither order could rebuild
    // them alone. The first and last pieces and two neighbours are among them.
    const std::vector<std::size_t> lost = {0, 4, 5, 10};
    std::vector<const unsigned char*> sources;
    for (std::size_t piece = 0; piece < count; ++piece)
        if (std::find(lost.begin(), lost.end(), piece) == lost.end())
            sources.push_back(pieces[piece].data());
    // The rows from the top go first, matching the order of the points given to decoding_tables
    // below; change one and the other must follow.
    for (const std::vector<bytes>* rows : {&top_rows, &after_rows})
        for (const bytes& row : *rows)
            sources.push_back(row.data());
    code_tables decoding;
    ASSERT_TRUE(decoding_tables(code_field::gf16, count, lost, {top[0], top[1], after[0], after[1]}, decoding));
    std::vector<bytes> rebuilt(lost.size(), bytes(length));
    apply_code(decoding, 0, rebuilt.size(), length, sources.data(), pointers_of(rebuilt).data());
    for (std::size_t i = 0; i < lost.size(); ++i)
        EXPECT_EQ(rebuilt[i], pieces[lost[i]]) << "piece " << lost[i];
}

} // namespace
