// file-parvex-split as a user runs it: its command line, the set it leaves
// (pieces, list, recovery pieces) and the round trip through
// file-parvex-join; a failed or stopped split leaves nothing of its own.
#include "arguments.h"
#include "join_helpers.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: the splitter's command line and what it writes.
using Split = Scratch;

const std::string usage =
    "usage: file-parvex-split -b SIZE | -n COUNT [--recovery N|N%] [--no-sums] [-f] [--no-sync] [-q | -v]\n"
    "                         INPUT [PREFIX]\n"
    "       file-parvex-split --help | --version\n";

// What ends every usage error: the one line that names --help.
const std::string try_help = "Try 'file-parvex-split --help' for more information.\n";

// The sizes of the files in the working folder, by name.
std::map<std::string, std::uintmax_t> sizes_here()
{
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.is_regular_file())
            sizes[entry.path().filename().string()] = entry.file_size();
    return sizes;
}

TEST(SizeSuffixes, AreGnuSplits)
{
    const std::vector<std::pair<std::string, std::uintmax_t>> sizes = {
        {"1", 1},
        {"4096", 4096},
        {"1K", 1024},
        {"1k", 1024},
        {"1KiB", 1024},
        {"1KB", 1000},
        {"1kB", 1000},
        {"3M", 3 << 20},
        {"3MiB", 3 << 20},
        {"3MB", 3000000},
        {"4G", std::uintmax_t{4} << 30},
        {"4GiB", std::uintmax_t{4} << 30},
        {"25GB", 25000000000},
        {"2T", std::uintmax_t{2} << 40},
        {"2TiB", std::uintmax_t{2} << 40},
        {"2TB", 2000000000000},
        {"18446744073709551615", 18446744073709551615U},
        {"100m", std::uintmax_t{100} << 20},
        {"2g", std::uintmax_t{2} << 30},
        {"1t", std::uintmax_t{1} << 40},
        {"3P", std::uintmax_t{3} << 50},
        {"15E", std::uintmax_t{15} << 60},
        {"18EB", std::uintmax_t{18} * 1000000000000000000U},
        {"fat32", 4294967295U},
    };
    for (const auto& [text, expected] : sizes) {
        std::uintmax_t size = 0;
        EXPECT_EQ(read_size_with_suffix(text, size), size_reading::read) << text;
        EXPECT_EQ(size, expected) << text;
    }
    for (const std::string text :
         {"0", "0K", "", "K", "10X", "1Kb", "1 K", " 1K", "-1", "1.5M", "1KK", "FAT32", "0Z", "Z", "1Zb"}) {
        std::uintmax_t size = 0;
        EXPECT_EQ(read_size_with_suffix(text, size), size_reading::not_a_size) << text;
    }
    for (const std::string text : {"16777216T", "16E", "18446744073709551616", "99999999999999999999K", "19EB", "1Z",
                                   "1z", "1ZiB", "1ZB", "1Y", "1YB", "1R", "1Q", "99999999999999999999Y"}) {
        std::uintmax_t size = 0;
        EXPECT_EQ(read_size_with_suffix(text, size), size_reading::too_large) << text;
    }
}

// A count, or a size without a suffix: too large past what a uintmax_t holds, never "not a number".
TEST(SizeSuffixes, CountsAreTooLargeOrNot)
{
    const std::vector<std::pair<std::string, size_reading>> counts = {
        {"1", size_reading::read},
        {"18446744073709551615", size_reading::read},
        {"18446744073709551616", size_reading::too_large},
        {"99999999999999999999", size_reading::too_large},
        {"0", size_reading::not_a_size},
        {"", size_reading::not_a_size},
        {"1K", size_reading::not_a_size},
        {"-1", size_reading::not_a_size},
        {"99999999999999999999x", size_reading::not_a_size},
    };
    for (const auto& [text, expected] : counts) {
        std::uintmax_t count = 0;
        EXPECT_EQ(read_size(text, count), expected) << text;
    }
}

struct command_case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string err;                              // all of standard error
    std::string out;                              // all of standard output
    std::map<std::string, std::uintmax_t> made{}; // the files there after it, beside "in", by size; empty: none
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class SplitCommand : public Scratch, public testing::WithParamInterface<command_case> {};

