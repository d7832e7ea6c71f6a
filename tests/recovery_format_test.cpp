// A recovery piece's header as bytes, with no files: written and read back,
// every fault the reader tells, and the bytes of a small set's recovery
// pieces pinned, so that a change of format fails here before it reaches a
// stored set.
#include "digest.h"
#include "join_helpers.h"
#include "recovery_format.h"
#include "scratch.h"
#include "stretch_sum.h"
#include "sum_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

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

// The index of two rows for the set of three_and_a_bit, over GF(2^16), each
// row's file 10000 bytes of its 12288, the rest in its tail.
recovery_index two_rows_wide()
{
    recovery_index index;
    recovery_header& set = index.set;
    set = three_and_a_bit();
    set.version = index_version;
    set.kind = stretch_kind::xxh3;
    set.field = code_field::gf16;
    set.payload_size = payload_size_for(set.field, set.piece_size);
    set.stored = set.piece_size;
    set.rows_made = 2;
    const std::uint64_t stretches = stretches_of(set.payload_size, set.stretch);
    set.stretch_sums.assign(set.sums.size() * stretches, stretch_sum{});
    for (std::size_t i = 0; i < set.stretch_sums.size(); ++i)
        set.stretch_sums[i][0] = static_cast<unsigned char>(i + 1); // XXH3-128 has 16 bytes
    for (const std::uint32_t point : {65535U, 65534U}) {
        index_row row;
        row.point = point;
        row.stretch_sums.assign(stretches, stretch_sum{});
        row.stretch_sums[0][15] = static_cast<unsigned char>(point);
        row.tail.assign(static_cast<std::size_t>(set.payload_size - set.stored), static_cast<unsigned char>(point));
        index.rows.push_back(row);
    }
    return index;
}

bool same_index(const recovery_index& a, const recovery_index& b)
{
    bool same = a.rows.size() == b.rows.size() && a.set.sums == b.set.sums &&
                a.set.stretch_sums == b.set.stretch_sums && a.set.identity == b.set.identity &&
                a.set.piece_size == b.set.piece_size && a.set.set_size == b.set.set_size &&
                a.set.payload_size == b.set.payload_size && a.set.stored == b.set.stored && a.set.field == b.set.field;
    for (std::size_t r = 0; same && r < a.rows.size(); ++r)
        same = a.rows[r].point == b.rows[r].point && a.rows[r].stretch_sums == b.rows[r].stretch_sums &&
               a.rows[r].tail == b.rows[r].tail;
    return same;
}

// Makes the own sum of the record at the start of bytes agree with it, as a maker would.
void seal_record(bytes& record)
{
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t{record[64 + i]} << (8 * i);
    ASSERT_LE(size, record.size());
    std::fill(record.begin() + 104, record.begin() + 136, 0);
    sha256_sum own{};
    ASSERT_TRUE(sum_of_bytes(record.data(), static_cast<std::size_t>(size), own));
    std::copy(own.begin(), own.end(), record.begin() + 104);
}

// An index reads back as it was written, from either copy; a fault in one is
// told, and in both, or in what holds the record together, refuses it.
struct index_case {
    const char* name;
    std::function<void(bytes&)> damage; // of the whole file: two copies
    bool read;
    index_copy first;
    index_copy second;
    std::string fault;
};

void PrintTo(const index_case& c, std::ostream* os) { *os << c.name; }

class IndexFault : public testing::TestWithParam<index_case> {};

TEST_P(IndexFault, IsReadFromAWholeCopyOrToldInWords)
{
    const index_case& c = GetParam();
    const recovery_index made = two_rows_wide();
    bytes file = index_bytes(made);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(file.size() % 2, 0U);
    ASSERT_TRUE(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2),
                           file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2)))
        << "the two copies are one record twice";
    c.damage(file);
    recovery_index read;
    index_copy first = index_copy::whole;
    index_copy second = index_copy::whole;
    std::string fault;
    ASSERT_EQ(read_index(file, read, first, second, fault), c.read) << fault;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(fault, c.fault);
    if (c.read) {
        EXPECT_TRUE(same_index(read, made));
        EXPECT_EQ(point_of([&] {
                      recovery_header row = read.set;
                      row.point = read.rows[1].point;
                      return row;
                  }()),
                  65534U);
    }
}

const std::string index_not_as_made = "damaged: its index is not as it was made";

