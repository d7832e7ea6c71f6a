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
