// A join that is certain or says why not: without a list the sizes alone
// decide, whatever the pieces' times; a list is read exactly and trusted only
// when whole; a stream is checked as it goes; OUTPUT is never the list or a
// piece's name; and what the system refuses (threads, open files,
// descriptors) is told, never taken for damage.
#include "in_process.h"
#include "join_helpers.h"
#include "scratch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: joins and checks that refuse what the files on the disk do not bear out.
using CertainJoin = Scratch;

// 55000 bytes in six pieces of 10000, the last holding 5000.
const std::string input = mixed_bytes(55000);

void change_a_byte(const std::string& name, std::size_t at)
{
    std::string bytes = read_file(name);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(name, bytes);
}

// Gives name the time that is seconds from now.
void set_time(const std::string& name, int seconds)
{
    fs::last_write_time(name, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

std::string not_as_listed(int bad)
{
    return message(std::to_string(bad) +
                   " of 6 pieces are not as part.sha256 lists them: fetch those again; the others are whole");
}

// Pieces are found from their folder however the prefix names it, and are
// named in messages as the prefix gives them.
TEST_F(CertainJoin, PrefixInAnyFormFindsItsPieces)
{
    fs::create_directories("sub/deeper");
    const std::string here = fs::current_path().generic_string();
    for (const std::string& prefix :
         {std::string("part"), std::string("./part"), std::string("sub/part"), std::string("sub//deeper/part"),
          std::string("sub/deeper/"), std::string("sub/../sub/part"), here + "/sub/part"}) {
        split(input, 10000, prefix);
        const Outcome made = run_join(".", {"--make-sums", prefix});
        ASSERT_EQ(made.status, 0) << prefix << ": " << made.err;
        const Outcome check = run_join(".", {"--check", prefix});
        EXPECT_EQ(check.status, 0) << prefix << ": " << check.err;
        const Outcome listed = run_join(".", {prefix, "listed"});
        EXPECT_EQ(listed.status, 0) << prefix << ": " << listed.err;
        EXPECT_TRUE(read_file("listed") == input) << prefix;
        fs::remove(piece(3, prefix));
        const Outcome missing = run_join(".", {"--check", prefix});
        EXPECT_EQ(missing.status, 1) << prefix;
        EXPECT_NE(missing.err.find(message(piece(3, prefix) + ": missing")), std::string::npos)
            << prefix << ": " << missing.err;
        split(input, 10000, prefix);
        fs::remove(prefix + ".sha256");
        const Outcome unlisted = run_join(".", {prefix, "unlisted"});
        EXPECT_EQ(unlisted.status, 0) << prefix << ": " << unlisted.err;
        EXPECT_TRUE(read_file("unlisted") == input) << prefix;
        for (int number = 1; number <= 6; ++number)
            fs::remove(piece(number, prefix));
        fs::remove("listed");
        fs::remove("unlisted");
    }
}

// Copies of the pieces arrive one by one in any order, as mail attachments and
// parallel downloads do; their times say only when each came.
TEST_F(CertainJoin, CopiesInAnyOrderJoin)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    struct Order {
        const char* name;
        std::vector<int> numbers;
    };
    for (const Order& order : {Order{"reverse", {6, 5, 4, 3, 2, 1}}, Order{"shuffled", {4, 1, 6, 2, 5, 3}}}) {
        fs::remove_all("copy");
        fs::create_directory("copy");
        int step = 0;
        for (const int number : order.numbers) {
            fs::copy_file(piece(number), "copy/" + piece(number));
            set_time("copy/" + piece(number), ++step);
        }
        const Outcome unlisted = run_join(".", {"copy/part", "copy/unlisted"});
        EXPECT_EQ(unlisted.status, 0) << order.name << ": " << unlisted.err;
        EXPECT_EQ(unlisted.err, no_list("copy/part")) << order.name;
        EXPECT_TRUE(read_file("copy/unlisted") == input) << order.name;
        fs::copy_file("part.sha256", "copy/part.sha256");
        const Outcome listed = run_join(".", {"copy/part", "copy/listed"});
        EXPECT_EQ(listed.status, 0) << order.name << ": " << listed.err;
        EXPECT_TRUE(read_file("copy/listed") == input) << order.name;
        // one of them cut on the way, with the size given: refused all the same
        cut("copy/" + piece(3), 3000);
        const Outcome sized = run_join(".", {"-s", "10000", "copy/part", "copy/sized"});
        EXPECT_EQ(sized.status, 1) << order.name;
        EXPECT_FALSE(fs::exists("copy/sized")) << order.name;
    }
}

struct RefetchCase {
    const char* name;
    std::function<void()> damage; // after the split and its list
    std::string listed_err;       // what the check of the pieces says with the list
    std::string unlisted_err;     // what the join says without it
};

void PrintTo(const RefetchCase& c, std::ostream* os) { *os << c.name; }

class RefetchTest : public Scratch, public ::testing::WithParamInterface<RefetchCase> {};

// Pieces fetched again, newer than the rest, and one of them cut: never a
// short join with status 0. The check and the join are the engine's, in this process.
TEST_P(RefetchTest, ACutPieceIsNeverTheEndOfTheSet)
{
    const RefetchCase& c = GetParam();
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    for (int number = 1; number <= 6; ++number)
        set_time(piece(number), -3600);
    c.damage();
    const engine_answer check = check_pieces_here("part");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(joiner_words(check.lines), c.listed_err);
    fs::remove("part.sha256");
    const engine_answer join = join_here("part", "joined");
    EXPECT_EQ(join.status, 1);
    EXPECT_TRUE(check.drawn.empty() && join.drawn.empty()) << "a message was told, not answered";
    EXPECT_EQ(joiner_words(join.lines), c.unlisted_err);
    EXPECT_FALSE(fs::exists("joined"));
}

INSTANTIATE_TEST_SUITE_P(
    Refetched, RefetchTest,
    ::testing::Values(
        RefetchCase{"PieceOneCut", [] { cut(piece(1), 4000); },
                    message("part0001.pvx: cut short: 4000 of 10000 bytes") + not_as_listed(1),
                    followed(1, "4000 bytes, short of the piece size 10000, so the last piece")},
        RefetchCase{"PiecesOneToThreeWithThreeCut",
                    [] {
                        for (int number = 1; number <= 3; ++number)
                            set_time(piece(number), 0);
                        cut(piece(3), 3000);
                    },
                    message("part0003.pvx: cut short: 3000 of 10000 bytes") + not_as_listed(1),
                    message("part0003.pvx: 3000 bytes, short of the piece size 10000, so the last piece; but "
                            "part0004.pvx follows: a piece cut short, or pieces of an earlier split after the set, " +
                            remedies(3))}),
    [](const ::testing::TestParamInfo<RefetchCase>& param_info) { return std::string(param_info.param.name); });

// A split in place over an older one whose empty last piece had the same name:
// that piece's time never changed, and the set joins.
TEST_F(CertainJoin, ResplitOverAnOldEmptyPieceJoins)
{
    split(mixed_bytes(20000), 10000);
    for (int number = 1; number <= 3; ++number)
        set_time(piece(number), -3600);
    split(input.substr(0, 20000), 10000);
    const Outcome run = run_join(".", {"part", "joined"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file("joined") == input.substr(0, 20000));
}

// A list left from an earlier split of the same sizes: the pieces are fine,
// and the message says the list is what looks wrong.
TEST_F(CertainJoin, StaleListIsSaidToBeAnotherSplits)
{
    split(mixed_bytes(70000).substr(15000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    split(input, 10000);
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    const std::string last_line = "none of the pieces is as part.sha256 lists it: the list looks like another split's; "
                                  "--make-sums -f where the pieces were made writes a new one";
    EXPECT_NE(check.err.find(message(last_line)), std::string::npos) << check.err;
    EXPECT_EQ(check.err.find("fetch those again"), std::string::npos) << check.err;
    // Copied first, as the README copies it, the list is older than every
    // piece: one damaged piece is the piece's fault, whatever the times.
    ASSERT_EQ(run_join(".", {"--make-sums", "-f", "part"}).status, 0);
    set_time("part.sha256", -60);
    change_a_byte(piece(2), 10);
    const Outcome one = run_join(".", {"--check", "part"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, message("part0002.pvx: damaged: its bytes are not the listed ones") + not_as_listed(1));
}

// OUTPUT is never the list the set is checked against, nor a name that the
// next join would take for a piece.
TEST_F(CertainJoin, OutputIsNeverTheListNorAPieceName)
{
    split(input.substr(0, 25000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const std::string list = read_file("part.sha256");
    fs::create_directory("sub");
    struct Case {
        bool force;
        const char* output;
        std::string err;
    };
    for (const Case& c :
         {Case{true, "part.sha256",
               message(
                   "part.sha256: is the list part.sha256 that the set is checked against (by its name or a link); it "
                   "is never replaced")},
          Case{false, "part0004.pvx",
               message("part0004.pvx: a name of the set's own pieces, which a later join "
                       "would take for one: give OUTPUT another name")},
          Case{true, "./part12345.pvx",
               message("./part12345.pvx: a name of the set's own pieces, which a "
                       "later join would take for one: give OUTPUT another name")}}) {
        const engine_answer run = join_here("part", c.output, c.force); // the engine's refusal, in this process
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_EQ(joiner_words(run.lines), c.err);
    }
    // and the program words it so, with its status
    const Outcome run = run_join(".", {"-f", "part", "part.sha256"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("part.sha256: is the list part.sha256 that the set is checked against (by its name or "
                               "a link); it is never replaced"));
    EXPECT_EQ(read_file("part.sha256"), list);
    EXPECT_FALSE(fs::exists("part0004.pvx"));
    // in another folder the name is no piece's
    const Outcome elsewhere = run_join(".", {"part", "sub/part0004.pvx"});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
}

// --make-sums --from certifies only a set that holds every byte of its input.
TEST_F(CertainJoin, MakeSumsFromTheInputRefusesABrokenSet)
{
    split(input, 10000);
    const Outcome whole = run_join(".", {"--make-sums", "--from", "in.bin", "part"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "part.sha256: the sums of 6 pieces, 55000 bytes, each in.bin's own\n");
    EXPECT_EQ(run_join(".", {"--check", "part"}).status, 0);
    fs::remove("part.sha256");
    // a piece of another input, of the right size
    write_file(piece(4), mixed_bytes(10000));
    const Outcome other = run_join(".", {"--make-sums", "--from=in.bin", "part"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, message("part0004.pvx: its bytes are not in.bin's bytes 30001 to 40000"));
    EXPECT_FALSE(fs::exists("part.sha256"));
    // a set that stops short of its input's end
    split(input, 10000);
    fs::remove(piece(6));
    write_file(piece(5), read_file(piece(5)).substr(0, 100));
    const Outcome short_set = run_join(".", {"--make-sums", "--from", "in.bin", "part"});
    EXPECT_EQ(short_set.status, 1);
    EXPECT_EQ(short_set.err, message("in.bin: 55000 bytes, but the set stops short of its end, at 40100: a split that "
                                     "failed part way, or the pieces of another input"));
    EXPECT_FALSE(fs::exists("part.sha256"));
}

#ifndef _WIN32
// A split that failed part way, at a file size limit, leaves a set that
// sizes alone would take; --make-sums --from does not.
TEST_F(CertainJoin, MakeSumsFromAfterAFailedSplit)
{
    write_file("in.bin", mixed_bytes(45000));
    write_file("parvex.txt", "in.bin\n10000\npart\n");
    const Outcome split_run = run_parvex(".", 4096);
    ASSERT_NE(split_run.out.find("can't write part0001.pvx."), std::string::npos) << split_run.out;
    const Outcome made = run_join(".", {"--make-sums", "--from", "in.bin", "part"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, message("in.bin: 45000 bytes, but the set stops short of its end, at 4096: a split that failed "
                                "part way, or the pieces of another input"));
    EXPECT_FALSE(fs::exists("part.sha256"));
}

// What is no list is refused at once: a device or a file of junk at its
// first line, however long it is, and a FIFO with no writer as empty.
TEST_F(CertainJoin, ListThatIsNoListIsRefusedAtOnce)
{
    split(input, 10000);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    {
        const int fd = open("junk", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{2} << 30), 0); // 2 GiB, all of it hole
        close(fd);
    }
    write_file("lines", std::string(1000, 'x') + "\n" + mixed_bytes(100000));
    struct Case {
        const char* list;
        std::string err;
    };
    for (const Case& c : {Case{"/dev/zero", message("/dev/zero:1: longer than any line of a list of SHA-256 sums")},
                          Case{"fifo", message("fifo: lists no piece")}, // with no writer, read at once: empty
                          Case{"junk", message("junk:1: longer than any line of a list of SHA-256 sums")},
                          Case{"lines", message("lines:1: not a line of a list of SHA-256 sums")}}) {
        const engine_answer run = check_pieces_here("part", c.list); // the engine's refusal, in this process
        EXPECT_EQ(run.status, 1) << c.list;
        EXPECT_EQ(joiner_words(run.lines), c.err);
    }
}

// 10002 pieces listed as a glob orders them (part10000.pvx after part1000.pvx),
// as `sha256sum part*.pvx` writes them.
TEST_F(CertainJoin, ListInGlobOrderIsRead)
{
    if (std::system("sha256sum --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs sha256sum (coreutils)";
    split(input.substr(0, 10001), 1);
    ASSERT_EQ(std::system("sha256sum part*.pvx > part.sha256"), 0);
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 0) << check.err.substr(0, 300);
    EXPECT_EQ(check.out, "10002 pieces, 10001 bytes, piece size 1, each as part.sha256 lists it\n");
}

// A prefix with a backslash: sha256sum -c reads the list that --make-sums
// writes, and the joiner reads sha256sum's.
TEST_F(CertainJoin, BackslashPrefixAgreesWithSha256sum)
{
    if (std::system("sha256sum --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs sha256sum (coreutils)";
    split(input.substr(0, 25000), 10000, "a\\b");
    ASSERT_EQ(run_join(".", {"--make-sums", "a\\b"}).status, 0);
    EXPECT_EQ(std::system("sha256sum --quiet -c 'a\\b.sha256'"), 0);
    ASSERT_EQ(std::system("sha256sum 'a\\b0001.pvx' 'a\\b0002.pvx' 'a\\b0003.pvx' > theirs"), 0);
    EXPECT_EQ(read_file("a\\b.sha256"), read_file("theirs"));
    const Outcome check = run_join(".", {"--check", "--sums", "theirs", "a\\b"});
    EXPECT_EQ(check.status, 0) << check.err;
}

// The pieces are looked up and opened from their folder as the join found
// it: a folder moved away part-way still gives the pieces that were looked
// up, with a list and without, not a piece gone missing.
TEST_F(CertainJoin, FolderMovedDuringTheJoinStillGivesItsPieces)
{
    fs::create_directory("in");
    split(input, 10000, "in/part");
    const Start how = with_faults({"WHEN_OPENED=part0002.pvx", "RENAME=in:moved"});
    for (const bool listed : {false, true}) {
        if (listed) {
            ASSERT_EQ(run_join(dir, {"--make-sums", "in/part"}).status, 0);
        }
        const Outcome run = join_to_null({"in/part", "joined"}, how);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, listed ? "" : no_list("in/part"));
        EXPECT_TRUE(fs::exists("moved") && !fs::exists("in"));
        EXPECT_TRUE(read_file("joined") == input);
        fs::rename("moved", "in");
        fs::remove("joined");
    }
}

// A piece rewritten during the join with its time set back, as cp -p and
// rsync -t leave it: its change time tells, with or without a list.
TEST_F(CertainJoin, PieceRewrittenWithItsTimeSetBackIsRefused)
{
    split(input, 10000);
    const Start how = with_faults({"WHEN_OPENED=part0002.pvx", "REWRITE=part0003.pvx", "KEEP_TIME=1"});
    const Outcome run = join_to_null({"part", "joined"}, how);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("part0003.pvx: changed during the join"));
    EXPECT_FALSE(fs::exists("joined"));
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const Outcome streamed = join_to_null({"part", "-"}, how);
    EXPECT_EQ(streamed.status, 1);
    EXPECT_EQ(streamed.err, message("part0003.pvx: changed during the join"));
}

// Runs the joiner with its standard output on a pipe: what came through it
// (out), what it said and its status.
Outcome join_into_a_pipe(const std::vector<std::string>& arguments)
{
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    int err_read = -1;
    const pid_t child = start_join_reading_err(arguments, pipe_ends[1], err_read);
    close(pipe_ends[1]);
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    Outcome run = finish_join(child, err_read);
    run.out = out;
    return run;
}

// With a list, a stream is summed as it goes: a damaged piece ends the join
// with status 1, and the message says what has gone out.
TEST_F(CertainJoin, StreamStopsAtADamagedPiece)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    change_a_byte(piece(3), 500);
    const Outcome run = join_into_a_pipe({"part", "-"});
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 1);
    // The sums are made beside the copy, so a few pieces after the damaged one
    // may have gone out before it is found; the message says which.
    std::string pieces;
    int last = 0;
    while (last < 6 && pieces.size() < out.size())
        pieces += read_file(piece(++last));
    EXPECT_GE(last, 3);
    EXPECT_TRUE(out == pieces) << out.size();
    EXPECT_EQ(run.err, message("part0003.pvx: damaged: its bytes are not the listed ones") +
                           message("standard output: the join stopped after " + piece(last) +
                                   ": the bytes of the pieces up to it have gone out, part0003.pvx's among them, and "
                                   "what was written is not the set"));
}

// Standard output and error closed: OUTPUT never takes their descriptors, so
// the progress lines go nowhere and OUTPUT holds the set alone.
TEST_F(CertainJoin, ClosedStandardDescriptorsStayOutOfOutput)
{
    split(input.substr(0, 25000), 10000);
    const pid_t child = start_join({"-v", "part", "joined"}, -1, -1);
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(read_file("joined") == input.substr(0, 25000)) << read_file("joined").size();
}

// /dev/stdout and its like, onto a pipe, are written through the descriptor,
// as - is; and standard output appended to the list is refused.
TEST_F(CertainJoin, NamesOfStandardOutputOntoAPipe)
{
    split(input.substr(0, 25000), 10000);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const Outcome run = join_into_a_pipe({"part", name});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_TRUE(run.out == input.substr(0, 25000)) << name;
    }
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const std::string list = read_file("part.sha256");
    const int appended = open("part.sha256", O_WRONLY | O_APPEND);
    ASSERT_GE(appended, 0);
    const Outcome run = join_with_output({"part", "-"}, appended);
    close(appended);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("standard output is the list part.sha256 that the set is checked against"));
    EXPECT_EQ(read_file("part.sha256"), list);
}

// Where no thread can be made beside the main one, the main one does the work.
TEST_F(CertainJoin, NoThreadsToBeHad)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    Start how;
    how.limits = {{RLIMIT_NPROC, 1}};
    how.environment = {"ASAN_OPTIONS=detect_leaks=0"}; // the leak check at the end needs a thread of its own
    if (geteuid() == 0) {
        // The limit binds no root: the joiner runs as nobody, in this folder,
        // from a copy here, as the build may lie in a folder only root may enter.
        if (const std::string closed = closed_above(dir); !closed.empty())
            GTEST_SKIP() << closed << " is closed to other users, so nobody cannot reach the scratch folder";
        how.user = 65534;
        how.program = dir + "/file-parvex-join";
        fs::copy_file(FILE_PARVEX_JOIN_PATH, how.program);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"part", "joined"},
          std::vector<std::string>{"--make-recovery", "2", "part"}}) {
        const Outcome run = join_to_null(arguments, how);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, how.user != 0 ? writers_unknown() : "");
    }
    EXPECT_TRUE(read_file("joined") == input);
    fs::remove(piece(3));
    const Outcome repaired = join_to_null({"--repair", "part"}, how);
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.err, (how.user != 0 ? writers_unknown() : "") + message("part0003.pvx: missing"));
    EXPECT_TRUE(read_file(piece(3)) == input.substr(20000, 10000));
}

// A verified join that cannot write all of OUTPUT ends at once, though the
// sum of the piece it was writing waits for bytes that never come, and
// leaves nothing.
TEST_F(CertainJoin, VerifiedJoinThatCannotWriteLeavesNothing)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const auto before = files_in(".");
    const Outcome run = run_join(".", {"part", "joined"}, 25000);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("joined: File too large"));
    EXPECT_TRUE(files_in(".") == before) << "the folder changed";
}

