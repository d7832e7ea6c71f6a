// What the joiner does with each kind of OUTPUT, and that a finished join
// has its bytes on the disk before its name, and a failed one leaves nothing.
#include "join_helpers.h"
#include "scratch.h"

#ifndef _WIN32

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: what OUTPUT may be.
using Output = Scratch;

using Files = std::map<std::string, std::string>;

const std::string joined_bytes = mixed_bytes(25000);

// Every name in dir and below, of every kind, hidden ones included.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (auto entry = fs::recursive_directory_iterator(dir); entry != fs::recursive_directory_iterator(); ++entry) {
        names.insert(entry->path().lexically_relative(dir).generic_string());
        if (entry->is_symlink())
            entry.disable_recursion_pending(); // not followed, so a link loop is a name like any other
    }
    return names;
}

struct stat status_of(const std::string& name)
{
    struct stat status {};
    EXPECT_EQ(lstat(name.c_str(), &status), 0) << name;
    return status;
}

struct OutputCase {
    const char* name;
    // Makes OUTPUT's name lead to its kind of thing beside the set of
    // joined_bytes; false when this machine cannot make it (the test is then skipped).
    std::function<bool()> prepare;
    std::vector<std::string> arguments;
    int status;
    std::string err;
    // What must hold afterwards, beside that nothing else changed.
    std::function<void()> check = [] {};
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputTest : public Scratch, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, EachKindGetsWhatItShould)
{
    const OutputCase& c = GetParam();
    split(joined_bytes, 10000);
    if (HasFatalFailure())
        return;
    if (!c.prepare())
        GTEST_SKIP() << "this machine cannot make what the case needs (mknod, chown: root)";
    const std::set<std::string> names_before = names_in(dir);
    const Outcome run = join_to_null(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.status == 0 ? c.err + no_list() : c.err); // the set has no list
    EXPECT_EQ(names_in(dir), names_before) << "a name came or went";
    for (int number = 1; number <= 3; ++number)
        EXPECT_TRUE(read_file(piece(number)) ==
                    joined_bytes.substr(static_cast<std::size_t>(number - 1) * 10000, 10000))
            << piece(number) << " changed";
    c.check();
}

bool make_node(const char* name, const mode_t kind, const unsigned major_number, const unsigned minor_number)
{
    return mknod(name, kind | 0666, makedev(major_number, minor_number)) == 0;
}

bool make_link_to_a_file()
{
    fs::create_directory("real");
    write_file("real/target", "older");
    fs::create_symlink("real/target", "link");
    return true;
}

void link_stays_and_its_target_is_joined()
{
    EXPECT_TRUE(fs::is_symlink("link"));
    EXPECT_TRUE(read_file("real/target") == joined_bytes);
}

bool make_private_file_of_another_user()
{
    write_file("joined", "secret");
    return chmod("joined", 0600) == 0 && chown("joined", 65534, 65534) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputTest,
    ::testing::Values(
        // written into where it is, with or without -f, and never replaced
        OutputCase{"CharacterDevice",
                   [] { return make_node("null", S_IFCHR, 1, 3); },
                   {"part", "null"},
                   0,
                   "",
                   [] { EXPECT_TRUE(S_ISCHR(status_of("null").st_mode)); }},
        OutputCase{"CharacterDeviceWithForce",
                   [] { return make_node("null", S_IFCHR, 1, 3); },
                   {"-f", "part", "null"},
                   0,
                   "",
                   [] { EXPECT_TRUE(S_ISCHR(status_of("null").st_mode)); }},
        OutputCase{"LinkToACharacterDevice",
                   [] {
                       fs::create_symlink("/dev/null", "null");
                       return true;
                   },
                   {"-f", "part", "null"},
                   0,
                   "",
                   [] { EXPECT_TRUE(fs::is_symlink("null")); }},
        // a block device (of a number no driver has) only with -f, which writes over it
        OutputCase{"BlockDeviceWithoutForce",
                   [] { return make_node("disk", S_IFBLK, 240, 0); },
                   {"part", "disk"},
                   1,
                   message("disk: a block device (-f writes over what it holds)")},
        OutputCase{"BlockDeviceWithForce",
                   [] { return make_node("disk", S_IFBLK, 240, 0); },
                   {"-f", "part", "disk"},
                   1,
                   message("disk: No such device or address"),
                   [] { EXPECT_TRUE(S_ISBLK(status_of("disk").st_mode)); }},
        // a symbolic link leads to the file that is replaced; the link stays
        OutputCase{
            "LinkToAFile", make_link_to_a_file, {"-f", "part", "link"}, 0, "", link_stays_and_its_target_is_joined},
        OutputCase{"LinkToAFileWithoutForce",
                   make_link_to_a_file,
                   {"part", "link"},
                   1,
                   message("link: a symbolic link to real/target, which exists (-f replaces it)"),
                   [] { EXPECT_EQ(read_file("real/target"), "older"); }},
        OutputCase{"LinkToAPiece",
                   [] {
                       fs::create_symlink("part0002.pvx", "link");
                       return true;
                   },
                   {"-f", "part", "link"},
                   1,
                   message("link: is the piece part0002.pvx (by its name or a link); the pieces are never replaced")},
        OutputCase{"DanglingLink",
                   [] {
                       fs::create_symlink("real/nothing", "link");
                       return true;
                   },
                   {"-f", "part", "link"},
                   1,
                   message("link: a symbolic link to nothing: give its target's name, or remove the link")},
        OutputCase{"LinkLoop",
                   [] {
                       fs::create_symlink("link", "link");
                       return true;
                   },
                   {"-f", "part", "link"},
                   1,
                   message("link: Too many levels of symbolic links")},
        // a file replaced with -f keeps its mode as far as the pieces' allows, but another user's
        // ownership never: that user would be shown the data
        OutputCase{"PrivateFileOfAnotherUser",
                   make_private_file_of_another_user,
                   {"-f", "part", "joined"},
                   0,
                   "",
                   [] {
                       const struct stat status = status_of("joined");
                       EXPECT_EQ(status.st_mode & 07777, 0600u);
                       EXPECT_EQ(status.st_uid, geteuid());
                       EXPECT_NE(status.st_uid, 65534u);
                       EXPECT_TRUE(read_file("joined") == joined_bytes);
                   }}),
    [](const ::testing::TestParamInfo<OutputCase>& param_info) { return std::string(param_info.param.name); });

