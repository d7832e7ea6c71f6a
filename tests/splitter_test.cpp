// Piece names and the top of the piece count, which a run cannot reach in test time.
#include "file_system.h"
#include "scratch.h"
#include "settings.h"
#include "piece_names.h"
#include "splitter.h"

#include <filesystem>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#ifdef FILE_PARVEX_DIRECT_MOVES
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

class SplitterTest : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        settings = Settings{};
        piece_number = 0;
    }
};

TEST_F(SplitterTest, NamesHaveAtLeastFourDigits)
{
    struct Case {
        const char* prefix;
        std::int32_t number_before;
        const char* name;
    };
    for (const Case c : {Case{"part", 0, "part0001.pvx"}, Case{"", 0, "0001.pvx"}, Case{"p", 998, "p0999.pvx"},
                         Case{"p", 9998, "p9999.pvx"}, Case{"p", 9999, "p10000.pvx"},
                         Case{"dir/x.", 123455, "dir/x.123456.pvx"}, Case{"p", 2147483646, "p2147483647.pvx"}}) {
        settings.output_prefix = c.prefix;
        piece_number = c.number_before;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(next_piece_name());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("output file:") + c.name + "\n");
        EXPECT_EQ(piece_name, c.name);
        EXPECT_EQ(piece_number, c.number_before + 1);
    }
}

// Past 9999 a name reads as a piece of more than one prefix, shorter or longer.
TEST(PieceNames, NamesPast9999ReadAsPiecesOfOtherPrefixes)
{
    struct Case {
        const char* prefix;
        const char* name;
        std::vector<std::pair<std::string, std::int32_t>> others;
    };
    for (const Case& c : {
             Case{"part", "part0001.pvx", {}}, Case{"part", "part9999.pvx", {}},
             Case{"part", "part10000.pvx", {}}, // part1's piece 0 is no piece
             Case{"part", "part10001.pvx", {{"part1", 1}}}, Case{"part1", "part10001.pvx", {{"part", 10001}}},
             Case{"part", "part123456.pvx", {{"part1", 23456}, {"part12", 3456}}},
             Case{"part12", "part123456.pvx", {{"part", 123456}, {"part1", 23456}}},
             Case{"part0", "part00001.pvx", {}}, // part's piece 00001 would be part0001.pvx
             Case{"part10", "part100001.pvx", {{"part", 100001}}},
             Case{"sub/1", "sub/10001.pvx", {{"sub/", 10001}}}, // a folder's digits are no prefix's
             Case{"2/", "2/12345.pvx", {{"2/1", 2345}}}, Case{"part", "other10001.pvx", {}}, // no piece of part at all
         }) {
        std::vector<std::pair<std::string, std::int32_t>> others;
        for (const piece_reading& reading : other_readings(c.prefix, c.name))
            others.emplace_back(reading.prefix, reading.number);
        EXPECT_EQ(others, c.others) << c.prefix << " " << c.name;
        for (const auto& [prefix, number] : others)
            EXPECT_EQ(name_of_piece(prefix, number), c.name) << prefix;
    }
}

// The prefixes that may share names with a range of pieces: a few, whatever the range's length.
TEST(PieceNames, PrefixesSharingNamesAreFewForAnyRange)
{
    struct Case {
        const char* prefix;
        std::int32_t last;
        std::vector<std::pair<std::string, std::int32_t>> sharing;
    };
    for (const Case& c : {
             Case{"part", 10000, {}},
             Case{"part", 10001, {{"part1", 10001}}},
             Case{"part", 30000, {{"part1", 10001}, {"part2", 20001}}},
             Case{"part",
                  100001,
                  {{"part1", 10001},
                   {"part2", 20001},
                   {"part3", 30001},
                   {"part4", 40001},
                   {"part5", 50001},
                   {"part6", 60001},
                   {"part7", 70001},
                   {"part8", 80001},
                   {"part9", 90001},
                   {"part10", 100001}}},
             Case{"part12", 3, {{"part1", 1}, {"part", 1}}},
             Case{"part10", 3, {{"part", 1}}}, // part1's pieces read with a leading zero
             Case{"sub/1", 5, {{"sub/", 1}}},
         }) {
        std::vector<std::pair<std::string, std::int32_t>> sharing;
        for (const piece_reading& reading : prefixes_sharing_names(c.prefix, c.last))
            sharing.emplace_back(reading.prefix, reading.number);
        EXPECT_EQ(sharing, c.sharing) << c.prefix << " to " << c.last;
    }
    EXPECT_EQ(prefixes_sharing_names("part", std::numeric_limits<std::int32_t>::max()).size(), 214748u);
}