// A set still being written, as file-parvex writes it from a stream fed
// slowly: its last piece so far is short, and sizes alone would take it
// for the set's end. No command takes it while a writer has it open.
TEST_F(CertainJoin, SetStillBeingWrittenIsNotJoined)
{
    const std::string stream = mixed_bytes(300000);
    const std::size_t fed = 262144; // the splitter's block: it writes what it has read once the block is full
    const int open_piece = static_cast<int>(fed / 10000) + 1;
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    write_file("parvex.txt", "fifo\n10000\npart\n");
    const pid_t splitter = fork();
    ASSERT_GE(splitter, 0);
    if (splitter == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(FILE_PARVEX_PATH, FILE_PARVEX_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    const int feed = open("fifo", O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, stream.data(), fed), static_cast<ssize_t>(fed));
    // Pieces 1 to 26 are whole once piece 27 is there, open and empty: its bytes wait for the block to fill.
    const std::string last = piece(open_piece);
    for (int tries = 0; tries < 1000 && !fs::exists(last); ++tries)
        usleep(10000);
    ASSERT_TRUE(fs::exists(last));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"part", "joined"}, std::vector<std::string>{"--check", "part"},
          std::vector<std::string>{"--make-sums", "part"}}) {
        const Outcome run = run_join(".", command);
        EXPECT_EQ(run.status, 1) << command[0];
        EXPECT_NE(run.err.find(message(last + ": still being written by another program")), std::string::npos)
            << command[0] << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists("joined"));
    EXPECT_FALSE(fs::exists("part.sha256"));
    ASSERT_EQ(write(feed, stream.data() + fed, stream.size() - fed), static_cast<ssize_t>(stream.size() - fed));
    close(feed);
    int status = 0;
    ASSERT_EQ(waitpid(splitter, &status, 0), splitter);
    const Outcome run = run_join(".", {"part", "joined"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file("joined") == stream);
}

