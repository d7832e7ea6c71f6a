// A recovery piece's header as bytes, with no files: written and read back,
// every fault the reader tells, and the bytes of a small set's recovery
// pieces pinned, so that a change of format fails here before it reaches a
// stored set.
#include "digest.h"
#include "join_helpers.h"
#include "recovery_format.h"
#include "scratch.h"
#include "sum_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

sha256_sum sum_of_text(const std::string& text)
{
    sha256_sum sum{};
    digest_state* state = start_digest();
    EXPECT_TRUE(state != nullptr && add_to_digest(state, text.data(), text.size()) && finish_digest(state, sum));
    return sum;
}

std::string hex_of(const sha256_sum& sum) { return list_line(sum, "x").substr(0, 64); }

// The header of row 1 of 2 for a set of three pieces of 10000 bytes and one of 123, in two stretches.
recovery_header three_and_a_bit()
{
    recovery_header header;
    header.piece_size = 10000;
    header.set_size = 3 * 10000 + 123;
    header.rows_made = 2;
    header.row = 1;
    header.payload_size = payload_size_for(header.field, header.piece_size);
    for (const char* text : {"one", "two", "three", "end"})
        header.sums.push_back(sum_of_text(text));
    header.identity = identity_of(header.sums);
    header.payload_sum = sum_of_text("payload");
    header.stretch = 8192;
    const std::uint64_t stretches = stretches_of(header.payload_size, header.stretch);
    for (std::uint64_t i = 0; i < header.sums.size() * stretches; ++i)
        header.stretch_sums.push_back(sum_of_text("piece stretch " + std::to_string(i)));
    for (std::uint64_t i = 0; i < stretches; ++i)
        header.payload_stretch_sums.push_back(sum_of_text("payload stretch " + std::to_string(i)));
    header.header_size = header_size_for(header.sums.size(), stretches);
    return header;
}

void put_number(bytes& at, const std::size_t offset, std::uint64_t value, const std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i, value >>= 8)
        at[offset + i] = static_cast<unsigned char>(value & 0xFF);
}

// Makes the header's own sum agree with its bytes, as a maker would.
void seal(bytes& header)
{
    for (std::size_t i = 120; i < 152; ++i)
        header[i] = 0;
    digest_state* state = start_digest();
    sha256_sum own{};
    ASSERT_TRUE(state != nullptr && add_to_digest(state, header.data(), header.size()) && finish_digest(state, own));
    for (std::size_t i = 0; i < own.size(); ++i)
        header[120 + i] = own[i];
}

// A field of size bytes at offset set to value, and the header sealed again.
std::function<void(bytes&)> sealed_with(const std::size_t offset, const std::uint64_t value, const std::size_t size)
{
    return [=](bytes& header) {
        put_number(header, offset, value, size);
        seal(header);
    };
}

std::string fault_reading(const bytes& header)
{
    std::string fault;
    if (header_size_of(header.data(), header.size(), fault) == 0)
        return fault;
    recovery_header read;
    return read_header(header, read, fault) ? "" : fault;
}

// Each version's rows at their own points: counted on from the pieces, or down from the field's top.
TEST(RecoveryFormat, EachVersionsRowsAreAtTheirPoints)
{
    struct version_case {
        std::uint32_t version;
        code_field field;
        std::uint32_t point; // of row 1 of the four pieces
    };
    for (const version_case c : {version_case{2, code_field::gf8, 5}, version_case{3, code_field::gf8, 254},
                                 version_case{3, code_field::gf16, 65534}}) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", field " + std::to_string(int(c.field)));
        recovery_header made = three_and_a_bit();
        made.version = c.version;
        made.field = c.field;
        made.payload_size = payload_size_for(made.field, made.piece_size);
        const std::uint64_t stretches = stretches_of(made.payload_size, made.stretch);
        made.stretch_sums.resize(made.sums.size() * stretches);
        made.payload_stretch_sums.resize(stretches);
        made.header_size = header_size_for(made.sums.size(), stretches);
        const bytes written = header_bytes(made);
        ASSERT_FALSE(written.empty());
        recovery_header read;
        std::string fault;
        ASSERT_TRUE(read_header(written, read, fault)) << fault;
        EXPECT_EQ(read.version, c.version);
        EXPECT_EQ(read.field, c.field);
        EXPECT_EQ(point_of(read), c.point);
        EXPECT_TRUE(read.stretch_sums == made.stretch_sums);
    }
}

