// End-to-end: the built program in a scratch folder, its whole output and every file it leaves.
#include "scratch.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Files = std::map<std::string, std::string>;

std::string echo(const std::string& input, const std::string& max_length, const std::string& prefix)
{
    return "input:" + input + ":\nmax length:" + max_length + ":\noutput:" + prefix + ":\n";
}

// The name of piece number of prefix, written independently of the program's own code.
std::string piece_file(const std::string& prefix, int number)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return prefix + digits + ".pvx";
}

// The console lines for a run that writes pieces 1..count of prefix and ends well.
std::string pieces_ok(const std::string& prefix, int count)
{
    std::string out = "start.\n";
    for (int i = 1; i <= count; ++i)
        out += "output file:" + piece_file(prefix, i) + "\n";
    return out + "ok.\n";
}

class RunTest : public Scratch {
protected:
    // Runs the program and checks what every run must give: exit 0, nothing on stderr, the banner.
    std::string run(rlim_t file_size_limit = RLIM_INFINITY)
    {
        const Outcome result = run_parvex(dir, file_size_limit);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        return after_banner(result.out);
    }
};

TEST_F(RunTest, WithoutConfigurationShowsDefaultsAndCreatesNothing)
{
    EXPECT_EQ(run(), echo("", "10000", "") + "can't open.");
    EXPECT_EQ(files_in(dir), Files{});
}

TEST_F(RunTest, InputThatCannotBeOpenedCreatesNoPiece)
{
    fs::create_directory("folder");
    for (const std::string input : {"missing.bin", "folder", "folder/"}) {
        write_file("parvex.txt", input + "\n100\npart\n");
        EXPECT_EQ(run(), echo(input, "100", "part") + "can't open.") << input;
        EXPECT_EQ(files_in(dir), (Files{{"parvex.txt", read_file("parvex.txt")}})) << input;
    }
}

struct SplitCase {
    std::size_t input_size;
    const char* max_length;
    std::vector<std::size_t> piece_sizes;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.input_size << " bytes in pieces of " << c.max_length;
}

class SplitTest : public RunTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, PiecesJoinToTheInput)
{
    const SplitCase& c = GetParam();
    const std::string input = mixed_bytes(c.input_size);
    write_file("in.bin", input);
    write_file("parvex.txt", std::string("in.bin\n") + c.max_length + "\npart\n");
    const int count = static_cast<int>(c.piece_sizes.size());
    EXPECT_EQ(run(), echo("in.bin", c.max_length, "part") + pieces_ok("part", count));

    Files expected{{"in.bin", input}, {"parvex.txt", read_file("parvex.txt")}};
    std::size_t offset = 0;
    for (int i = 1; i <= count; ++i) {
        const std::size_t size = c.piece_sizes[static_cast<std::size_t>(i - 1)];
        expected[piece_file("part", i)] = input.substr(offset, size);
        offset += size;
    }
    ASSERT_EQ(offset, input.size()) << "the case's piece sizes do not add up";
    const Files actual = files_in(dir);
    // Sizes first, as they print readably; then every byte.
    std::map<std::string, std::size_t> expected_sizes, actual_sizes;
    for (const auto& [name, bytes] : expected)
        expected_sizes[name] = bytes.size();
    for (const auto& [name, bytes] : actual)
        actual_sizes[name] = bytes.size();
    EXPECT_EQ(actual_sizes, expected_sizes);
    EXPECT_TRUE(actual == expected) << "a piece or the input differs";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SplitTest,
    ::testing::Values(SplitCase{25000, "10000", {10000, 10000, 5000}},
                      SplitCase{20000, "10000", {10000, 10000, 0}}, // exact multiple: empty last piece
                      SplitCase{0, "10000", {0}},
                      SplitCase{256, "1000", {256}},
                      SplitCase{3, "1", {1, 1, 1, 0}},
                      // pieces larger than the copy block, and pieces crossing its edges
                      SplitCase{1000000, "300000", {300000, 300000, 300000, 100000}},
                      SplitCase{1000000, "262144", {262144, 262144, 262144, 213568}},
                      SplitCase{700000, "2147483647", {700000}},
                      SplitCase{600000, "99999", {99999, 99999, 99999, 99999, 99999, 99999, 6}}));

TEST_F(RunTest, ManySmallPiecesAcrossCopyBlocks)
{
    const std::string input = mixed_bytes(600000);
    write_file("in.bin", input);
    write_file("parvex.txt", "in.bin\n777\np\n");
    const int count = 600000 / 777 + 1;
    EXPECT_EQ(run(), echo("in.bin", "777", "p") + pieces_ok("p", count));
    std::string joined;
    for (int i = 1; i <= count; ++i)
        joined += read_file(piece_file("p", i));
    EXPECT_TRUE(joined == input);
}