// A set with its list and recovery pieces, one of whose pieces another
// program holds open to write it: every command that reads the pieces
// refuses, names the writer, advises no repair, and changes nothing.
TEST_F(CertainJoin, WriterIsNamedByEveryCommand)
{
    write_file("in", mixed_bytes(50000));
    ASSERT_EQ(run_split({"-q", "-b", "10000", "--recovery", "2", "in", "part"}).status, 0);
    const int writer = open(piece(5).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    const std::map<std::string, std::string> before = files_in(".");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"part", "joined"}, std::vector<std::string>{"--check", "part"},
          std::vector<std::string>{"--repair", "part"}, std::vector<std::string>{"--make-sums", "-f", "part"},
          std::vector<std::string>{"--make-recovery", "1", "-f", "part"}}) {
        const Outcome run = run_join(".", command);
        EXPECT_EQ(run.status, 1) << command[0];
        EXPECT_NE(run.err.find(message(piece(5) + ": still being written by another program").substr(0, 60)),
                  std::string::npos)
            << command[0] << ": " << run.err;
        EXPECT_EQ(run.err.find("--repair rebuilds them"), std::string::npos) << command[0] << ": " << run.err;
        EXPECT_EQ(run.err.find("fetch"), std::string::npos) << command[0] << ": " << run.err;
        EXPECT_TRUE(files_in(".") == before) << command[0] << " changed the set";
    }
    close(writer);
    EXPECT_EQ(run_join(".", {"--check", "-q", "part"}).status, 0);
}

