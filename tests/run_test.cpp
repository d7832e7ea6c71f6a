// End-to-end: the built program in a scratch folder, its whole output and every file it leaves.
#include "scratch.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Files = std::map<std::string, std::string>;

std::string echo(const std::string& input, const std::string& max_length, const std::string& prefix)
{
    return "input:" + input + ":\nmax length:" + max_length + ":\noutput:" + prefix + ":\n";
}

// The console lines for a run that writes pieces 1..count of prefix and ends well.
std::string pieces_ok(const std::string& prefix, int count)
{
    std::string out = "start.\n";
    for (int i = 1; i <= count; ++i)
        out += "output file:" + piece(i, prefix) + "\n";
    return out + "ok.\n";
}

// The pieces that input must give in pieces of size: full ones, the rest, and
// an empty one when size divides the input.
std::vector<std::string> pieces_of(const std::string& input, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0;; at += size) {
        pieces.push_back(input.substr(at, size));
        if (pieces.back().size() < size)
            return pieces;
    }
}

class RunTest : public Scratch {
protected:
    // Runs the program and checks what every run must give: exit 0, nothing on stderr, the banner.
    std::string run(std::uint64_t file_size_limit = no_file_size_limit)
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

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.input_size << " bytes in pieces of " << c.max_length; }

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
        expected[piece(i, "part")] = input.substr(offset, size);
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
                      SplitCase{0, "10000", {0}}, SplitCase{256, "1000", {256}}, SplitCase{3, "1", {1, 1, 1, 0}},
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
        joined += read_file(piece(i, "p"));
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
    EXPECT_EQ(run(), echo("in.bin", "10", prefix) + "start.\noutput file:" + prefix + "0001.pvx\ncan't open " + prefix +
                         "0001.pvx.");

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
#ifdef _WIN32
        if (std::string(c.what) == "symbolic link")
            continue; // making one needs a privilege that Windows users rarely have
#endif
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

#ifndef _WIN32
// What stands at a piece's name and is not this user's own file there, a
// link to a device or to nothing, a file of two names, a FIFO, is replaced
// by the piece, never written through; the run says what it always says.
TEST_F(RunTest, PieceNamesThatAreNoOwnFilesAreReplaced)
{
    SKIP_ON_WINDOWS("symbolic links and FIFOs");
    write_file("in.bin", "0123456789abcdefghijklmnopqrstuvwxyz0123");
    fs::create_symlink("/dev/null", "part0001.pvx");  // to a device
    fs::create_symlink("target.bin", "part0002.pvx"); // to nothing: no file is made there
    write_file("elsewhere.bin", "not a piece");
    fs::create_hard_link("elsewhere.bin", "part0003.pvx"); // a second name of another file
    ASSERT_EQ(mkfifo("part0004.pvx", 0666), 0);            // whose reader would get the bytes
    write_file("parvex.txt", "in.bin\n10\npart\n");
    EXPECT_EQ(run(), echo("in.bin", "10", "part") + pieces_ok("part", 5));
    for (int number = 1; number <= 4; ++number) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(piece(number, "part")))) << number;
        EXPECT_EQ(read_file(piece(number, "part")),
                  std::string("0123456789abcdefghijklmnopqrstuvwxyz0123").substr(10 * (number - 1), 10))
            << number;
    }
    EXPECT_FALSE(fs::exists("target.bin"));
    EXPECT_EQ(read_file("elsewhere.bin"), "not a piece");
    EXPECT_EQ(read_file("part0005.pvx"), "");
}
#endif

