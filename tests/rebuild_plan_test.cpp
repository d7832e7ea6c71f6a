// The rebuild's decisions alone, in this process: from what is known of each
// stretch, the runs to rebuild and the recovery pieces each is rebuilt
// from, or the stretch where too few are whole.
#include "rebuild_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using at = std::pair<std::size_t, std::size_t>; // a piece or row, and a stretch

// One expected run covers the stretches from first up to, not including, end: {1, 2, ...} is
// stretch 1 alone.
struct run_wanted {
    std::size_t first;
    std::size_t end;
    std::vector<std::size_t> lost;
    std::vector<std::size_t> rows;
};

// Only exceptions are listed: a piece, row or stretch not named in the lists counts as whole,
// checked and in use. All indices start at 0.
struct plan_case {
    const char* name;
    std::size_t stretches;
    std::size_t pieces;
    std::size_t rows;
    std::vector<at> piece_bad;
    std::vector<at> unchecked;
    std::vector<at> row_bad;
    std::vector<std::size_t> left_out;
    bool rebuildable;
    std::vector<run_wanted> runs; // rebuildable: the runs; else the first is where: {stretch, bad, {whole}}
    // Compared only in rebuildable cases, since the test returns before that for a shortfall.
    std::size_t fewest_whole;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const plan_case& c, std::ostream* os) { *os << c.name; }

class RebuildPlan : public testing::TestWithParam<plan_case> {};

TEST_P(RebuildPlan, RunsAreRebuiltFromTheFirstWholeRows)
{
    const plan_case& c = GetParam();
    const std::size_t m = c.stretches;
    // The 1 marks every piece stretch as checked. No recovery pieces are passed, so the row tables
    // must be sized by hand below before they are indexed.
    stretch_state state = fresh_state(m, c.pieces, {}, 1);
    state.row_bad.assign(c.rows * m, 0);
    state.row_checked.assign(c.rows * m, 0);
    state.left_out.assign(c.rows, 0);
    // The tables are flat, one block of m stretches per piece or row: with m = 3, the pair {1, 1}
    // lands at index 1 * 3 + 1 = 4.
    for (const auto& [j, s] : c.piece_bad)
        state.piece_bad[j * m + s] = 1;
    for (const auto& [j, s] : c.unchecked)
        state.piece_checked[j * m + s] = 0;
    for (const auto& [r, s] : c.row_bad)
        state.row_bad[r * m + s] = 1;
    // A row is left out as a whole, so this table has one flag per row and no stretch index.
    for (const std::size_t r : c.left_out)
        state.left_out[r] = 1;

    std::vector<stretch_run> runs;
    shortfall where;
    ASSERT_EQ(plan_runs(state, c.pieces, c.rows, runs, where), c.rebuildable);
    if (!c.rebuildable) {
        EXPECT_EQ(where.stretch, c.runs[0].first);
        EXPECT_EQ(where.bad, c.runs[0].end);
        EXPECT_EQ(where.whole, c.runs[0].rows[0]);
        return;
    }
    // Must stop the test on a mismatch, because the loop indexes c.runs by the size of runs.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, c.runs[i].first) << "run " << i;
        EXPECT_EQ(runs[i].end, c.runs[i].end) << "run " << i;
        EXPECT_EQ(runs[i].lost, c.runs[i].lost) << "run " << i;
        EXPECT_EQ(runs[i].rows, c.runs[i].rows) << "run " << i;
    }
    // A row left out still counts here: ARowLeftOutIsNotUsed expects 2 though only row 1 may be
    // used. A row damaged at the bad stretch does not, so ARowDamagedThereIsPassedOver expects 1.
    EXPECT_EQ(fewest_whole_where_bad(state, c.pieces, c.rows), c.fewest_whole);
}

