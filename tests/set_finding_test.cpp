// The set finder alone, called in this process over a table of folders: by
// sizes and by the list, the set it finds or its refusal, as values.
#include "digest.h"
#include "piece_set.h"
#include "scratch.h"
#include "sum_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Differs from 0, which writes an empty file: {10, 10, 0} has a piece 3 of no bytes, while {10,
// 10, absent, 10, 5} has no file for piece 3 at all.
constexpr int absent = -1;

// Cases fill this by position, so the order of the fields matters. The trailing defaults let a
// case that finds a set stop at found_size or left_over, while a refusal writes out the zeros to
// reach about and reason_starts.
struct finding_case {
    const char* name;
    std::vector<int> sizes;        // of pieces 1, 2, ...; absent: no such piece
    std::vector<std::string> list; // lines of part.sha256, where there is one; "*N" is piece N's true line
    std::uintmax_t piece_size = 0; // asked for, as -s does
    std::int32_t count = 0;        // asked for, as --count does
    // Also picks the branch of the test: with 0 only the refusal is checked, otherwise only the
    // set.
    std::size_t pieces = 0;        // of the set found; 0: refused
    std::uintmax_t found_size = 0; // the set's piece size
    std::int32_t left_over = 0;    // pieces after it, left out
    // Compared whole, and empty where the refusal names no one file, as in AGap.
    std::string about{};           // of the refusal
    // Compared only as far as it goes, so the rest of the wording is free to change.
    std::string reason_starts{};   // of the refusal
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// finding_case.
void PrintTo(const finding_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter, because Scratch already brings the testing::Test
// base that TEST_P needs.
class SetFinding : public Scratch, public testing::WithParamInterface<finding_case> {};

TEST_P(SetFinding, FindsTheSetOrSaysWhyNot)
{
    const finding_case& c = GetParam();
    // Keeps a slot for absent pieces too, so that piece N is at index N - 1 whatever the gaps.
    std::vector<std::string> bytes_of(c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        if (c.sizes[i] == absent)
            continue;
        // Asks for i bytes more and drops the first i, so each piece keeps its size but starts one
        // byte further along than the one before. The third piece of {10, 10, 5} is mixed_bytes(7)
        // without its first 2 bytes, 5 in all. A size of 0 works as well, since substr at the very
        // end gives an empty string.
        bytes_of[i] = mixed_bytes(static_cast<std::size_t>(c.sizes[i]) + i).substr(i);
        write_file(piece(static_cast<int>(i + 1)), bytes_of[i]);
    }
    // An empty list writes no part.sha256, which leaves the finder only the sizes to go by.
    if (!c.list.empty()) {
        std::string text;
        for (const std::string& line : c.list) {
            if (line[0] != '*') {
                // A plain line gets its newline here, whereas what list_line returns is added as
                // it is.
                text += line + "\n";
                continue;
            }
            // "*3" gives 3, whose bytes are at index 2. The number must be one of the case's
            // pieces, or the index runs past bytes_of.
            const int number = std::stoi(line.substr(1));
            text += list_line(sum_of_text(bytes_of[static_cast<std::size_t>(number - 1)]), piece(number));
        }
        write_file("part.sha256", text);
    }
    set_request request;
    request.prefix = "part";
    request.piece_size = c.piece_size;
    request.count = c.count;
    const set_finding found = find_set(request);
    if (c.pieces == 0) {
        // The message reads found.set, but it is evaluated only when the assertion fails, which is
        // when there is a set to read.
        ASSERT_FALSE(found.set.has_value()) << "a set of " << found.set->pieces.size() << " pieces";
        EXPECT_EQ(found.refusal.about, c.about);
        // substr stops at the end of a reason shorter than expected, so that is a mismatch and not
        // an exception; the whole reason is then printed.
        EXPECT_EQ(found.refusal.reason.substr(0, c.reason_starts.size()), c.reason_starts) << found.refusal.reason;
        return;
    }
    ASSERT_TRUE(found.set.has_value()) << found.refusal.about << ": " << found.refusal.reason;
    const Set& set = *found.set;
    // Has to stop the test on a mismatch, because the loop below uses the set's indexes on
    // bytes_of.
    ASSERT_EQ(set.pieces.size(), c.pieces);
    EXPECT_EQ(set.piece_size, c.found_size);
    EXPECT_EQ(set.left_over, c.left_over);
    std::uintmax_t total = 0;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        // Pieces come in the order of their numbers even where the list has them as 3, 1, 2.
        EXPECT_EQ(set.pieces[i].name, piece(static_cast<int>(i + 1)));
        // Adds up only the pieces of the set. In ListedWithLeftOvers that is 10 + 10 + 5 = 25,
        // without the 10 bytes of the piece left over.
        total += bytes_of[i].size();
        if (!c.list.empty()) {
            EXPECT_TRUE(set.pieces[i].listed == sum_of_text(bytes_of[i])) << set.pieces[i].name;
        }
    }
    EXPECT_EQ(set.total, total);
    EXPECT_EQ(set.list, c.list.empty() ? "" : "part.sha256");
}

// As long as a SHA-256 sum in hex, so the line built from it is well formed and is refused for the
// name it bears, not for its form.
const std::string zeros_sum(64, '0');

// The cases by sizes rest on one rule: every piece but the last has the piece size, and the last
// is shorter, if need be empty. So {10, 10, 0} is whole, while {10, 10} has lost its piece 3. A
// short piece with others after it is refused, unless --count ends the set there: {10, 4, 10, 5}
// with a count of 2 is a set of 14 bytes with 2 pieces left over. With a list, its lines say which
// pieces belong, so a full piece after them is only left over.
INSTANTIATE_TEST_SUITE_P(
    Folders, SetFinding,
    testing::Values(
        // by sizes
        finding_case{"Whole", {10, 10, 5}, {}, 0, 0, 3, 10},
        finding_case{"EndsInAnEmptyPiece", {10, 10, 0}, {}, 0, 0, 3, 10}, finding_case{"OnePiece", {7}, {}, 0, 0, 1, 7},
        finding_case{
            "NoFirstPiece", {}, {}, 0, 0, 0, 0, 0, "part0001.pvx", "no such piece: the set has no first piece"},
        finding_case{"AGap",
                     {10, 10, absent, 10, 5},
                     {},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "",
                     "part0003.pvx: missing, though part0004.pvx to part0005.pvx follow"},
        finding_case{"FullLastPiece",
                     {10, 10},
                     {},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part0003.pvx",
                     "missing after the full piece part0002.pvx: a piece of the set is lost"},
        finding_case{"PieceOneGrew",
                     {12, 10, 10, 5},
                     {},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part0001.pvx",
                     "12 bytes, longer than part0002.pvx, 10 bytes: a piece that grew"},
        finding_case{"CutInTheMiddle",
                     {10, 6, 10, 5},
                     {},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part0002.pvx",
                     "6 bytes, short of the piece size 10, so the last piece; but part0003.pvx follows"},
        finding_case{"CountLeavesOutTheRest", {10, 4, 10, 5}, {}, 0, 2, 2, 10, 2},
        finding_case{"CountEndsOnAFullPiece",
                     {10, 10, 5},
                     {},
                     0,
                     2,
                     0,
                     0,
                     0,
                     "part0002.pvx",
                     "a full piece of 10 bytes, but a split's last piece is shorter: --count 2"},
        finding_case{"SizeGivenIsNotThePieces'",
                     {10, 10, 5},
                     {},
                     8,
                     0,
                     0,
                     0,
                     0,
                     "part0001.pvx",
                     "10 bytes, longer than the piece size 8"},
        // by the list
        finding_case{"Listed", {10, 10, 5}, {"*1", "*2", "*3"}, 0, 0, 3, 10},
        finding_case{"ListedInAnotherOrder", {10, 10, 5}, {"*3", "*1", "*2"}, 0, 0, 3, 10},
        finding_case{"ListedWithLeftOvers", {10, 10, 5, 10}, {"*1", "*2", "*3"}, 0, 0, 3, 10, 1},
        finding_case{"ListNamesAnotherSet",
                     {10, 5},
                     {"*1", zeros_sum + "  other0002.pvx"},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part.sha256:2",
                     "names other0002.pvx, which is no piece of part"},
        finding_case{"ListNamesAPieceTwice",
                     {10, 5},
                     {"*1", "*1"},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part.sha256:2",
                     "names part0001.pvx again, as line 1 does"},
        finding_case{"ListHasANonLine",
                     {10, 5},
                     {"*1", "no sum here"},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part.sha256:2",
                     "not a line of a list of SHA-256 sums"},
        finding_case{"ListLostItsLastLine",
                     {10, 10, 5},
                     {"*1", "*2"},
                     0,
                     0,
                     0,
                     0,
                     0,
                     "part.sha256",
                     "its last piece, part0002.pvx, is a full one of 10 bytes"},
        finding_case{"ListAgainstACountOfOtherPieces",
                     {10, 10, 5},
                     {"*1", "*2", "*3"},
                     0,
                     2,
                     0,
                     0,
                     0,
                     "part.sha256",
                     "lists 3 pieces, not the 2 that --count gives"}),
    [](const testing::TestParamInfo<finding_case>& instance) {
        std::string name = instance.param.name;
        // GoogleTest takes only letters, digits and underscores in these names, so the apostrophe
        // of "SizeGivenIsNotThePieces'" has to go. Names must still differ from each other without
        // it.
        name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
        return name;
    });

} // namespace