// Another set counts as there by its list, or by its piece 1 where that cannot be this prefix's own.
TEST(PieceNames, AnotherSetIsThereByItsListOrItsFirstPiece)
{
    struct Case {
        const char* what;
        const char* prefix;
        const char* other;
        std::vector<std::string> folder; // what it holds
        std::vector<std::int32_t> full;  // the prefix's pieces there at its piece size
        std::string shown_by;            // empty: not there
    };
    for (const Case& c : {
             Case{"a shorter prefix's piece 1", "part1", "part", {"part0001.pvx"}, {}, "part0001.pvx"},
             Case{"a shorter prefix's list", "part1", "part", {"part.sha256"}, {}, "part.sha256"},
             Case{"nothing of the shorter prefix", "part1", "part", {"part10001.pvx"}, {}, ""},
             Case{"a longer prefix's piece 1 after a gap",
                  "backup",
                  "backup2",
                  {"backup20001.pvx"},
                  {},
                  "backup20001.pvx"},
             Case{"a longer prefix's piece 1 after a short piece",
                  "backup",
                  "backup2",
                  {"backup20001.pvx", "backup20000.pvx"},
                  {},
                  "backup20001.pvx"},
             Case{"this prefix's own piece after a full one",
                  "backup",
                  "backup2",
                  {"backup20001.pvx", "backup20000.pvx"},
                  {20000},
                  ""},
             Case{"a longer prefix's list", "backup", "backup2", {"backup2.sha256"}, {20000}, "backup2.sha256"},
         }) {
        const folder_evidence folder{[&c](const std::string& own_name) {
                                         return std::find(c.folder.begin(), c.folder.end(), own_name) != c.folder.end();
                                     },
                                     [&c](const std::int32_t number) {
                                         return std::find(c.full.begin(), c.full.end(), number) != c.full.end();
                                     }};
        std::string shown_by;
        const bool there = set_there(c.prefix, c.other, folder, shown_by);
        EXPECT_EQ(there, !c.shown_by.empty()) << c.what;
        EXPECT_EQ(shown_by, c.shown_by) << c.what;
    }
}

TEST_F(SplitterTest, CountStopsAtItsTopInsteadOfWrapping)
{
    const std::int32_t top = std::numeric_limits<std::int32_t>::max();
    write_file("in.bin", "xyz");
    file_facts facts;
    std::FILE* input = open_input("in.bin", facts);
    ASSERT_NE(input, nullptr);
    settings.max_length = 1;
    settings.output_prefix = "p";
    piece_number = top - 1;
    ::testing::internal::CaptureStdout();
    split_input(input);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "start.\noutput file:p2147483647.pvx\ntoo many pieces.");
    std::fclose(input);
    EXPECT_EQ(piece_number, top);
    EXPECT_EQ(read_file("p2147483647.pvx"), "x");
    EXPECT_FALSE(next_piece_name());
    EXPECT_EQ(piece_number, top);
}

#ifdef FILE_PARVEX_DIRECT_MOVES
// What the growing test appends, once, when the splitter has looked for data
// at or after grow_from; the platform layer calls grow_input after each look.
off_t grow_from = 0;
bool grown = false;
const std::string appended = mixed_bytes(4096).replace(0, 1, "A"); // data, not zeros

void grow_input(const int input)
{
    if (grown || lseek(input, 0, SEEK_CUR) < grow_from)
        return;
    grown = true;
    const int appender = open("in.bin", O_WRONLY | O_APPEND);
    ASSERT_GE(appender, 0);
    ASSERT_EQ(write(appender, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    ASSERT_EQ(close(appender), 0);
}

// A file whose data ends in a hole, extended by another process right after
// the splitter looked for data in the piece that crosses its old end, and
// found none: the appended bytes are data, and must reach that piece.
TEST_F(SplitterTest, BytesAppendedAfterTheLookAreNotTakenForAHole)
{
    const std::string data = mixed_bytes(100000);
    const off_t old_end = 1 << 20;
    for (const std::int32_t size : {10000, 300000, 4194304}) {
        write_file("in.bin", data);
        std::filesystem::resize_file("in.bin", static_cast<std::uintmax_t>(old_end)); // a hole to 1 MiB
        settings.max_length = size;
        settings.output_prefix = "p";
        piece_number = 0;
        grow_from = std::max(static_cast<off_t>(data.size()), old_end / size * size);
        grown = false;
        after_data_look = grow_input;
        file_facts facts;
        std::FILE* input = open_input("in.bin", facts);
        ASSERT_NE(input, nullptr);
        ::testing::internal::CaptureStdout();
        split_input(input);
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::fclose(input);
        after_data_look = nullptr;
        EXPECT_TRUE(grown) << size << ": the splitter never looked past the data";
        const std::string expected = read_file("in.bin");
        ASSERT_EQ(expected.size(), (1u << 20) + appended.size());
        std::string joined;
        for (std::int32_t i = 1; i <= piece_number; ++i)
            joined += read_file(name_of_piece("p", i));
        EXPECT_EQ(out.substr(out.size() - 4), "ok.\n") << size;
        EXPECT_EQ(joined.size(), expected.size()) << size;
        EXPECT_TRUE(joined == expected) << size << ": the pieces are not the input as it stands";
        for (std::int32_t i = 1; i <= piece_number; ++i)
            std::remove(name_of_piece("p", i).c_str());
    }
}
#endif

} // namespace