// A user who may take no lease on the pieces (not their owner, no
// CAP_LEASE) cannot tell a writer: every command says so once.
TEST_F(CertainJoin, WritersThatCannotBeRuledOutAreSaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the joiner as another user than the pieces' owner";
    if (const std::string closed = closed_above(dir); !closed.empty())
        GTEST_SKIP() << closed << " is closed to other users, so nobody cannot reach the scratch folder";
    write_file("in", mixed_bytes(50000));
    ASSERT_EQ(run_split({"-q", "-b", "10000", "--recovery", "1", "in", "part"}).status, 0);
    const Start nobody = as_nobody(dir);
    const std::string note = writers_unknown();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"--repair", "part"},
          std::vector<std::string>{"part", "-"}}) {
        const Outcome run = join_to_null(command, nobody);
        EXPECT_EQ(run.status, 0) << command[0] << ": " << run.err;
        EXPECT_EQ(run.err, note) << command[0];
    }
    EXPECT_EQ(run_join(".", {"--check", "part"}).err, "") << "root may take a lease: nothing to say";
}

// The hidden new files of a run killed before they took their names say
// which program made them, and go with the next run of any command on that
// set; one named so that is no regular file of the set's owner is left
// alone, and named.
TEST_F(CertainJoin, FilesLeftByAKilledRunGoWithTheNextRun)
{
    write_file("in", mixed_bytes(5000));
    Start killed = with_faults({"NO_UNNAMED_FILES=1", "KILL_AT_NAMING=1"});
    killed.program = FILE_PARVEX_SPLIT_PATH;
    EXPECT_EQ(join_to_null({"-q", "-b", "1000", "in", "p"}, killed).status, -1) << "the split was not killed";
    std::vector<std::string> hidden;
    const std::regex of_the_split(R"(\.p0001\.pvx\.file-parvex-split-([0-9]+)-[0-9]+)");
    std::smatch match;
    std::string process;
    for (const auto& [name, bytes] : files_in("."))
        if (std::regex_match(name, match, of_the_split)) {
            hidden.push_back(name);
            process = match[1];
        }
    ASSERT_EQ(hidden.size(), 1U) << "the killed split left no hidden piece that says it is its own";
    const std::string decoy = ".p0002.pvx.file-parvex-split-" + process + "-1";
    fs::create_symlink("in", decoy);
    const Outcome check = run_join(".", {"--check", "p"});
    EXPECT_FALSE(fs::exists(hidden.front())) << "the next run left it";
    EXPECT_TRUE(fs::is_symlink(decoy)) << "a link named so was removed";
    EXPECT_NE(check.err.find(message(decoy + ": named as a new file of p0002.pvx that a killed run left, but not a "
                                             "regular file of one link and of the set's owner, nor removed: left "
                                             "alone")),
              std::string::npos)
        << check.err;
    fs::remove(decoy);
    EXPECT_EQ(join_to_null({"-q", "-b", "1000", "in", "p"}, killed).status, -1);
    ASSERT_EQ(run_split({"-q", "-f", "-b", "1000", "in", "p"}).status, 0);
    for (const auto& [name, bytes] : files_in("."))
        EXPECT_EQ(name.find(".file-parvex"), std::string::npos) << name << " is left after the split that followed";
}

