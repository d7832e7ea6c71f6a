// The recovery files' own damage: --check reads them and names each one
// damaged, cut, grown or missing; --repair uses every stretch of them that
// is whole and makes them again once the set is; and --check and --repair
// count what a rebuild needs alike, every piece and recovery piece read.
#include "join_helpers.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: recovery pieces damaged, cut, grown or gone.
using RecoveryFileDamage = Scratch;

std::string recovery(const int number) { return "part.r00" + std::to_string(number) + ".pvr"; }

void flip_a_byte(const std::string& name, const std::size_t at)
{
    std::string bytes = read_file(name);
    bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(name, bytes);
}

struct files_case {
    const char* name;
    std::size_t input_size;
    int piece_size;
    const char* recovery;
    std::function<void()> damage;
    int check_status;
    std::vector<std::string> check_says; // each on standard error of --check
    int repair_status;
    std::string repair_says; // on standard output of --repair where it is done, else on standard error
};

void PrintTo(const files_case& c, std::ostream* os) { *os << c.name; }

class RecoveryFiles : public Scratch, public testing::WithParamInterface<files_case> {};

TEST_P(RecoveryFiles, AreCheckedAndMadeAgain)
{
    const files_case& c = GetParam();
    const std::string input = mixed_bytes(c.input_size);
    split(input, c.piece_size);
    ASSERT_EQ(run_join(".", {"--make-recovery", c.recovery, "part"}).status, 0);
    c.damage();
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, c.check_status) << check.err;
    for (const std::string& said : c.check_says)
        EXPECT_NE(check.err.find(message(said)), std::string::npos) << check.err;
    const Outcome repaired = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repaired.status, c.repair_status) << repaired.err;
    EXPECT_NE((c.repair_status == 0 ? repaired.out : repaired.err).find(c.repair_says), std::string::npos)
        << repaired.out << repaired.err;
    if (c.repair_status != 0)
        return;
    const Outcome again = run_join(".", {"--check", "part"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "") << "the set or its recovery files are still not whole";
    const Outcome joined = run_join(".", {"part", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

// 55000 bytes in pieces of 10000: six pieces, the last of 5000. 9 MB in
// pieces of 3 MiB: three pieces of three stretches of 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Damage, RecoveryFiles,
    testing::Values(
        files_case{"RowDamagedBesideAWholeSet",
                   55000,
                   10000,
                   "2",
                   [] { flip_a_byte(recovery(1), 77); },
                   0,
                   {"part.r001.pvr: damaged: --repair makes it again"},
                   0,
                   "part.r001.pvr: made again from the set"},
        files_case{"RowMissing",
                   55000,
                   10000,
                   "2",
                   [] { fs::remove(recovery(2)); },
                   0,
                   {"part.r002.pvr: missing: --repair makes it again"},
                   0,
                   "part.r002.pvr: made again from the set"},
        files_case{"RowGrown",
                   55000,
                   10000,
                   "1",
                   [] { write_file(recovery(1), read_file(recovery(1)) + "abc"); },
                   0,
                   {"part.r001.pvr: longer than it was made: used where its stretches are whole: --repair makes "
                    "it again"},
                   0,
                   "part.r001.pvr: made again from the set"},
        files_case{"RowGrownRebuildsALostPiece",
                   55000,
                   10000,
                   "1",
                   [] {
                       write_file(recovery(1), read_file(recovery(1)) + "abc");
                       fs::remove(piece(4));
                   },
                   1,
                   {"1 piece bad, 1 recovery piece whole: --repair rebuilds them"},
                   0,
                   "the set is whole again: 1 piece rebuilt, and 1 of its recovery files made again"},
        files_case{"RowCutRebuildsInItsWholeStretches",
                   9000000,
                   3145728,
                   "1",
                   [] {
                       cut(recovery(1), 2500000); // its third stretch cut
                       flip_a_byte(piece(2), 1500000);
                   },
                   1,
                   {"part.r001.pvr: cut short: used where its stretches are whole: --repair makes it again",
                    "1 piece bad, 1 recovery piece whole (1 stretch of 1048576 bytes): --repair rebuilds them"},
                   0,
                   "part0002.pvx: rebuilt"},
        files_case{"RowCutWhereTheDamageIs",
                   9000000,
                   3145728,
                   "1",
                   [] {
                       cut(recovery(1), 2500000);
                       flip_a_byte(piece(2), 2800000);
                   },
                   1,
                   {"1 piece bad, 0 recovery pieces whole in stretch 3 of 3: --repair would need 1 more"},
                   1,
                   "1 piece bad, 0 recovery pieces whole in stretch 3 of 3: --repair needs 1 more"},
        files_case{"RowDamagedInOneStretch",
                   9000000,
                   3145728,
                   "2",
                   [] { flip_a_byte(recovery(2), 2100000); },
                   0,
                   {"part.r002.pvr: damaged in stretch 3 of 3: --repair makes it again"},
                   0,
                   "the set is whole: 1 of its recovery files made again"},
        files_case{"IndexDamagedInOneCopy",
                   55000,
                   10000,
                   "2",
                   [] { flip_a_byte(recovery(0), 150); },
                   0,
                   {"part.r000.pvr: damaged in its first copy of the index: the other is used: --repair makes it "
                    "again"},
                   0,
                   "part.r000.pvr: made again from the set"},
        files_case{"IndexGone",
                   55000,
                   10000,
                   "2",
                   [] { fs::remove(recovery(0)); },
                   0,
                   {"part.r001.pvr: not of an earlier version, and of no index there (part.r000.pvr): not used"},
                   1,
                   "no whole recovery piece of part"},
        files_case{"IndexCutToNothingOfItsOwn",
                   55000,
                   10000,
                   "2",
                   [] { cut(recovery(0), 100); },
                   0,
                   {"part.r001.pvr: not of an earlier version, and the index there (part.r000.pvr) cannot be read: "
                    "not used"},
                   1,
                   "no whole recovery piece of part"},
        // the worst stretch is told, not the first one short: the third holds piece 3's damage too
        files_case{"CountsTheWorstStretch",
                   9000000,
                   3145728,
                   "2",
                   [] {
                       fs::remove(recovery(2));
                       fs::remove(piece(1));
                       fs::remove(piece(2));
                       flip_a_byte(piece(3), 2500000);
                   },
                   1,
                   {"3 pieces bad, 1 recovery piece whole in stretch 3 of 3: --repair would need 2 more"},
                   1,
                   "3 pieces bad, 1 recovery piece whole in stretch 3 of 3: --repair needs 2 more"},
        // the count that a repair needs is the same to both, every piece and recovery piece read
        files_case{"CountsTheDamageBesideTheLosses",
                   55000,
                   10000,
                   "2",
                   [] {
                       fs::remove(recovery(2));
                       fs::remove(piece(1));
                       fs::remove(piece(2));
                       flip_a_byte(piece(3), 5);
                   },
                   1,
                   {"3 pieces bad, 1 recovery piece whole: --repair would need 2 more"},
                   1,
                   "3 pieces bad, 1 recovery piece whole: --repair needs 2 more"},
        files_case{"CountsADamagedRowBesideTheLosses",
                   55000,
                   10000,
                   "3",
                   [] {
                       flip_a_byte(recovery(3), 9);
                       fs::remove(piece(1));
                       fs::remove(piece(2));
                       fs::remove(piece(3));
                   },
                   1,
                   {"3 pieces bad, 2 recovery pieces whole: --repair would need 1 more"},
                   1,
                   "3 pieces bad, 2 recovery pieces whole: --repair needs 1 more"}),
    [](const testing::TestParamInfo<files_case>& param) { return std::string(param.param.name); });

// Without a list, the recovery pieces' own sums are what the pieces are
// held to, and --check says what --repair would rebuild; with the list and
// every piece gone, it says so of the recovery pieces alone.
TEST_F(RecoveryFileDamage, CheckWithoutAListHoldsThePiecesToTheRecoveryPieces)
{
    const std::string input = mixed_bytes(55000);
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "6", "part"}).status, 0);
    fs::remove("part.sha256");
    flip_a_byte(piece(2), 100);
    const Outcome damaged = run_join(".", {"--check", "part"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, message("part0002.pvx: damaged: not as the recovery pieces' sums give it") +
                               message("1 piece bad, 6 recovery pieces whole: --repair rebuilds them"));
    for (int number = 1; number <= 6; ++number)
        fs::remove(piece(number));
    const Outcome gone = run_join(".", {"--check", "part"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find(message("6 pieces bad, 6 recovery pieces whole: --repair rebuilds them")),
              std::string::npos)
        << gone.err;
    const Outcome repaired = run_join(".", {"--repair", "part"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    const Outcome joined = run_join(".", {"part", "out"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file("out") == input);
}

// Rows of another field beside the set's, which one code cannot use with
// them, are named with their count and why.
TEST_F(RecoveryFileDamage, RowsOfAnotherCodeAreNamed)
{
    std::string sample(12345, '\0');
    for (std::size_t i = 0; i < sample.size(); ++i)
        sample[i] = static_cast<char>(i % 251);
    write_file("sample", sample);
    ASSERT_EQ(run_split({"-q", "-b", "5000", "--recovery", "1", "sample", "part"}).status, 0);
    for (const int number : {1, 2}) // of the same set, made as a stream went by: over GF(2^16)
        fs::copy_file(fixture("version3/sample.r00" + std::to_string(number) + ".pvr"), recovery(number + 1));
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.err, message("part.r001.pvr: of another code (GF(2^8)): not used with the 2 here"));
    fs::remove(piece(1));
    const Outcome repaired = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.err.find(message("part.r001.pvr: of another code (GF(2^8)): not used with the 2 here")),
              std::string::npos)
        << repaired.err;
}

// A file smaller than a piece is one piece, coded as long as itself, however
// large a piece was asked for: its recovery pieces are its size, and it repairs.
TEST_F(RecoveryFileDamage, OnePieceIsCodedAsLongAsItself)
{
    const std::string input = mixed_bytes(1000);
    write_file("in", input);
    const Outcome made = run_split({"-q", "-b", "9223372036854775807", "--recovery", "2", "in", "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(fs::file_size(recovery(1)), 1000U);
    EXPECT_EQ(fs::file_size(recovery(2)), 1000U);
    fs::remove(piece(1));
    const Outcome repaired = run_join(".", {"--repair", "part"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(read_file(piece(1)) == input);
}

#ifndef _WIN32
// In a folder that takes no new file, a damaged piece that is the set's own
// (one name, one link) is patched in place; one with a second link, which a
// new file would have to replace, is refused for the folder, and nothing changes.
TEST_F(RecoveryFileDamage, ReadOnlyFolderPatchesAPieceInPlace)
{
    const std::string input = mixed_bytes(55000);
    fs::create_directory("sealed");
    split(input, 10000, "sealed/part");
    ASSERT_EQ(run_join(".", {"--make-recovery", "1", "sealed/part"}).status, 0);
    flip_a_byte(piece(2, "sealed/part"), 5);
    if (std::system("chattr +i sealed 2> /dev/null") != 0)
        GTEST_SKIP() << "needs chattr +i on a folder (root, and a file system that has it)";
    const Outcome patched = run_join(".", {"--repair", "sealed/part"});
    EXPECT_EQ(patched.status, 0) << patched.err;
    EXPECT_TRUE(read_file(piece(2, "sealed/part")) == input.substr(10000, 10000));
    ASSERT_EQ(std::system("chattr -i sealed"), 0);
    fs::create_hard_link(piece(3, "sealed/part"), "second-name");
    flip_a_byte(piece(3, "sealed/part"), 5);
    const std::string before = read_file(piece(3, "sealed/part"));
    ASSERT_EQ(std::system("chattr +i sealed"), 0);
    const Outcome refused = run_join(".", {"--repair", "sealed/part"});
    ASSERT_EQ(std::system("chattr -i sealed"), 0);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("its folder sealed may not be written, and the file is replaced by a new one made "
                               "there, then named over it"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(read_file("second-name") == before) << "the other name's file was written";
}

// A FIFO or a folder where a piece should be is never opened, and told once.
TEST_F(RecoveryFileDamage, NoFileWhereAPieceShouldBeIsToldOnce)
{
    split(mixed_bytes(55000), 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "1", "part"}).status, 0);
    fs::remove(piece(3));
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        if (fifo)
            ASSERT_EQ(mkfifo(piece(3).c_str(), 0600), 0);
        else
            fs::create_directory(piece(3));
        const Outcome repaired = run_join(".", {"--repair", "part"});
        EXPECT_EQ(repaired.status, 1);
        EXPECT_EQ(repaired.err, message("part0003.pvx: not a regular file"));
        fs::remove(piece(3));
    }
}
#endif

} // namespace