INSTANTIATE_TEST_SUITE_P(
    Faults, IndexFault,
    testing::Values(
        index_case{"Whole", [](bytes&) {}, true, index_copy::whole, index_copy::whole, ""},
        index_case{"FirstDamaged", [](bytes& f) { f[300] ^= 1; }, true, index_copy::damaged, index_copy::whole, ""},
        index_case{"SecondDamaged", [](bytes& f) { f[f.size() - 1] ^= 1; }, true, index_copy::whole,
                   index_copy::damaged, ""},
        index_case{"SecondCutOff", [](bytes& f) { f.resize(f.size() / 2); }, true, index_copy::whole,
                   index_copy::absent, ""},
        index_case{"GrownPastItsCopies", [](bytes& f) { f.push_back(0); }, true, index_copy::whole, index_copy::whole,
                   ""},
        index_case{"FirstsMagicGone", [](bytes& f) { f[0] = 'X'; }, true, index_copy::absent, index_copy::whole, ""},
        index_case{"BothDamaged",
                   [](bytes& f) {
                       f[300] ^= 1;
                       f[f.size() - 1] ^= 1;
                   },
                   false, index_copy::damaged, index_copy::damaged, index_not_as_made},
        index_case{"NoIndexAtAll", [](bytes& f) { f.assign(1000, 'x'); }, false, index_copy::absent, index_copy::absent,
                   "damaged: no index of recovery pieces in it"},
        index_case{"LaterVersion",
                   [](bytes& f) {
                       f.resize(f.size() / 2);
                       f[8] = 5;
                       seal_record(f);
                   },
                   false, index_copy::damaged, index_copy::absent, index_not_as_made},
        // sealed again, as a maker with a fault would: what holds the record together is checked too
        index_case{"RecordSizeNotItsOwn",
                   [](bytes& f) {
                       f.resize(f.size() / 2);
                       f[64] ^= 8;
                       f.resize(f.size() + 8, 0);
                       seal_record(f);
                   },
                   false, index_copy::damaged, index_copy::absent, index_not_as_made},
        index_case{"ClaimsAHugeSet", // 65535 pieces, and a record as long as their sums, which the file is not
                   [](bytes& f) {
                       f.resize(f.size() / 2);
                       f[32] = 0xFF;
                       f[33] = 0xFF;
                       seal_record(f);
                   },
                   false, index_copy::damaged, index_copy::absent, index_not_as_made},
        index_case{"PointAmongThePieces",
                   [](bytes& f) {
                       f.resize(f.size() / 2);
                       const std::size_t first_row = 136 + 4 * 32 + 4 * 2 * 16; // 4 pieces of 2 stretches
                       f[first_row] = 2;
                       f[first_row + 1] = 0;
                       seal_record(f);
                   },
                   false, index_copy::damaged, index_copy::absent, index_not_as_made}),
    [](const testing::TestParamInfo<index_case>& instance) { return std::string(instance.param.name); });

// The sample set of the format's document: 12345 bytes, byte i being i
// mod 251, split as each case says.
std::string sample_bytes()
{
    std::string sample(12345, '\0');
    for (std::size_t i = 0; i < sample.size(); ++i)
        sample[i] = static_cast<char>(i % 251);
    return sample;
}

std::string sample_file(const int number) { return "sample.r00" + std::to_string(number) + ".pvr"; }

// Splits the sample into pieces of size with two recovery pieces (none
// without recovery), from its file or, on POSIX, through a pipe.
Outcome split_sample(const std::string& size, [[maybe_unused]] const bool through_a_pipe, const bool recovery = true)
{
#ifndef _WIN32
    if (through_a_pipe)
        return run_shell(std::string("cat sample | '") + FILE_PARVEX_SPLIT_PATH + "' -q -b " + size +
                         (recovery ? " --recovery 2" : "") + " - sample");
#endif
    std::vector<std::string> arguments = {"-q", "-b", size};
    if (recovery)
        arguments.insert(arguments.end(), {"--recovery", "2"});
    arguments.insert(arguments.end(), {"sample", "sample"});
    return run_split(arguments);
}

// The recovery files this version makes of the sample set, in each field,
// from a file and as a stream goes by, keep the bytes the document gives:
// a change of the code, its points, the interleave or the index fails here.
struct golden_case {
    const char* name;
    const char* size;
    bool from_a_pipe;
    std::vector<const char*> digests; // of sample.r000.pvr, .r001.pvr, ...
};

void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

class Golden : public Scratch, public testing::WithParamInterface<golden_case> {};

TEST_P(Golden, RecoveryFilesKeepTheirBytes)
{
    const golden_case& c = GetParam();
    if (c.from_a_pipe)
        SKIP_ON_WINDOWS("a pipe into the splitter");
    write_file("sample", sample_bytes());
    const Outcome made = split_sample(c.size, c.from_a_pipe);
    ASSERT_EQ(made.status, 0) << made.err;
    for (std::size_t number = 0; number < c.digests.size(); ++number)
        EXPECT_EQ(hex_of(sum_of_text(read_file(sample_file(static_cast<int>(number))))), c.digests[number])
            << sample_file(static_cast<int>(number));
}

