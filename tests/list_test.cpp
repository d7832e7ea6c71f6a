// The list of the pieces' sums end to end: made by --make-sums, read in
// sha256sum's forms, and a set damaged the ways pieces get damaged on the
// way, joined and checked with the list and without it.
#include "join_helpers.h"
#include "scratch.h"

#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace {

// Whole programs in a scratch folder: the list of sums: made, read and held to the pieces.
using List = Scratch;

using Files = std::map<std::string, std::string>;

// 55000 bytes in six pieces of 10000, the last holding 5000.
const std::string input = mixed_bytes(55000);

// Sets the time of change of every piece name that exists to an hour ago, as
// the pieces of an older split are.
void age_pieces()
{
    for (int number = 1; fs::exists(piece(number)); ++number)
        fs::last_write_time(piece(number), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::string joined_pieces()
{
    std::string bytes;
    for (int number = 1; fs::exists(piece(number)); ++number)
        bytes += read_file(piece(number));
    return bytes;
}

std::string not_as_listed(int bad)
{
    return message(std::to_string(bad) +
                   " of 6 pieces are not as part.sha256 lists them: fetch those again; the others are whole");
}

struct DamageCase {
    const char* name;
    // Damages the set of input after its list was made.
    std::function<void()> damage;
    std::vector<std::string> options; // given to every run
    // With the list: what --check and the join say; empty when they find the set whole.
    std::string listed_err;
    // Without the list: the join's status, and what it says when it refuses.
    int unlisted_status;
    std::string unlisted_err;
    bool needs_symbolic_links = false;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageTest : public Scratch, public ::testing::WithParamInterface<DamageCase> {};

Outcome join(const std::vector<std::string>& options, const std::vector<std::string>& operands)
{
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), operands.begin(), operands.end());
    return run_join(".", arguments);
}

TEST_P(DamageTest, TheListNamesWhatIsWrongAndTheSizesRefuseWhatIsInDoubt)
{
    const DamageCase& c = GetParam();
#ifdef _WIN32
    if (c.needs_symbolic_links)
        GTEST_SKIP() << "symbolic links need a privilege that Windows users rarely have";
#endif
    split(input, 10000);
    if (HasFatalFailure())
        return;
    const Outcome made = run_join(".", {"--make-sums", "part"});
    ASSERT_EQ(made.status, 0) << made.err;
    c.damage();
    const Files damaged = files_in(".");

    // With the list: both name every piece that is not as listed, and nothing is written.
    const Outcome check = join(c.options, {"--check", "part"});
    EXPECT_EQ(check.status, c.listed_err.empty() ? 0 : 1);
    EXPECT_EQ(check.err, c.listed_err);
    const Outcome listed = join(c.options, {"part", "joined"});
    EXPECT_EQ(listed.status, c.listed_err.empty() ? 0 : 1);
    EXPECT_EQ(listed.err, c.listed_err);
    if (c.listed_err.empty()) {
        EXPECT_TRUE(read_file("joined") == input) << "the listed join is not the input";
        fs::remove("joined");
    }
    EXPECT_TRUE(files_in(".") == damaged) << "the folder changed";

    // Without it: the sizes alone, and a join that says so.
    fs::remove("part.sha256");
    const Outcome unlisted = join(c.options, {"part", "joined"});
    EXPECT_EQ(unlisted.status, c.unlisted_status);
    EXPECT_EQ(unlisted.err, c.unlisted_status == 0 ? no_list() : c.unlisted_err);
    if (unlisted.status == 0)
        EXPECT_TRUE(read_file("joined") == joined_pieces()) << "the join is not the pieces as they are";
    else
        EXPECT_FALSE(fs::exists("joined"));
}

void change_a_byte(const std::string& name, std::size_t at)
{
    std::string bytes = read_file(name);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(name, bytes);
}

void swap_pieces(int one, int other)
{
    fs::rename(piece(one), "swap");
    fs::rename(piece(other), piece(one));
    fs::rename("swap", piece(other));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamageTest,
    ::testing::Values(
        DamageCase{"Whole", [] {}, {}, "", 0, ""},
        // what only a list can tell: the sizes are as they should be
        DamageCase{"AByteChanged",
                   [] { change_a_byte(piece(3), 1234); },
                   {},
                   message("part0003.pvx: damaged: its bytes are not the listed ones") + not_as_listed(1),
                   0,
                   ""},
        DamageCase{"LastPieceCut",
                   [] { cut(piece(6), 3000); },
                   {},
                   message("part0006.pvx: damaged: its bytes are not the listed ones") + not_as_listed(1),
                   0,
                   ""},
        DamageCase{"LastPieceGrown",
                   [] { write_file(piece(6), read_file(piece(6)) + "more"); },
                   {},
                   message("part0006.pvx: damaged: its bytes are not the listed ones") + not_as_listed(1),
                   0,
                   ""},
        DamageCase{"PieceOfAnotherSplit",
                   [] { write_file(piece(4), mixed_bytes(70000).substr(60000)); },
                   {},
                   message("part0004.pvx: damaged: its bytes are not the listed ones") + not_as_listed(1),
                   0,
                   ""},
        DamageCase{"TwoPiecesOfOneSizeSwapped",
                   [] { swap_pieces(2, 3); },
                   {},
                   message("part0002.pvx: holds the bytes of part0003.pvx: out of place") +
                       message("part0003.pvx: holds the bytes of part0002.pvx: out of place") + not_as_listed(2),
                   0,
                   ""},
        // what the sizes refuse too: pieces copied in order, then the first and
        // the last swapped; whatever their times, piece 2 is longer than piece 1
        DamageCase{"FirstAndLastSwapped",
                   [] {
                       age_pieces();
                       swap_pieces(1, 6);
                       fs::last_write_time(piece(1), fs::file_time_type::clock::now());
                   },
                   {},
                   message("part0001.pvx: holds the bytes of part0006.pvx: out of place") +
                       message("part0006.pvx: holds the bytes of part0001.pvx: out of place") + not_as_listed(2),
                   1,
                   followed(1, "5000 bytes, short of the piece size 10000, so the last piece")},
        DamageCase{"MiddlePieceCut",
                   [] { cut(piece(2), 4000); },
                   {},
                   message("part0002.pvx: cut short: 4000 of 10000 bytes") + not_as_listed(1),
                   1,
                   followed(2, "4000 bytes, short of the piece size 10000, so the last piece")},
        DamageCase{"LastPieceLost",
                   [] { fs::remove(piece(6)); },
                   {},
                   message("part0006.pvx: missing") + not_as_listed(1),
                   1,
                   message("part0006.pvx: missing after the full piece part0005.pvx: a piece of the set is lost")},
        DamageCase{"MiddlePieceLost",
                   [] { fs::remove(piece(3)); },
                   {},
                   message("part0003.pvx: missing") + not_as_listed(1),
                   1,
                   gap("part0003.pvx", 4, 6)},
        // -s 12000 for pieces of 10000: refused by the list's pieces, and by the sizes
        DamageCase{"WrongSizeGiven",
                   [] {},
                   {"-s", "12000"},
                   message("part0001.pvx: 10000 bytes, not the 12000 that -s gives; part.sha256 lists the set as it "
                           "was split: leave -s out, or give the size it was split with"),
                   1,
                   followed(1, "10000 bytes, short of the piece size 12000, so the last piece")},
        DamageCase{"DanglingPieceTwo",
                   [] {
                       for (int number = 2; number <= 6; ++number)
                           fs::remove(piece(number));
                       fs::create_symlink("nowhere.pvx", piece(2));
                   },
                   {},
                   message("part0002.pvx: a symbolic link to nothing"),
                   1,
                   message("part0002.pvx: a symbolic link to nothing"),
                   true}),
    [](const ::testing::TestParamInfo<DamageCase>& param_info) { return std::string(param_info.param.name); });

// A newer split over an older, longer one: the older pieces after the set are
// left out by the list, or by --count; sizes alone refuse them, times or not.
TEST_F(List, OlderPiecesAfterTheSetAreLeftOut)
{
    split(mixed_bytes(95000), 10000);
    age_pieces();
    split(input, 10000);
    const std::string note = "left out 4 pieces after the set, ";
    const Outcome refused = run_join(".", {"--make-sums", "part"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, message("part0006.pvx: 5000 bytes, short of the piece size 10000, so the last piece; but "
                                   "part0007.pvx follows: a piece cut short, or pieces of an earlier split after the "
                                   "set, which sizes alone cannot tell apart. Give the list of sums made where the "
                                   "pieces were made (--sums), or --count 6 if the set is pieces 1 to 6, or remove the "
                                   "pieces after it"));
    EXPECT_FALSE(fs::exists("part.sha256"));
    const Outcome made = run_join(".", {"--make-sums", "--count", "6", "part"});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, message(note + "after --count 6: part0007.pvx to part0010.pvx"));
    EXPECT_EQ(made.out, "part.sha256: the sums of 6 pieces, 55000 bytes\n");
    const Outcome listed = run_join(".", {"part", "joined"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, message(note + "not in part.sha256: part0007.pvx to part0010.pvx"));
    EXPECT_TRUE(read_file("joined") == input);
    fs::remove("joined");
    fs::remove("part.sha256");
    const Outcome unlisted = run_join(".", {"--count", "6", "part", "joined"});
    EXPECT_EQ(unlisted.status, 0);
    EXPECT_EQ(unlisted.err, message(note + "after --count 6: part0007.pvx to part0010.pvx") + no_list());
    EXPECT_TRUE(read_file("joined") == input);
}

// The list is sha256sum's own form, one line a piece in number order; past
// 9999 too, and for prefixes that name a folder or nothing.
TEST_F(List, MakeSumsWritesOneLineAPieceBesideThem)
{
    fs::create_directory("out");
    struct Case {
        std::string prefix;
        std::string list;
    };
    for (const Case& c : {Case{"part", "part.sha256"}, Case{"out/p", "out/p.sha256"}, Case{"out/", "out/pvx.sha256"},
                          Case{"", "pvx.sha256"}}) {
        split(input.substr(0, 25000), 10000, c.prefix);
        const Outcome made = run_join(".", {"--make-sums", c.prefix});
        EXPECT_EQ(made.status, 0) << c.prefix << ": " << made.err;
        const std::string list = read_file(c.list);
        const std::string base = c.prefix.substr(c.prefix.find('/') == std::string::npos ? 0 : c.prefix.find('/') + 1);
        ASSERT_EQ(list.size(), 3 * (64 + 2 + base.size() + 9)) << list;
        for (int number = 1; number <= 3; ++number) {
            const std::string line = list.substr(static_cast<std::size_t>(number - 1) * (64 + 2 + base.size() + 9),
                                                 64 + 2 + base.size() + 9);
            EXPECT_EQ(line.substr(64), "  " + piece(number, base) + "\n") << c.prefix;
            EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u) << c.prefix;
        }
        const Outcome again = run_join(".", {"--make-sums", c.prefix});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, message(c.list + ": exists (-f replaces it)"));
        EXPECT_EQ(run_join(".", {"--make-sums", "-f", c.prefix}).status, 0);
        EXPECT_EQ(read_file(c.list), list);
    }
}