TEST_F(RunTest, OldPiecesAreTruncatedAndHigherOnesLeftAlone)
{
    const std::string input = mixed_bytes(15000);
    write_file("in.bin", input);
    write_file("parvex.txt", "in.bin\n10000\npart\n");
    write_file("part0001.pvx", std::string(30000, 'x'));
    write_file("part0002.pvx", std::string(30000, 'y'));
    write_file("part0003.pvx", "old three");
    write_file("part0009.pvx", "old nine");
    EXPECT_EQ(run(), echo("in.bin", "10000", "part") + pieces_ok("part", 2));
    EXPECT_EQ(files_in(dir), (Files{{"in.bin", input},
                                    {"parvex.txt", read_file("parvex.txt")},
                                    {"part0001.pvx", input.substr(0, 10000)},
                                    {"part0002.pvx", input.substr(10000)},
                                    {"part0003.pvx", "old three"},
                                    {"part0009.pvx", "old nine"}}));
}

TEST_F(RunTest, PrefixWithFolder)
{
    write_file("in.bin", "abcdefghij");
    fs::create_directory("out");
    write_file("parvex.txt", "in.bin\n6\nout/p\n");
    EXPECT_EQ(run(), echo("in.bin", "6", "out/p") + pieces_ok("out/p", 2));
    EXPECT_EQ(read_file("out/p0001.pvx"), "abcdef");
    EXPECT_EQ(read_file("out/p0002.pvx"), "ghij");

    write_file("parvex.txt", "in.bin\n6\nmissing/p\n");
    EXPECT_EQ(run(), echo("in.bin", "6", "missing/p") +
                         "start.\noutput file:missing/p0001.pvx\ncan't open missing/p0001.pvx.");
    EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(RunTest, PieceThatCannotBeCreated)
{
    write_file("in.bin", "abc");
    const std::string long_prefix(300, 'q');
    write_file("parvex.txt", "in.bin\n10\n" + long_prefix + "\n");
    // the prefix is cut to 256 characters by the reader; the name is still too long for the system
    const std::string prefix = long_prefix.substr(0, 256);
    EXPECT_EQ(run(), echo("in.bin", "10", prefix) + "start.\noutput file:" + prefix + "0001.pvx\ncan't open " +
                         prefix + "0001.pvx.");

    fs::create_directory("part0001.pvx");
    write_file("parvex.txt", "in.bin\n10\npart\n");
    EXPECT_EQ(run(), echo("in.bin", "10", "part") + "start.\noutput file:part0001.pvx\ncan't open part0001.pvx.");
    EXPECT_TRUE(fs::is_directory("part0001.pvx"));
}

// A piece whose name reaches the input must not truncate it.
TEST_F(RunTest, PieceThatIsTheInputIsRefused)
{
    const std::string input = mixed_bytes(25000);
    struct Case {
        const char* what;
        const char* input_name;
        void (*stage)();
        const char* expected;
    };
    const Case cases[] = {
        {"same name", "part0001.pvx", [] {}, "start.\noutput file:part0001.pvx\ncan't open part0001.pvx."},
        {"symbolic link", "in.bin", [] { fs::create_symlink("in.bin", "part0001.pvx"); },
         "start.\noutput file:part0001.pvx\ncan't open part0001.pvx."},
        {"hard link", "in.bin", [] { fs::create_hard_link("in.bin", "part0001.pvx"); },
         "start.\noutput file:part0001.pvx\ncan't open part0001.pvx."},
        {"second piece", "part0002.pvx", [] {},
         "start.\noutput file:part0001.pvx\noutput file:part0002.pvx\ncan't open part0002.pvx."},
    };
    for (const Case& c : cases) {
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
        write_file(c.input_name, input);
        c.stage();
        write_file("parvex.txt", std::string(c.input_name) + "\n10000\npart\n");
        EXPECT_EQ(run(), echo(c.input_name, "10000", "part") + c.expected) << c.what;
        EXPECT_TRUE(read_file(c.input_name) == input) << c.what << ": the input changed";
    }
    EXPECT_EQ(read_file("part0001.pvx"), input.substr(0, 10000));
}

TEST_F(RunTest, PieceNamesThatAreLinksAreWrittenThrough)
{
    write_file("in.bin", "0123456789abcdefghij");
    fs::create_symlink("/dev/null", "part0001.pvx");   // a device: nothing to truncate
    fs::create_symlink("target.bin", "part0002.pvx"); // dangling: its target is created
    write_file("parvex.txt", "in.bin\n10\npart\n");
    EXPECT_EQ(run(), echo("in.bin", "10", "part") + pieces_ok("part", 3));
    EXPECT_EQ(read_file("target.bin"), "abcdefghij");
    EXPECT_EQ(read_file("part0003.pvx"), "");
}

TEST_F(RunTest, SizeBelowOneIsRefusedBeforeTheInputIsOpened)
{
    struct Case {
        const char* line;
        const char* echoed;
    };
    for (const Case c : {Case{"0", "0"}, Case{"-3", "-3"}, Case{"-0", "0"}, Case{"-2147483649", "-2147483648"},
                         Case{"-99999999999999999999", "-2147483648"}}) {
        write_file("parvex.txt", std::string("missing.bin\n") + c.line + "\npart\n");
        EXPECT_EQ(run(), echo("missing.bin", c.echoed, "part") + "bad max length.") << c.line;
        EXPECT_EQ(files_in(dir).size(), 1u) << c.line;
    }
}

TEST_F(RunTest, SizeAboveTheRangeIsClampedNotWrapped)
{
    write_file("in.bin", "12345");
    for (const char* line : {"2147483648", "4294967297", "99999999999999999999"}) {
        write_file("parvex.txt", std::string("in.bin\n") + line + "\npart\n");
        EXPECT_EQ(run(), echo("in.bin", "2147483647", "part") + pieces_ok("part", 1)) << line;
        EXPECT_EQ(read_file("part0001.pvx"), "12345") << line;
    }
}

TEST_F(RunTest, FailedWriteIsReportedNotOk)
{
    const std::string input = mixed_bytes(1000000);
    write_file("in.bin", input);

    // EFBIG part-way through a piece, in a later copy block than the first
    write_file("parvex.txt", "in.bin\n600000\npart\n");
    EXPECT_EQ(run(300000), echo("in.bin", "600000", "part") +
                               "start.\noutput file:part0001.pvx\ncan't write part0001.pvx.");
    EXPECT_FALSE(fs::exists("part0002.pvx"));

    // ENOSPC on the second piece: the first stays complete
    write_file("parvex.txt", "in.bin\n10000\npart\n");
    fs::remove("part0001.pvx");
    fs::create_symlink("/dev/full", "part0002.pvx");
    EXPECT_EQ(run(), echo("in.bin", "10000", "part") +
                         "start.\noutput file:part0001.pvx\noutput file:part0002.pvx\ncan't write part0002.pvx.");
    EXPECT_TRUE(read_file("part0001.pvx") == input.substr(0, 10000));
    EXPECT_FALSE(fs::exists("part0003.pvx"));
}

TEST_F(RunTest, FailedReadIsReportedNotOk)
{
    // reading a process's memory from address 0 fails with EIO
    write_file("parvex.txt", "/proc/self/mem\n100\npart\n");
    EXPECT_EQ(run(), echo("/proc/self/mem", "100", "part") + "start.\noutput file:part0001.pvx\ncan't read.");
}

TEST_F(RunTest, ReaderThatLeavesDoesNotStopTheSplit)
{
    // 5001 console lines: far more than a pipe holds, so the program must write after the reader left
    const std::string input = mixed_bytes(500000);
    write_file("in.bin", input);
    write_file("parvex.txt", "in.bin\n100\npart\n");
    const Outcome result = run_parvex(dir, RLIM_INFINITY, true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "program sourse:src/file-parvex.cpp");
    ASSERT_EQ(files_in(dir).size(), 5003u) << "not every piece was written";
    std::string joined;
    for (int i = 1; i <= 5000; ++i)
        joined += read_file(piece_file("part", i));
    EXPECT_TRUE(joined == input);
    EXPECT_EQ(read_file(piece_file("part", 5001)), "");
}

TEST_F(RunTest, ConfigurationWithCarriageReturnsAndNoFinalLineFeed)
{
    write_file("in.bin", "\r\n\x1a\0end"s);
    write_file("parvex.txt", "  in.bin  extra words\r\n3 bytes\r\n\"q\"");
    EXPECT_EQ(run(), echo("in.bin", "3", "\"q\"") + pieces_ok("\"q\"", 3));
    EXPECT_EQ(read_file("\"q\"0001.pvx"), "\r\n\x1a");
    EXPECT_EQ(read_file("\"q\"0002.pvx"), "\0en"s);
    EXPECT_EQ(read_file("\"q\"0003.pvx"), "d");
}

} // namespace
