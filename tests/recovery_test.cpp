// Recovery pieces end to end: a split, recovery pieces made, damage done,
// --repair, and the set held against the input byte for byte; or, where it
// cannot be rebuilt, refused with nothing changed.
#include "digest.h"
#include "in_process.h"
#include "join_helpers.h"
#include "recovery_format.h"
#include "scratch.h"
#include "stretch_sum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: recovery pieces made and used to repair.
using Recovery = Scratch;

void flip_a_byte(const std::string& name, const std::size_t at)
{
    std::string bytes = read_file(name);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(name, bytes);
}

std::string recovery(int number);

// Changes a byte of the row of recovery piece number, and makes its index's
// sums of it agree with the bytes it then holds, as a maker with a fault (or
// a hostile one) would: only a rebuild can tell it.
void damage_row_behind_agreeing_sums(const int number)
{
    std::string row = read_file(recovery(number));
    row[10] = static_cast<char>(row[10] ^ 0x5A);
    write_file(recovery(number), row);
    const std::string file = read_file(recovery(0));
    recovery_index index;
    index_copy first = index_copy::absent;
    index_copy second = index_copy::absent;
    std::string fault;
    ASSERT_TRUE(read_index(std::vector<unsigned char>(file.begin(), file.end()), index, first, second, fault)) << fault;
    index_row& made = index.rows.at(static_cast<std::size_t>(number - 1));
    const std::string payload = row + std::string(made.tail.begin(), made.tail.end());
    for (std::size_t s = 0; s < made.stretch_sums.size(); ++s) {
        const std::string part = payload.substr(s * index.set.stretch, index.set.stretch);
        ASSERT_TRUE(stretch_sum_of(stretch_kind::xxh3, part.data(), part.size(), made.stretch_sums[s]));
    }
    const std::vector<unsigned char> bytes = index_bytes(index);
    ASSERT_FALSE(bytes.empty());
    write_file(recovery(0), std::string(bytes.begin(), bytes.end()));
}

std::string recovery(const int number)
{
    std::string digits = std::to_string(number);
    return "part.r" + std::string(3 - digits.size(), '0') + digits + ".pvr";
}

// The pieces of the set, 1 to count, one after another.
std::string joined(const int count)
{
    std::string bytes;
    for (int number = 1; number <= count; ++number)
        bytes += read_file(piece(number));
    return bytes;
}

struct repair_case {
    const char* name;
    std::size_t input_size;
    int piece_size;
    const char* recovery;         // --make-recovery's argument
    std::function<void()> damage; // done to the set once its recovery pieces are made
    int status;                   // of --repair
    const char* says;             // in a line it tells, or in its report when it rebuilt the set
};

void PrintTo(const repair_case& c, std::ostream* os) { *os << c.name; }

class Repair : public Scratch, public testing::WithParamInterface<repair_case> {};