// Neighbouring stretches join only if they lose the same pieces: {0, 0} and {1, 1} give two runs,
// though both use row 0. In TooFewWholeRowsAtAStretchIsAShortfall, stretch 2 has two bad pieces
// but only row 0 whole, hence {2, 2, {}, {1}}.
INSTANTIATE_TEST_SUITE_P(
    Stretches, RebuildPlan,
    testing::Values(
        plan_case{"WholeAndCheckedSetHasNoRun", 3, 2, 1, {}, {}, {}, {}, true, {}, 1},
        plan_case{
            "OneBadStretchIsRebuiltFromTheFirstWholeRow", 3, 2, 2, {{1, 1}}, {}, {}, {}, true, {{1, 2, {1}, {0}}}, 2},
        plan_case{
            "LikeStretchesSideBySideAreOneRun", 3, 2, 1, {{0, 0}, {0, 1}}, {}, {}, {}, true, {{0, 2, {0}, {0}}}, 1},
        plan_case{"ARunEndsWhereTheLossesChange",
                  3,
                  2,
                  2,
                  {{0, 0}, {1, 1}},
                  {},
                  {},
                  {},
                  true,
                  {{0, 1, {0}, {0}}, {1, 2, {1}, {0}}},
                  2},
        plan_case{"TwoLossesTakeTwoRows", 2, 3, 3, {{0, 1}, {2, 1}}, {}, {}, {}, true, {{1, 2, {0, 2}, {0, 1}}}, 3},
        plan_case{"ARowDamagedThereIsPassedOver", 3, 2, 2, {{0, 1}}, {}, {{0, 1}}, {}, true, {{1, 2, {0}, {1}}}, 1},
        plan_case{"ARowDamagedElsewhereIsUsed", 3, 2, 2, {{0, 1}}, {}, {{0, 2}}, {}, true, {{1, 2, {0}, {0}}}, 2},
        plan_case{"ARowLeftOutIsNotUsed", 2, 2, 2, {{0, 0}}, {}, {}, {0}, true, {{0, 1, {0}, {1}}}, 2},
        plan_case{
            "AnUncheckedStretchIsReadWithNothingToRebuild", 2, 2, 1, {}, {{1, 0}}, {}, {}, true, {{0, 1, {}, {}}}, 1},
        plan_case{"TooFewWholeRowsAtAStretchIsAShortfall",
                  3,
                  2,
                  2,
                  {{0, 2}, {1, 2}},
                  {},
                  {{1, 2}},
                  {},
                  false,
                  {{2, 2, {}, {1}}},
                  0},
        plan_case{
            "NoRowAtAllIsAShortfallAtTheFirstBadStretch", 4, 1, 0, {{0, 3}}, {}, {}, {}, false, {{3, 1, {}, {0}}}, 0}),
    [](const testing::TestParamInfo<plan_case>& param_info) { return std::string(param_info.param.name); });

TEST(RebuildPlanState, ARecoveryPieceCutShortIsBadFromTheStretchItLacks)
{
    recovery_piece cut_short;
    cut_short.header.header_size = 4096;
    cut_short.header.stretch = 100;
    cut_short.header.stored = 300;
    cut_short.facts.size = 4096 + 250; // stretches 0 and 1 whole, 2 cut
    // Copies the header too, so the two differ only in the size of the file.
    recovery_piece whole = cut_short;
    whole.facts.size = 4096 + 300;
    const stretch_state state = fresh_state(3, 2, {&whole, &cut_short}, 0);
    // Row 1 holds 250 of its 300 bytes after the header; stretch 2 needs bytes 200 to 300, so only
    // index 1 * 3 + 2 = 5 is bad.
    EXPECT_EQ(state.row_bad, (std::vector<char>{0, 0, 0, 0, 0, 1}));
    // The last argument, 0, leaves all 2 * 3 piece stretches unchecked.
    EXPECT_EQ(state.piece_checked, (std::vector<char>(6, 0)));
    EXPECT_EQ(state.holder, (std::vector<std::size_t>{0, 1}));
}

TEST(RebuildPlanState, PiecesHaveTheirSizesAndTheLastTheRest)
{
    recovery_header header;
    header.piece_size = 1000;
    header.set_size = 2500;
    header.sums.resize(3);
    EXPECT_EQ(size_of_piece(header, 0), 1000U);
    // The last piece takes what the others leave: 2500 - 2 * 1000 = 500.
    EXPECT_EQ(size_of_piece(header, 2), 500U);
    EXPECT_EQ(bytes_within(500, 0, 400), 400U);
    // The range is clipped to the piece's 500 bytes, leaving 500 - 400 = 100. One that starts at
    // the end gives 0 and does not wrap below zero.
    EXPECT_EQ(bytes_within(500, 400, 800), 100U);
    EXPECT_EQ(bytes_within(500, 500, 900), 0U);
}

} // namespace
