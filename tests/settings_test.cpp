// How the lines of parvex.txt fill the settings, and the echo of them.
#include "scratch.h"
#include "settings.h"

#include <cstdio>
#include <filesystem>

using namespace std::string_literals;

namespace {

// The text of a parvex.txt, then the three settings it must give. The text is a std::string so
// that it can hold NUL bytes.
struct ConfigCase {
    const char* what;
    std::string text;
    std::string input_name;
    std::int32_t max_length;
    std::string output_prefix;
};

// Puts the row's label into failure messages, where GoogleTest would otherwise print the raw
// fields.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.what; }

// As many characters as are taken from one line. It has to stand before config_cases, whose
// initializers read it.
const std::string a256(256, 'a');

// In a256 + "X123\np\n" the X is the discarded 257th character, 123 becomes the size and p the
// prefix. Rows with a NUL need the s suffix, as a plain literal would end at the first one. The
// byte order mark stands in a literal of its own where a letter such as d or a follows, which
// would otherwise be read as part of the hex escape. The smallest size is written as -2147483647 -
// 1 because 2147483648 does not fit an int.
const ConfigCase config_cases[] = {
    {"three plain lines", "data.bin\n500\np\n", "data.bin", 500, "p"},
    {"carriage returns at line ends", "data.bin\r\n500\r\np\r\n", "data.bin", 500, "p"},
    {"carriage returns anywhere", "da\rta.bin\n5\r00\n\rp", "data.bin", 500, "p"},
    {"blanks and extra words", "   data.bin more words\n\t 42 bytes\n  p q\n", "data.bin", 42, "p"},
    {"empty first line", "\n500\np\n", "", 500, "p"},
    {"blank first line", "   \t \n500\np\n", "", 500, "p"},
    {"two lines only", "a\n7\n", "a", 7, ""},
    {"one line without line feed", "a", "a", 10000, ""},
    {"empty file", "", "", 10000, ""},
    {"third line without line feed", "a\n7\np", "a", 7, "p"},
    {"lines after the third", "a\n7\np\nq\nr\n", "a", 7, "p"},
    {"Ctrl-Z after the last line", "a\n7\np\n\x1a", "a", 7, "p"},
    {"Ctrl-Z ends the text mid-line", "a\n7\np\x1azz\n", "a", 7, "p"},
    {"Ctrl-Z on the first line", "a\x1a\n7\np\n", "a", 10000, ""},
    {"NUL cuts what is seen", "ab\0cd\n5\0 7\np\n"s, "ab", 5, "p"},
    {"NUL first", "\0ab\n5\np\n"s, "", 5, "p"},
    {"quote is part of the name", "\"my file\"\n1\np\n", "\"my", 1, "p"},
    {"negative size", "a\n-3\np\n", "a", -3, "p"},
    {"plus sign", "a\n+12\np\n", "a", 12, "p"},
    {"minus zero", "a\n-0\np\n", "a", 0, "p"},
    {"word before digits", "a\nx512\np\n", "a", 10000, "p"},
    {"sign apart from digits", "a\n- 5\np\n", "a", 10000, "p"},
    {"two signs", "a\n+-5\np\n", "a", 10000, "p"},
    {"leading zeros", "a\n000123\np\n", "a", 123, "p"},
    {"largest size", "a\n2147483647\np\n", "a", 2147483647, "p"},
    {"one past the largest", "a\n2147483648\np\n", "a", 2147483647, "p"},
    {"wraps to 1 if not clamped", "a\n4294967297\np\n", "a", 2147483647, "p"},
    {"twenty digits", "a\n12345678901234567890\np\n", "a", 2147483647, "p"},
    {"smallest size", "a\n-2147483648\np\n", "a", -2147483647 - 1, "p"},
    {"below the smallest", "a\n-99999999999999999999\np\n", "a", -2147483647 - 1, "p"},
    // 256 characters are taken; the 257th is discarded and the rest is the next field's line
    {"first line of exactly 256", a256 + "\n9\np\n", a256, 9, "p"},
    {"first line spills into the size", a256 + "X123\np\n", a256, 123, "p"},
    {"first line spills a word", a256 + "aaaa\n9\np\n", a256, 10000, "9"},
    {"size line spills into the prefix", "a\n" + std::string(256, ' ') + "Xq\nr\n", "a", 10000, "q"},
    {"long third line", "a\n1\n" + a256 + "tail\n", "a", 1, a256},
    {"byte order mark at the start",
     "\xEF\xBB\xBF"
     "data.bin\r\n500\r\np\r\n",
     "data.bin", 500, "p"},
    {"byte order mark alone", "\xEF\xBB\xBF", "", 10000, ""},
    {"byte order mark elsewhere is data", "a\n7\n\xEF\xBB\xBFp\n", "a", 7, "\xEF\xBB\xBFp"},
    {"two byte order marks",
     "\xEF\xBB\xBF\xEF\xBB\xBF"
     "a\n",
     "\xEF\xBB\xBF"
     "a",
     10000, ""},
    {"start of a mark only",
     "\xEF\xBB"
     "a\n7\n",
     "\xEF\xBB"
     "a",
     7, ""},
    {"256 characters after the mark", "\xEF\xBB\xBF" + a256 + "\n9\np\n", a256, 9, "p"},
};

class ConfigTest : public Scratch, public ::testing::WithParamInterface<ConfigCase> {
protected:
    // The base must run first: it makes the folder and notes the previous one, to which the
    // inherited TearDown returns.
    void SetUp() override
    {
        Scratch::SetUp();
        // settings is shared by all tests in this process. Without the reset, a value from an
        // earlier case could pass for a default, such as the 10000 expected when the size line is
        // missing.
        settings = Settings{};
    }
};

TEST_P(ConfigTest, FillsSettingsAndEchoesThem)
{
    const ConfigCase& c = GetParam();
    // write_file writes in binary mode, so carriage returns, Ctrl-Z and NUL reach the file
    // unchanged on Windows too.
    write_file("parvex.txt", c.text);
    ::testing::internal::CaptureStdout();
    read_settings();
    // Ends the capture before the checks, so that their failure messages go to the real standard
    // output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.input_name, c.input_name);
    EXPECT_EQ(settings.max_length, c.max_length);
    EXPECT_EQ(settings.output_prefix, c.output_prefix);
    // The echo shows the values as taken, not as written: a size line of 2147483648 is echoed as
    // 2147483647.
    EXPECT_EQ(out, "input:" + c.input_name + ":\nmax length:" + std::to_string(c.max_length) +
                       ":\noutput:" + c.output_prefix + ":\n");
}

// Without a name generator the cases are numbered, as the labels hold blanks, which test names may
// not.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigTest, ::testing::ValuesIn(config_cases));

// Unlike ConfigTest this does not reset settings, so each test does it before each read.
class ConfigFileTest : public Scratch {};

TEST_F(ConfigFileTest, MissingOrUnreadableFileKeepsDefaults)
{
    // The order matters: the first round needs a folder without parvex.txt, and the directory made
    // in the second one stays until TearDown.
    for (bool as_directory : {false, true}) {
        if (as_directory)
            std::filesystem::create_directory("parvex.txt");
        settings = Settings{};
        ::testing::internal::CaptureStdout();
        read_settings();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "input::\nmax length:10000:\noutput::\n");
        EXPECT_EQ(settings.input_name, "");
        EXPECT_EQ(settings.max_length, 10000);
        EXPECT_EQ(settings.output_prefix, "");
    }
}