// The forms that sha256sum writes are read, and a line of none of them is refused by its number.
TEST_F(List, ListsInSha256sumsForms)
{
    split(input.substr(0, 25000), 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    const std::string ours = read_file("part.sha256");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < ours.size(); at = ours.find('\n', at) + 1)
        lines.push_back(ours.substr(at, ours.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 3u);
    const auto each_line =
        [&lines](const std::function<std::string(const std::string& hex, const std::string& name)>& form) {
            std::string list;
            for (const std::string& line : lines)
                list += form(line.substr(0, 64), line.substr(66));
            return list;
        };
    const auto upper = [](std::string hex) {
        for (char& c : hex)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    };
    const std::vector<std::pair<const char*, std::string>> forms{
        {"binary marker", each_line([](auto hex, auto name) { return hex + " *" + name + "\n"; })},
        {"--tag", each_line([](auto hex, auto name) { return "SHA256 (" + name + ") = " + hex + "\n"; })},
        {"upper case", each_line([&](auto hex, auto name) { return upper(hex) + "  " + name + "\n"; })},
        {"CR LF", each_line([](auto hex, auto name) { return hex + "  " + name + "\r\n"; })},
        {"./", each_line([](auto hex, auto name) { return hex + "  ./" + name + "\n"; })},
        {"././", each_line([](auto hex, auto name) { return hex + "  ././" + name + "\n"; })},
        {"no last line feed", ours.substr(0, ours.size() - 1)},
        {"another order", lines[2] + "\n" + lines[0] + "\n" + lines[1] + "\n"},
        {"a byte-order mark", "\xef\xbb\xbf" + ours},
        {"PowerShell's table",
         "\r\nAlgorithm       Hash              Path\r\n---------       ----              ----\r\n" +
             each_line([&](auto hex, auto name) {
                 return "SHA256          " + upper(hex) + "  C:\\Users\\me\\" + name + "\r\n";
             })},
        {"certutil's", each_line([](auto hex, auto name) {
             return "SHA256 hash of " + name + ":\r\n" + hex +
                    "\r\nCertUtil: -hashfile command completed successfully.\r\n";
         })},
    };
    for (const auto& [form, list] : forms) {
        write_file("part.sha256", list);
        const Outcome check = run_join(".", {"--check", "part"});
        EXPECT_EQ(check.status, 0) << form << ": " << check.err;
        EXPECT_EQ(check.out, "3 pieces, 25000 bytes, piece size 10000, each as part.sha256 lists it\n") << form;
    }
    // --sums names a list elsewhere
    fs::create_directory("elsewhere");
    write_file("elsewhere/sums", ours);
    fs::remove("part.sha256");
    EXPECT_EQ(run_join(".", {"--check", "--sums", "elsewhere/sums", "part"}).status, 0);
    const std::vector<std::pair<std::string, std::string>> refused{
        {lines[0] + "\nnot a sum\n" + lines[2] + "\n", message("part.sha256:2: not a line of a list of SHA-256 sums")},
        {lines[0] + "\n" + lines[2] + "\n",
         message("part.sha256:2: names part0003.pvx, but no line names part0002.pvx: a list with lines lost, or of "
                 "another set")},
        {lines[0] + "\n" + lines[1] + "\n" + lines[0] + "\n",
         message("part.sha256:3: names part0001.pvx again, as line 1 does")},
        {lines[0] + "\n" + lines[1] + "\n" + lines[2].substr(0, 66) + "other0003.pvx\n",
         message("part.sha256:3: names other0003.pvx, which is no piece of part: a list of another set?")},
        // the last line lost: a list whose last piece is a full one is cut
        {lines[0] + "\n" + lines[1] + "\n",
         message("part.sha256: its last piece, part0002.pvx, is a full one of 10000 bytes, which a split's last piece "
                 "never is: the list has lost its last lines, or is another set's")},
        {"", message("part.sha256: lists no piece")},
    };
    for (const auto& [list, err] : refused) {
        write_file("part.sha256", list);
        const Outcome check = run_join(".", {"--check", "part"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, err);
    }
#ifndef _WIN32
    // From standard input, or a pipe by its name, as sha256sum -c reads them.
    write_file("elsewhere/sums", ours);
    for (const char* command : {"cat elsewhere/sums | '" FILE_PARVEX_JOIN_PATH "' --check --sums - part",
                                "cat elsewhere/sums | '" FILE_PARVEX_JOIN_PATH "' --check --sums /dev/stdin part"}) {
        const Outcome piped = run_shell(command);
        EXPECT_EQ(piped.status, 0) << command << ": " << piped.err;
        EXPECT_EQ(piped.out,
                  "3 pieces, 25000 bytes, piece size 10000, each as " +
                      std::string(std::strstr(command, "- part") != nullptr ? "standard input" : "/dev/stdin") +
                      " lists it\n");
    }
#endif
}

#ifndef _WIN32
// sha256sum -c accepts the list, in the pieces' folder, and writes the same lines itself.
TEST_F(List, Sha256sumChecksTheList)
{
    if (std::system("sha256sum --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs sha256sum (coreutils)";
    split(input, 10000);
    ASSERT_EQ(run_join(".", {"--make-sums", "part"}).status, 0);
    EXPECT_EQ(std::system("sha256sum --quiet -c part.sha256"), 0);
    ASSERT_EQ(std::system("sha256sum part0001.pvx part0002.pvx part0003.pvx part0004.pvx part0005.pvx part0006.pvx "
                          "> theirs.sha256"),
              0);
    EXPECT_EQ(read_file("part.sha256"), read_file("theirs.sha256"));
}

// Large pieces are summed from OUTPUT as it is written: read where they lie
// in memory while OUTPUT has no name, and read into a buffer where it has
// one (on a file system that makes no unnamed files). Either way a whole set
// joins, and a byte changed megabytes into a piece is found.
TEST_F(List, LargePiecesAreSummedFromOutputEitherWay)
{
    constexpr int size = 5 * 1024 * 1024 + 12345; // the pieces after the first start off a page's edge
    const std::string large = mixed_bytes(3 * size + 54321);
    for (const bool unnamed_files : {true, false}) {
        const Start how = unnamed_files ? Start{} : with_faults({"NO_UNNAMED_FILES=1"});
        split(large, size);
        ASSERT_EQ(run_join(dir, {"--make-sums", "part"}).status, 0);
        const Outcome whole = join_to_null({"part", "joined"}, how);
        EXPECT_EQ(whole.status, 0) << unnamed_files << ": " << whole.err;
        EXPECT_TRUE(read_file("joined") == large) << unnamed_files;
        fs::remove("joined");
        change_a_byte(piece(3), 4 * 1024 * 1024 + 777);
        const Outcome damaged = join_to_null({"part", "joined"}, how);
        EXPECT_EQ(damaged.status, 1) << unnamed_files;
        EXPECT_EQ(damaged.err, message("part0003.pvx: damaged: its bytes are not the listed ones") +
                                   message("1 of 4 pieces are not as part.sha256 lists them: fetch those again; the "
                                           "others are whole"))
            << unnamed_files;
        EXPECT_FALSE(fs::exists("joined")) << unnamed_files;
        fs::remove("part.sha256");
    }
}

// A piece replaced or rewritten while the join runs is found out: its device
// and number, size and time are compared again when it is opened and after
// its copy. Staged by faults.cpp at the moment the piece before it is opened.
TEST_F(List, PieceChangedDuringTheJoinIsRefused)
{
    split(input, 10000);
    age_pieces();
    write_file("other.bin", mixed_bytes(20000).substr(10000));
    struct Case {
        const char* how;
        std::vector<std::string> faults;
        const char* told;
    };
    for (const Case& c :
         {Case{"renamed over",
               {"WHEN_OPENED=part0002.pvx", "RENAME=other.bin:part0003.pvx"},
               "changed since it was looked up"},
          Case{
              "rewritten in place", {"WHEN_OPENED=part0002.pvx", "REWRITE=part0003.pvx"}, "changed during the join"}}) {
        const Outcome run = join_to_null({"part", "joined"}, with_faults(c.faults));
        EXPECT_EQ(run.status, 1) << c.how;
        EXPECT_EQ(run.err, message(std::string("part0003.pvx: ") + c.told)) << c.how;
        EXPECT_FALSE(fs::exists("joined")) << c.how;
        split(input, 10000);
        age_pieces();
    }
}
#endif

} // namespace
