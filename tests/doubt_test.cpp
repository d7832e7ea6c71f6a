// Sets in doubt: a set with a gap, a grown piece, a list made by hand over
// left-overs or cut to its first lines is refused, with or without a list,
// and no advice the refusal gives leads to a join that exits 0 with other
// bytes than the input's.
#include "join_helpers.h"
#include "scratch.h"

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: sets in doubt, refused with advice that leads to no wrong join.
using Doubt = Scratch;

// 50000 bytes in pieces of 10000: five full pieces and an empty sixth.
const std::string input = mixed_bytes(50000);

// The first count lines of the list of the set of prefix "part".
void keep_lines(std::size_t count)
{
    std::istringstream lines(read_file("part.sha256"));
    std::string kept;
    for (std::string line; count > 0 && std::getline(lines, line); --count)
        kept += line + "\n";
    write_file("part.sha256", kept);
}

struct DoubtCase {
    const char* name;
    std::function<void()> make; // after the split of input, with no list
    std::string err;            // what the join says
    std::string truth;          // the bytes a join may give with status 0: the last split's input
};

void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

class DoubtTest : public Scratch, public ::testing::WithParamInterface<DoubtCase> {};

// The join, --check and --make-sums refuse the set alike, and leave nothing;
// every --count N the message offers, followed, joins the input or refuses.
TEST_P(DoubtTest, RefusedAndNoAdviceJoinsOtherBytes)
{
    const DoubtCase& c = GetParam();
    split(input, 10000);
    c.make();
    const auto before = files_in(".");
    const Outcome join = run_join(".", {"part", "joined"});
    EXPECT_EQ(join.status, 1);
    EXPECT_EQ(join.err, c.err);
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, c.err);
    EXPECT_EQ(check.out, "");
    if (!fs::exists("part.sha256")) {
        const Outcome sums = run_join(".", {"--make-sums", "part"});
        EXPECT_EQ(sums.status, 1);
        EXPECT_EQ(sums.err, c.err);
    }
    EXPECT_TRUE(files_in(".") == before) << "the folder changed";
    const std::regex count_advice("--count ([0-9]+)");
    for (std::sregex_iterator at(c.err.begin(), c.err.end(), count_advice), end; at != end; ++at) {
        const Outcome followed = run_join(".", {"--count", (*at)[1].str(), "part", "followed"});
        if (followed.status == 0) {
            EXPECT_TRUE(read_file("followed") == c.truth) << "--count " << (*at)[1].str() << " joined other bytes";
        }
        fs::remove("followed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Doubts, DoubtTest,
    ::testing::Values(
        DoubtCase{"TwoPiecesLostAfterTheFirst",
                  [] {
                      fs::remove(piece(2));
                      fs::remove(piece(3));
                  },
                  gap("part0002.pvx to part0003.pvx", 4, 6), input},
        DoubtCase{"PieceCutAndTheNextLost",
                  [] {
                      cut(piece(3), 4000);
                      fs::remove(piece(4));
                  },
                  gap("part0004.pvx", 5, 6), input},
        DoubtCase{"PieceOneEmptiedAndTheNextLost",
                  [] {
                      cut(piece(1), 0);
                      fs::remove(piece(2));
                  },
                  gap("part0002.pvx", 3, 6), input},
        // a cut piece is never called full
        DoubtCase{"PieceOneCutAndTheNextLost",
                  [] {
                      cut(piece(1), 3000);
                      fs::remove(piece(2));
                  },
                  gap("part0002.pvx", 3, 6), input},
        DoubtCase{"GapsOfManyRuns",
                  [] {
                      for (const int number : {2, 3, 5})
                          fs::remove(piece(number));
                      write_file(piece(9), "");
                      write_file(piece(12), "");
                  },
                  gap("part0002.pvx to part0003.pvx, part0005.pvx, part0007.pvx to part0008.pvx, part0010.pvx to "
                      "part0011.pvx",
                      4, 12),
                  input},
        DoubtCase{"PieceOneGrown", [] { write_file(piece(1), read_file(piece(1)) + "x"); },
                  message("part0001.pvx: 10001 bytes, longer than part0002.pvx, 10000 bytes: a piece that grew, or a "
                          "set of one piece in front of an earlier split's, which sizes alone cannot tell apart. Give "
                          "the list of sums made where the pieces were made (--sums), or fetch part0001.pvx again"),
                  input},
        DoubtCase{"PieceTwoGrown", [] { write_file(piece(2), read_file(piece(2)) + "x"); },
                  message("part0002.pvx: 10001 bytes, longer than the piece size 10000"), input},
        // a set of three pieces of 25000 bytes split over it: --count 3 is the way out
        DoubtCase{"ResplitOverALongerSet", [] { split(input.substr(0, 25000), 10000); },
                  followed(3, "5000 bytes, short of the piece size 10000, so the last piece"), input.substr(0, 25000)},
        // the last piece of the set, empty, lost: what is left is all full pieces
        DoubtCase{"EmptyLastPieceLost", [] { fs::remove(piece(6)); },
                  message("part0006.pvx: missing after the full piece part0005.pvx: a piece of the set is lost"),
                  input}),
    [](const ::testing::TestParamInfo<DoubtCase>& param_info) { return std::string(param_info.param.name); });

struct ListCase {
    const char* name;
    std::function<void()> make; // after the split of input and its list
    std::string err;            // what --check and the join say
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListDoubtTest : public Scratch, public ::testing::WithParamInterface<ListCase> {};

// A list is trusted only where the pieces it names hold together as a split.
TEST_P(ListDoubtTest, ListOfNoSplitIsRefused)
{
    const ListCase& c = GetParam();
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    c.make();
    const auto before = files_in(".");
    const Outcome join = run_join(".", {"part", "joined"});
    EXPECT_EQ(join.status, 1);
    EXPECT_EQ(join.err, c.err);
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, c.err);
    EXPECT_TRUE(files_in(".") == before) << "the folder changed";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListDoubtTest,
    ::testing::Values(
        // sha256sum part*.pvx over a split of 3 pieces in a folder that held 6
        ListCase{"HandMadeOverLeftOvers",
                 [] {
                     const std::string old_list = read_file("part.sha256");
                     split(input.substr(0, 25000), 10000);
                     fs::remove("part.sha256");
                     ASSERT_EQ(run_join(".", {"--make-sums", "--count", "3", "part"}).status, 0);
                     write_file("part.sha256", read_file("part.sha256") + old_list.substr(3 * (64 + 2 + 12 + 1)));
                 },
                 message("part.sha256: lists part0003.pvx, 5000 bytes, short of the piece size 10000, with pieces "
                         "after it, which no split makes: a list of the pieces of more than one split; --make-sums -f "
                         "where the pieces were made writes a new one")},
        ListCase{"CutToItsFirstLine", [] { keep_lines(1); },
                 message("part.sha256: its last piece, part0001.pvx, is as long as part0002.pvx beside it, 10000 "
                         "bytes, so a full one, which a split's last piece never is: the list has lost its last "
                         "lines, or is another set's")},
        ListCase{"CutToThreeLines", [] { keep_lines(3); },
                 message("part.sha256: its last piece, part0003.pvx, is a full one of 10000 bytes, which a split's "
                         "last piece never is: the list has lost its last lines, or is another set's")}),
    [](const ::testing::TestParamInfo<ListCase>& param_info) { return std::string(param_info.param.name); });

// A list of one line over a set of one short piece, with an earlier split's
// longer piece 2 beside it, is whole: the piece after it is left out.
TEST_F(Doubt, OneLineListOfAShortPieceIsWhole)
{
    split(input, 10000);
    split(input.substr(0, 3000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "--count", "1", "part"}).status, 0);
    const Outcome join = run_join(".", {"part", "joined"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err, message("left out 5 pieces after the set, not in part.sha256: part0002.pvx to part0006.pvx"));
    EXPECT_TRUE(read_file("joined") == input.substr(0, 3000));
}

// Every name by which sha256sum -c reads a piece is that piece: with a folder
// part from the working folder, ./ forms, and absolute names; a name with a
// folder part of another folder is no piece of the set.
TEST_F(Doubt, ListNamesWithFoldersAreThePiecesTheyLeadTo)
{
    fs::create_directories("sub/other");
    split(input.substr(0, 25000), 10000, "sub/part");
    ASSERT_EQ(run_join(".", {"--make-sums", "sub/part"}).status, 0);
    const std::string bare = read_file("sub/part.sha256");
    const std::string here = fs::current_path().generic_string();
    const auto with_folder = [&bare](const std::string& folder) {
        std::string list;
        std::istringstream lines(bare);
        for (std::string line; std::getline(lines, line);)
            list += line.substr(0, 66) + folder + line.substr(66) + "\n";
        return list;
    };
    struct Form {
        const char* name;
        std::string list;
        std::string from; // the working folder, as sha256sum -c would be run
    };
    for (const Form& form :
         {Form{"from the folder above", with_folder("sub/"), "."}, Form{"absolute", with_folder(here + "/sub/"), "."},
          Form{"dot forms", with_folder("././"), "sub"}, Form{"folder and back", with_folder("other/../"), "sub"}}) {
        write_file("list", form.list);
        const std::string list = (fs::path(here) / "list").generic_string();
        const std::string prefix = form.from == "." ? "sub/part" : "part";
        const Outcome check = run_join(form.from, {"--check", "--sums", list, prefix});
        EXPECT_EQ(check.status, 0) << form.name << ": " << check.err;
#ifndef _WIN32
        if (std::system("sha256sum --version > /dev/null 2>&1") == 0) {
            const std::string command = "cd '" + form.from + "' && sha256sum --quiet -c '" + list + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << form.name;
        }
#endif
    }
    write_file("list", with_folder("sub/other/"));
    const Outcome other = run_join(".", {"--check", "--sums", "list", "sub/part"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err,
              message("list:1: names sub/other/part0001.pvx, which is no piece of sub/part: a list of another set?"));
}

// OUTPUT never takes the name of the set's list or of one of its recovery
// pieces, whether or not there is one: a later join or repair would read it.
TEST_F(Doubt, OutputIsNeverTheListsNameNorARecoveryPieces)
{
    split(input.substr(0, 25000), 10000);
    for (const std::string name : {"part.sha256", "part.r001.pvr", "./part.r1234.pvr"}) {
        const Outcome run = run_join(".", {"part", name});
        EXPECT_EQ(run.status, 1) << name;
        const std::string what = name.find(".sha256") != std::string::npos
                                     ? "the name of the set's list of sums, which a later join would read as its list"
                                     : "a name of the set's recovery pieces, which a later repair would read as one";
        EXPECT_EQ(run.err, message(name + ": " + what + ": give OUTPUT another name"));
        EXPECT_FALSE(fs::exists(name));
    }
    // names that are no recovery piece's are OUTPUT's to take
    for (const std::string name : {"part.r01.pvr", "part.r001.pvx", "part.sha256.txt"}) {
        const Outcome run = run_join(".", {"part", name});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        fs::remove(name);
    }
}

#ifndef _WIN32
// Standard output closed at the start: - and its names, and --check, fail
// as cat does, and nothing goes to the descriptor's stand-in.
TEST_F(Doubt, ClosedStandardOutputFails)
{
    split(input.substr(0, 25000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"part", "-"}, std::vector<std::string>{"part", "/dev/stdout"},
          std::vector<std::string>{"part", "/dev/fd/1"}, std::vector<std::string>{"--check", "part"},
          std::vector<std::string>{"--make-recovery", "1", "part"}}) {
        int err_read = -1;
        const pid_t child = start_join_reading_err(arguments, -1, err_read);
        const Outcome run = finish_join(child, err_read);
        EXPECT_EQ(run.status, 1) << arguments.front();
        EXPECT_EQ(run.err, message("standard output is closed")) << arguments.front();
    }
    EXPECT_FALSE(fs::exists("part.r001.pvr"));
}

// A FIFO renamed over a piece after the set was looked up is a piece changed
// since, told at once, never waited on: with a list and without, into a file
// and onto a pipe, and by --check.
TEST_F(Doubt, FifoRenamedOverAPieceIsToldAtOnce)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const Start how = with_faults({"WHEN_OPENED=part0002.pvx", "RENAME=fifo:part0003.pvx"});
    Start one_thread = how; // --check sums on one thread, so that piece 3 is opened after piece 2
    one_thread.limits = {{RLIMIT_NOFILE, 9}};
    struct Case {
        const char* name;
        bool listed;
        std::vector<std::string> arguments;
        const Start& start;
    };
    for (const Case& c :
         {Case{"by sizes", false, {"part", "joined"}, how}, Case{"listed", true, {"part", "joined"}, how},
          Case{"listed, onto a pipe", true, {"part", "-"}, how},
          Case{"checked", true, {"--check", "part"}, one_thread}}) {
        split(input, 10000);
        if (c.listed)
            ASSERT_EQ(run_join(".", {"--make-sums", "-f", "part"}).status, 0);
        else
            fs::remove("part.sha256");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        int err_read = -1;
        const pid_t child = start_join_reading_err(c.arguments, out[1], err_read, c.start);
        close(out[1]);
        const Outcome run = finish_join(child, err_read);
        close(out[0]);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_NE(run.err.find(message("part0003.pvx: changed since it was looked up")), std::string::npos)
            << c.name << ": " << run.err;
        EXPECT_FALSE(fs::exists("joined")) << c.name;
        fs::remove(piece(3));
        ASSERT_EQ(mkfifo("fifo", 0600), 0);
    }
}