// No file a command makes shows its data wider than the data's own files:
// each has the input's mode (or the pieces'), less the umask, whatever the
// umask and the input's mode, as cp gives a new file its source's mode.
TEST_F(Output, EveryFileMadeIsNoWiderThanItsData)
{
    write_file("in", mixed_bytes(5000));
    const std::string split = std::string("'") + FILE_PARVEX_SPLIT_PATH + "'";
    const std::string join = std::string("'") + FILE_PARVEX_JOIN_PATH + "'";
    const std::string parvex = std::string("'") + FILE_PARVEX_PATH + "'";
    for (const mode_t input_mode : {mode_t{0600}, mode_t{0644}}) {
        for (const mode_t umask_bits : {mode_t{000}, mode_t{022}, mode_t{027}, mode_t{077}}) {
            ASSERT_EQ(chmod("in", input_mode), 0);
            const std::string umask_word = "umask " + std::to_string(umask_bits / 64) +
                                           std::to_string(umask_bits / 8 % 8) + std::to_string(umask_bits % 8) + "; ";
            const std::string commands = umask_word + split + " -q -b 1000 --recovery 1 in p && " + join +
                                         " -q p joined && rm p0002.pvx && " + join + " -q --repair p && " + join +
                                         " -q -f --make-sums p && " + join + " -q -f --make-recovery 2 p && " +
                                         "printf 'in\\n1000\\nfirst\\n' > parvex.txt && " + parvex + " > /dev/null";
            const Outcome run = run_shell(commands);
            ASSERT_EQ(run.status, 0) << run.err;
            const mode_t expected = input_mode & ~umask_bits;
            EXPECT_TRUE(fs::exists("first0005.pvx") && fs::exists("p.r002.pvr") && fs::exists("joined"));
            for (const auto& [name, bytes] : files_in(".")) {
                if (name == "in" || name == "parvex.txt")
                    continue;
                EXPECT_EQ(status_of(name).st_mode & 0777, expected)
                    << name << ", input " << std::oct << input_mode << ", umask " << umask_bits;
                fs::remove(name);
            }
        }
    }
}

// A FIFO is written into, so that the program reading it gets the bytes.
TEST_F(Output, FifoWithAReaderGetsTheBytes)
{
    split(joined_bytes, 10000);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    for (const bool force : {false, true}) {
        std::string got;
        std::thread reader([&got] { got = read_file("fifo"); });
        const Outcome run = join_to_null(force ? std::vector<std::string>{"-f", "part", "fifo"}
                                               : std::vector<std::string>{"part", "fifo"});
        reader.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(got == joined_bytes) << "the reader got " << got.size() << " bytes";
        EXPECT_TRUE(S_ISFIFO(status_of("fifo").st_mode));
    }
}

