// The joiner end to end: sets made by the splitter, then damaged the ways a
// folder really gets damaged; the status, the messages, the output's bytes,
// and that nothing else in the folder changed.
#include "join_helpers.h"
#include "scratch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: the joiner's joins, whole or refused.
using Join = Scratch;

using Files = std::map<std::string, std::string>;

const std::string usage =
    "usage: file-parvex-join [-q | -v] [-f] [--no-sync] [-s SIZE] [--count N] [--sums LIST] PREFIX [OUTPUT]\n"
    "       file-parvex-join --check [-q | -v] [-s SIZE] [--count N] [--sums LIST] PREFIX\n"
    "       file-parvex-join --make-sums [-q] [-f] [-s SIZE] [--count N] [--from INPUT] PREFIX\n"
    "       file-parvex-join --make-recovery N|N% [-q] [-f] [--no-sync] [-s SIZE] [--from INPUT] PREFIX\n"
    "       file-parvex-join --repair [-q] [--no-sync] [-s SIZE] PREFIX\n"
    "       file-parvex-join --help | --version\n";

// What ends every usage error: the one line that names --help.
const std::string try_help = "Try 'file-parvex-join --help' for more information.\n";

// The note of pieces left out after --count.
std::string left_out(int count, int first, int last)
{
    return message("left out " + std::to_string(count) + " pieces after the set, after --count " +
                   std::to_string(first - 1) + ": " + piece(first) + " to " + piece(last));
}

// A set of 45000 bytes in five pieces of 10000, made by the splitter, then
// the pieces numbered lost taken away.
std::function<std::string()> set_without(const std::vector<int>& lost)
{
    return [lost] {
        split(mixed_bytes(45000), 10000);
        for (const int number : lost)
            fs::remove(piece(number));
        return std::string();
    };
}

const std::string small = mixed_bytes(25000);

// A newer split of the first new_bytes of small in new_size pieces, in front
// of an older set of old_bytes in old_size pieces, older by an hour as an
// earlier split's pieces are: the times tell nothing to the join.
std::function<std::string()> newer_over_older(std::size_t old_bytes, int old_size, std::size_t new_bytes, int new_size)
{
    return [=] {
        split(mixed_bytes(old_bytes), old_size);
        for (int number = 1; fs::exists(piece(number)); ++number)
            fs::last_write_time(piece(number), fs::file_time_type::clock::now() - std::chrono::hours(1));
        split(small.substr(0, new_bytes), new_size);
        return small.substr(0, new_bytes);
    };
}

std::string lost_after_full(int number)
{
    return message(piece(number) + ": missing after the full piece " + piece(number - 1) +
                   ": a piece of the set is lost");
}

// A case's folder: input split into pieces of size (with prefix), which a join gives back whole.
std::function<std::string()> split_of(const std::string& input, const int size, const std::string& prefix = "part")
{
    return [=] {
        split(input, size, prefix);
        return input;
    };
}

