// The split's engine in this process: an input cut into pieces, from a
// stream and from a file at once, answered as values (the pieces written,
// their sums, the lines told) and, where it is not done, nothing left.
#include "file_system.h"
#include "in_process.h"
#include "new_file.h"
#include "recovery_write.h"
#include "scratch.h"
#include "split_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct cut_case {
    const char* name;
    std::size_t bytes;              // of the input
    std::uintmax_t piece_size;      //
    std::vector<std::size_t> sizes; // of the pieces it is done with; empty: not done
    std::map<std::int32_t, std::string> not_ours{};
    int stop_after_calls = -1; // the watch says stop at this call; -1: never
    std::string told{};        // the one line it tells, worded, where it is not done
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class SplitEngine : public Scratch, public testing::WithParamInterface<cut_case> {};

// What came of one way of cutting: the outcome, the lines, and the files there after the batch went.
struct cut_result {
    split_outcome outcome;
    std::vector<report_line> lines; // told on the way: none is asked for
    std::map<std::string, std::string> left;
};

// Cuts "in" as the case asks: as a stream is cut, its size not known, or at once as a file.
cut_result cut_input(const cut_case& c, const bool at_once)
{
    cut_result result;
    file_facts facts;
    std::FILE* input = open_input("in", facts);
    EXPECT_NE(input, nullptr);
    if (input == nullptr)
        return result;
    const input_closer closing{input};
    split_request request{"in", "part", c.piece_size, true, write_request{false, false}, false, c.not_ours};
    std::atomic<int> calls{0}; // asked on the threads that cut, at once
    const auto go_on = [&] { return calls++ != c.stop_after_calls; };
    {
        new_file_batch batch;
        unnamed_pieces_coded coded;
        if (at_once) {
            result.outcome = split_at_once(facts, request, 0, false, go_on, batch, coded, keeper(result.lines));
        } else {
            facts.regular = false; // read as a pipe is: to its end
            result.outcome = split_pieces(
                input, facts, request, batch, [&](std::uintmax_t) { return go_on(); }, nullptr, keeper(result.lines));
        }
        batch.committed = result.outcome.done;
    }
    result.left = files_in(".");
    return result;
}

TEST_P(SplitEngine, CutsAsAskedOrLeavesNothing)
{
    const cut_case& c = GetParam();
    const std::string input = mixed_bytes(c.bytes);
    write_file("in", input);
    for (const bool at_once : {false, true}) {
        const std::string way = at_once ? "at once" : "as a stream";
        const cut_result cut = cut_input(c, at_once);
        if (c.sizes.empty()) {
            EXPECT_FALSE(cut.outcome.done) << way;
            EXPECT_EQ(cut.left.size(), 1U) << way << ": the split left something";
            EXPECT_EQ(joiner_words(cut.outcome.lines), c.told.empty() ? "" : "file-parvex-join: " + c.told + "\n")
                << way;
            EXPECT_TRUE(cut.lines.empty()) << way << ": told on the way, not answered";
            continue;
        }
        ASSERT_TRUE(cut.outcome.done) << way << ": " << joiner_words(cut.outcome.lines);
        EXPECT_TRUE(cut.outcome.lines.empty() && cut.lines.empty()) << way << ": " << joiner_words(cut.outcome.lines);
        EXPECT_EQ(cut.outcome.pieces, c.sizes.size()) << way;
        EXPECT_EQ(cut.outcome.bytes, input.size()) << way;
        ASSERT_EQ(cut.outcome.written.size(), c.sizes.size()) << way;
        ASSERT_EQ(cut.outcome.sums.size(), c.sizes.size()) << way;
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string bytes = input.substr(at, c.sizes[i]);
            at += c.sizes[i];
            const Piece& written = cut.outcome.written[i];
            EXPECT_EQ(written.name, piece(static_cast<int>(i + 1))) << way;
            EXPECT_EQ(written.facts.size, c.sizes[i]) << way << ": " << written.name;
            EXPECT_TRUE(read_file(written.name) == bytes) << way << ": " << written.name;
            EXPECT_TRUE(cut.outcome.sums[i] == sum_of_text(bytes)) << way << ": " << written.name;
            EXPECT_TRUE(written.listed == cut.outcome.sums[i]) << way << ": " << written.name;
        }
        EXPECT_EQ(cut.left.size(), c.sizes.size() + 1) << way << ": other files are there";
        for (const Piece& written : cut.outcome.written)
            std::remove(written.name.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SplitEngine,
                         testing::Values(cut_case{"ShortLastPiece", 25000, 10000, {10000, 10000, 5000}},
                                         cut_case{"ExactMultipleEndsInAnEmptyPiece", 20000, 10000, {10000, 10000, 0}},
                                         cut_case{"ShorterThanAPiece", 300, 10000, {300}},
                                         cut_case{"EmptyInput", 0, 10000, {0}},
                                         cut_case{"PiecesOfOneByte", 3, 1, {1, 1, 1, 0}},
                                         cut_case{"AnotherSetsPieceIsNotWritten",
                                                  25000,
                                                  10000,
                                                  {},
                                                  {{2, "another set's piece 2, by other.sha256"}},
                                                  -1,
                                                  "part0002.pvx: another set's piece 2, by other.sha256"},
                                         cut_case{"StoppedByItsWatch", 25000, 10000, {}, {}, 0}),
                         [](const testing::TestParamInfo<cut_case>& param) { return std::string(param.param.name); });

} // namespace