// Each case splits "in", 2500 bytes.
TEST_P(SplitCommand, SaysAndLeavesWhatItShould)
{
    const command_case& c = GetParam();
    write_file("in", mixed_bytes(2500));
    fs::create_directory("folder");
    const Outcome run = run_split(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    std::map<std::string, std::uintmax_t> expected = c.made;
    expected["in"] = 2500;
    std::map<std::string, std::uintmax_t> there = sizes_here();
    for (auto& [name, size] : there)
        if (name.find(".sha256") != std::string::npos || name.find(".pvr") != std::string::npos)
            size = expected.count(name) != 0 ? expected[name] : size; // their sizes are the format's
    EXPECT_TRUE(there == expected) << "other files are there";
}

// What the system says of a folder opened as a file.
#ifdef _WIN32
const std::string folder_reason = "Permission denied";
#else
const std::string folder_reason = "Is a directory";
#endif

const std::string one_set_line = "in0001.pvx to in0003.pvx: 3 pieces, 2500 bytes; in.sha256\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, SplitCommand,
    testing::Values(
        command_case{"Bytes",
                     {"-b", "1K", "in"},
                     0,
                     "",
                     one_set_line,
                     {{"in0001.pvx", 1024}, {"in0002.pvx", 1024}, {"in0003.pvx", 452}, {"in.sha256", 0}}},
        command_case{"SizeJoinedToItsOption",
                     {"-b1000", "in", "p"},
                     0,
                     "",
                     "p0001.pvx to p0003.pvx: 3 pieces, 2500 bytes; p.sha256\n",
                     {{"p0001.pvx", 1000}, {"p0002.pvx", 1000}, {"p0003.pvx", 500}, {"p.sha256", 0}}},
        command_case{"OptionsAfterOperands",
                     {"in", "p", "--no-sums", "--bytes=2KB"},
                     0,
                     "",
                     "p0001.pvx to p0002.pvx: 2 pieces, 2500 bytes\n",
                     {{"p0001.pvx", 2000}, {"p0002.pvx", 500}}},
        command_case{"AnOperandAfterTheEndOfOptions",
                     {"-b", "1K", "--", "-q"},
                     1,
                     split_message("-q: No such file or directory"),
                     ""},
        command_case{"Count",
                     {"-n", "3", "in"},
                     0,
                     "",
                     one_set_line,
                     {{"in0001.pvx", 834}, {"in0002.pvx", 834}, {"in0003.pvx", 832}, {"in.sha256", 0}}},
        command_case{"CountOfOne", {"-n1", "-q", "in", "p"}, 0, "", "", {{"p0001.pvx", 2500}, {"p.sha256", 0}}},
        command_case{"TooManyForTheBytes",
                     {"-n", "2600", "in"},
                     1,
                     split_message("in: 2500 bytes, too few for 2600 pieces, every one but the last of one size"),
                     ""},
        command_case{
            "Quiet", {"-q", "-b", "2K", "--no-sums", "in"}, 0, "", "", {{"in0001.pvx", 2048}, {"in0002.pvx", 452}}},
        command_case{"Verbose",
                     {"-v", "-b", "2K", "--no-sums", "in"},
                     0,
                     "in0001.pvx\nin0002.pvx\n",
                     "in0001.pvx to in0002.pvx: 2 pieces, 2500 bytes\n",
                     {{"in0001.pvx", 2048}, {"in0002.pvx", 452}}},
        command_case{"ZeroSize",
                     {"-b", "0", "in"},
                     2,
                     split_message("-b takes a size of 1 byte or more, such as 4096, 100M, 4GiB or fat32, not '0'") +
                         try_help,
                     ""},
        command_case{"SizeWithAnUnknownSuffix",
                     {"-b", "100X", "in"},
                     2,
                     split_message("-b takes a size of 1 byte or more, such as 4096, 100M, 4GiB or fat32, not '100X'") +
                         try_help,
                     ""},
        command_case{"NoSize",
                     {"in"},
                     2,
                     split_message("give the size of the pieces (-b SIZE) or their count (-n COUNT), one of them") +
                         try_help,
                     ""},
        command_case{"SizeAndCount",
                     {"-b", "1K", "-n", "2", "in"},
                     2,
                     split_message("give the size of the pieces (-b SIZE) or their count (-n COUNT), one of them") +
                         try_help,
                     ""},
        command_case{"StandardInputWithoutPrefix",
                     {"-b", "1K", "-"},
                     2,
                     split_message("standard input has no name to give the pieces: give PREFIX") + try_help,
                     ""},
        command_case{"CountOfStandardInput",
                     {"-n", "2", "-", "p"},
                     2,
                     split_message("-: -n needs the input's size: a file, not standard input") + try_help,
                     ""},
        command_case{"BadRecovery",
                     {"-b", "1K", "--recovery", "101%", "in"},
                     2,
                     split_message("--recovery takes a number of recovery pieces from 1, or a share from 1% to 100%, "
                                   "not '101%'") +
                         try_help,
                     ""},
        command_case{"UnknownOption", {"-b", "1K", "-x", "in"}, 2, split_message("unknown option -x") + try_help, ""},
        command_case{
            "MissingInput", {"-b", "1K", "nothing"}, 1, split_message("nothing: No such file or directory"), ""},
        command_case{"NoSuchFolder",
                     {"-b", "1K", "in", "nowhere/p"},
                     1,
                     split_message("nowhere/p0001.pvx: No such file or directory: its folder is not there"),
                     ""},
        command_case{"AFolder", {"-b", "1K", "folder", "p"}, 1, split_message("folder: " + folder_reason), ""},
        command_case{
            "TooManyRecoveryPieces",
            {"-b", "1", "--recovery", "65534", "in"},
            1,
            split_message("in: 2501 pieces can have 63035 recovery pieces at most, not 65534: a code has 65536 "
                          "pieces and rows in all"),
            ""},
        command_case{"Version", {"--version"}, 0, "", std::string("file-parvex-split ") + FILE_PARVEX_VERSION + "\n"},
        // as GNU split and getopt_long read them
        command_case{"LowerCaseSuffix",
                     {"-q", "-b", "1k", "--no-sums", "in"},
                     0,
                     "",
                     "",
                     {{"in0001.pvx", 1024}, {"in0002.pvx", 1024}, {"in0003.pvx", 452}}},
        command_case{"AbbreviatedLongOption",
                     {"--by=2KB", "--no-su", "in", "p"},
                     0,
                     "",
                     "p0001.pvx to p0002.pvx: 2 pieces, 2500 bytes\n",
                     {{"p0001.pvx", 2000}, {"p0002.pvx", 500}}},
        command_case{"AmbiguousLongOption",
                     {"-b", "1K", "--no", "in"},
                     2,
                     split_message("ambiguous option --no: --no-sums or --no-sync") + try_help,
                     ""},
        command_case{"SizeWithoutItsValue", {"in", "-b"}, 2, split_message("-b needs a value") + try_help, ""},
        command_case{"PrefixThatIsAFolder",
                     {"-b", "1K", "in", "."},
                     2,
                     split_message("PREFIX . names a folder, not the pieces: give their name in it, ./NAME for "
                                   "NAME0001.pvx, ...") +
                         try_help,
                     ""},
        command_case{"PrefixThatEndsInAFolder",
                     {"-b", "1K", "in", "folder/"},
                     2,
                     split_message("PREFIX folder/ names a folder, not the pieces: give their name in it, folder/NAME "
                                   "for NAME0001.pvx, ...") +
                         try_help,
                     ""},
        command_case{
            "LongSizeWithoutItsValue", {"in", "--bytes"}, 2, split_message("--bytes needs a value") + try_help, ""},
        command_case{"SizeTooLarge",
                     {"-b", "16E", "in"},
                     2,
                     split_message("-b takes a size of 18446744073709551615 bytes at most (16E less one), not '16E'") +
                         try_help,
                     ""},
        command_case{"SizeInZettabytes",
                     {"-b", "1Z", "in"},
                     2,
                     split_message("-b takes a size of 18446744073709551615 bytes at most (16E less one), not '1Z'") +
                         try_help,
                     ""},
        command_case{"CountBeyondAnyNumber",
                     {"-n", "99999999999999999999", "in"},
                     2,
                     split_message("-n takes a number of pieces of 18446744073709551615 at most, not "
                                   "'99999999999999999999'") +
                         try_help,
                     ""},
        // cut as the bytes there are, whatever the size asked: one piece, at once
        command_case{"SizeOfAnExbibyte",
                     {"-b", "1E", "in"},
                     0,
                     "",
                     "in0001.pvx: 1 piece, 2500 bytes; in.sha256\n",
                     {{"in0001.pvx", 2500}, {"in.sha256", 0}}},
        command_case{"SizeAtTheLastNumber",
                     {"-b", "18446744073709551615", "in"},
                     0,
                     "",
                     "in0001.pvx: 1 piece, 2500 bytes; in.sha256\n",
                     {{"in0001.pvx", 2500}, {"in.sha256", 0}}},
        command_case{"SizeBeyondAnyNumber",
                     {"--bytes=18446744073709551616", "in"},
                     2,
                     split_message("--bytes takes a size of 18446744073709551615 bytes at most (16E less one), not "
                                   "'18446744073709551616'") +
                         try_help,
                     ""}),
    [](const testing::TestParamInfo<command_case>& instance) { return std::string(instance.param.name); });