struct JoinCase {
    const char* name;
    // Makes the folder; returns what OUTPUT (or standard output) must hold when the join succeeds.
    std::function<std::string()> prepare;
    std::vector<std::string> arguments;
    int status;
    std::string err;
    std::uint64_t file_size_limit = no_file_size_limit;
    std::string out{}; // standard output, when it is not the joined bytes
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinTest : public Scratch, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinTest, JoinsOnlyAWholeSet)
{
    const JoinCase& c = GetParam();
#ifdef _WIN32
    if (c.file_size_limit != no_file_size_limit)
        GTEST_SKIP() << "needs RLIMIT_FSIZE, which Windows lacks";
    if (std::string(c.name).rfind("MoreThan9999Pieces", 0) == 0)
        GTEST_SKIP() << "its 10001 files take a minute under wine; the names past 9999 are the same code on Linux";
#endif
    const std::string joined = c.prepare();
    if (HasFatalFailure())
        return;
    const Files before = files_in(dir);
    const Outcome run = run_join(dir, c.arguments, c.file_size_limit);
    EXPECT_EQ(run.status, c.status);
    // These sets have no list: a whole one says at its end that only its sizes were checked.
    if (c.status == 0) {
        const std::string prefix = c.arguments.front() == "--check" ? c.arguments.back() : c.arguments.rbegin()[1];
        EXPECT_EQ(run.err, c.err + no_list(prefix));
    } else {
        EXPECT_EQ(run.err, c.err);
    }
    Files after = files_in(dir);
    const std::string output = c.arguments.empty() ? "" : c.arguments.back();
    const bool to_file = c.status == 0 && output != "-" && c.arguments.front() != "--check";
    if (to_file) {
        EXPECT_TRUE(after.count(output) == 1 && after[output] == joined) << "OUTPUT is not the input";
        after.erase(output);
        Files others = before;
        others.erase(output);
        EXPECT_TRUE(after == others) << "something beside OUTPUT changed";
    } else {
        EXPECT_TRUE(after == before) << "the folder changed";
    }
    const std::string expected_out = output == "-" && c.status == 0 ? joined : c.out;
    EXPECT_TRUE(run.out == expected_out) << "standard output: " << run.out.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, JoinTest,
    ::testing::Values(
        // whole sets
        JoinCase{"Complete", split_of(small, 10000), {"part", "joined"}, 0, ""},
        JoinCase{"ExactMultiple", split_of(small.substr(0, 20000), 10000), {"part", "joined"}, 0, ""},
        JoinCase{"EmptyInput", split_of("", 10000), {"part", "joined"}, 0, ""},
        JoinCase{"OnePiece", split_of(small.substr(0, 500), 10000), {"part", "joined"}, 0, ""},
        JoinCase{"PrefixWithFolder",
                 [] {
                     fs::create_directory("out");
                     split(small, 7000, "out/p");
                     return small;
                 },
                 {"out/p", "out/joined"},
                 0,
                 ""},
        // past 9999 the pieces from part10001.pvx on are part1's by sizes too: --count decides
        JoinCase{"MoreThan9999Pieces",
                 split_of(small.substr(0, 10001), 1),
                 {"part", "joined"},
                 1,
                 message("part10001.pvx: piece 10001 of part, and piece 1 of part1, whose part10001.pvx is there: "
                         "which set it is of, names alone cannot tell. Give the list of sums made where the pieces "
                         "were made (--sums), --count 10002 if the set is part's pieces 1 to 10002, or keep each "
                         "set in a folder of its own")},
        JoinCase{"MoreThan9999PiecesCounted",
                 split_of(small.substr(0, 10001), 1),
                 {"--count", "10002", "part", "joined"},
                 0,
                 ""},
        JoinCase{"ToStandardOutput", split_of(small, 10000), {"part", "-"}, 0, ""},
        JoinCase{"Check",
                 split_of(small, 10000),
                 {"--check", "part"},
                 0,
                 "",
                 no_file_size_limit,
                 "3 pieces, 25000 bytes, piece size 10000\n"},
        // newer sets in front of older ones: the sizes cannot tell the rest
        // from a cut piece, so the join refuses; --count says where the set ends
        JoinCase{"EarlierSplitWithASmallerSize",
                 newer_over_older(5000, 100, 2500, 1000),
                 {"part", "joined"},
                 1,
                 followed(3, "500 bytes, short of the piece size 1000, so the last piece")},
        JoinCase{"EarlierSplitWithASmallerSizeCounted",
                 newer_over_older(5000, 100, 2500, 1000),
                 {"--count", "3", "part", "joined"},
                 0,
                 left_out(48, 4, 51)},
        JoinCase{"EarlierSplitWithALongerInput",
                 newer_over_older(9500, 1000, 3500, 1000),
                 {"part", "joined"},
                 1,
                 followed(4, "500 bytes, short of the piece size 1000, so the last piece")},
        JoinCase{"EarlierSplitWithALongerInputCounted",
                 newer_over_older(9500, 1000, 3500, 1000),
                 {"--count=4", "part", "joined"},
                 0,
                 left_out(6, 5, 10)},
        JoinCase{"NewerSetEndsOnAnExactMultiple",
                 newer_over_older(9500, 1000, 3000, 1000),
                 {"part", "joined"},
                 1,
                 followed(4, "empty, so the last piece")},
        JoinCase{"LoneShortPieceInFrontOfOlderOnes",
                 newer_over_older(9500, 1000, 500, 1000),
                 {"part", "joined"},
                 1,
                 followed(1, "500 bytes, short of the piece size 1000, so the last piece")},
        JoinCase{"LoneShortPieceInFrontOfOlderOnesCounted",
                 newer_over_older(9500, 1000, 500, 1000),
                 {"--count", "1", "part", "joined"},
                 0,
                 left_out(9, 2, 10)},
        // piece 2 of the old set is shorter than the new piece 1: -s tells piece 1 short, which is refused all the same
        JoinCase{"SizeGivenTellsAShortPieceOne",
                 newer_over_older(5000, 100, 900, 1000),
                 {"-s", "1000", "part", "joined"},
                 1,
                 followed(1, "900 bytes, short of the piece size 1000, so the last piece")},
        JoinCase{"SizeGivenTellsAShortPieceOneCounted",
                 newer_over_older(5000, 100, 900, 1000),
                 {"-s", "1000", "--count", "1", "part", "joined"},
                 0,
                 message("left out 50 pieces after the set, after --count 1: part0002.pvx to part0051.pvx")},
        // 1500 bytes split at 1000, then 800 at 2000 into the same folder: the
        // old piece 2 (500 bytes) passes for the new set's last by its size,
        // and only a list or --count tells otherwise
        JoinCase{"TwoSplitsInOneFolder",
                 [] {
                     newer_over_older(1500, 1000, 800, 2000)();
                     return small.substr(0, 800) + mixed_bytes(1500).substr(1000);
                 },
                 {"part", "joined"},
                 0,
                 ""},
        JoinCase{"TwoSplitsInOneFolderWithTheSize",
                 newer_over_older(1500, 1000, 800, 2000),
                 {"-s", "2000", "part", "joined"},
                 1,
                 followed(1, "800 bytes, short of the piece size 2000, so the last piece")},
        JoinCase{"TwoSplitsInOneFolderCounted",
                 newer_over_older(1500, 1000, 800, 2000),
                 {"--count", "1", "part", "joined"},
                 0,
                 message("left out 1 piece after the set, after --count 1: part0002.pvx")},
        // --count that the sizes contradict
        JoinCase{"CountPastAShortPiece",
                 split_of(small, 10000),
                 {"--count", "4", "part", "joined"},
                 1,
                 message("part0003.pvx: 5000 bytes, short of the piece size 10000, so the last piece; but --count 4 "
                         "says the set goes on to part0004.pvx")},
        JoinCase{"CountEndingOnAFullPiece",
                 split_of(small, 10000),
                 {"--count", "2", "part", "joined"},
                 1,
                 message("part0002.pvx: a full piece of 10000 bytes, but a split's last piece is shorter: --count 2 "
                         "leaves out the set's last piece")},
        JoinCase{"SizeGivenRight", split_of(small, 10000), {"-s10000", "part", "joined"}, 0, ""},
        JoinCase{"SizeGivenWrong",
                 split_of(small, 10000),
                 {"-s", "5000", "part", "joined"},
                 1,
                 message("part0001.pvx: 10000 bytes, longer than the piece size 5000")},
        // damaged sets
        JoinCase{"FirstPieceMissing",
                 [] {
                     split(small, 10000);
                     fs::remove("part0001.pvx");
                     return small;
                 },
                 {"part", "joined"},
                 1,
                 gap("part0001.pvx", 2, 3)},
        // a piece's own name given as PREFIX
        JoinCase{"PrefixThatIsAPiece",
                 split_of(small, 10000),
                 {"part0001.pvx", "joined"},
                 1,
                 message("part0001.pvx0001.pvx: no such piece: the set has no first piece; PREFIX is the name before "
                         "the number: try 'part'")},
        JoinCase{"PrefixEndingInTheExtension",
                 split_of(small, 10000),
                 {"part.pvx", "joined"},
                 1,
                 message("part.pvx0001.pvx: no such piece: the set has no first piece; PREFIX is the start of the "
                         "names, before the number and .pvx")},
        // piece 1 with no piece 2 would be a whole set of one, but piece 3 is there
        JoinCase{"PieceTwoMissing", set_without({2}), {"part", "joined"}, 1, gap("part0002.pvx", 3, 5)},
        JoinCase{"PieceMissingInTheMiddle", set_without({3}), {"part", "joined"}, 1, gap("part0003.pvx", 4, 5)},
        JoinCase{"LastPieceMissing", set_without({5}), {"part", "joined"}, 1, lost_after_full(5)},
        JoinCase{"SeveralMissingAtTheEnd", set_without({4, 5}), {"part", "joined"}, 1, lost_after_full(4)},
        JoinCase{"PieceOneByteLonger",
                 [] {
                     split(mixed_bytes(45000), 10000);
                     write_file("part0003.pvx", read_file("part0003.pvx") + "x");
                     return small;
                 },
                 {"part", "joined"},
                 1,
                 message("part0003.pvx: 10001 bytes, longer than the piece size 10000")},
        JoinCase{"FolderInPlaceOfAPiece",
                 [] {
                     split(small, 10000);
                     fs::remove("part0002.pvx");
                     fs::create_directory("part0002.pvx");
                     return small;
                 },
                 {"part", "joined"},
                 1,
                 message("part0002.pvx: not a regular file")},
        JoinCase{"CheckOfADamagedSet", set_without({5}), {"--check", "part"}, 1, lost_after_full(5)},
        // the output
        JoinCase{"OutputExists",
                 [] {
                     split(small, 10000);
                     write_file("joined", "older");
                     return small;
                 },
                 {"part", "joined"},
                 1,
                 message("joined: exists (-f replaces it)")},
        JoinCase{"OutputExistsAndIsReplaced",
                 [] {
                     split(small, 10000);
                     write_file("joined", "older");
                     return small;
                 },
                 {"-f", "part", "joined"},
                 0,
                 ""},
        JoinCase{
            "OutputIsAPiece",
            split_of(small, 10000),
            {"-f", "part", "part0002.pvx"},
            1,
            message("part0002.pvx: is the piece part0002.pvx (by its name or a link); the pieces are never replaced")},
        JoinCase{"OutputIsAHardLinkOfAPiece",
                 [] {
                     split(small, 10000);
                     fs::create_hard_link("part0003.pvx", "joined");
                     return small;
                 },
                 {"-f", "part", "joined"},
                 1,
                 message("joined: is the piece part0003.pvx (by its name or a link); the pieces are never replaced")},
        // refused before any piece is opened, each saying why
        JoinCase{"OutputIsAFolder",
                 [] {
                     split(small, 10000);
                     fs::create_directory("joined");
                     return small;
                 },
                 {"-f", "part", "joined"},
                 1,
                 message("joined: is a folder: give the name of a file to make in it")},
        JoinCase{"OutputIsAnEmptyName",
                 split_of(small, 10000),
                 {"part", ""},
                 1,
                 message("OUTPUT is an empty name: give a file's name, or - for standard output")},
        JoinCase{"OutputInAMissingFolder",
                 split_of(small, 10000),
                 {"part", "nowhere/joined"},
                 1,
                 message("nowhere/joined: no such folder: nowhere")},
        JoinCase{"FileSizeLimitLeavesNoOutput",
                 split_of(small, 10000),
                 {"part", "joined"},
                 1,
                 message("joined: File too large"),
                 15000},
        JoinCase{"FileSizeLimitLeavesTheOldOutputWhole",
                 [] {
                     split(small, 10000);
                     write_file("joined", "older");
                     return small;
                 },
                 {"-f", "part", "joined"},
                 1,
                 message("joined: File too large"),
                 15000},
        // usage errors
        JoinCase{"NoOperands",
                 [] { return std::string(); },
                 {},
                 2,
                 message("PREFIX, and OUTPUT, are needed: OUTPUT is PREFIX where it is a file's name") + try_help},
        JoinCase{"UnknownOption",
                 [] { return std::string(); },
                 {"-x", "part", "joined"},
                 2,
                 message("unknown option -x") + try_help},
        JoinCase{"UnknownLongOption",
                 [] { return std::string(); },
                 {"--all", "part", "joined"},
                 2,
                 message("unknown option --all") + try_help},
        JoinCase{"SizeZero",
                 [] { return std::string(); },
                 {"-s", "0", "part", "joined"},
                 2,
                 message("-s takes a positive number of bytes, not '0'") + try_help},
        JoinCase{"SizeNotANumber",
                 [] { return std::string(); },
                 {"-s", "10k", "part", "joined"},
                 2,
                 message("-s takes a positive number of bytes, not '10k'") + try_help},
        JoinCase{"CheckWithTwoOperands",
                 [] { return std::string(); },
                 {"--check", "part", "joined"},
                 2,
                 message("--check takes one operand, PREFIX") + try_help}),
    [](const ::testing::TestParamInfo<JoinCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(Join, JoinHelpAndVersion)
{
    const Outcome help = run_join(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_EQ(help.err, "");
    const Outcome version = run_join(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, 17), "file-parvex-join ");
}

// -v names each piece on standard error when it is no terminal, one a line.
TEST_F(Join, JoinNamesEachPieceWhenAsked)
{
    split(small, 10000);
    const Outcome run = run_join(dir, {"-v", "part", "joined"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "part0001.pvx\npart0002.pvx\npart0003.pvx\n" + no_list());
    EXPECT_TRUE(read_file("joined") == small);
}

// Small pieces are gathered into few writes of the copy's block, and larger
// ones go through it as before: every size near the block's joins whole,
// with a list and without, as do sets whose last piece is small or empty.
TEST_F(Join, PiecesAroundTheBlockSizeJoinWhole)
{
    constexpr std::size_t block = 256 * 1024;
    // 52429 pieces: five of them are a byte more than the block
    for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{52429}, std::size_t{100000},
                                   block / 2, block - 1, block, block + 1, std::size_t{300000}}) {
        for (const std::size_t total : {size * 7 + 3, size * 5}) {
            const std::string input = mixed_bytes(total);
            split(input, static_cast<int>(size));
            const Outcome unlisted = run_join(dir, {"part", "unlisted"});
            EXPECT_EQ(unlisted.status, 0) << size << " " << total << ": " << unlisted.err;
            EXPECT_TRUE(read_file("unlisted") == input) << size << " " << total;
            ASSERT_EQ(run_join(dir, {"--make-sums", "part"}).status, 0);
            const Outcome listed = run_join(dir, {"part", "listed"});
            EXPECT_EQ(listed.status, 0) << size << " " << total << ": " << listed.err;
            EXPECT_TRUE(read_file("listed") == input) << size << " " << total;
            for (int number = 1; fs::exists(piece(number)); ++number)
                fs::remove(piece(number));
            for (const char* made : {"unlisted", "listed", "part.sha256"})
                fs::remove(made);
        }
    }
}

// With a list, a stream's pieces are summed block by block on worker threads
// while the copy goes on, each piece by one thread at a time: a join whose
// last blocks wait for a thread still summing ends, and every time whole.
TEST_F(Join, ListedLargePiecesStreamWhole)
{
    constexpr int size = 12 * 256 * 1024; // whole blocks: the last is summed long after it is handed over
    const std::string input = mixed_bytes(4 * size);
    split(input, size);
    ASSERT_EQ(run_join(dir, {"--make-sums", "part"}).status, 0);
    for (int round = 0; round < 16; ++round) {
        const Outcome run = run_join(dir, {"part", "-"});
        ASSERT_EQ(run.status, 0) << round << ": " << run.err;
        ASSERT_TRUE(run.out == input) << round << ": " << run.out.size() << " bytes";
    }
}

// A set of many pieces is looked up on every core, many pieces at a time: a
// fault anywhere, the edges of the threads' batches among them, is told as
// of a set looked up one piece at a time, and a whole set joins.
TEST_F(Join, ManyPiecesAreToldAsOneByOne)
{
#ifdef _WIN32
    GTEST_SKIP() << "its 25 looks at 20000 pieces take many minutes under wine; the look-ups are the same code there";
#endif
    // Past the pieces looked up one at a time, and past a round of look-ups
    // after them; a multiple of 10000, so that no longer prefix's set starts
    // among them by sizes (part20001.pvx would be part2's piece 1).
    constexpr int count = 20000;
    const std::string many = mixed_bytes(2 * (count - 1) + 1);
    split(many, 2);
    ASSERT_FALSE(fs::exists(piece(count + 1)));
    const Outcome whole = run_join(dir, {"part", "joined"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, no_list());
    EXPECT_TRUE(read_file("joined") == many);
    struct Fault {
        const char* name;
        std::function<void(const std::string&)> make;
        std::function<std::string(int)> told;
    };
    const Fault faults[] = {
        {"missing", [](const std::string& name) { fs::remove(name); },
         [](int number) { return gap(piece(number), number + 1, count); }},
        {"cut short", [](const std::string& name) { write_file(name, "x"); },
         [](int number) { return followed(number, "1 bytes, short of the piece size 2, so the last piece"); }},
        {"a folder",
         [](const std::string& name) {
             fs::remove(name);
             fs::create_directory(name);
         },
         [](int number) { return message(piece(number) + ": not a regular file"); }},
    };
    for (const int number : {1024, 1025, 1026, 1027, 17424, 17425, 17426, count - 1}) {
        const std::string kept = read_file(piece(number));
        for (const Fault& fault : faults) {
            fault.make(piece(number));
            const Outcome check = run_join(dir, {"--check", "part"});
            EXPECT_EQ(check.status, 1) << fault.name << " " << number;
            EXPECT_EQ(check.err, fault.told(number)) << fault.name << " " << number;
            fs::remove(piece(number));
            write_file(piece(number), kept);
        }
    }
    const Outcome again = run_join(dir, {"--check", "part"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, std::to_string(count) + " pieces, " + std::to_string(many.size()) + " bytes, piece size 2\n");
}

#ifndef _WIN32
// Interrupted or killed part-way, the join leaves neither OUTPUT nor any
// file of its own, and with -f the old OUTPUT whole: where the file system
// makes unnamed files, and where it does not and the new file has a hidden
// name, which every signal but SIGKILL (which nothing can catch) removes.
// -v names 1000 pieces (13 KB) on a pipe of 4 KiB that is read no further
// than the first name, so the joiner waits, part-way, once the pipe is full.
TEST_F(Join, StoppedJoinLeavesNothing)
{
    split(mixed_bytes(1000), 1);
    for (const bool unnamed_files : {true, false}) {
        const Start how = unnamed_files ? Start{} : with_faults({"NO_UNNAMED_FILES=1"});
        for (const bool force : {false, true}) {
            for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGKILL}) {
                if (signal_number == SIGKILL && !unnamed_files)
                    continue;
                if (force)
                    write_file("joined", "older");
                else
                    fs::remove("joined");
                const Files before = files_in(dir);
                std::vector<std::string> arguments{"-v", "part", "joined"};
                if (force)
                    arguments.insert(arguments.begin(), "-f");
                int err_read = -1;
                const int null_out = open("/dev/null", O_WRONLY);
                const pid_t child = start_join_reading_err(arguments, null_out, err_read, how, 4096);
                close(null_out);
                ASSERT_GT(child, 0);
                // The first name on standard error comes when piece 1 is in the new file.
                char first[13] = {};
                EXPECT_EQ(read(err_read, first, sizeof first), static_cast<ssize_t>(sizeof first));
                usleep(50000); // long enough for the pipe to fill, should the joiner still be running
                kill(child, signal_number);
                int status = 0;
                waitpid(child, &status, 0);
                close(err_read);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
                    << "the joiner was not stopped part-way";
                EXPECT_TRUE(files_in(dir) == before) << signal_number << ": something was left or changed";
                std::size_t entries = 0;
                for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
                    ++entries;
                EXPECT_EQ(entries, before.size()) << signal_number << ": a file of the join was left";
            }
        }
    }
}

#ifdef FILE_PARVEX_DIRECT_MOVES
// Holes of the pieces stay holes of OUTPUT: 64 MiB that are hole but for a
// MiB of data, in pieces of 16 MiB, the last ending in a hole; and in pieces
// smaller than the copy's block, where those of data, gathered into few
// writes, go out before the holes that follow them.
TEST_F(Join, SparsePiecesGiveASparseOutput)
{
    const off_t mib = 1 << 20;
    for (const int size : {16777216, 131072}) {
        split_sparse(64 * mib, 20 * mib, size);
        if (HasFatalFailure())
            return;
        const Outcome run = run_join(dir, {"part", "joined"});
        EXPECT_EQ(run.status, 0) << size;
        EXPECT_EQ(run.err, no_list()) << size;
        EXPECT_TRUE(read_file("joined") == read_file("in.bin")) << size;
        struct stat status {};
        ASSERT_EQ(stat("joined", &status), 0);
        EXPECT_EQ(status.st_size, 64 * mib) << size;
        EXPECT_LT(status.st_blocks * 512, 2 * mib) << size << ": the holes were written as zeros";
        for (int number = 1; fs::exists(piece(number)); ++number)
            fs::remove(piece(number));
        fs::remove("joined");
    }
}
#endif

// A new pseudo-terminal: terminal is the side that reads what a program
// shows, screen the side the program writes to.
void open_terminal(int& terminal, int& screen)
{
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    screen = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(screen, 0);
}

// What a join with arguments shows on standard error, a terminal, with its
// standard output /dev/null; status is how it ended.
std::string shown_on_a_terminal(const std::vector<std::string>& arguments, int& status)
{
    int terminal = -1;
    int screen = -1;
    open_terminal(terminal, screen);
    if (testing::Test::HasFatalFailure())
        return "";
    const int null_out = open("/dev/null", O_WRONLY);
    const pid_t child = start_join(arguments, null_out, screen);
    close(null_out);
    close(screen);
    waitpid(child, &status, 0);
    std::string shown;
    char chunk[4096];
    // What the terminal holds; reading ends with EIO once it is drained and nobody has it open.
    for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<std::size_t>(n));
    close(terminal);
    return shown;
}

