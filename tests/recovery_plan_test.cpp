// How a split makes its recovery pieces, chosen in one place, in this
// process: cut at once or piece after piece, the rows with the cut, as a
// stream goes by or afterwards, and more rows than a set may have refused.
#include "file_system.h"
#include "recovery_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct way_case {
    const char* name;
    bool regular;                 // the input is a file, of size bytes
    std::uintmax_t size;          //
    bool from_standard_input;     // read as "-"
    std::uintmax_t piece_size;    //
    recovery_asked asked;         //
    bool cut_at_once;             // what the plan says
    recovery_way way;             //
    std::size_t rows;             // known before the split: a file's
    std::string said_starts{};    // what the split tells of its choice
    std::string refusal_starts{}; // why it is refused, before anything is written
};

void PrintTo(const way_case& c, std::ostream* os) { *os << c.name; }

class RecoveryPlan : public testing::TestWithParam<way_case> {};

TEST_P(RecoveryPlan, IsChosenFromTheInputAndWhatWasAsked)
{
    const way_case& c = GetParam();
    file_facts input;
    input.regular = c.regular;
    input.size = c.size;
    const recovery_plan plan = plan_split_recovery("in", input, c.from_standard_input, c.piece_size, c.asked);
    if (!c.refusal_starts.empty()) {
        ASSERT_TRUE(plan.refusal.has_value());
        EXPECT_EQ(plan.refusal->about, "in"); // the set that cannot have so many
        EXPECT_EQ(plan.refusal->reason.substr(0, c.refusal_starts.size()), c.refusal_starts) << plan.refusal->reason;
        return;
    }
    EXPECT_FALSE(plan.refusal.has_value()) << plan.refusal->reason;
    EXPECT_EQ(plan.cut_at_once, c.cut_at_once);
    EXPECT_EQ(plan.way, c.way);
    EXPECT_EQ(plan.rows, c.rows);
    EXPECT_EQ(plan.said.substr(0, c.said_starts.size()), c.said_starts) << plan.said;
    EXPECT_EQ(plan.said.empty(), c.said_starts.empty()) << plan.said;
}

constexpr std::uintmax_t mib = std::uintmax_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Ways, RecoveryPlan,
    testing::Values(
        way_case{"FileWithNone", true, 100000, false, 10000, {}, true, recovery_way::none, 0},
        // 11 pieces, 20 in a hundred: 2.2, rounded up
        way_case{"FileWithAShare", true, 100000, false, 10000, {20, true}, true, recovery_way::with_the_cut, 3},
        way_case{"FileWithACount", true, 100000, false, 10000, {4, false}, true, recovery_way::with_the_cut, 4},
        way_case{"FileWithTooManyRows",
                 true,
                 5,
                 false,
                 1,
                 {65534, false},
                 false,
                 recovery_way::none,
                 0,
                 "",
                 "6 pieces can have 65530 recovery pieces at most, not 65534"},
        way_case{"StreamWithACount", false, 0, true, 64 * 1024, {2, false}, false, recovery_way::as_it_goes, 0},
        way_case{"StreamWithAShare",
                 false,
                 0,
                 true,
                 64 * 1024,
                 {40, true},
                 false,
                 recovery_way::afterwards,
                 0,
                 "the recovery pieces are made once the stream ends"},
        // 600 MiB for each of two rows is past the bound of a stream's rows in memory
        way_case{"StreamPastTheBound",
                 false,
                 0,
                 true,
                 600 * mib,
                 {2, false},
                 false,
                 recovery_way::afterwards,
                 0,
                 "the recovery pieces are made once the stream ends"},
        // a file as standard input: its size is known, and it is read as a stream, in turn
        way_case{"FileAsStandardInput", true, 100000, true, 10000, {2, false}, false, recovery_way::afterwards, 2}),
    [](const testing::TestParamInfo<way_case>& param) { return std::string(param.param.name); });

} // namespace
