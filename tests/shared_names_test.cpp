// Names past 9999 that two sets may bear: part10001.pvx is piece 1 of part1
// and piece 10001 of part. No command takes another set's piece for its own,
// writes over it or removes it; without a list, names alone cannot tell, and
// every command says so.
#include "digest.h"
#include "join_helpers.h"
#include "piece_names.h"
#include "scratch.h"
#include "sum_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Whole programs in a scratch folder: sets whose names could be each other's.
using SharedNamesInAFolder = Scratch;

// The list of the pieces named, with their sums as they are now.
std::string list_of(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names) {
        const std::string bytes = read_file(name);
        sha256_sum sum{};
        EXPECT_TRUE(sum_of_bytes(bytes.data(), bytes.size(), sum));
        list += list_line(sum, name);
    }
    return list;
}

// Set part, shown by its piece 1 (and its list, with listed), with pieces 10001 to 10003 too.
void part_with_pieces_past_9999(const bool listed)
{
    for (const int number : {1, 10001, 10002})
        write_file(piece(number), "part's piece " + std::to_string(number));
    write_file(piece(10003), "last");
    if (listed)
        write_file("part.sha256", list_of({piece(1), piece(10001), piece(10002), piece(10003)}));
}

struct SharedNamesCase {
    const char* name;
    std::function<void()> make;       // the folder before
    std::vector<std::string> command; // file-parvex-split or file-parvex-join, then its arguments
    int status = 1;
    std::string err;                    // all it says on standard error, where not empty
    std::vector<std::string> written{}; // what it makes or writes over; all else stays as it was
};

void PrintTo(const SharedNamesCase& c, std::ostream* os) { *os << c.name; }

class SharedNames : public Scratch, public ::testing::WithParamInterface<SharedNamesCase> {};

const std::string split_over = "part10001.pvx: piece 10001 of part, whose part0001.pvx is there: the split would write "
                               "over it; split under another PREFIX, or into another folder";
const std::string names_alone =
    "part10001.pvx: piece 1 of part1, and piece 10001 of part, whose part0001.pvx is there: which set it is of, "
    "names alone cannot tell. Give the list of sums made where the pieces were made (--sums), or keep each set in a "
    "folder of its own";

TEST_P(SharedNames, NoCommandTakesOrTouchesAnotherSetsPiece)
{
    const SharedNamesCase& c = GetParam();
    write_file("B", mixed_bytes(25));
    c.make();
    const std::map<std::string, std::string> before = files_in(".");
    ::Run how;
    how.arguments.assign(c.command.begin() + 1, c.command.end());
    const std::string program = c.command[0] == "split" ? FILE_PARVEX_SPLIT_PATH : FILE_PARVEX_JOIN_PATH;
    const Outcome run = run_program(program, ".", how);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.err.empty()) {
        EXPECT_EQ(run.err, c.err);
    }
    std::map<std::string, std::string> after = files_in(".");
    std::map<std::string, std::string> kept = before;
    for (const std::string& name : c.written) {
        EXPECT_EQ(after.erase(name), 1u) << name << " was not made";
        kept.erase(name);
    }
    EXPECT_TRUE(after == kept) << "the folder is not as it was, but for what the command was to write";
}