// The list's name is the set's own: a symbolic link there is replaced by
// the repair that writes the list again, never written through, and the
// new list takes nothing of the link's target; a FIFO there, held open by
// another program, is refused at once, never waited on.
TEST_F(CertainJoin, ListNameThatIsNoFileIsNeitherFollowedNorWaitedOn)
{
    write_file("in", mixed_bytes(5000));
    ASSERT_EQ(run_split({"-q", "-b", "1000", "--recovery", "1", "in", "part"}).status, 0);
    write_file("secret", "not the set's\n");
    ASSERT_EQ(chmod("secret", 0600), 0);
    fs::remove("part.sha256");
    fs::create_symlink("secret", "part.sha256");
    const Outcome repair = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(read_file("secret"), "not the set's\n");
    EXPECT_FALSE(fs::is_symlink("part.sha256"));
    EXPECT_EQ(run_join(".", {"--check", "-q", "part"}).status, 0);
    fs::remove("part.sha256");
    ASSERT_EQ(mkfifo("part.sha256", 0600), 0);
    const int held = open("part.sha256", O_RDWR | O_NONBLOCK); // a writer that sends nothing
    ASSERT_GE(held, 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"part", "joined"}}) {
        const Outcome run = join_to_null(command, with_faults({}));
        EXPECT_EQ(run.status, 1) << command[0];
        EXPECT_NE(run.err.find(message("part.sha256: not a regular file")), std::string::npos) << run.err;
    }
    close(held);
}

