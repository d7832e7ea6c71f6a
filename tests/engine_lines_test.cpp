// The engine in this process: what it has to tell comes back as lines, each
// a name and a reason, handed to the reporter it is given, and nothing of it
// reaches standard error.
#include "digest.h"
#include "piece_set.h"
#include "report.h"
#include "scratch.h"
#include "set_check.h"
#include "sum_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct told_line {
    std::string about;
    std::string reason_starts;
};

struct lines_case {
    const char* name;
    void (*harm)(); // what is done to the set of three pieces after its list is written
    std::size_t bad;
    std::vector<told_line> lines;
};

void PrintTo(const lines_case& c, std::ostream* os) { *os << c.name; }

// The bytes of piece number of the set: 100 each, 43 the last, each unlike the others.
std::string bytes_of(const int number)
{
    const auto at = static_cast<std::size_t>(number);
    return mixed_bytes((number < 3 ? 100 : 43) + at).substr(at);
}

class EngineLines : public Scratch, public testing::WithParamInterface<lines_case> {};

TEST_P(EngineLines, AreHandedBackAndNeverPrinted)
{
    const lines_case& c = GetParam();
    std::string list;
    for (int number = 1; number <= 3; ++number) {
        write_file(piece(number), bytes_of(number));
        list += list_line(sum_of_text(bytes_of(number)), piece(number));
    }
    write_file("part.sha256", list);
    c.harm();
    set_request request;
    request.prefix = "part";
    const set_finding found = find_set(request);
    ASSERT_TRUE(found.set.has_value()) << found.refusal.about << ": " << found.refusal.reason;

    std::vector<report_line> told_as_it_went;
    const reporter keep = [&told_as_it_went](const report_line& line) { told_as_it_went.push_back(line); };
    testing::internal::CaptureStderr();
    const findings found_bad = pieces_not_whole(*found.set, false, keep);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(told_as_it_went.empty()); // the lines are the answer, not told on the way
    const std::vector<report_line>& told = found_bad.lines;
    EXPECT_EQ(found_bad.bad, c.bad);
    ASSERT_EQ(told.size(), c.lines.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].kind, line_kind::message);
        EXPECT_EQ(told[i].about, c.lines[i].about);
        EXPECT_EQ(told[i].reason.substr(0, c.lines[i].reason_starts.size()), c.lines[i].reason_starts)
            << told[i].reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Check, EngineLines,
    testing::Values(lines_case{"WholeSetTellsNothing", [] {}, 0, {}},
                    lines_case{"DamagedPieceIsNamed",
                               [] { write_file(piece(2), "x" + bytes_of(2).substr(1)); },
                               1,
                               {{"part0002.pvx", "damaged: its bytes are not the listed ones"},
                                {"", "1 of 3 pieces are not as part.sha256 lists them"}}},
                    lines_case{"SwappedPiecesAreNamedEachAsTheOther",
                               [] {
                                   write_file(piece(1), bytes_of(2));
                                   write_file(piece(2), bytes_of(1));
                               },
                               2,
                               {{"part0001.pvx", "holds the bytes of part0002.pvx: out of place"},
                                {"part0002.pvx", "holds the bytes of part0001.pvx: out of place"},
                                {"", "2 of 3 pieces are not as part.sha256 lists them"}}},
                    lines_case{"MissingPieceIsNamed",
                               [] { std::filesystem::remove(piece(3)); },
                               1,
                               {{"part0003.pvx", "missing"}, {"", "1 of 3 pieces are not as part.sha256 lists them"}}}),
    [](const testing::TestParamInfo<lines_case>& param_info) { return std::string(param_info.param.name); });

} // namespace