INSTANTIATE_TEST_SUITE_P(
    PastPiece9999, SharedNames,
    ::testing::Values(
        SharedNamesCase{"SplitForcedOverAnotherSetsPieces",
                        [] { part_with_pieces_past_9999(false); },
                        {"split", "-f", "-b", "10", "B", "part1"},
                        1,
                        split_message(split_over)},
        SharedNamesCase{"SplitWithoutForceNamesWhatIsThere",
                        [] { part_with_pieces_past_9999(false); },
                        {"split", "-b", "10", "B", "part1"},
                        1,
                        split_message(split_over)},
        SharedNamesCase{"SplitOverPiecesTheOtherListLists",
                        [] { part_with_pieces_past_9999(true); },
                        {"split", "-f", "-b", "10", "B", "part1"},
                        1,
                        split_message("part10001.pvx: piece 10001 of part, whose part.sha256 is there: the split "
                                      "would write over it; split under another PREFIX, or into another folder")},
        SharedNamesCase{"SplitBesidePiecesTheOtherListDoesNotList",
                        [] {
                            part_with_pieces_past_9999(false);
                            write_file("part.sha256", "0000000000000000000000000000000000000000000000000000000000000000"
                                                      "  part0001.pvx\n");
                            write_file(piece(1, "part1"), "part1's own earlier piece");
                        },
                        {"split", "-f", "-q", "-b", "10", "B", "part1"},
                        0,
                        "",
                        {"part10001.pvx", "part10002.pvx", "part10003.pvx", "part1.sha256"}},
        SharedNamesCase{"JoinTakesNoOtherSetsPieces",
                        [] { part_with_pieces_past_9999(false); },
                        {"join", "part1", "out"},
                        1,
                        message(names_alone)},
        SharedNamesCase{"MakeSumsListsNoOtherSetsPieces",
                        [] { part_with_pieces_past_9999(false); },
                        {"join", "--make-sums", "part1"},
                        1,
                        message(names_alone)},
        SharedNamesCase{"MakeRecoveryCodesNoOtherSetsPieces",
                        [] { part_with_pieces_past_9999(false); },
                        {"join", "--make-recovery", "1", "part1"},
                        1,
                        message(names_alone)},
        SharedNamesCase{"CheckSaysNamesAloneCannotTell",
                        [] { part_with_pieces_past_9999(false); },
                        {"join", "--check", "part1"},
                        1,
                        message(names_alone)},
        // The shorter prefix's set, refused by its sizes, names the longer one's reading too.
        SharedNamesCase{"CheckOfTheShorterNamesTheLongersReading",
                        [] { part_with_pieces_past_9999(false); },
                        {"join", "--check", "part"},
                        1,
                        message("part10001.pvx: piece 10001 of part, and piece 1 of part1, whose part10001.pvx is "
                                "there: which set it is of, names alone cannot tell. Give the list of sums made "
                                "where the pieces were made (--sums), --count 10003 if the set is part's pieces 1 to "
                                "10003, or keep each set in a folder of its own")},
        // With the list, the list decides.
        SharedNamesCase{"ListDecides",
                        [] {
                            part_with_pieces_past_9999(false);
                            write_file("part1.sha256", list_of({piece(10001), piece(10002), piece(10003)}));
                        },
                        {"join", "-q", "--check", "part1"},
                        0,
                        ""},
        // backup20001.pvx is piece 1 of backup2, and piece 20001 of backup, whose earlier set it is not.
        SharedNamesCase{"ForcedSplitLeavesALongerPrefixsSet",
                        [] {
                            ASSERT_EQ(run_split({"-q", "-b", "10", "B", "backup2"}).status, 0);
                        },
                        {"split", "-f", "-q", "-b", "10", "B", "backup"},
                        0,
                        "",
                        {"backup0001.pvx", "backup0002.pvx", "backup0003.pvx", "backup.sha256"}},
        SharedNamesCase{"ForcedSplitLeavesALongerPrefixsSetWithoutItsList",
                        [] {
                            ASSERT_EQ(run_split({"-q", "--no-sums", "-b", "10", "B", "backup2"}).status, 0);
                        },
                        {"split", "-f", "-q", "-b", "10", "B", "backup"},
                        0,
                        "",
                        {"backup0001.pvx", "backup0002.pvx", "backup0003.pvx", "backup.sha256"}}),
    [](const ::testing::TestParamInfo<SharedNamesCase>& param_info) { return std::string(param_info.param.name); });