// Another program's write lease on the list is named as such, never as
// "Resource temporarily unavailable", and not waited for.
TEST_F(CertainJoin, LeaseOfAnotherProgramIsNamed)
{
    write_file("in", mixed_bytes(5000));
    ASSERT_EQ(run_split({"-q", "-b", "1000", "in", "part"}).status, 0);
    const auto before = std::signal(SIGIO, SIG_IGN); // the lease's break is told by SIGIO, which would end this test
    const int held = open("part.sha256", O_RDONLY);
    ASSERT_GE(held, 0);
    if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
        close(held);
        std::signal(SIGIO, before);
        GTEST_SKIP() << "no write lease to be had here: " << std::strerror(errno);
    }
    const Outcome check = run_join(".", {"--check", "part"});
    fcntl(held, F_SETLEASE, F_UNLCK);
    close(held);
    std::signal(SIGIO, before);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, message("part.sha256: held by another program"));
}

// -q says nothing but errors: a repair that succeeds says nothing, though it
// found a piece missing and one damaged; one that fails says why.
TEST_F(CertainJoin, QuietRepairSaysOnlyWhyItFailed)
{
    write_file("in", mixed_bytes(50000));
    ASSERT_EQ(run_split({"-q", "-b", "10000", "--recovery", "2", "in", "part"}).status, 0);
    fs::remove(piece(5));
    std::string bytes = read_file(piece(2));
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    write_file(piece(2), bytes);
    const Outcome repaired = run_join(".", {"-q", "--repair", "part"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.err, "");
    EXPECT_EQ(repaired.out, "");
    for (const int number : {1, 2, 3})
        fs::remove(piece(number));
    const Outcome failed = run_join(".", {"-q", "--repair", "part"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("--repair needs 1 more"), std::string::npos) << failed.err;
}

// A folder swapped for another while a command runs changes nothing: the
// join's OUTPUT beside the pieces and the repair's rebuilt piece are made
// in the folder the set was found in, whatever its name leads to by then.
TEST_F(CertainJoin, FolderSwappedDuringTheRunChangesNothing)
{
    write_file("in", mixed_bytes(50000));
    fs::create_directories("s");
    fs::create_directories("elsewhere");
    ASSERT_EQ(run_split({"-q", "-b", "10000", "--recovery", "1", "in", "s/x"}).status, 0);
    // Once the list is opened, as the set is found, s and elsewhere trade places: s/ is then the other folder.
    const Start swapped = with_faults({"WHEN_OPENED=x.sha256", "EXCHANGE=s:elsewhere"});
    const Outcome joined = join_to_null({"-q", "s/x", "s/out"}, swapped);
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(fs::exists("elsewhere/out")) << "OUTPUT is not beside the pieces it was joined from";
    EXPECT_FALSE(fs::exists("s/out")) << "OUTPUT was made in the folder swapped in";
    ASSERT_EQ(std::rename("s", "swap") || std::rename("elsewhere", "s") || std::rename("swap", "elsewhere"), 0);
    fs::remove("s/out");
    fs::remove("s/x0002.pvx");
    const Outcome repaired = join_to_null({"-q", "--repair", "s/x"}, swapped);
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(fs::exists("elsewhere/x0002.pvx")) << "the rebuilt piece is not beside the set's others";
    EXPECT_FALSE(fs::exists("s/x0002.pvx")) << "the rebuilt piece was made in the folder swapped in";
}

// A rebuilt piece keeps the holes that it had: a piece of a sparse set,
// lost, is made again of its zeros without writing them, as the split cut it.
TEST_F(CertainJoin, RebuiltPieceOfASparseSetKeepsItsHoles)
{
    constexpr off_t total = off_t{192} << 20;
    const int sparse = open("in", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(sparse, 0);
    const std::string data = mixed_bytes(1 << 20);
    ASSERT_EQ(pwrite(sparse, data.data(), data.size(), off_t{100} << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(sparse, total), 0);
    close(sparse);
    ASSERT_EQ(run_split({"-q", "-b", "64M", "--recovery", "1", "in", "part"}).status, 0);
    struct stat cut {};
    ASSERT_EQ(stat(piece(1).c_str(), &cut), 0);
    if (cut.st_blocks * 512 >= (off_t{1} << 20))
        GTEST_SKIP() << "this file system keeps no holes in the pieces the split cuts";
    fs::remove(piece(1));
    const Outcome repaired = run_join(".", {"-q", "--repair", "part"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    struct stat rebuilt {};
    ASSERT_EQ(stat(piece(1).c_str(), &rebuilt), 0);
    EXPECT_EQ(rebuilt.st_size, off_t{64} << 20);
    EXPECT_LT(rebuilt.st_blocks * 512, off_t{1} << 20) << "the rebuilt piece's zeros were written";
    EXPECT_EQ(run_join(".", {"--check", "-q", "part"}).status, 0);
}

// Every piece damaged, and the recovery pieces made of the list: the list is
// never called another split's, nor a new list advised (which would list
// the damage and make the recovery pieces another set's); the repair is.
TEST_F(CertainJoin, DamageInEveryPieceIsNoOtherSplitsList)
{
    write_file("in", mixed_bytes(29999)); // three pieces, every one of them with bytes to damage
    ASSERT_EQ(run_split({"-q", "-b", "10000", "--recovery", "3", "in", "part"}).status, 0);
    for (const int number : {1, 2, 3}) {
        std::string bytes = read_file(piece(number));
        bytes[500] = static_cast<char>(bytes[500] ^ 1);
        write_file(piece(number), bytes);
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"part", "joined"}}) {
        const Outcome run = run_join(".", command);
        EXPECT_EQ(run.status, 1) << command[0];
        EXPECT_EQ(run.err.find("another split's"), std::string::npos) << command[0] << ": " << run.err;
        EXPECT_EQ(run.err.find("--make-sums"), std::string::npos) << command[0] << ": " << run.err;
        EXPECT_NE(run.err.find("--repair rebuilds them"), std::string::npos) << command[0] << ": " << run.err;
    }
    EXPECT_NE(run_join(".", {"--check", "part"}).err.find("the pieces are damaged, not the list"), std::string::npos);
    ASSERT_EQ(run_join(".", {"-q", "--repair", "part"}).status, 0);
    EXPECT_EQ(run_join(".", {"--check", "-q", "part"}).status, 0);
}

// A piece that cannot be opened is named with its reason, never counted as damaged.
TEST_F(CertainJoin, UnreadablePieceIsNotCalledDamaged)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const Outcome run = join_to_null({"--check", "part"}, with_faults({"FAIL_OPEN=part0004.pvx"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("part0004.pvx: Too many open files") +
                           message("1 of 6 pieces could not be read, so they are neither known whole nor damaged: "
                                   "check them again once they can be"));
}
#endif

} // namespace
