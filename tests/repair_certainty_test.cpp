// A repair writes only into the set's own files, never through a link into
// another's, and says the set is whole again only when every rebuilt name,
// looked at after the last write, is the file it wrote, as listed. Pieces
// that look like another split's are kept beside the set's.
#include "join_helpers.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: repairs that write only into the set's own files.
using RepairCertainty = Scratch;

// 9437189 bytes in pieces of 3 MiB, each of three stretches, with one recovery
// piece: made when a test first asks, not as each run of the test program
// starts (which made it for every test of every file).
const std::string& input()
{
    static const std::string bytes = mixed_bytes(9437189);
    return bytes;
}

void flip_a_byte(const std::string& name, const std::size_t at)
{
    std::string bytes = read_file(name);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(name, bytes);
}

struct LinkCase {
    const char* name;
    std::function<void()> link;      // done to the set once it is made, in set/
    std::vector<std::string> others; // files beside the set that no repair may change
    bool symbolic = false;           // a symbolic link, which Windows users rarely have the privilege to make
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class RepairOfALink : public Scratch, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(RepairOfALink, WritesNoFileButTheSetsOwn)
{
    const LinkCase& c = GetParam();
#ifdef _WIN32
    if (c.symbolic)
        GTEST_SKIP() << "symbolic links need a privilege that Windows users rarely have";
#endif
    fs::create_directories("set");
    fs::create_directories("other");
    write_file("in", input());
    ASSERT_EQ(run_split({"-q", "--no-sync", "-b", "3M", "--recovery", "1", "in", "set/p"}).status, 0);
    ASSERT_EQ(run_split({"-q", "--no-sync", "-b", "3M", "in", "other/p"}).status, 0);
    flip_a_byte("other/p0002.pvx", 5); // another set's, unlike this one's
    c.link();
    std::map<std::string, std::string> others;
    for (const std::string& name : c.others)
        others[name] = read_file(name);
    const Outcome repair = run_join(".", {"--repair", "set/p"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.out.find("the set is whole again: 1 piece rebuilt"), std::string::npos) << repair.out;
    for (const auto& [name, bytes] : others)
        EXPECT_TRUE(read_file(name) == bytes) << name << " was written through a link";
    EXPECT_FALSE(fs::is_symlink("set/p0002.pvx"));
    EXPECT_EQ(fs::hard_link_count("set/p0002.pvx"), 1u);
    const Outcome check = run_join(".", {"--check", "set/p"});
    EXPECT_EQ(check.status, 0) << check.err;
    const Outcome again = run_join(".", {"--repair", "set/p"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("nothing to rebuild"), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Links, RepairOfALink,
                         ::testing::Values(LinkCase{"HardLinkToAnotherPiece",
                                                    [] {
                                                        fs::remove("set/p0002.pvx");
                                                        fs::create_hard_link("set/p0003.pvx", "set/p0002.pvx");
                                                    },
                                                    {"set/p0003.pvx"}},
                                           LinkCase{"HardLinkToAnotherSetsPiece",
                                                    [] {
                                                        fs::remove("set/p0002.pvx");
                                                        fs::create_hard_link("other/p0002.pvx", "set/p0002.pvx");
                                                    },
                                                    {"other/p0002.pvx"}},
                                           LinkCase{"SymbolicLinkToAnotherPiece",
                                                    [] {
                                                        fs::remove("set/p0002.pvx");
                                                        fs::create_symlink("p0003.pvx", "set/p0002.pvx");
                                                    },
                                                    {"set/p0003.pvx"},
                                                    true},
                                           LinkCase{"SymbolicLinkToAnotherSetsPiece",
                                                    [] {
                                                        fs::remove("set/p0002.pvx");
                                                        fs::create_symlink("../other/p0002.pvx", "set/p0002.pvx");
                                                    },
                                                    {"other/p0002.pvx"},
                                                    true}),
                         [](const ::testing::TestParamInfo<LinkCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

#ifndef _WIN32
struct ChangeCase {
    const char* name;
    std::vector<std::string> faults; // staged in the joiner as it opens a piece to write it
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class RepairOfAChangingPiece : public Scratch, public ::testing::WithParamInterface<ChangeCase> {};

// A piece that another program changes while the repair writes it, or once
// it is written: never "whole again", status 1.
TEST_P(RepairOfAChangingPiece, IsNeverCalledWhole)
{
    write_file("in", input());
    ASSERT_EQ(run_split({"-q", "--no-sync", "-b", "3M", "--recovery", "2", "in", "p"}).status, 0);
    flip_a_byte("p0002.pvx", 1048581);
    flip_a_byte("p0003.pvx", 5);
    write_file("other", read_file("p0002.pvx"));
    std::vector<std::string> faults = {"FOR_WRITING=1"};
    faults.insert(faults.end(), GetParam().faults.begin(), GetParam().faults.end());
    const Outcome repair = join_to_null({"--repair", "p"}, with_faults(faults));
    EXPECT_EQ(repair.status, 1) << repair.err;
    EXPECT_NE(repair.err.find(message("p0002.pvx: changed during the repair")), std::string::npos) << repair.err;
    EXPECT_EQ(repair.err.find("whole again"), std::string::npos) << repair.err;
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RepairOfAChangingPiece,
    ::testing::Values(
        ChangeCase{"GrownByThreeBytes", {"WHEN_OPENED=p0002.pvx", "APPEND=p0002.pvx"}},
        ChangeCase{"AnotherFileRenamedOverItOnceOpened", {"WHEN_OPENED=p0002.pvx", "RENAME=other:p0002.pvx"}},
        // once p0002.pvx is open to be patched, as the next piece is: only a look at the end tells
        ChangeCase{"AnotherFileRenamedOverItOnceWritten", {"WHEN_OPENED=p0003.pvx", "RENAME=other:p0002.pvx"}}),
    [](const ::testing::TestParamInfo<ChangeCase>& param_info) { return std::string(param_info.param.name); });
#endif

#ifndef _WIN32
struct WriteCase {
    const char* name;
    bool lost;                       // p0002.pvx is lost, and made anew; else damaged at byte 1000, and patched
    std::vector<std::string> faults; // another program's write, staged once an fsync returns
    std::size_t size_after;          // p0002.pvx's size, as the other program left it
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class RepairBesideAnotherWriter : public Scratch, public ::testing::WithParamInterface<WriteCase> {};

// Another program writes a piece while the repair waits for the disk: the
// repair says "changed during the repair", status 1, never "whole again",
// and never undoes that write.
TEST_P(RepairBesideAnotherWriter, LeavesItsWriteAndSaysSo)
{
    const WriteCase& c = GetParam();
    write_file("in", input());
    ASSERT_EQ(run_split({"-q", "-b", "3M", "--recovery", "2", "in", "p"}).status, 0);
    if (c.lost)
        fs::remove("p0002.pvx");
    else
        flip_a_byte("p0002.pvx", 1000);
    const Outcome repair = join_to_null({"--repair", "p"}, with_faults(c.faults));
    EXPECT_EQ(repair.status, 1) << repair.err;
    EXPECT_NE(repair.err.find(message("p0002.pvx: changed during the repair")), std::string::npos) << repair.err;
    EXPECT_EQ(repair.err.find("whole again"), std::string::npos) << repair.err;
    EXPECT_EQ(repair.err.find("nothing is changed"), std::string::npos) << repair.err;
    const std::string now = read_file("p0002.pvx");
    ASSERT_EQ(now.size(), c.size_after);
    if (c.size_after == std::size_t{3} << 20) { // the other program's byte, which the repair must not have undone
        EXPECT_EQ(now[2000], static_cast<char>(input()[(std::size_t{3} << 20) + 2000] ^ 0x55));
    }
    EXPECT_EQ(run_join(".", {"--check", "-q", "p"}).status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RepairBesideAnotherWriter,
    ::testing::Values(
        WriteCase{"ByteWrittenWhileAPatchSyncs",
                  false,
                  {"AFTER_FSYNC_OF=p0002.pvx", "CHANGE_AT=p0002.pvx:2000"},
                  std::size_t{3} << 20},
        WriteCase{"CutWhileAPatchSyncs", false, {"AFTER_FSYNC_OF=p0002.pvx", "TRUNCATE=p0002.pvx:100000"}, 100000},
        // the rebuilt piece has its name, and its folder is being synced
        WriteCase{"ByteWrittenOnceARebuiltPieceIsNamed",
                  true,
                  {"AFTER_FSYNC_OF=/", "CHANGE_AT=p0002.pvx:2000"},
                  std::size_t{3} << 20}),
    [](const ::testing::TestParamInfo<WriteCase>& param_info) { return std::string(param_info.param.name); });
#endif

// file-parvex run again over a set whose list and recovery pieces stay: its
// pieces are no damaged ones of the set, and the repair keeps them.
TEST_F(RepairCertainty, AnotherSplitOverTheSetIsKept)
{
    const std::string b = mixed_bytes(23000);
    const std::string a = mixed_bytes(25007).substr(7);
    write_file("B", b);
    ASSERT_EQ(run_split({"-q", "-b", "3000", "--recovery", "3", "B", "part"}).status, 0);
    write_file("A", a);
    write_file("parvex.txt", "A\n20000\npart\n");
    ASSERT_EQ(run_parvex(".").status, 0);
    const Outcome check = run_join(".", {"--check", "part"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("file-parvex-join: part0001.pvx and part0002.pvx share no stretch with the pieces that "
                             "part.sha256 and the recovery pieces give: they look like another split's, made over "
                             "this set, not damaged. --repair would put this set's pieces back, keeping them as "
                             "part0001.pvx.1 and part0002.pvx.1"),
              std::string::npos)
        << check.err;
    const Outcome repair = run_join(".", {"--repair", "part"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.out.find("part0001.pvx: rebuilt; what it held, which shares no stretch with the listed piece, is "
                              "kept as part0001.pvx.1\n"),
              std::string::npos)
        << repair.out;
    EXPECT_TRUE(read_file("part0001.pvx.1") + read_file("part0002.pvx.1") == a) << "the other split is lost";
    ASSERT_EQ(run_join(".", {"part", "joined"}).status, 0);
    EXPECT_TRUE(read_file("joined") == b);
    // A piece cut short holds the bytes it should as far as it goes: rebuilt, and nothing kept.
    cut(piece(2), 1000);
    const Outcome cut_short = run_join(".", {"--repair", "part"});
    EXPECT_EQ(cut_short.status, 0) << cut_short.err;
    EXPECT_EQ(cut_short.out, "part0002.pvx: rebuilt\nthe set is whole again: 1 piece rebuilt\n");
    EXPECT_FALSE(fs::exists("part0002.pvx.2"));
}

} // namespace