TEST(RecoveryFormat, HeaderReadsBackAsWritten)
{
    const recovery_header made = three_and_a_bit();
    const bytes written = header_bytes(made);
    ASSERT_EQ(written.size(), made.header_size);
    EXPECT_EQ(written.size() % recovery_header_start, 0U);
    std::string fault;
    EXPECT_EQ(header_size_of(written.data(), written.size(), fault), written.size()) << fault;
    recovery_header read;
    ASSERT_TRUE(read_header(written, read, fault)) << fault;
    EXPECT_EQ(read.version, 2U);
    EXPECT_EQ(read.field, made.field);
    EXPECT_EQ(read.piece_size, made.piece_size);
    EXPECT_EQ(read.set_size, made.set_size);
    EXPECT_EQ(read.rows_made, made.rows_made);
    EXPECT_EQ(read.row, made.row);
    EXPECT_EQ(read.payload_size, made.payload_size);
    EXPECT_TRUE(read.identity == made.identity);
    EXPECT_TRUE(read.payload_sum == made.payload_sum);
    EXPECT_TRUE(read.sums == made.sums);
    EXPECT_EQ(read.stretch, made.stretch);
    EXPECT_TRUE(read.stretch_sums == made.stretch_sums);
    EXPECT_TRUE(read.payload_stretch_sums == made.payload_stretch_sums);
    EXPECT_EQ(read.header_size, made.header_size);
}

struct fault_case {
    const char* name;
    std::function<void(bytes&)> damage; // of a whole header
    std::string fault;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class HeaderFault : public testing::TestWithParam<fault_case> {};

TEST_P(HeaderFault, IsToldInWords)
{
    bytes header = header_bytes(three_and_a_bit());
    ASSERT_FALSE(header.empty());
    GetParam().damage(header);
    EXPECT_EQ(fault_reading(header), GetParam().fault);
}

const std::string not_together = "damaged: its header does not hold together";

INSTANTIATE_TEST_SUITE_P(
    Faults, HeaderFault,
    testing::Values(
        fault_case{"NoMagic", [](bytes& h) { h[0] = 'X'; }, "no recovery piece: it does not start as one"},
        fault_case{"ShorterThanItsFixedPart", [](bytes& h) { h.resize(100); },
                   "no recovery piece: it does not start as one"},
        fault_case{"LaterVersion", [](bytes& h) { put_number(h, 8, 4, 4); },
                   "a recovery piece of version 4, which this program cannot read"},
        fault_case{"CutShort", [](bytes& h) { h.resize(h.size() - 1); }, "damaged: cut short in its header"},
        fault_case{"HeaderSizeNotItsOwn", [](bytes& h) { put_number(h, 44, h.size() + 4096, 4); }, not_together},
        fault_case{"StretchNotWholeBlocks", [](bytes& h) { put_number(h, 152, 8191, 8); }, not_together},
        fault_case{"AByteChanged", [](bytes& h) { h[200] ^= 1; }, "damaged: its header is not as it was made"},
        // sealed again, as a maker with a fault would
        fault_case{"PayloadNotOfThePieceSize", sealed_with(48, 20000, 8), not_together},
        fault_case{"SetLongerThanItsPieces", sealed_with(24, 4 * 10000 + 1, 8), not_together},
        fault_case{"RowPastTheField", sealed_with(40, 252, 4), not_together},
        fault_case{"IdentityNotOfItsSums", sealed_with(56, 0, 8), not_together}),
    [](const testing::TestParamInfo<fault_case>& instance) { return std::string(instance.param.name); });

// The bytes of the recovery pieces of one small set, as this version makes
// them, on every platform: a change to the code, the header or the stretch
// fails here.
TEST_F(Scratch, RecoveryPiecesKeepTheirBytes)
{
    split(mixed_bytes(3 * 5000 + 1234), 5000);
    const Outcome made = run_join(".", {"--make-recovery", "2", "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(hex_of(sum_of_text(read_file("part.r001.pvr"))),
              "7818f2bc5a9fd4af9bc93742c7aa5711581976c32e8fc08e4efdfdc72e00befe");
    EXPECT_EQ(hex_of(sum_of_text(read_file("part.r002.pvr"))),
              "dcb08c64cdab1972835e39a67b4f82d7736018e6881fa9507f9cf7f2d9a52203");
}

} // namespace