// The repair is the engine's, called in this process; the set is made by the programs.
TEST_P(Repair, RebuildsTheSetOrChangesNothing)
{
    const repair_case& the_case = GetParam();
    const std::string input = mixed_bytes(the_case.input_size);
    split(input, the_case.piece_size);
    const int count = static_cast<int>(the_case.input_size / static_cast<std::size_t>(the_case.piece_size)) + 1;
    const Outcome made = run_join(".", {"--make-recovery", the_case.recovery, "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string list = read_file("part.sha256");
    the_case.damage();
    const auto before = files_in(".");
    const engine_answer repaired = repair_here("part"); // the engine's answer, in this process
    EXPECT_EQ(repaired.status, the_case.status) << joiner_words(repaired.lines);
    EXPECT_TRUE(says(repaired, the_case.says)) << joiner_words(repaired.lines) << repaired.report;
    EXPECT_TRUE(repaired.drawn.empty()) << joiner_words(repaired.drawn) << "was told, not answered";
    if (the_case.status != 0) {
        EXPECT_TRUE(files_in(".") == before) << "a refused repair changed the set";
        return;
    }
    EXPECT_TRUE(joined(count) == input) << "the set rebuilt is not the input";
    EXPECT_FALSE(fs::exists(piece(count + 1)));
    EXPECT_EQ(read_file("part.sha256"), list);
    const engine_answer check = check_pieces_here("part");
    EXPECT_EQ(check.status, 0) << joiner_words(check.lines);
}

// 55000 bytes in pieces of 10000: six pieces, the last of 5000.
INSTANTIATE_TEST_SUITE_P(
    Damage, Repair,
    testing::Values(
        repair_case{"FirstAndLastLost", 55000, 10000, "2", [] { fs::remove(piece(1)), fs::remove(piece(6)); }, 0,
                    "the set is whole again: 2 pieces rebuilt"},
        repair_case{"DamagedAndCut", 55000, 10000, "3",
                    [] {
                        flip_a_byte(piece(3), 9999);
                        cut(piece(2), 4000);
                        cut(piece(6), 10);
                    },
                    0, "3 pieces rebuilt"},
        repair_case{"OneByteFlippedAlone", 55000, 10000, "1", [] { flip_a_byte(piece(4), 0); }, 0,
                    "part0004.pvx: damaged"},
        repair_case{"ListLost", 55000, 10000, "1",
                    [] {
                        fs::remove("part.sha256");
                        fs::remove(piece(2));
                    },
                    0, "part.sha256: written again from the recovery pieces"},
        repair_case{"ListDamaged", 55000, 10000, "1",
                    [] {
                        std::string text = read_file("part.sha256");
                        text[89] = text[89] == '0' ? '1' : '0'; // a digit of the sum on line 2
                        write_file("part.sha256", text);
                    },
                    0, "part.sha256: damaged"},
        // a digit of line 3 and a byte of piece 3 changed: the recovery pieces decide the line
        repair_case{"ListLineAndItsPieceDamaged", 55000, 10000, "3",
                    [] {
                        std::string text = read_file("part.sha256");
                        text[2 * 79 + 5] = text[2 * 79 + 5] == '0' ? '1' : '0';
                        write_file("part.sha256", text);
                        flip_a_byte(piece(3), 7);
                    },
                    0,
                    "part.sha256: the line of part0003.pvx and the piece both differ from what the "
                    "recovery pieces give, which decides it"},
        repair_case{"ListCut", 55000, 10000, "2",
                    [] {
                        cut("part.sha256", 100);
                        fs::remove(piece(5));
                    },
                    0, "part.sha256: written again"},
        repair_case{"RecoveryPieceDamaged", 55000, 10000, "3",
                    [] {
                        flip_a_byte(recovery(2), 4096 + 77);
                        fs::remove(piece(1));
                        fs::remove(piece(5));
                    },
                    0, "part.r002.pvr: damaged: not used"},
        repair_case{"IndexDamagedInOneCopy", 55000, 10000, "2",
                    [] {
                        flip_a_byte(recovery(0), 200);
                        fs::remove(piece(3));
                    },
                    0, "part.r000.pvr: damaged in its first copy of the index: the other is used"},
        repair_case{"IndexDamagedInBothCopies", 55000, 10000, "2",
                    [] {
                        const std::size_t size = fs::file_size(recovery(0));
                        flip_a_byte(recovery(0), 200);
                        flip_a_byte(recovery(0), size / 2 + 200);
                        fs::remove(piece(3));
                    },
                    1, "part.r000.pvr: damaged: its index is not as it was made: not used"},
        repair_case{"MoreBadThanRecovery", 55000, 10000, "2",
                    [] {
                        fs::remove(piece(1));
                        fs::remove(piece(2));
                        flip_a_byte(piece(6), 1);
                    },
                    1, "3 pieces bad, 2 recovery pieces whole: --repair needs 1 more"},
        repair_case{"DamagedRecoveryLeavesTooFew", 55000, 10000, "2",
                    [] {
                        flip_a_byte(recovery(2), 5000);
                        fs::remove(piece(1));
                        fs::remove(piece(2));
                    },
                    1, "2 pieces bad, 1 recovery piece whole: --repair needs 1 more"},
        repair_case{"AnotherSplitsRecoveryPieces", 55000, 10000, "2",
                    [] {
                        // The input changed and was split again; the old recovery pieces stay.
                        std::string other = mixed_bytes(55000);
                        other[54000] = static_cast<char>(other[54000] ^ 1);
                        split(other, 10000);
                        ASSERT_EQ(run_join(".", {"--make-sums", "-f", "--from", "in.bin", "part"}).status, 0);
                        fs::remove(piece(6));
                    },
                    1, "are another set's"},
        // a copy of one row counts once: r001 and r003 rebuild the two
        repair_case{"DuplicatedRow", 55000, 10000, "3",
                    [] {
                        write_file(recovery(2), read_file(recovery(1)));
                        fs::remove(piece(2));
                        fs::remove(piece(5));
                    },
                    0, "2 pieces rebuilt"},
        // the first choice of rows rebuilds wrong bytes: another is tried, and the bad one named
        repair_case{"PayloadWrongBehindAgreeingSums", 55000, 10000, "3",
                    [] {
                        damage_row_behind_agreeing_sums(1);
                        fs::remove(piece(2));
                        fs::remove(piece(5));
                    },
                    0, "part.r001.pvr: damaged: its payload rebuilds the pieces not as listed"},
        repair_case{"PayloadWrongInTheSecondRowUsed", 55000, 10000, "3",
                    [] {
                        damage_row_behind_agreeing_sums(2);
                        fs::remove(piece(2));
                        fs::remove(piece(5));
                    },
                    0, "part.r002.pvr: damaged: its payload rebuilds the pieces not as listed"},
        // another set's recovery pieces of an earlier version beside the set's own: the list decides, not a count
        repair_case{"OlderSetsRecoveryPiecesOutnumberTheSets", 55000, 10000, "1",
                    [] {
                        for (const int number : {2, 3})
                            fs::copy_file(fixture("version2-gf8/sample.r00" + std::to_string(number - 1) + ".pvr"),
                                          recovery(number));
                        fs::remove(piece(4));
                    },
                    0, "part.r002.pvr: another set's: not used"},
        // a header that claims more pieces than its file can hold takes no memory for them
        repair_case{"HeaderClaimsAHugeSet", 55000, 10000, "1",
                    [] {
                        std::string bytes = read_file(fixture("version2-gf8/sample.r001.pvr")).substr(0, 4096);
                        // 65535 pieces, and the 4 MiB header that so many sums take
                        const auto claimed = static_cast<std::uint32_t>(header_size_for(65535, 1));
                        for (const auto& [offset, value] : {std::pair<std::size_t, std::uint32_t>{32, 65535},
                                                            std::pair<std::size_t, std::uint32_t>{44, claimed}})
                            for (std::size_t at = 0; at < 4; ++at)
                                bytes[offset + at] = static_cast<char>((value >> (8 * at)) & 0xFF);
                        write_file(recovery(2), bytes);
                        fs::remove(piece(1));
                    },
                    0, "part.r002.pvr: cut short in its header: not used"},
        // pieces of three stretches of 1 MiB: each stretch position is a code of its own
        repair_case{"AByteFlippedInThreePiecesAtOtherStretches", 4 * 3145728 + 100000, 3145728, "1",
                    [] {
                        flip_a_byte(piece(1), 5);
                        flip_a_byte(piece(2), 1500000);
                        flip_a_byte(piece(3), 3000000);
                    },
                    0, "the set is whole again: 3 pieces rebuilt"},
        repair_case{"TwoPiecesDamagedInOneStretch", 4 * 3145728 + 100000, 3145728, "1",
                    [] {
                        flip_a_byte(piece(1), 1048576 + 5);
                        flip_a_byte(piece(4), 2097151);
                    },
                    1, "2 pieces bad, 1 recovery piece whole in stretch 2 of 3: --repair needs 1 more to rebuild them"},
        repair_case{"LostPieceAndDamageElsewhere", 4 * 3145728 + 100000, 3145728, "2",
                    [] {
                        fs::remove(piece(2));
                        flip_a_byte(piece(4), 1500000);
                        flip_a_byte(piece(5), 7);
                        flip_a_byte(recovery(1), 4 * 4096 + 3000000); // its third stretch, past its header
                    },
                    0, "part.r001.pvr: damaged in stretch 3 of 3 (of 1048576 bytes each): used where it is whole"},
        // pieces swapped are put back where their sums say, with no recovery piece spent
        repair_case{"TwoPiecesSwapped", 55000, 10000, "1",
                    [] {
                        fs::rename(piece(2), "kept");
                        fs::rename(piece(5), piece(2));
                        fs::rename("kept", piece(5));
                        fs::remove(piece(3));
                    },
                    0, "part0002.pvx: holds the bytes of part0005.pvx: out of place, which they are taken from"},
        repair_case{"FirstAndLastSwapped", 55000, 10000, "1",
                    [] {
                        fs::rename(piece(1), "kept");
                        fs::rename(piece(6), piece(1));
                        fs::rename("kept", piece(6));
                    },
                    0, "the set is whole again: 2 pieces rebuilt"},
        repair_case{"ExactMultipleLosesItsEmptyLastPiece", 60000, 10000, "2",
                    [] {
                        fs::remove(piece(7));
                        fs::remove(piece(3));
                    },
                    0, "2 pieces rebuilt"},
        repair_case{"OnePieceSet", 5000, 10000, "1", [] { fs::remove(piece(1)); }, 0, "1 piece rebuilt"},
        repair_case{"ShareOfTheSet", 55000, 10000, "34%", // 2.04 pieces, rounded up
                    [] {
                        fs::remove(piece(2));
                        fs::remove(piece(3));
                        fs::remove(piece(4));
                    },
                    0, "3 pieces rebuilt"},
        repair_case{"NothingBad", 55000, 10000, "1", [] {}, 0, "the set is whole: nothing to rebuild"},
        // 301 pieces and 20 rows: past 256, so over GF(2^16); losses spread through the set.
        repair_case{"WideCode", 30050, 100, "20",
                    [] {
                        for (int number = 1; number <= 301; number += 16)
                            fs::remove(piece(number));
                        flip_a_byte(piece(300), 0);
                    },
                    0, "20 pieces rebuilt"}),
    [](const testing::TestParamInfo<repair_case>& param) { return std::string(param.param.name); });

// --make-recovery -f over more recovery pieces than it makes removes those
// past the new ones, once the new ones are whole; without -f it refuses.
// Nothing is written through a link to what is not a file.
TEST_F(Recovery, RemakingRecoveryLeavesNoOlderOnes)
{
    const std::string input = mixed_bytes(55000);
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "5", "part"}).status, 0);
    fs::remove(recovery(1));
    fs::remove(recovery(2));
    const Outcome refused = run_join(".", {"--make-recovery", "2", "part"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, message("part.r003.pvr: exists (-f replaces the recovery pieces, and removes those past "
                                   "the new ones)"));
    EXPECT_FALSE(fs::exists(recovery(1)));
    std::string other = input;
    other[3] = static_cast<char>(other[3] ^ 1);
    split(other, 10000);
    // the old recovery pieces hold piece 1 as it was: only the input lists it anew
    const Outcome unsure = run_join(".", {"--make-sums", "-f", "part"});
    EXPECT_EQ(unsure.status, 1);
    EXPECT_EQ(unsure.err, message("part0001.pvx: not the bytes that part.r000.pvr and the recovery pieces beside it "
                                  "were made of: damaged, which --repair rebuilds; where the input itself changed, "
                                  "--make-sums --from INPUT lists the pieces anew"));
    ASSERT_EQ(run_join(".", {"--make-sums", "-f", "--from", "in.bin", "part"}).status, 0);
    const Outcome remade = run_join(".", {"--make-recovery", "2", "-f", "part"});
    EXPECT_EQ(remade.status, 0) << remade.err;
    for (int number = 1; number <= 5; ++number)
        EXPECT_EQ(fs::exists(recovery(number)), number <= 2) << number;
    fs::remove(piece(2));
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_NE(check.err.find(message("1 piece bad, 2 recovery pieces whole: --repair rebuilds them")),
              std::string::npos)
        << check.err;
    const Outcome repaired = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(joined(6) == other);
#ifndef _WIN32
    // A link named like a recovery piece is the set's own name: replaced with -f, never followed.
    fs::remove(recovery(1));
    fs::create_symlink("/dev/null", recovery(1));
    const Outcome unforced = run_join(".", {"--make-recovery", "2", "part"});
    EXPECT_EQ(unforced.status, 1);
    EXPECT_EQ(unforced.err, message("part.r001.pvr: exists (-f replaces it)"));
    const Outcome linked = run_join(".", {"--make-recovery", "2", "-f", "part"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_FALSE(fs::is_symlink(recovery(1)));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
#endif
}

// Recovery pieces of the first version of their format, kept as it wrote
// them for 12000 bytes in pieces of 5000, still rebuild a lost piece and the
// list.
TEST_F(Recovery, FirstVersionRecoveryPiecesStillRepair)
{
    const std::string input = mixed_bytes(12000);
    split(input, 5000);
    for (const int number : {1, 2})
        fs::copy_file(fixture("version1/" + recovery(number)), recovery(number));
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const std::string list = read_file("part.sha256");
    fs::remove(piece(2));
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_NE(check.err.find(message("1 piece bad, 2 recovery pieces whole: --repair rebuilds them")),
              std::string::npos)
        << check.err;
    fs::remove(piece(3));
    fs::remove("part.sha256");
    const Outcome repaired = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(joined(3) == input);
    EXPECT_EQ(read_file("part.sha256"), list);
}

// --check says what the repair will do, stretch by stretch: damage in three
// pieces at three stretch positions is rebuilt by one recovery piece; at
// one position, it is not.
TEST_F(Recovery, CheckTellsWhatTheStretchesRebuild)
{
    split(mixed_bytes(4 * 3145728 + 100000), 3145728);
    ASSERT_EQ(run_join(".", {"--make-recovery", "1", "part"}).status, 0);
    flip_a_byte(piece(1), 5);
    flip_a_byte(piece(2), 1500000);
    flip_a_byte(piece(3), 3000000);
    const Outcome spread = run_join(".", {"--check", "part"});
    EXPECT_EQ(spread.status, 1);
    EXPECT_NE(spread.err.find(message("3 pieces bad, 1 recovery piece whole (3 stretches of 1048576 bytes): --repair "
                                      "rebuilds them")),
              std::string::npos)
        << spread.err;
    flip_a_byte(piece(4), 5);
    const Outcome together = run_join(".", {"--check", "part"});
    EXPECT_NE(together.err.find(message("2 pieces bad, 1 recovery piece whole in stretch 1 of 3: --repair would need "
                                        "1 more")),
              std::string::npos)
        << together.err;
}

// --check of pieces out of place says that --repair puts them back, though
// the recovery pieces are fewer than the pieces that are not where they belong.
TEST_F(Recovery, CheckTellsThatSwappedPiecesArePutBack)
{
    split(mixed_bytes(55000), 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "1", "part"}).status, 0);
    fs::rename(piece(1), "kept");
    fs::rename(piece(6), piece(1));
    fs::rename("kept", piece(6));
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, message("part0001.pvx: holds the bytes of part0006.pvx: out of place") +
                             message("part0006.pvx: holds the bytes of part0001.pvx: out of place") +
                             message("2 of 6 pieces are not as part.sha256 lists them: fetch those again; the others "
                                     "are whole") +
                             message("2 pieces bad, 1 recovery piece whole: --repair rebuilds them"));
}

