// Piece names and the top of the piece count, which a run cannot reach in test time.
#include "file_system.h"
#include "scratch.h"
#include "settings.h"
#include "splitter.h"

#include <cstdio>
#include <limits>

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
                         Case{"dir/x.", 123455, "dir/x.123456.pvx"},
                         Case{"p", 2147483646, "p2147483647.pvx"}}) {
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
    std::FILE* input = open_input("in.bin");
    ASSERT_NE(input, nullptr);
    settings.max_length = 1;
    settings.output_prefix = "p";
    piece_number = top - 1;
    ::testing::internal::CaptureStdout();
    split_input(input);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "start.\noutput file:p2147483647.pvx\ntoo many pieces.");
    std::fclose(input);
    EXPECT_EQ(piece_number, top);
    EXPECT_EQ(read_file("p2147483647.pvx"), "x");
    EXPECT_FALSE(next_piece_name());
    EXPECT_EQ(piece_number, top);
}

} // namespace