// part1's list and recovery piece beside part's pieces 10001 to 10003, which
// part's list lists and part1's list gives other sums for: they are not
// part1's to rebuild. --check advises no repair, and --repair changes nothing.
TEST_F(SharedNamesInAFolder, RepairTakesNoNameAnotherSetsListLists)
{
    write_file("B", mixed_bytes(25));
    part_with_pieces_past_9999(true);
    std::filesystem::create_directory("sub");
    ASSERT_EQ(run_split({"-q", "-b", "10", "--recovery", "1", "B", "sub/part1"}).status, 0);
    for (const std::string name : {"part1.sha256", "part1.r000.pvr", "part1.r001.pvr"})
        std::filesystem::rename("sub/" + name, name);
    std::filesystem::remove_all("sub");
    const std::map<std::string, std::string> before = files_in(".");
    const std::string claimed =
        "part10001.pvx: piece 1 of part1, and piece 10001 of part, whose part.sha256 is there: ";
    const Outcome check = run_join(".", {"--check", "part1"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find(claimed + "--repair would write over it, and refuses to: keep each set in a folder of its "
                                       "own"),
              std::string::npos)
        << check.err;
    EXPECT_EQ(check.err.find("--repair rebuilds"), std::string::npos) << check.err;
    EXPECT_EQ(check.err.find("--repair would put"), std::string::npos) << check.err;
    const Outcome repair = run_join(".", {"--repair", "part1"});
    EXPECT_EQ(repair.status, 1);
    EXPECT_NE(repair.err.find(claimed + "the repair would write over it, so nothing is changed"), std::string::npos)
        << repair.err;
    EXPECT_TRUE(files_in(".") == before) << "the repair changed the folder";
    // With no list of part's, its pieces 1 to 10000 of one size run up to part10001.pvx: it is part's all the same.
    std::filesystem::remove("part.sha256");
    for (int number = 2; number <= 10000; ++number)
        write_file(piece(number), read_file(piece(1)));
    const std::map<std::string, std::string> unlisted = files_in(".");
    const Outcome unlisted_repair = run_join(".", {"--repair", "part1"});
    EXPECT_EQ(unlisted_repair.status, 1);
    EXPECT_NE(
        unlisted_repair.err.find("part10001.pvx: piece 1 of part1, and piece 10001 of part, whose part0001.pvx is "
                                 "there: the repair would write over it"),
        std::string::npos)
        << unlisted_repair.err;
    EXPECT_TRUE(files_in(".") == unlisted) << "the repair changed the folder";
}

// The splitter of parvex.txt truncates its own earlier pieces, as ever, but never another set's.
// What a look at a large folder keeps of it for the split of part1: every
// name that part1's set, part's (whose piece 10001 is part10001.pvx),
// part10's or their kept files may bear, in any case, and none of the rest.
TEST(SharedNames, ALookAtAFolderKeepsEveryNameANeighbourMayBear)
{
    for (const std::string own_name :
         {"part10001.pvx", "part0001.pvx", "part.sha256", "part1.r000.pvr", "PART10002.PVX", "part10.sha256",
          ".part10001.pvx.earlier", ".part1.sha256.earlier", "part", "partly.txt"})
        EXPECT_TRUE(may_name_a_neighbour("part1", own_name)) << own_name;
    for (const std::string own_name : {"par0001.pvx", "other.sha256", ".p", "", "..part1", "xpart10001.pvx"})
        EXPECT_FALSE(may_name_a_neighbour("part1", own_name)) << own_name;
    EXPECT_TRUE(may_name_a_neighbour("2024", "anything")) << "a prefix of digits alone may share names with any";
    EXPECT_TRUE(may_name_a_neighbour(".hidden", "..hidden0001.pvx.earlier"));
}

TEST_F(SharedNamesInAFolder, ParvexWritesOverNoOtherSetsPiece)
{
    part_with_pieces_past_9999(false);
    const std::map<std::string, std::string> before = files_in(".");
    write_file("B", mixed_bytes(25));
    write_file("parvex.txt", "B\n10\npart1\n");
    const Outcome run = run_parvex(".");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_banner(run.out), "input:B:\nmax length:10:\noutput:part1:\nstart.\noutput file:part10001.pvx\n"
                                     "can't open part10001.pvx.");
    std::map<std::string, std::string> after = files_in(".");
    after.erase("B");
    after.erase("parvex.txt");
    EXPECT_TRUE(after == before);
}

#ifndef _WIN32
// As a user meets it: a set of 10003 pieces, and a join of a prefix one digit longer.
TEST_F(SharedNamesInAFolder, PrefixWithADigitMoreIsNoSetOfItsPieces)
{
    const std::string input = mixed_bytes(10002);
    write_file("A", input);
    ASSERT_EQ(run_split({"-q", "--no-sums", "--no-sync", "-b", "1", "A", "part"}).status, 0);
    const Outcome longer = run_join(".", {"part1", "out"});
    EXPECT_EQ(longer.status, 1);
    EXPECT_EQ(longer.err, message(names_alone));
    // part's pieces from part10001.pvx on are a whole set of part1 by sizes too: --count says where part ends.
    const Outcome unsure = run_join(".", {"part", "out"});
    EXPECT_EQ(unsure.status, 1);
    EXPECT_NE(unsure.err.find("piece 10001 of part, and piece 1 of part1"), std::string::npos) << unsure.err;
    const Outcome whole = run_join(".", {"--count", "10003", "part", "out"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(read_file("out") == input);
    // From a pipe, the split stops where it reaches another set's piece, and leaves nothing.
    write_file("B", mixed_bytes(25));
    const Outcome stream = run_shell(std::string("cat B | '") + FILE_PARVEX_SPLIT_PATH + "' -f -b 10 - part1");
    EXPECT_EQ(stream.status, 1);
    EXPECT_EQ(stream.err, split_message("part10001.pvx: piece 10001 of part, whose part0001.pvx is there: the split "
                                        "would write over it; split under another PREFIX, or into another folder"));
    EXPECT_FALSE(std::filesystem::exists("part1.sha256"));
    EXPECT_EQ(run_join(".", {"--count", "10003", "part", "again"}).status, 0);
    EXPECT_TRUE(read_file("again") == input);
}
#endif

} // namespace