TEST_F(Recovery, RecoveryPiecesSayTheirField)
{
    split(mixed_bytes(30050), 100);
    ASSERT_EQ(run_join(".", {"--make-recovery", "2", "part"}).status, 0);
    EXPECT_EQ(read_file(recovery(0))[12], 16) << "301 pieces and 2 rows are past GF(2^8)";
    EXPECT_FALSE(fs::exists(recovery(3)));
    ASSERT_EQ(run_join(".", {"--make-recovery", "2", "part"}).status, 1) << "made again without -f";
}

// Made only of a whole set: a bad piece is named, and no recovery piece written.
TEST_F(Recovery, RecoveryOfABadSetIsRefused)
{
    split(mixed_bytes(55000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    flip_a_byte(piece(2), 3);
    const Outcome made = run_join(".", {"--make-recovery", "1", "part"});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("part0002.pvx: damaged"), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(recovery(1)));
}

// With --from the list is made first, of pieces that hold the input's bytes, or nothing is.
TEST_F(Recovery, RecoveryFromTheInputChecksItFirst)
{
    const std::string input = mixed_bytes(55000);
    split(input, 10000);
    std::string other = input;
    other[12345] = static_cast<char>(other[12345] ^ 1);
    write_file("other.bin", other);
    Outcome made = run_join(".", {"--make-recovery", "1", "--from", "other.bin", "part"});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("part0002.pvx: its bytes are not other.bin's bytes 10001 to 20000"), std::string::npos)
        << made.err;
    EXPECT_FALSE(fs::exists("part.sha256"));
    EXPECT_FALSE(fs::exists(recovery(1)));
    made = run_join(".", {"--make-recovery", "1", "--from", "in.bin", "part"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(recovery(1)));
}

// --check, and a join refused, tell whether the recovery pieces there can rebuild what was found bad.
TEST_F(Recovery, CheckSaysWhetherTheSetCanBeRepaired)
{
    split(mixed_bytes(55000), 10000);
    ASSERT_EQ(run_join(".", {"--make-recovery", "2", "part"}).status, 0);
    flip_a_byte(piece(2), 5);
    const Outcome join = run_join(".", {"part", "joined"});
    EXPECT_EQ(join.status, 1);
    EXPECT_NE(join.err.find(message("1 piece bad, 2 recovery pieces whole: --repair rebuilds them")), std::string::npos)
        << join.err;
    EXPECT_FALSE(fs::exists("joined"));
    ASSERT_EQ(run_join(".", {"--repair", "part"}).status, 0);
    fs::remove(piece(4));
    Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find(message("1 piece bad, 2 recovery pieces whole: --repair rebuilds them")),
              std::string::npos)
        << check.err;
    fs::remove(piece(5));
    fs::remove(piece(6));
    check = run_join(".", {"--check", "part"});
    EXPECT_NE(check.err.find(message("3 pieces bad, 2 recovery pieces whole: --repair would need 1 more")),
              std::string::npos)
        << check.err;
}