// A FIFO named like a recovery piece is never opened: --check of a set with
// a piece lost tells what the whole one rebuilds, and --repair says the FIFO
// is not used, and rebuilds.
TEST_F(Doubt, FifoNamedLikeARecoveryPieceIsNotWaitedOn)
{
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "1", "part"}).status, 0);
    ASSERT_EQ(mkfifo("part.r002.pvr", 0600), 0);
    fs::remove(piece(3));
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, message("part0003.pvx: missing") +
                             message("1 of 6 pieces are not as part.sha256 lists them: fetch those again; the others "
                                     "are whole") +
                             message("part.r002.pvr: not a regular file: not used") +
                             message("1 piece bad, 1 recovery piece whole: --repair rebuilds them"));
    const Outcome repair = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.err.find(message("part.r002.pvr: not a regular file: not used")), std::string::npos) << repair.err;
    EXPECT_TRUE(read_file(piece(3)) == input.substr(20000, 10000));
}

// With a limit of 16 open files, every command works on 1001 pieces, and
// nothing is called damaged or unreadable for want of descriptors.
TEST_F(Doubt, ManyPiecesWithFewDescriptors)
{
    const std::string many = mixed_bytes(100050);
    split(many, 100);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    fs::remove("part.sha256");
    Start few;
    few.limits = {{RLIMIT_NOFILE, 16}};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"--make-sums", "part"},
          std::vector<std::string>{"--check", "part"}, std::vector<std::string>{"part", "joined"},
          std::vector<std::string>{"--make-recovery", "3", "part"}}) {
        const Outcome run = join_to_null(arguments, few);
        EXPECT_EQ(run.status, 0) << arguments.front() << ": " << run.err.substr(0, 300);
    }
    EXPECT_TRUE(read_file("joined") == many);
    for (const int number : {7, 500, 1001})
        fs::remove(piece(number));
    const Outcome repaired = join_to_null({"--repair", "part"}, few);
    EXPECT_EQ(repaired.status, 0) << repaired.err.substr(0, 300);
    const Outcome check = join_to_null({"--check", "part"}, few);
    EXPECT_EQ(check.status, 0) << check.err.substr(0, 300);
}