// On a terminal, -v shows one line that is rewritten in place with the bytes done.
TEST_F(Join, JoinShowsProgressInPlaceOnATerminal)
{
    split(small, 10000);
    int status = 0;
    const std::string shown = shown_on_a_terminal({"-v", "part", "joined"}, status);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // the terminal turns each line feed into CR LF
    EXPECT_EQ(shown,
              "\rpart0001.pvx: 10000 of 25000 bytes\033[K\rpart0002.pvx: 20000 of 25000 bytes\033[K"
              "\rpart0003.pvx: 25000 of 25000 bytes\033[K\r\n" +
                  std::string("file-parvex-join: no list of sums (part.sha256) was found: the pieces' sizes were "
                              "checked, not their bytes\r\n"));
    EXPECT_TRUE(read_file("joined") == small);
}

// A join that stops once its lines are drawn in place ends the drawn line
// before it says why: the reason starts a line of its own.
TEST_F(Join, StoppedJoinEndsTheLineDrawnInPlaceFirst)
{
    split(small, 10000);
    ASSERT_EQ(run_join(dir, {"--make-sums", "part"}).status, 0);
    std::string damaged = read_file(piece(2));
    damaged[5] ^= 1;
    write_file(piece(2), damaged);
    int status = 0;
    const std::string shown = shown_on_a_terminal({"-v", "part", "-"}, status); // a stream: stopped as it goes
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string reason = "file-parvex-join: part0002.pvx: damaged: its bytes are not the listed ones\r\n";
    const std::size_t at = shown.find(reason);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 1), "\r") << shown;
    EXPECT_EQ(shown.substr(at - 5, 5), "\033[K\r\n") << shown; // not run on after the drawn line
}

// Binary data is not written to a terminal.
TEST_F(Join, JoinRefusesATerminalAsStandardOutput)
{
    split(small, 10000);
    int terminal = -1;
    int screen = -1;
    open_terminal(terminal, screen);
    if (HasFatalFailure())
        return;
    int err_read = -1;
    const pid_t child = start_join_reading_err({"part", "-"}, screen, err_read);
    close(screen);
    ASSERT_GT(child, 0);
    std::string err;
    char chunk[4096];
    for (ssize_t n; (n = read(err_read, chunk, sizeof chunk)) > 0;)
        err.append(chunk, static_cast<std::size_t>(n));
    close(err_read);
    int status = 0;
    waitpid(child, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(err, message("standard output is a terminal: give OUTPUT a file's name, or redirect it"));
}
#endif

} // namespace