#ifndef _WIN32
// A set of more pieces than the process may have open at once is read by
// opening each piece for each window it gives.
TEST_F(Recovery, MorePiecesThanOpenFilesAreCoded)
{
    const std::string input = mixed_bytes(120 * 3000 + 7);
    split(input, 3000);
    Start few_files;
    few_files.limits = {{RLIMIT_NOFILE, 48}};
    Outcome made = join_to_null({"--make-recovery", "4", "part"}, few_files);
    ASSERT_EQ(made.status, 0) << made.err;
    for (const int number : {1, 60, 120, 121})
        fs::remove(piece(number));
    const Outcome repaired = join_to_null({"--repair", "part"}, few_files);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(joined(121) == input);
}

// Damage at several places is rebuilt run by run side by side, or one run
// after another where their files cannot all be open at once: the same set.
TEST_F(Recovery, DamageAtSeveralPlacesIsRebuiltWithFewOrManyFiles)
{
    const std::string input = mixed_bytes(4 * 3145728 + 100000);
    split(input, 3145728);
    ASSERT_EQ(run_join(".", {"--make-recovery", "2", "part"}).status, 0);
    for (const rlim_t files : {rlim_t{0}, rlim_t{40}}) {
        SCOPED_TRACE(files == 0 ? "as many files as the system gives" : "40 files");
        flip_a_byte(piece(1), 5);
        flip_a_byte(piece(2), 1500000);
        flip_a_byte(piece(3), 3000000);
        flip_a_byte(piece(5), 70000);
        Start few_files;
        if (files > 0)
            few_files.limits = {{RLIMIT_NOFILE, files}};
        const Outcome repaired = join_to_null({"--repair", "part"}, few_files);
        ASSERT_EQ(repaired.status, 0) << repaired.err;
        EXPECT_TRUE(joined(5) == input);
    }
}