// --check without a list opens every piece, as a join would: one that
// cannot be opened fails it, named with its reason.
TEST_F(Doubt, CheckBySizesOpensEveryPiece)
{
    split(input, 10000);
    const Outcome run = join_to_null({"--check", "part"}, with_faults({"FAIL_OPEN=part0004.pvx"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message("part0004.pvx: Too many open files"));
}

// -f onto a file that may be written, in a folder that may not be: the
// folder is named as the cause, as OUTPUT is made anew there.
TEST_F(Doubt, ReplacingInAFolderThatMayNotBeWrittenNamesTheFolder)
{
    if (const std::string closed = closed_above(dir); !closed.empty())
        GTEST_SKIP() << closed << " is closed to other users, so nobody cannot reach the scratch folder";
    split(input.substr(0, 25000), 10000);
    write_file("joined", "old");
    ASSERT_EQ(chmod("joined", 0666), 0);
    const Start nobody = as_nobody(dir);
    const Outcome run = join_to_null({"-f", "part", "joined"}, nobody);
    if (geteuid() != 0 && run.status == 0)
        GTEST_SKIP() << "not run as root: the folder is this user's own";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              writers_unknown() + message("joined: Permission denied: its folder . may not be written, and the "
                                          "file is replaced by a new one made there, then named over it"));
    EXPECT_EQ(read_file("joined"), "old");
}
#endif

} // namespace