TEST_F(ConfigFileTest, CrLfAndLfFilesGiveTheSameSettings)
{
    const std::string lines[] = {"  in put.bin x", "0x40", "out/pre fix"};
    Settings read[2];
    // crlf is both the choice of line end and the index of the result: read[0] comes from LF,
    // read[1] from CR LF.
    for (int crlf = 0; crlf < 2; ++crlf) {
        const std::string end = crlf ? "\r\n" : "\n";
        write_file("parvex.txt", lines[0] + end + lines[1] + end + lines[2] + end);
        settings = Settings{};
        ::testing::internal::CaptureStdout();
        // The echo is captured only to keep it out of the test's output; the capture has to end in
        // each round before the next can start.
        read_settings();
        ::testing::internal::GetCapturedStdout();
        // Kept as a copy, since the next round resets settings.
        read[crlf] = settings;
    }
    // The LF result is checked against fixed values first; comparing the two alone would pass if
    // both were wrong in the same way. Only the first word of a line counts, and the number in
    // 0x40 ends at the x, which gives 0.
    EXPECT_EQ(read[0].input_name, "in");
    EXPECT_EQ(read[0].max_length, 0);
    EXPECT_EQ(read[0].output_prefix, "out/pre");
    EXPECT_EQ(read[1].input_name, read[0].input_name);
    EXPECT_EQ(read[1].max_length, read[0].max_length);
    EXPECT_EQ(read[1].output_prefix, read[0].output_prefix);
}

} // namespace