#ifndef _WIN32
// A name of the set's own that is a symbolic link is replaced by the new
// piece (with -f), never written through to where it leads.
TEST_F(Split, LinkNamedLikeAPieceIsReplaced)
{
    write_file("in", mixed_bytes(2500));
    write_file("elsewhere", "not the split's");
    fs::create_symlink("elsewhere", "p0002.pvx");
    const Outcome unforced = run_split({"-q", "-b", "1K", "in", "p"});
    EXPECT_EQ(unforced.status, 1);
    EXPECT_EQ(unforced.err, split_message("p0002.pvx: exists: another set of this PREFIX is there (-f replaces it, "
                                          "and removes what is left of it)"));
    const Outcome forced = run_split({"-q", "-f", "-b", "1K", "in", "p"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fs::is_symlink("p0002.pvx"));
    EXPECT_EQ(read_file("elsewhere"), "not the split's");
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 0);
}
#endif

#ifndef _WIN32
// A stop asked for once the set is whole, as its line is said, changes
// nothing: the split is done, status 0, and its set is there.
TEST_F(Split, StopOnceTheSetIsWholeLeavesItDone)
{
    write_file("in", mixed_bytes(2500));
    Start how = with_faults({"STOP_AT_FLUSH=" + std::to_string(SIGTERM)});
    how.program = FILE_PARVEX_SPLIT_PATH;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int err_read = -1;
    const pid_t child = start_join_reading_err({"-b", "1K", "in", "p"}, out[1], err_read, how);
    close(out[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got = 0; (got = read(out[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    close(out[0]);
    const Outcome run = finish_join(child, err_read);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(said, "p0001.pvx to p0003.pvx: 3 pieces, 2500 bytes; p.sha256\n");
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 0);
}
#endif

#ifndef _WIN32
// A stop asked for just before the split reads a stream that sends nothing
// more, before any wait has begun to cut short, still ends it as the signal
// asks, and leaves nothing.
TEST_F(Split, StopJustBeforeReadingAStalledStreamEndsIt)
{
    int stream[2];
    ASSERT_EQ(pipe(stream), 0); // its writing end stays open, and sends nothing
    Start how = with_faults({"STOP_AT_READ=" + std::to_string(SIGTERM)});
    how.program = FILE_PARVEX_SPLIT_PATH;
    how.input = stream[0];
    const int null_out = open("/dev/null", O_WRONLY);
    const pid_t child = start_join({"-b", "1K", "-", "part"}, null_out, null_out, how);
    close(null_out);
    close(stream[0]);
    int status = 0;
    const bool ended = ended_within(child, status, 10);
    close(stream[1]);
    EXPECT_TRUE(ended) << "10 s after the stop, the split still waited for the stream";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(files_in(".").empty()) << "the split left something";
}
#endif

#ifndef _WIN32
// The names of the files of set p that a split over it keeps aside.
std::vector<std::string> kept_files()
{
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().filename().string().find(".earlier") != std::string::npos)
            kept.push_back(entry.path().filename().string());
    return kept;
}

// What a folder holds of set p, by file: each named file's bytes.
std::map<std::string, std::string> set_files()
{
    std::map<std::string, std::string> files = files_in(".");
    files.erase("old");
    files.erase("new");
    return files;
}

// A split over an earlier set killed as it kept that set's files aside, one
// of them moved already: the check names what it finds, and what finishes
// the split, but advises no repair of what the split left.
TEST_F(Split, HalfKeptEarlierSetIsNotAdvisedARepair)
{
    write_file("old", mixed_bytes(300000));
    ASSERT_EQ(run_split({"-q", "-b", "64K", "--recovery", "3", "old", "p"}).status, 0);
    fs::rename("p0001.pvx", ".p0001.pvx.earlier");
    const Outcome check = run_join(".", {"--check", "p"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("p0001.pvx: missing"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("an interrupted split over an earlier set"), std::string::npos) << check.err;
    EXPECT_EQ(check.err.find("--repair"), std::string::npos) << check.err;
}

// With -f an earlier set is kept, aside, until the new one is whole: a split
// that fails, or one killed at any moment, leaves either set whole, or one
// that the same command run again finishes; never one of both.
TEST_F(Split, ForcedSplitKeepsTheEarlierSetUntilTheNewIsWhole)
{
    const std::string old_input = mixed_bytes(3000000);
    const std::string new_input = mixed_bytes(2000007).substr(7);
    write_file("old", old_input);
    write_file("new", new_input);
    const std::vector<std::string> earlier_command = {"-q", "-b", "64K", "--recovery", "3", "old", "p"};
    const std::vector<std::string> command = {"-q", "-f", "-b", "100K", "--recovery", "2", "new", "p"};
    ASSERT_EQ(run_split(earlier_command).status, 0);
    const std::map<std::string, std::string> earlier = set_files();
    // A file of the earlier set that cannot be renamed (immutable, which holds for root too): nothing changes.
    if (std::system("chattr +i p0003.pvx 2> /dev/null") == 0) {
        const Outcome refused = run_split(command);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("p0003.pvx: cannot be kept aside as .p0003.pvx.earlier until the new set is whole"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(std::system("chattr -i p0003.pvx"), 0);
        EXPECT_TRUE(set_files() == earlier) << "the earlier set is not as it was";
    }
    const auto joins_to = [](const std::string& bytes) {
        fs::remove("out");
        return run_join(".", {"-q", "p", "out"}).status == 0 && read_file("out") == bytes;
    };
    for (int delay_us = 0; delay_us <= 60000; delay_us += 4000) {
        const int null_out = open("/dev/null", O_WRONLY);
        Start how;
        how.program = FILE_PARVEX_SPLIT_PATH;
        const pid_t child = start_join(command, null_out, null_out, how);
        close(null_out);
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(delay_us));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        fs::remove("out");
        const bool kept_aside = !kept_files().empty();
        if (!kept_aside) {
            EXPECT_TRUE(set_files() == earlier || joins_to(new_input)) << delay_us << " us: neither set is whole";
        } else {
            const Outcome check = run_join(".", {"--check", "p"});
            EXPECT_NE(check.err.find("an interrupted split over an earlier set"), std::string::npos) << check.err;
            EXPECT_EQ(check.err.find("--repair rebuilds"), std::string::npos) << check.err;
            const Outcome again = run_split(command);
            ASSERT_EQ(again.status, 0) << delay_us << " us: " << again.err;
            EXPECT_TRUE(kept_files().empty()) << delay_us << " us";
            EXPECT_TRUE(joins_to(new_input)) << delay_us << " us: the split run again did not finish it";
        }
        for (const auto& entry : fs::directory_iterator("."))
            fs::remove(entry.path());
        write_file("old", old_input);
        write_file("new", new_input);
        ASSERT_EQ(run_split(earlier_command).status, 0);
    }
}
#endif

// The join of a set that file-parvex-split named by its input writes that input again, where OUTPUT is not given.
TEST_F(Split, JoinWithoutOutputWritesTheSplitInput)
{
    const std::string input = mixed_bytes(2500);
    write_file("in", input);
    ASSERT_EQ(run_split({"-q", "-b", "1K", "in"}).status, 0);
    fs::remove("in");
    const Outcome joined = run_join(".", {"in"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out, "in: joined from in0001.pvx to in0003.pvx, 2500 bytes\n");
    EXPECT_TRUE(read_file("in") == input);
    const Outcome again = run_join(".", {"in"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, message("in: exists (-f replaces it)"));
    const Outcome of_a_folder = run_join(".", {"./"});
    EXPECT_EQ(of_a_folder.status, 2);
    EXPECT_EQ(of_a_folder.err.substr(0, of_a_folder.err.find('\n')),
              "file-parvex-join: PREFIX ./ names a folder, not a file to join the pieces into: give OUTPUT");
}

TEST_F(Split, SplitHelpSaysUsageAndWritesNothing)
{
    write_file("in", "x");
    for (const char* asked : {"--help", "-h", "--he"}) {
        const Outcome run = run_split({asked, "-b", "1", "in"});
        EXPECT_EQ(run.status, 0) << asked;
        EXPECT_EQ(run.out.substr(0, usage.size()), usage) << asked;
        EXPECT_EQ(files_in(".").size(), 1U) << asked;
    }
}

// -q leaves errors alone on standard error, in both programs: no report,
// no note, no progress.
TEST_F(Split, QuietSaysOnlyErrors)
{
    write_file("in", mixed_bytes(5000));
    const Outcome split = run_split({"-q", "-b", "1000", "--no-sums", "in", "part"});
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(split.out + split.err, "");
    for (const std::vector<std::string>& command : {std::vector<std::string>{"-q", "part", "out"},
                                                    {"--check", "-q", "part"},
                                                    {"--make-sums", "-q", "part"},
                                                    {"--make-recovery", "1", "-q", "part"}}) {
        const Outcome run = run_join(".", command);
        EXPECT_EQ(run.status, 0) << command.front();
        EXPECT_EQ(run.out + run.err, "") << command.front();
    }
    fs::remove(piece(2));
    const Outcome repaired = run_join(".", {"--repair", "-q", "part"});
    EXPECT_EQ(repaired.status, 0);
    EXPECT_EQ(repaired.out + repaired.err, "") << "a repair that succeeds is no error";
    fs::remove(piece(3));
    const Outcome refused = run_join(".", {"-q", "part", "again"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err, "");
    EXPECT_EQ(run_join(".", {"-q", "-v", "part", "again"}).status, 2);
}

// An input that ends on a piece's edge ends in an empty piece, so the set by sizes ends in a short one.
TEST_F(Split, ExactMultipleEndsInAnEmptyPiece)
{
    const std::string input = mixed_bytes(2048);
    write_file("in", input);
    ASSERT_EQ(run_split({"-b", "1K", "--no-sums", "in", "part"}).status, 0);
    EXPECT_EQ(read_file(piece(3)), "");
    const Outcome joined = run_join(".", {"part", "out"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

// From a file: pieces lost up to the recovery pieces made are rebuilt, and the set joins to the input.
TEST_F(Split, SplitWithRecoveryRepairsAndJoins)
{
    const std::string input = mixed_bytes(100000);
    write_file("in", input);
    const Outcome made = run_split({"-b", "9000", "--recovery", "20%", "in", "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "part0001.pvx to part0012.pvx: 12 pieces, 100000 bytes; part.sha256; part.r000.pvr to "
                        "part.r003.pvr\n");
    const Outcome checked = run_join(".", {"--check", "part"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    for (const int lost : {1, 7, 12})
        fs::remove(piece(lost));
    const Outcome repaired = run_join(".", {"--repair", "part"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    const Outcome joined = run_join(".", {"part", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

// An earlier set of the prefix is refused without -f; with -f the new set
// replaces it, and what is left of the old one (pieces past its last, its
// list, its recovery pieces) is gone.
TEST_F(Split, EarlierSetIsRefusedOrReplacedWhole)
{
    write_file("in", mixed_bytes(5000));
    ASSERT_EQ(run_split({"-b", "1000", "--recovery", "2", "in", "part"}).status, 0);
    write_file("in", mixed_bytes(2500));
    const auto before = files_in(".");
    const Outcome refused = run_split({"-b", "1000", "in", "part"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, split_message("part0001.pvx: exists: another set of this PREFIX is there (-f replaces it, "
                                         "and removes what is left of it)"));
    EXPECT_TRUE(files_in(".") == before) << "the refusal changed something";
    const Outcome smaller = run_split({"-f", "-b", "1000", "--no-sums", "in", "part"});
    ASSERT_EQ(smaller.status, 0) << smaller.err;
    std::map<std::string, std::uintmax_t> expected = {
        {"in", 2500}, {"part0001.pvx", 1000}, {"part0002.pvx", 1000}, {"part0003.pvx", 500}};
    EXPECT_TRUE(sizes_here() == expected) << "something of the earlier set is left";
    write_file("in", mixed_bytes(7777));
    const Outcome larger = run_split({"-f", "-b", "1000", "in", "part"});
    ASSERT_EQ(larger.status, 0) << larger.err;
    EXPECT_EQ(run_join(".", {"--check", "part"}).status, 0);
    // The input among the set's own files is never written over, -f or not.
    const Outcome itself = run_split({"-f", "-b", "100", "part0002.pvx", "part"});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(itself.err, split_message("part0002.pvx: is part0002.pvx, which the split would write over: split it "
                                        "under another PREFIX"));
}

#ifndef _WIN32
// From a pipe: the stream is read once, and its set joins to it, lost pieces rebuilt.
TEST_F(Split, SplitOfAPipeJoinsToIt)
{
    const std::string input = mixed_bytes(300000);
    write_file("in", input);
    const Outcome made = run_shell(std::string("cat in | '") + FILE_PARVEX_SPLIT_PATH + "' -b 64K --recovery 2 - part");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "part0001.pvx to part0005.pvx: 5 pieces, 300000 bytes; part.sha256; part.r000.pvr to "
                        "part.r002.pvr\n");
    fs::remove(piece(2));
    fs::remove(piece(5));
    ASSERT_EQ(run_join(".", {"--repair", "part"}).status, 0);
    const Outcome joined = run_join(".", {"part", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

// A split stopped part way, by a signal it can take or one it cannot,
// leaves no set to be joined by mistake: nothing at all, or no list and
// pieces the joiner refuses.
TEST_F(Split, StoppedSplitLeavesNothingToJoin)
{
    const std::string input = mixed_bytes(5000000);
    for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(pipe_ends[0], 0);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            std::signal(SIGINT, SIG_DFL); // as an interactive shell leaves it
            execl(FILE_PARVEX_SPLIT_PATH, FILE_PARVEX_SPLIT_PATH, "-b", "100K", "-", "part",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_ends[0]);
        // The stream goes on: its end is never written while the split runs.
        for (std::size_t at = 0; at < input.size();) {
            const ssize_t written = write(pipe_ends[1], input.data() + at, input.size() - at);
            ASSERT_GT(written, 0);
            at += static_cast<std::size_t>(written);
        }
        for (int wait = 0; wait < 500 && files_in(".").size() < 2; ++wait)
            usleep(10000); // some pieces are whole and named
        kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(pipe_ends[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "signal " << signal_number;
        EXPECT_FALSE(fs::exists("part.sha256")) << "signal " << signal_number;
        if (signal_number != SIGKILL) {
            EXPECT_TRUE(files_in(".").empty()) << "signal " << signal_number << ": the split left something";
        } else {
            EXPECT_TRUE(fs::exists(piece(1))) << "no piece was named before the kill";
        }
        EXPECT_EQ(run_join(".", {"part", "out"}).status, 1) << "signal " << signal_number;
        for (const auto& [name, bytes] : files_in("."))
            fs::remove(name);
    }
}

#ifndef _WIN32
// Starts the split of an endless stream, each of its bytes a piece, with
// SIGINT at its default as an interactive shell leaves it; its writer is
// *writer, which ends once the split is gone.
pid_t start_endless_split(pid_t* writer)
{
    int stream[2];
    if (pipe(stream) != 0)
        return -1;
    *writer = fork();
    if (*writer == 0) {
        close(stream[0]);
        const std::string bytes(65536, 'y');
        while (write(stream[1], bytes.data(), bytes.size()) > 0) {}
        _exit(0);
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(stream[0], 0);
        close(stream[0]);
        close(stream[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::signal(SIGINT, SIG_DFL);
        execl(FILE_PARVEX_SPLIT_PATH, FILE_PARVEX_SPLIT_PATH, "--no-sync", "-b", "1", "-", "p",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(stream[0]);
    close(stream[1]);
    return child;
}

// Two stopping signals leave what one leaves: the second waits for the
// clean-up that the first began, and the split ends as a signal asks, with
// nothing of its own left, stopped mid-stream. GNU timeout sends its
// signal twice, to the child and to its group.
TEST_F(Split, TwoStopSignalsLeaveWhatOneLeaves)
{
    for (const auto& [first, second] :
         {std::pair{SIGTERM, SIGTERM}, std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGHUP}}) {
        pid_t writer = -1;
        const pid_t child = start_endless_split(&writer);
        ASSERT_GT(child, 0);
        for (int wait = 0; wait < 1000 && !fs::exists("p0100.pvx"); ++wait)
            usleep(10000);
        EXPECT_TRUE(fs::exists("p0100.pvx")) << "no hundred pieces were named";
        kill(child, first);
        kill(child, second);
        int status = 0;
        const bool ended = ended_within(child, status, 10);
        waitpid(writer, nullptr, 0);
        EXPECT_TRUE(ended) << "10 s after signals " << first << " and " << second << ", the split still ran";
        // Two signals pending at once are taken lowest number first: it ends as either asks.
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == first || WTERMSIG(status) == second))
            << first << " then " << second << ": status " << status;
        EXPECT_TRUE(files_in(".").empty())
            << first << " then " << second << ": the split left " << files_in(".").size() << " files";
        for (const auto& [name, bytes] : files_in("."))
            fs::remove(name);
    }
    const Outcome timed =
        run_shell(std::string("yes | timeout 1 '") + FILE_PARVEX_SPLIT_PATH + "' --no-sync -b 1 - p; echo $?");
    EXPECT_EQ(timed.out, "124\n") << timed.err;
    EXPECT_TRUE(files_in(".").empty()) << "timeout 1: the split left " << files_in(".").size() << " files";
}

// A standard input closed when the split starts is an error, never an
// empty input: an earlier set of the prefix stays as it was under -f.
TEST_F(Split, ClosedStandardInputIsAnError)
{
    write_file("in", mixed_bytes(2500));
    ASSERT_EQ(run_split({"-q", "-b", "1K", "in", "p"}).status, 0);
    const std::map<std::string, std::string> before = files_in(".");
    const Outcome run = run_shell(std::string("exec '") + FILE_PARVEX_SPLIT_PATH + "' -f -b 1K - p <&-");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, split_message("-: Bad file descriptor"));
    EXPECT_TRUE(files_in(".") == before) << "the earlier set was changed";
}

// Status 1 means that nothing of this split is left, even where only its
// last line could not be written: a standard output that is gone or full
// fails the split, and -f gives the earlier set its names back.
TEST_F(Split, ReportThatCannotBeWrittenLeavesTheEarlierSet)
{
    write_file("old", mixed_bytes(5000));
    write_file("new", mixed_bytes(3000).replace(0, 3, "new"));
    ASSERT_EQ(run_split({"-q", "-b", "1K", "old", "p"}).status, 0);
    const std::map<std::string, std::string> before = files_in(".");
    const std::string split = std::string("'") + FILE_PARVEX_SPLIT_PATH + "'";
    for (const std::string& output : {std::string("> /dev/full"), std::string("| true")}) {
        // true may end before the line is written, or after: the split waits for it to be gone.
        const Outcome run = run_shell("exec 3>&1; { " + split + " -f -b 2K --recovery 1 new p; echo $? >&3; } " +
                                      (output == "| true" ? "| { exec 0<&-; sleep 0.2; }" : output));
        EXPECT_EQ(run.out, "1\n") << output;
        EXPECT_NE(run.err.find("standard output: "), std::string::npos) << output << ": " << run.err;
        EXPECT_TRUE(files_in(".") == before) << output << ": the earlier set is not as it was";
    }
}

// Files named as an interrupted split keeps an earlier set's, but planted
// by another user, or links, are never taken for its own: a split with -f
// neither removes the earlier set for them nor moves them, and a link's
// target is untouched.
TEST_F(Split, PlantedKeptFilesAreNotTheSplitsOwn)
{
    write_file("in", mixed_bytes(2500));
    ASSERT_EQ(run_split({"-q", "-b", "1K", "in", "p"}).status, 0);
    write_file("secret", "not the set's");
    fs::create_symlink("secret", ".p0001.pvx.earlier");
    write_file(".p0002.pvx.earlier", "planted");
    if (geteuid() == 0)
        ASSERT_EQ(chown(".p0002.pvx.earlier", 65534, 65534), 0); // another user's
    else
        fs::create_hard_link(".p0002.pvx.earlier", "another-name"); // a second link
    const std::map<std::string, std::string> before = files_in(".");
    const Outcome forced = run_split({"-q", "-f", "-b", "1K", "in", "p"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_NE(forced.err.find("cannot be kept aside"), std::string::npos) << forced.err;
    EXPECT_TRUE(files_in(".") == before) << "the folder is not as it was";
    EXPECT_EQ(read_file("secret"), "not the set's");
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 0) << "the earlier set is not whole";
}

// With -f, a symbolic link that leads nowhere at a name of the set (a
// piece's, the list's) is replaced as any other file there is.
TEST_F(Split, DanglingLinksAtTheSetsNamesAreReplaced)
{
    write_file("in", mixed_bytes(2500));
    fs::create_symlink("nowhere", "p0001.pvx");
    fs::create_symlink("nowhere", "p.sha256");
    fs::create_symlink("nowhere", "p0009.pvx");
    const Outcome refused = run_split({"-q", "-b", "1K", "in", "p"});
    EXPECT_EQ(refused.status, 1);
    const Outcome forced = run_split({"-q", "-f", "-b", "1K", "in", "p"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fs::is_symlink("p0001.pvx"));
    EXPECT_FALSE(fs::is_symlink("p.sha256"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("p0009.pvx"))) << "the earlier set's last name is left";
    EXPECT_FALSE(fs::exists("nowhere"));
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 0);
}
#endif

// A set of a file, its pieces cut at once on many threads and summed and
// coded from memory, is byte for byte the set of the same bytes from a pipe,
// cut piece after piece; and so is the set of a file with too few
// descriptors to hold every piece open at once. A pipe's recovery pieces of
// a count given are coded as it goes by, of their own version: they are
// rows of the same code at other points.
struct same_set_case {
    const char* name;
    std::size_t bytes;
    const char* size;
    std::vector<std::string> options;
    bool coded_as_it_goes = false;
};

void PrintTo(const same_set_case& c, std::ostream* os) { *os << c.name; }

bool is_recovery_piece(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".pvr"; }

// The recovery files of a set, by name: the index and the rows.
std::map<std::string, std::string> recovery_files_of(const std::map<std::string, std::string>& files)
{
    std::map<std::string, std::string> recovery;
    for (const auto& [name, bytes] : files)
        if (is_recovery_piece(name))
            recovery.emplace(name, bytes);
    return recovery;
}

class CutAtOnce : public Scratch, public testing::WithParamInterface<same_set_case> {};

TEST_P(CutAtOnce, MakesTheSetAStreamMakes)
{
    const same_set_case& c = GetParam();
    write_file("in", mixed_bytes(c.bytes));
    std::string options;
    for (const std::string& option : c.options)
        options += " " + option;
    for (const char* folder : {"file", "pipe", "few"})
        fs::create_directory(folder);
    std::vector<std::string> arguments = {"-b", c.size, "in", "file/part"};
    arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
    const Outcome file = run_split(arguments);
    ASSERT_EQ(file.status, 0) << file.err;
    const Outcome pipe = run_shell(std::string("cat in | '") + FILE_PARVEX_SPLIT_PATH + "'" + options + " -b " +
                                   c.size + " - pipe/part");
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, std::regex_replace(file.out, std::regex("file/"), "pipe/"));
    Start few;
    few.program = FILE_PARVEX_SPLIT_PATH;
    few.limits = {{RLIMIT_NOFILE, 40}};
    arguments.back() = "few/part";
    const Outcome limited = join_to_null(arguments, few);
    ASSERT_EQ(limited.status, 0) << limited.err;
    const auto made = files_in("file");
    auto piped = files_in("pipe");
    std::size_t piped_recovery = 0;
    for (auto at = piped.begin(); c.coded_as_it_goes && at != piped.end();) {
        if (!is_recovery_piece(at->first)) {
            ++at;
            continue;
        }
        EXPECT_NE(at->second, made.at(at->first)) << at->first << ": the same row as the file's";
        ++piped_recovery;
        at = piped.erase(at);
    }
    if (c.coded_as_it_goes) {
        std::map<std::string, std::string> made_but_recovery;
        for (const auto& [name, bytes] : made)
            if (!is_recovery_piece(name))
                made_but_recovery.emplace(name, bytes);
        EXPECT_EQ(piped_recovery, made.size() - made_but_recovery.size());
        EXPECT_TRUE(piped == made_but_recovery) << "the pipe's pieces or list are not the file's";
    } else {
        EXPECT_TRUE(piped == made) << "the pipe's set is not the file's";
    }
    EXPECT_TRUE(files_in("few") == made) << "the set made with few descriptors is not the file's";
    EXPECT_GT(made.size(), 2U);
    for (const char* set : {"file/part", "pipe/part"}) {
        const Outcome checked = run_join(".", {"--check", set});
        EXPECT_EQ(checked.status, 0) << set << ": " << checked.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CutAtOnce,
    testing::Values(same_set_case{"list", 100000, "9000", {}},
                    same_set_case{"recovery_over_gf8", 100000, "9000", {"--recovery", "20%"}},
                    same_set_case{"exact_multiple", 8 * 4096, "4K", {"--recovery", "3"}, true},
                    // 41 pieces and 216 rows need GF(2^16)
                    same_set_case{"recovery_over_gf16", 40 * 1000 + 7, "1000", {"--recovery", "216"}, true},
                    same_set_case{"stretches", 3 * 1500000 + 5, "1500000", {"--recovery", "1"}, true}),
    [](const testing::TestParamInfo<same_set_case>& param) { return std::string(param.param.name); });

// A stream's recovery pieces coded as it goes by rebuild as many pieces as
// they are, lost or damaged, and the set joins to the stream; where their
// memory would pass its bound, or their count is a share, they are made
// once the stream ends, as from a file.
struct stream_code_case {
    const char* name;
    std::size_t bytes;
    const char* size;
    const char* recovery;
    std::vector<int> lost;    // pieces removed
    std::vector<int> damaged; // pieces with a byte flipped past their first stretch, or at their start
    bool coded_as_it_goes;    // else made once the stream ends: the rows a file's split makes
};

void PrintTo(const stream_code_case& c, std::ostream* os) { *os << c.name; }

class StreamCode : public Scratch, public testing::WithParamInterface<stream_code_case> {};

TEST_P(StreamCode, RebuildsWhatItShould)
{
    const stream_code_case& c = GetParam();
    const std::string input = mixed_bytes(c.bytes);
    write_file("in", input);
    const Outcome made = run_shell(std::string("cat in | '") + FILE_PARVEX_SPLIT_PATH + "' -q -b " + c.size +
                                   " --recovery " + c.recovery + " - part");
    ASSERT_EQ(made.status, 0) << made.err;
    fs::create_directory("file");
    ASSERT_EQ(run_split({"-q", "-b", c.size, "--recovery", c.recovery, "in", "file/part"}).status, 0);
    auto recovery = recovery_files_of(files_in("."));
    for (auto at = recovery.begin(); at != recovery.end();)
        at = at->first.rfind("file/", 0) == 0 ? recovery.erase(at) : std::next(at);
    EXPECT_GT(recovery.size(), 1U);
    EXPECT_EQ(recovery == recovery_files_of(files_in("file")), !c.coded_as_it_goes)
        << "a stream's code is of rows at points of its own";
    for (const int number : c.lost)
        fs::remove(piece(number));
    for (const int number : c.damaged) {
        std::string bytes = read_file(piece(number));
        ASSERT_FALSE(bytes.empty());
        const std::size_t at = bytes.size() > 1100000 ? 1100000 : 0;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        write_file(piece(number), bytes);
    }
    const Outcome repaired = run_join(".", {"--repair", "part"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    const Outcome joined = run_join(".", {"part", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamCode,
    testing::Values(
        // pieces of several stretches, the last one short; a byte flipped in two past their first stretch
        stream_code_case{"stretches", 3 * 1500000 + 5, "1500000", "2", {}, {1, 3}, true},
        // more rows than pieces: every piece lost, rebuilt from the rows alone
        stream_code_case{"rows_alone", 5 * 1000 + 7, "1000", "9", {1, 2, 3, 4, 5, 6}, {}, true},
        // a stream that ends in its first piece, far shorter than the size asked for
        stream_code_case{"one_short_piece", 300000, "100M", "1", {1}, {}, true},
        stream_code_case{"exact_multiple", 4 * 65536, "64K", "2", {2, 5}, {}, true},
        // 600 MiB for each of two rows is past the bound: made once the stream ends
        stream_code_case{"past_the_bound", 300000, "600M", "2", {1}, {}, false},
        stream_code_case{"share", 300000, "64K", "40%", {1}, {5}, false}),
    [](const testing::TestParamInfo<stream_code_case>& param) { return std::string(param.param.name); });

// A stream that ends with more pieces than its rows leave room for in a
// code is refused as a file would be, and leaves nothing.
TEST_F(Split, StreamTooLongForItsRowsIsRefused)
{
    write_file("in", "12345");
    const Outcome made =
        run_shell(std::string("cat in | '") + FILE_PARVEX_SPLIT_PATH + "' -b 1 --recovery 65534 - part");
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err,
              split_message("part: 6 pieces can have 65530 recovery pieces at most, not 65534: a code has 65536 "
                            "pieces and rows in all"));
    EXPECT_EQ(files_in(".").size(), 1U) << "the split left something beside its input";
}

// A full disk, whether it stops a piece or a recovery piece, is said as
// itself, once, and the split leaves nothing.
TEST_F(Split, SplitOntoAFullDiskLeavesNothing)
{
    small_file_system small(dir + "/small", "300k");
    if (!small.mounted)
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    struct full_case {
        std::size_t bytes;
        std::vector<std::string> options;
        bool from_pipe = false; // whose recovery pieces are coded as it goes by
    };
    const std::vector<full_case> cases = {{500000, {"--no-sums"}},
                                          {500000, {}},
                                          {500000, {"--recovery", "1"}},
                                          {200000, {"--recovery", "3"}},
                                          {200000, {"--recovery", "3"}, true},
                                          // made once the stream ends, after its list
                                          {200000, {"--recovery", "75%"}, true}};
    for (const auto& [bytes, options, from_pipe] : cases) {
        write_file("in", mixed_bytes(bytes));
        std::string words;
        for (const std::string& option : options)
            words += " " + option;
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"-b", "64K", "in", "small/part"});
        const Outcome run =
            from_pipe
                ? run_shell(std::string("cat in | '") + FILE_PARVEX_SPLIT_PATH + "'" + words + " -b 64K - small/part")
                : run_split(arguments);
        EXPECT_EQ(run.status, 1) << bytes << " bytes," << words << (from_pipe ? ", from a pipe" : "");
        const std::string said = ": No space left on device\n";
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(said), run.err.rfind(said)) << "said more than once: " << run.err;
        EXPECT_TRUE(files_in("small").empty()) << run.err << "the split left something";
    }
}

// An input replaced by another file while the split opens it again for
// each piece is refused as changed, and the split leaves nothing.
TEST_F(Split, InputReplacedWhileCutIsRefused)
{
    write_file("in", mixed_bytes(50000));
    write_file("other", mixed_bytes(50000).substr(1) + "x");
    Start faulty = with_faults({"WHEN_OPENED=in", "RENAME=other:in"});
    faulty.program = FILE_PARVEX_SPLIT_PATH;
    const Outcome run = join_to_null({"-b", "10000", "in", "part"}, faulty);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, split_message("in: changed while it was read: split it again"));
    EXPECT_EQ(files_in(".").size(), 1U) << "the split left something";
}

// A piece whose sync fails, among those synced at once, is named, and the
// split leaves none of its pieces, list or recovery pieces.
TEST_F(Split, FailedSyncOfAPieceLeavesNothing)
{
    write_file("in", mixed_bytes(50000));
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--recovery", "2"}, {"--no-sums"}}) {
        for (const char* failing : {"1", "4"}) {
            Start faulty = with_faults({std::string("FAILING_FSYNC=") + failing});
            faulty.program = FILE_PARVEX_SPLIT_PATH;
            std::vector<std::string> arguments = options;
            arguments.insert(arguments.end(), {"-b", "10000", "in", "part"});
            const Outcome run = join_to_null(arguments, faulty);
            EXPECT_EQ(run.status, 1) << failing;
            EXPECT_TRUE(std::regex_match(run.err, std::regex("file-parvex-split: part000[1-6]\\.pvx: "
                                                             "Input/output error\n")))
                << run.err;
            EXPECT_EQ(files_in(".").size(), 1U) << run.err << "the split left something";
        }
    }
}

// A piece far past 4 GiB, of a sparse input: its holes stay holes.
TEST_F(Split, PieceOfMoreThanFourGiB)
{
    const std::uintmax_t size = std::uintmax_t{5} << 30;
    write_file("in", "start");
    fs::resize_file("in", size);
    const Outcome made = run_split({"-b", "4500MiB", "--no-sums", "in", "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(fs::file_size(piece(1)), std::uintmax_t{4500} << 20);
    EXPECT_EQ(fs::file_size(piece(2)), size - (std::uintmax_t{4500} << 20));
    const Outcome checked = run_join(".", {"--check", "part"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    std::ifstream first(piece(1), std::ios::binary);
    std::string start(5, '\0');
    first.read(start.data(), 5);
    EXPECT_EQ(start, "start");
}

// A slow stream into a split whose standard error is a terminal: the one
// progress line, updated in place; into a file, no such line.
TEST_F(Split, ProgressOnATerminalOnly)
{
    for (const bool terminal : {true, false}) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string terminal_name = ptsname(master);
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setsid();
            const int err = terminal ? open(terminal_name.c_str(), O_RDWR) : open("err.txt", O_WRONLY | O_CREAT, 0600);
            dup2(err, 2);
            dup2(pipe_ends[0], 0);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            execl(FILE_PARVEX_SPLIT_PATH, FILE_PARVEX_SPLIT_PATH, "-b", "1M", "--no-sums", "-", "part",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_ends[0]);
        const std::string block = mixed_bytes(256 * 1024);
        for (int i = 0; i < 10; ++i) { // 2.5 MiB over about 2 s
            ASSERT_EQ(write(pipe_ends[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
            usleep(200000);
        }
        close(pipe_ends[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string shown;
        char bytes[4096];
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = read(master, bytes, sizeof bytes)) > 0;)
            shown.append(bytes, static_cast<std::size_t>(got));
        close(master);
        if (terminal) {
            EXPECT_TRUE(std::regex_search(shown, std::regex("\r[0-9.]+ MiB, [0-9.]+ [KM]iB/s\033\\[K"))) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is cleared at the end";
        } else {
            EXPECT_EQ(read_file("err.txt"), "");
        }
        for (const auto& [name, bytes_of] : files_in("."))
            fs::remove(name);
    }
}
#endif

} // namespace