INSTANTIATE_TEST_SUITE_P(
    Version4, Golden,
    testing::Values(golden_case{"gf8",
                                "5000",
                                false,
                                {"1876ddaa91455f58d8767f88e8e8827af0dbb180ea32af95e14729278038b319",
                                 "0b917cf655c66f1c8b6e5260d29e17a8aede5aa4c6cc9e79cd95d555a1288457",
                                 "9f765dac70ccebbce75cab03a280d5e77201b38f5c933ede3215753dc4164f8d"}},
                    // 302 pieces and 2 rows are past GF(2^8)
                    golden_case{"gf16",
                                "41",
                                false,
                                {"c1d8a945cd9f372b80f29bcecbe7ec26d77c4202d9b67b90f70250391fc4c6c1",
                                 "5ed20a6d23b2f583806512b07ce4125dceaba6074f78b153f86add465ee1af66",
                                 "bf808eba265265294755fad7f1be981cc2f565befaa0ab9a73cb0db2fb17f689"}},
                    golden_case{"stream",
                                "5000",
                                true,
                                {"9b7386b216735e48721e1b4e7af211dbf9ef81dd1829fa2e1ee03ee9a0e47938",
                                 "3ae88b76eeec0e653a84112c137461438dbfa76c04e7f04bc63f0d07769ba827",
                                 "3b025f876942ca0233f27fd5f0fbc4f3f13856989dbab9985ed5e822e7eac4e9"}}),
    [](const testing::TestParamInfo<golden_case>& instance) { return std::string(instance.param.name); });

// Recovery pieces of earlier versions, kept as those versions made them of
// the sample set, keep the bytes the document gives and still rebuild it;
// rows of an earlier version of the same field and length rebuild beside
// this version's.
struct earlier_case {
    const char* name;
    const char* fixture;
    const char* size;
    std::vector<const char*> digests; // of sample.r001.pvr and .r002.pvr
    bool beside_a_stream = false;     // with two rows of this version, made as a stream went by
};

void PrintTo(const earlier_case& c, std::ostream* os) { *os << c.name; }

class Earlier : public Scratch, public testing::WithParamInterface<earlier_case> {};

TEST_P(Earlier, RecoveryPiecesStillRebuild)
{
    const earlier_case& c = GetParam();
    if (c.beside_a_stream)
        SKIP_ON_WINDOWS("a pipe into the splitter");
    const std::string input = sample_bytes();
    write_file("sample", input);
    const Outcome made = split_sample(c.size, c.beside_a_stream, c.beside_a_stream);
    ASSERT_EQ(made.status, 0) << made.err;
    const int first = c.beside_a_stream ? 3 : 1;
    for (int number = 1; number <= 2; ++number) {
        const std::string kept = fixture(std::string(c.fixture) + "/" + sample_file(number));
        EXPECT_EQ(hex_of(sum_of_text(read_file(kept))), c.digests[static_cast<std::size_t>(number - 1)]) << kept;
        fs::copy_file(kept, sample_file(first + number - 1));
    }
    const int pieces = c.beside_a_stream ? 4 : 2;
    for (int number = 1; number <= pieces; ++number)
        fs::remove(piece(2 * number - 1, "sample"));
    const Outcome repaired = run_join(".", {"--repair", "sample"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.out.find(std::to_string(pieces) + " pieces rebuilt"), std::string::npos) << repaired.out;
    const Outcome joined = run_join(".", {"sample", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Earlier,
    testing::Values(earlier_case{"Version2OverGF8",
                                 "version2-gf8",
                                 "5000",
                                 {"fe90a0f78a16c00d97fdb1dae95c5834420a37d539ef2fe86ecde9948e610a68",
                                  "a0f3cafa54e722004fa96db41ca4460e599f97851622f13f4fad91bc781d6914"}},
                    earlier_case{"Version2OverGF16",
                                 "version2-gf16",
                                 "41",
                                 {"3be2ad1e81390f409c1c5520c2fa594c0352bba67f7bb3ba083a13d4962436e4",
                                  "61a81ca24035e88df89940bbc69b5ba2ed45c38960adc6551d52d2ed1eb7735c"}},
                    earlier_case{"Version3",
                                 "version3",
                                 "5000",
                                 {"770899c8595367339843668a8f604ecdf49182a74f50fd9c0bebc65546ebfa5d",
                                  "4d66a01c61a95f182525ca4244038addc3742d4b75e7665f408db39c20da495c"}},
                    // points 65535 and 65534 of the stream's, 302 and 303 of version 2's
                    earlier_case{"Version2BesideVersion4",
                                 "version2-gf16",
                                 "41",
                                 {"3be2ad1e81390f409c1c5520c2fa594c0352bba67f7bb3ba083a13d4962436e4",
                                  "61a81ca24035e88df89940bbc69b5ba2ed45c38960adc6551d52d2ed1eb7735c"},
                                 true}),
    [](const testing::TestParamInfo<earlier_case>& instance) { return std::string(instance.param.name); });

} // namespace