// A full disk is told as itself, once, with no piece counted as bad for it,
// and leaves nothing.
TEST_F(Recovery, FullDiskIsToldAsItself)
{
    small_file_system small(dir + "/small", "400k");
    if (!small.mounted)
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    const std::string input = mixed_bytes(55000);
    split(input, 10000, "small/part");
    ASSERT_EQ(run_join(".", {"--make-recovery", "2", "small/part"}).status, 0);
    fill("small", "filler");
    auto before = files_in("small");
    const Outcome made = run_join(".", {"--make-recovery", "2", "-f", "small/part"});
    EXPECT_EQ(made.status, 1);
    // The rows are written at once: the first whose write fails is told.
    EXPECT_TRUE(made.err == message("small/part.r001.pvr: No space left on device") ||
                made.err == message("small/part.r002.pvr: No space left on device"))
        << made.err;
    EXPECT_TRUE(files_in("small") == before) << "--make-recovery left something";
    fs::remove("small/part.r002.pvr");
    fs::remove(piece(3, "small/part"));
    fill("small", "more filler");
    before = files_in("small");
    const Outcome repaired = run_join(".", {"--repair", "small/part"});
    EXPECT_EQ(repaired.status, 1);
    EXPECT_EQ(repaired.err, message("small/part.r002.pvr: missing") + message("small/part0003.pvx: missing") +
                                message("small/part0003.pvx: No space left on device"));
    EXPECT_TRUE(files_in("small") == before) << "--repair left something";
}