// Names that lead to a file that this run has written already, or will write:
// each piece must still end up with its own bytes, and no earlier piece may be
// cut. A name that leads elsewhere is followed, and one that leads to the input refused.
struct LinkCase {
    const char* what;
    std::size_t piece_size;
    void (*stage)(const std::string& input);
    std::function<void(const std::string& input, const std::string& out)> check;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class LinkTest : public RunTest, public ::testing::WithParamInterface<LinkCase> {};

constexpr std::size_t link_input_size = 3 * 1048576 + 1000; // three pieces of 1 MiB and a short one

// The pieces of input, read through their names, are as a split must leave them.
void expect_pieces(const std::string& input, std::size_t size, const std::string& out)
{
    const std::vector<std::string> expected = pieces_of(input, size);
    EXPECT_EQ(out, echo("in.bin", std::to_string(size), "part") + pieces_ok("part", static_cast<int>(expected.size())));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(read_file(piece(static_cast<int>(i + 1), "part")) == expected[i]) << "piece " << i + 1;
}

bool is_symlink(const std::string& name) { return fs::is_symlink(fs::symlink_status(name)); }

TEST_P(LinkTest, EveryPieceGetsItsOwnBytes)
{
    const LinkCase& c = GetParam();
#ifdef _WIN32
    if (c.stage == nullptr)
        GTEST_SKIP() << "symbolic links need a privilege that Windows users rarely have";
#endif
    const std::string input = mixed_bytes(link_input_size);
    write_file("in.bin", input);
    c.stage(input);
    write_file("parvex.txt", "in.bin\n" + std::to_string(c.piece_size) + "\npart\n");
    const std::string out = run();
    c.check(input, out);
    EXPECT_TRUE(read_file("in.bin") == input) << "the input changed";
}

#ifdef _WIN32
#define POSIX_ONLY(stage) nullptr
#else
#define POSIX_ONLY(stage) stage
#endif

// Identical old pieces, as a de-duplicating tool leaves them: one file under every name.
void hard_linked_old_pieces(const std::string& /*input*/)
{
    write_file("part0001.pvx", "old and identical");
    for (int i = 2; i <= 5; ++i)
        fs::create_hard_link("part0001.pvx", piece(i, "part"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, LinkTest,
    ::testing::Values(
        LinkCase{"SymbolicLinkToPieceOneNotYetWritten", 10000,
                 POSIX_ONLY([](const std::string&) { fs::create_symlink("part0001.pvx", "part0002.pvx"); }),
                 [](const std::string& input, const std::string& out) {
                     expect_pieces(input, 10000, out);
                     EXPECT_FALSE(is_symlink("part0002.pvx")) << "piece 2 needs a file of its own";
                 }},
        LinkCase{"SymbolicLinkToAnEarlierPieceOfAnOldSet", 10000, POSIX_ONLY([](const std::string&) {
                     write_file("part0001.pvx", "old one");
                     fs::create_symlink("part0001.pvx", "part0003.pvx");
                 }),
                 [](const std::string& input, const std::string& out) {
                     expect_pieces(input, 10000, out);
                     EXPECT_FALSE(is_symlink("part0003.pvx"));
                 }},
        // Piece 1 replaces the dangling link, so part0004.pvx is piece 4's alone.
        LinkCase{"DanglingLinkToALaterPiece", 1048576,
                 POSIX_ONLY([](const std::string&) { fs::create_symlink("part0004.pvx", "part0001.pvx"); }),
                 [](const std::string& input, const std::string& out) {
                     expect_pieces(input, 1048576, out);
                     EXPECT_FALSE(is_symlink("part0001.pvx"));
                 }},
        LinkCase{"HardLinkedSmallPieces", 10000, hard_linked_old_pieces,
                 [](const std::string& input, const std::string& out) { expect_pieces(input, 10000, out); }},
        // 1 MiB pieces on 4096-byte edges: the kernel copy writes them, where the system has one
        LinkCase{"HardLinkedPiecesOfOneMebibyte", 1048576, hard_linked_old_pieces,
                 [](const std::string& input, const std::string& out) {
                     expect_pieces(input, 1048576, out);
                     // beyond the run: the old file, which no piece was written through
                     EXPECT_EQ(read_file("part0005.pvx"), "old and identical");
                 }},
        LinkCase{"LinkToAFileOutsideTheSetIsReplaced", 1048576, POSIX_ONLY([](const std::string&) {
                     write_file("outside.bin", "something else");
                     fs::create_symlink("outside.bin", "part0002.pvx");
                     fs::create_hard_link("outside.bin", "also-outside.bin");
                 }),
                 [](const std::string& input, const std::string& out) {
                     expect_pieces(input, 1048576, out);
                     EXPECT_FALSE(is_symlink("part0002.pvx")) << "a link is replaced, never written through";
                     EXPECT_EQ(read_file("also-outside.bin"), "something else");
                 }},
        LinkCase{"HardLinkToTheInputAmongLinkedPiecesIsRefused", 10000,
                 [](const std::string& input) {
                     hard_linked_old_pieces(input);
                     fs::remove("part0003.pvx");
                     fs::create_hard_link("in.bin", "part0003.pvx");
                 },
                 [](const std::string& input, const std::string& out) {
                     EXPECT_EQ(out, echo("in.bin", "10000", "part") +
                                        "start.\noutput file:part0001.pvx\noutput file:part0002.pvx\n"
                                        "output file:part0003.pvx\ncan't open part0003.pvx.");
                     EXPECT_TRUE(read_file("part0001.pvx") == input.substr(0, 10000));
                     EXPECT_TRUE(read_file("part0002.pvx") == input.substr(10000, 10000));
                 }}),
    [](const ::testing::TestParamInfo<LinkCase>& param_info) { return std::string(param_info.param.what); });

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

// Piece 1 starts on a block edge and is long, so on Linux the kernel copy meets
// the failure first; the block-only build meets it in the block.
#ifndef _WIN32
TEST_F(RunTest, FailedWriteIsReportedNotOk)
{
    SKIP_ON_WINDOWS("RLIMIT_FSIZE and /dev/full");
    const std::string input = mixed_bytes(1000000);
    write_file("in.bin", input);

    // EFBIG part-way through a piece, in a later copy block than the first
    write_file("parvex.txt", "in.bin\n600000\npart\n");
    EXPECT_EQ(run(300000),
              echo("in.bin", "600000", "part") + "start.\noutput file:part0001.pvx\ncan't write part0001.pvx.");
    EXPECT_FALSE(fs::exists("part0002.pvx"));

    // ENOSPC on the second piece, which the block copies (10000) or the kernel (262144): the first stays
    // complete. The device stands at the name itself: a link to it would be replaced.
    if (geteuid() != 0)
        GTEST_SKIP() << "the full device at a piece's name needs root, to be made (mknod)";
    for (const std::size_t size : {std::size_t{10000}, std::size_t{262144}}) {
        fs::remove("part0001.pvx");
        fs::remove("part0002.pvx");
        ASSERT_EQ(mknod("part0002.pvx", S_IFCHR | 0666, makedev(1, 7)), 0); // as /dev/full
        write_file("parvex.txt", "in.bin\n" + std::to_string(size) + "\npart\n");
        EXPECT_EQ(run(), echo("in.bin", std::to_string(size), "part") +
                             "start.\noutput file:part0001.pvx\noutput file:part0002.pvx\ncan't write part0002.pvx.")
            << size;
        EXPECT_TRUE(read_file("part0001.pvx") == input.substr(0, size)) << size;
        EXPECT_FALSE(fs::exists("part0003.pvx")) << size;
    }
}
#endif

TEST_F(RunTest, FailedReadIsReportedNotOk)
{
    SKIP_ON_WINDOWS("/proc/self/mem");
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
    const Outcome result = run_parvex(dir, no_file_size_limit, true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "program sourse:src/file-parvex.cpp");
    ASSERT_EQ(files_in(dir).size(), 5003u) << "not every piece was written";
    std::string joined;
    for (int i = 1; i <= 5000; ++i)
        joined += read_file(piece(i, "part"));
    EXPECT_TRUE(joined == input);
    EXPECT_EQ(read_file(piece(5001, "part")), "");
}

#ifndef _WIN32
// A file of size bytes that is a hole but for the given runs of data.
void write_sparse(const std::string& path, off_t size, const std::vector<std::pair<off_t, std::string>>& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (const auto& [at, bytes] : data)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

#ifdef FILE_PARVEX_DIRECT_MOVES
off_t allocated(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_blocks * 512;
}
#endif

// A file on another file system than the scratch folder, removed with the test; empty if there is none.
class OtherFileSystemFile {
public:
    OtherFileSystemFile()
    {
        struct stat shm {
        }, here{};
        std::string pattern = "/dev/shm/parvex-input-XXXXXX";
        if (stat("/dev/shm", &shm) != 0 || stat(".", &here) != 0 || shm.st_dev == here.st_dev)
            return;
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            return;
        close(fd);
        path = pattern;
    }
    ~OtherFileSystemFile()
    {
        if (!path.empty())
            fs::remove(path);
    }
    OtherFileSystemFile(const OtherFileSystemFile&) = delete;
    OtherFileSystemFile& operator=(const OtherFileSystemFile&) = delete;
    std::string path;
};

#endif

enum class InputKind { regular, fifo, proc_version, sparse, other_file_system };

const char* name_of(InputKind kind)
{
    switch (kind) {
    case InputKind::regular: return "RegularFile";
    case InputKind::fifo: return "Fifo";
    case InputKind::proc_version: return "ProcVersion";
    case InputKind::sparse: return "SparseFile";
    case InputKind::other_file_system: return "OnOtherFileSystem";
    }
    return "";
}

void PrintTo(InputKind kind, std::ostream* os) { *os << name_of(kind); }

class InputKindTest : public RunTest, public ::testing::WithParamInterface<std::tuple<InputKind, std::size_t>> {};

// Every way the bytes can move (kernel copy, kept holes, the block) gives the same pieces.
TEST_P(InputKindTest, SamePiecesFromEveryPath)
{
    const auto [kind, size] = GetParam();
    std::string name = "in.bin";
    std::string input = mixed_bytes(786432); // 3 pieces of 262144
    std::thread writer;
#ifdef _WIN32
    if (kind != InputKind::regular)
        SKIP_ON_WINDOWS("FIFOs, /proc, sparse files and /dev/shm");
#else
    OtherFileSystemFile other;
#endif
    switch (kind) {
    case InputKind::regular: write_file(name, input); break;
#ifndef _WIN32
    case InputKind::fifo:
        name = "in.fifo";
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        writer = std::thread([name, input] { write_file(name, input); });
        break;
    case InputKind::proc_version:
        // a pseudo-file: the kernel copy finds nothing in it, a read finds its text
        name = "/proc/version";
        input = read_file(name);
        break;
    case InputKind::sparse:
        input = std::string(786432, '\0');
        input.replace(70000, 5000, mixed_bytes(5000));
        input.replace(400000, 100, std::string(100, 'x'));
        write_sparse(name, 786432, {{70000, input.substr(70000, 5000)}, {400000, input.substr(400000, 100)}});
        break;
    case InputKind::other_file_system:
        if (other.path.empty())
            GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir;
        name = other.path;
        write_file(name, input);
        break;
#else
    default: break;
#endif
    }
    write_file("parvex.txt", name + "\n" + std::to_string(size) + "\npart\n");
    const std::string out = run();
    if (writer.joinable())
        writer.join();
    const std::vector<std::string> expected = pieces_of(input, size);
    const int count = static_cast<int>(expected.size());
    EXPECT_EQ(out, echo(name, std::to_string(size), "part") + pieces_ok("part", count));
    for (int i = 1; i <= count; ++i)
        EXPECT_TRUE(read_file(piece(i, "part")) == expected[static_cast<std::size_t>(i - 1)]) << "piece " << i;
    EXPECT_FALSE(fs::exists(piece(count + 1, "part")));
}

INSTANTIATE_TEST_SUITE_P(Paths, InputKindTest,
                         ::testing::Combine(::testing::Values(InputKind::regular, InputKind::fifo,
                                                              InputKind::proc_version, InputKind::sparse,
                                                              InputKind::other_file_system),
                                            // long pieces on block edges (the kernel copies them, where it can), short
                                            // ones off the edges (the block copies them), either as an exact multiple,
                                            // and one piece larger than the input
                                            ::testing::Values(std::size_t{262144}, std::size_t{100000},
                                                              std::size_t{6144}, std::size_t{1000000})),
                         [](const ::testing::TestParamInfo<std::tuple<InputKind, std::size_t>>& param_info) {
                             return std::string(name_of(std::get<0>(param_info.param))) + "_" +
                                    std::to_string(std::get<1>(param_info.param));
                         });

#ifndef _WIN32
// Another process appends 4096-byte blocks while the split runs, to a dense
// input and to one that ends in a hole, on tmpfs and on the scratch folder's
// disk: the pieces joined are always the first bytes of the input as it
// stands afterwards.
TEST_F(RunTest, InputThatGrowsDuringTheSplit)
{
    OtherFileSystemFile shm;
    for (const std::string& name : {std::string("in.bin"), shm.path}) {
        if (name.empty())
            continue;
        for (int round = 0; round < 8; ++round) {
            const bool ends_in_hole = round % 2 == 1;
            write_file(name, mixed_bytes(1 << 20));
            if (ends_in_hole)
                fs::resize_file(name, 3 << 20);
            write_file("parvex.txt", name + "\n65536\npart\n");
            std::atomic<bool> done{false};
            std::thread appender([&name, &done] {
                const int fd = open(name.c_str(), O_WRONLY | O_APPEND);
                std::string block = mixed_bytes(4096);
                for (int i = 0; fd >= 0 && !done && i < 4096; ++i) {
                    block[0] = static_cast<char>('A' + i % 26); // never a block of zeros
                    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                        break;
                }
                close(fd);
            });
            const std::string out = run();
            done = true;
            appender.join();
            const std::string final_input = read_file(name);
            std::string joined;
            int count = 0;
            while (fs::exists(piece(count + 1, "part")))
                joined += read_file(piece(++count, "part"));
            EXPECT_EQ(out, echo(name, "65536", "part") + pieces_ok("part", count)) << name << " round " << round;
            EXPECT_GE(joined.size(), std::size_t{1} << 20) << name << " round " << round;
            EXPECT_TRUE(joined == final_input.substr(0, joined.size()))
                << name << " round " << round << ": the pieces are not the start of the input";
            for (int i = 1; i <= count; ++i)
                fs::remove(piece(i, "part"));
        }
    }
}
#endif

// Holes of the input stay holes of the pieces, on the same file system as the
// pieces (kernel copy) and on another one (block copy); zeros that are data stay data.
TEST_F(RunTest, SparseInputGivesSparsePieces)
{
#ifndef FILE_PARVEX_DIRECT_MOVES
    GTEST_SKIP() << "this build moves every byte through the block";
#else
    constexpr off_t mib = 1 << 20;
    const std::string data = mixed_bytes(300000);
    const std::string zero_data(mib, '\0');
    OtherFileSystemFile other;
    for (const std::string& name : {std::string("in.bin"), other.path}) {
        if (name.empty())
            continue;
        // 64 MiB: data at 1 MiB + 12345, a MiB of written zeros at 20 MiB, and a hole to the end
        write_sparse(name, 64 * mib, {{mib + 12345, data}, {20 * mib, zero_data}});
        write_file("parvex.txt", name + "\n16777216\npart\n");
        EXPECT_EQ(run(), echo(name, "16777216", "part") + pieces_ok("part", 5)) << name;
        std::string expected(64 * mib, '\0');
        expected.replace(mib + 12345, data.size(), data);
        std::string joined;
        for (int i = 1; i <= 5; ++i)
            joined += read_file(piece(i, "part"));
        EXPECT_TRUE(joined == expected) << name;
        EXPECT_LT(allocated("part0001.pvx"), 2 * mib) << name;
        EXPECT_GE(allocated("part0002.pvx"), mib) << name << ": written zeros must stay data";
        EXPECT_LT(allocated("part0002.pvx"), 2 * mib) << name;
        for (const int i : {3, 4}) {
            EXPECT_EQ(fs::file_size(piece(i, "part")), 16u * mib) << name << ": a piece that is all hole";
            EXPECT_LT(allocated(piece(i, "part")), 64 * 1024) << name;
        }

        // A piece boundary just before the data ends: piece 2 starts with the
        // last 13968 bytes of data, read ahead with piece 1, then the hole.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".pvx")
                fs::remove(entry.path());
        write_file("parvex.txt", name + "\n1350000\npart\n");
        const int count = static_cast<int>(64 * mib / 1350000 + 1);
        EXPECT_EQ(run(), echo(name, "1350000", "part") + pieces_ok("part", count)) << name;
        joined.clear();
        for (int i = 1; i <= count; ++i)
            joined += read_file(piece(i, "part"));
        EXPECT_TRUE(joined == expected) << name;
        EXPECT_LT(allocated("part0002.pvx"), 64 * 1024) << name << ": the hole after the data was written";
    }
#endif
}

// Names as a current editor saves them, in UTF-8 with a byte order mark, reach
// the right files on every platform; the echo shows the bytes as read.
TEST_F(RunTest, NamesInUtf8WithByteOrderMark)
{
    const std::string input_name = "donn\xC3\xA9"
                                   "es.bin",
                      prefix = "pi\xC3\xA8"
                               "ce";
    std::ofstream(fs::u8path(input_name), std::ios::binary) << "0123456789";
    write_file("parvex.txt", "\xEF\xBB\xBF" + input_name + "\r\n6\r\n" + prefix + "\r\n");
    EXPECT_EQ(run(), echo(input_name, "6", prefix) + pieces_ok(prefix, 2));
    // by the names' characters, through the wide-character calls on Windows
    const auto contents = [](const std::string& name) {
        std::ifstream in(fs::u8path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(contents(piece(1, prefix)), "012345");
    EXPECT_EQ(contents(piece(2, prefix)), "6789");
    EXPECT_FALSE(fs::exists(fs::u8path(piece(3, prefix))));
}

TEST_F(RunTest, ConfigurationWithCarriageReturnsAndNoFinalLineFeed)
{
    write_file("in.bin", "\r\n\x1a\0end"s);
    write_file("parvex.txt", "  in.bin  extra words\r\n3 bytes\r\n'q'");
    EXPECT_EQ(run(), echo("in.bin", "3", "'q'") + pieces_ok("'q'", 3));
    EXPECT_EQ(read_file("'q'0001.pvx"), "\r\n\x1a");
    EXPECT_EQ(read_file("'q'0002.pvx"), "\0en"s);
    EXPECT_EQ(read_file("'q'0003.pvx"), "d");
}

} // namespace