// Standard output that is a piece, opened to append or to read and write, is refused.
TEST_F(Output, StandardOutputOntoAPieceIsRefused)
{
    split(joined_bytes, 10000);
    const Files before = files_in(dir);
    for (const auto& [name, flags] :
         {std::pair{"part0003.pvx", O_WRONLY | O_APPEND}, std::pair{"part0001.pvx", O_RDWR}}) {
        const int fd = open(name, flags);
        ASSERT_GE(fd, 0);
        const Outcome run = join_with_output({"part", "-"}, fd);
        close(fd);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  message(std::string("standard output is the piece ") + name + "; the pieces are never replaced"));
        EXPECT_TRUE(files_in(dir) == before) << name;
    }
}

// --check whose line cannot be written fails.
TEST_F(Output, CheckThatCannotBeWrittenFails)
{
    split(joined_bytes, 10000);
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full here";
    const Outcome run = join_with_output({"--check", "part"}, full);
    close(full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("standard output: No space left on device"));
}

#ifdef FILE_PARVEX_DIRECT_MOVES
// Sparse pieces give exactly the set's bytes on a standard output that
// appends (>>) or stands inside a longer file (1<>): holes are kept only
// where the file ends where it stands.
TEST_F(Output, SparsePiecesOntoAFileAlreadyOpen)
{
    const off_t mib = 1 << 20;
    split_sparse(8 * mib, 3 * mib, 2097152);
    if (HasFatalFailure())
        return;
    const std::string input = read_file("in.bin");
    const std::string old(static_cast<std::size_t>(10 * mib), 'x');
    struct Case {
        const char* how;
        int flags;
        off_t at;
        std::string expected;
    };
    for (const Case& c :
         {Case{">>", O_WRONLY | O_APPEND, 0, "head" + input},
          Case{"1<> at 100", O_RDWR, 100, old.substr(0, 100) + input + old.substr(100 + input.size())}}) {
        write_file("out", c.how[0] == '>' ? std::string("head") : old);
        const int fd = open("out", c.flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
        const Outcome run = join_with_output({"part", "-"}, fd);
        close(fd);
        EXPECT_EQ(run.status, 0) << c.how << ": " << run.err;
        EXPECT_TRUE(read_file("out") == c.expected) << c.how << ": wrong bytes";
    }
}
#endif

// Signals that the caller ignored (nohup, a background job) do not end the
// join, also where the new file has a hidden name that signals remove.
TEST_F(Output, IgnoredSignalsStayIgnored)
{
    split(mixed_bytes(8000), 1);
    for (const bool unnamed_files : {true, false}) {
        for (const bool force : {false, true}) {
            if (force)
                write_file("joined", "older");
            else
                fs::remove("joined");
            std::vector<std::string> arguments{"-v", "part", "joined"};
            if (force)
                arguments.insert(arguments.begin(), "-f");
            int err_read = -1;
            const int null_out = open("/dev/null", O_WRONLY);
            Start how = unnamed_files ? Start{} : with_faults({"NO_UNNAMED_FILES=1"});
            how.ignored_signals = {SIGHUP, SIGINT};
            const pid_t child = start_join_reading_err(arguments, null_out, err_read, how);
            close(null_out);
            ASSERT_GT(child, 0);
            // -v names 8000 pieces on a pipe read no further than the first: the join waits part-way.
            char first[13] = {};
            EXPECT_EQ(read(err_read, first, sizeof first), static_cast<ssize_t>(sizeof first));
            usleep(50000);
            kill(child, SIGHUP);
            kill(child, SIGINT);
            const Outcome run = finish_join(child, err_read);
            EXPECT_EQ(run.status, 0) << "force " << force << ", unnamed files " << unnamed_files;
            EXPECT_TRUE(read_file("joined") == read_file("in.bin"))
                << "force " << force << ", unnamed files " << unnamed_files;
        }
    }
}

// A failed sync fails the join: no new OUTPUT, an old one whole, no file
// left. The first sync is of OUTPUT's bytes, the second of its folder, which
// comes after the rename: with -f the old OUTPUT is replaced by then, and the
// join says that it failed all the same.
TEST_F(Output, FailedSyncLeavesNoOutput)
{
    split(joined_bytes, 10000);
    struct Case {
        const char* failing;
        bool force;
        bool unnamed_files;
    };
    for (const Case& c : {Case{"1", false, true}, Case{"2", false, true}, Case{"1", true, true},
                          Case{"1", false, false}, Case{"2", false, false}, Case{"2", true, false}}) {
        if (c.force)
            write_file("joined", "older");
        else
            fs::remove("joined");
        const std::set<std::string> before = names_in(dir);
        std::vector<std::string> faults{std::string("FAILING_FSYNC=") + c.failing};
        if (!c.unnamed_files)
            faults.emplace_back("NO_UNNAMED_FILES=1");
        const Start how = with_faults(faults);
        std::vector<std::string> arguments{"part", "joined"};
        if (c.force)
            arguments.insert(arguments.begin(), "-f");
        const Outcome run = join_to_null(arguments, how);
        EXPECT_EQ(run.status, 1) << "sync " << c.failing;
        EXPECT_EQ(run.err, message("joined: Input/output error")) << "sync " << c.failing;
        EXPECT_EQ(names_in(dir), before) << "sync " << c.failing;
        if (c.force) {
            const bool renamed = std::string(c.failing) == "2";
            EXPECT_TRUE(read_file("joined") == (renamed ? joined_bytes : "older")) << "sync " << c.failing;
        }
    }
}

// The order that makes a finished join survive a crash: OUTPUT's bytes
// synced, then its name given, then its folder synced; with -f, the name is
// a hidden one renamed over the old file. --no-sync syncs nothing.
TEST_F(Output, BytesSyncedThenNamedThenTheFolderSynced)
{
    if (std::system("strace -o /dev/null true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace (Debian package strace) and leave to trace";
    split(joined_bytes, 10000);
    struct Case {
        std::vector<std::string> options;
        std::string order;
    };
    const std::string sync = "fsync\\((\\d+)\\) += 0\n"; // strace pads before the result
    for (const Case& c :
         {Case{{}, sync + "linkat\\([^\n]*\"joined\"[^\n]* += 0\n" + sync},
          Case{{"-f"},
               sync +
                   "linkat\\([^\n]*\"\\.joined\\.file-parvex-join-[0-9]+-[0-9]+\"[^\n]* += 0\n"
                   "renameat2?\\([^\n]*\"\\.joined\\.file-parvex-join-[0-9]+-[0-9]+\"[^\n]*\"joined\"[^\n]* += 0\n" +
                   sync},
          Case{{"--no-sync"}, "linkat\\([^\n]*\"joined\"[^\n]* += 0\n"}}) {
        fs::remove("joined");
        if (!c.options.empty() && c.options[0] == "-f")
            write_file("joined", "older");
        // (LeakSanitizer, in the sanitizer build, cannot run under a tracer.)
        std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -o trace.txt "
                              "-e trace=fsync,fdatasync,sync,syncfs,linkat,link,rename,renameat,renameat2 " +
                              std::string(FILE_PARVEX_JOIN_PATH);
        for (const std::string& option : c.options)
            command += " " + option;
        ASSERT_EQ(std::system((command + " part joined").c_str()), 0) << command;
        std::string trace = read_file("trace.txt");
        fs::remove("trace.txt");
        trace = std::regex_replace(trace, std::regex("\\+\\+\\+ exited with 0 \\+\\+\\+\n"), "");
        std::smatch match;
        EXPECT_TRUE(std::regex_match(trace, match, std::regex(c.order))) << command << ":\n" << trace;
        if (c.order.find("fsync") != std::string::npos && match.size() == 3) {
            EXPECT_NE(match[1], match[2]) << "the second sync must be the folder's, not the file's again";
        }
        EXPECT_TRUE(read_file("joined") == joined_bytes);
    }
}

// This machine's fs.protected_symlinks: 1 when the system refuses to follow
// a link that another user planted in a sticky, world-writable folder.
bool protects_symbolic_links()
{
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    int value = 0;
    return setting >> value && value == 1;
}

// Where the system would not follow a link, -f does not follow it by hand:
// as root, a link planted in a sticky folder never replaces its target.
TEST_F(Output, LinkPlantedInAStickyFolderIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant a link as another user";
    // The kernel's rule is held whatever fs.protected_symlinks says.
    split(joined_bytes, 10000);
    fs::create_directory("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    write_file("victim", "precious");
    fs::create_symlink(dir + "/victim", "shared/out");
    ASSERT_EQ(lchown("shared/out", 65534, 65534), 0);
    const Outcome run = join_to_null({"-f", "part", "shared/out"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, protects_symbolic_links()
                           ? message("shared/out: Permission denied")
                           : message("shared/out: a symbolic link to " + dir +
                                     "/victim, another user's, in a folder that others may write: never followed; "
                                     "give OUTPUT another name, or remove the link"));
    EXPECT_EQ(read_file("victim"), "precious");
    EXPECT_TRUE(fs::is_symlink("shared/out"));
}

} // namespace

#endif