// More recovery pieces than may be open at once are made a pass at a time,
// each pass's whole before the next, and rebuild as many lost pieces.
TEST_F(Recovery, MoreRecoveryPiecesThanOpenFiles)
{
    const std::string input = mixed_bytes(500 * 100 + 50);
    split(input, 100);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    Start few_files;
    few_files.limits = {{RLIMIT_NOFILE, 64}};
    const Outcome made = join_to_null({"--make-recovery", "51", "part"}, few_files);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(recovery(51)) && !fs::exists(recovery(52)));
    for (int number = 1; number <= 501; number += 20)
        fs::remove(piece(number));
    const Outcome repaired = join_to_null({"--repair", "part"}, few_files);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(joined(501) == input);
}

// Killed at any moment, --repair leaves each piece as it was or rebuilt
// whole, and no file of its own; run again, it rebuilds the rest.
TEST_F(Recovery, KilledRepairLeavesEachPieceAsItWasOrWhole)
{
    const std::string input = mixed_bytes(64 * 65536);
    split(input, 65536);
    ASSERT_EQ(run_join(".", {"--make-recovery", "8", "part"}).status, 0);
    for (int delay_us = 0; delay_us <= 20000; delay_us += 2500) {
        for (const int number : {1, 9, 30, 47, 64, 65})
            fs::remove(piece(number));
        const auto before = files_in(".");
        const int null_out = open("/dev/null", O_WRONLY);
        const pid_t child = start_join({"--repair", "part"}, null_out, null_out);
        close(null_out);
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(delay_us));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const auto after = files_in(".");
        for (const auto& [name, bytes] : after) {
            const auto was = before.find(name);
            if (was == before.end()) {
                const int number = std::stoi(name.substr(4, 4));
                ASSERT_EQ(name, piece(number)) << "a file of the repair was left";
                EXPECT_TRUE(bytes == input.substr(static_cast<std::size_t>(number - 1) * 65536, 65536))
                    << name << " was left half rebuilt";
            } else {
                EXPECT_TRUE(bytes == was->second) << name << " changed";
            }
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("."))
            ++entries;
        EXPECT_EQ(entries, after.size()) << "a file of the repair was left";
        const Outcome repaired = run_join(".", {"--repair", "part"});
        ASSERT_EQ(repaired.status, 0) << repaired.err;
        ASSERT_TRUE(joined(65) == input);
    }
}
#endif

} // namespace
