/*
 * Hashes the pieces of a set with SHA-256 and writes the sums as a list beside them, once the
 * checks that apply have passed. make_sums settles the output target first, then opens and
 * measures the input if one is given, has sum_set fill a sums_made in parallel, and judges the
 * results on the calling thread. With an input, each piece is compared with its own byte range;
 * without one, recovery pieces found beside the set act as the reference. write_list comes last,
 * so a refusal by an earlier check leaves the list unwritten.
 */
#include "make_sums.h"

#include "digest.h"
#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"
#include "progress.h"
#include "recovery_pieces.h"
#include "set_check.h"
#include "sum_list.h"
#include "parallel.h"
#include "summing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Each piece's sum, and, with an input, the sum of its range of the input.
struct sums_made {
    // Indexed like set.pieces, so a sum and its piece share one position.
    std::vector<file_sum> pieces;
    // Empty when no input was given, which pieces_not_summed takes as the sign to skip the
    // comparison.
    std::vector<range_sum> input;
};

// Sums every piece, and with input, its range of it, on every core. False
// when not even one thread could work.
bool sum_set(const Set& set, std::FILE* input, sums_made& made, shared_progress& progress)
{
    // Both vectors get their full size before the work starts, so each task assigns only its own
    // element and no vector grows while tasks run.
    made.pieces.resize(set.pieces.size());
    made.input.resize(input != nullptr ? set.pieces.size() : 0);
    std::vector<std::uintmax_t> offsets(set.pieces.size());
    // Each piece starts where the one before it ends: sizes 10, 10 and 4 give offsets 0, 10 and
    // 20. Computing them beforehand lets the ranges be summed in any order.
    for (std::size_t i = 1; i < offsets.size(); ++i)
        offsets[i] = offsets[i - 1] + set.pieces[i - 1].facts.size;
    return in_parallel(
        set.pieces.size(), sum_buffer_size, [&](const std::size_t index, std::vector<unsigned char>& buffer) {
            made.pieces[index] =
                sum_of_file(set.pieces_folder, set.pieces[index].name, set.pieces[index].facts, buffer, &progress);
            if (input != nullptr)
                made.input[index] =
                    sum_of_range(file_of(input), offsets[index], set.pieces[index].facts.size, buffer, &progress);
        });
}

// The lines that name each piece that could not be summed, or, against
// input (named input_name), holds other bytes than its range of it; none
// where every piece is summed, and is its range.
std::vector<report_line> pieces_not_summed(const Set& set, const sums_made& made, const std::string& input_name)
{
    std::vector<report_line> faults;
    std::uintmax_t offset = 0;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        const Piece& piece = set.pieces[i];
        const std::string why_not = why_not_summed(made.pieces[i].summed, made.pieces[i].changed);
        const std::string input_why_not = made.input.empty() ? "" : why_not_summed(made.input[i]);
        if (!why_not.empty()) {
            // The loop goes on after a bad piece, so one run names every such piece it reaches.
            faults.push_back(message_about(piece.name, why_not));
        } else if (!input_why_not.empty()) {
            // A failure to read the input concerns the one file that all ranges share, so it is
            // told once and the loop ends, keeping the faults already found.
            faults.push_back(message_about(input_name, input_why_not));
            return faults;
        } else if (!made.input.empty() && made.input[i].sum != made.pieces[i].summed.sum) {
            // The message counts bytes from 1, both ends included: offset 10 and size 10 read as
            // bytes 11 to 20.
            faults.push_back(message_about(piece.name, "its bytes are not " + shown(input_name) + "'s bytes " +
                                                           std::to_string(offset + 1) + " to " +
                                                           std::to_string(offset + piece.facts.size)));
        }
        // Advances for faulty pieces too, or the ranges told for later pieces would be wrong.
        offset += piece.facts.size;
    }
    return faults;
}

// Without the input, the whole recovery pieces beside the set speak for its
// pieces: where most pieces hold the sums they were made of, a piece that
// holds another is damaged, and no list is written over it: the lines that
// name each such piece; none where there is none.
std::vector<report_line> not_as_recovery_pieces_tell(const Set& set, const std::vector<sha256_sum>& sums)
{
    // witness points into this vector, so it must stay unchanged until the lines are built.
    const std::vector<recovery_piece> found = find_recovery(set.prefix);
    const recovery_piece* witness = nullptr;
    std::size_t most_agreed = 0;
    for (const recovery_piece& piece : found) {
        // Equal counts are needed before the sums are compared index by index; a faulty recovery
        // piece has no say.
        if (!piece.fault.empty() || piece.header.sums.size() != sums.size())
            continue;
        std::size_t agreed = 0;
        for (std::size_t i = 0; i < sums.size(); ++i)
            agreed += piece.header.sums[i] == sums[i] ? 1 : 0;
        // The strict comparison keeps the first of equals, and a recovery piece that agrees with
        // no sum never becomes the witness.
        if (agreed > most_agreed) {
            most_agreed = agreed;
            witness = &piece;
        }
    }
    std::vector<report_line> damaged;
    // Only a strict majority makes the others count as damaged: 3 of 5 agreeing goes on (6 > 5), 2
    // of 4 does not (4 <= 4). Full agreement leaves nothing to name.
    if (witness == nullptr || 2 * most_agreed <= sums.size() || most_agreed == sums.size())
        return damaged;
    for (std::size_t i = 0; i < sums.size(); ++i)
        if (witness->header.sums[i] != sums[i])
            damaged.push_back(
                message_about(set.pieces[i].name, "not the bytes that " + shown(witness->name) +
                                                      " and the recovery pieces beside it were made of: damaged, which "
                                                      "--repair rebuilds; where the input itself changed, --make-sums "
                                                      "--from INPUT lists the pieces anew"));
    return damaged;
}

} // namespace

// Pairs sums[i] with set.pieces[i], so sums must be in the set's order and no longer than its
// pieces. Folders are dropped from the names listed.
std::optional<report_line> write_list(const Set& set, const std::vector<sha256_sum>& sums, const output_target& target,
                                      const std::string& name, const bool replace, const bool sync)
{
    std::vector<listed_sum> lines;
    for (std::size_t i = 0; i < sums.size(); ++i)
        lines.push_back({file_name_of(set.pieces[i].name), sums[i]});
    const std::string text = list_text(lines);
    output_target as_the_data = target;
    as_the_data.mode = mode_of(set); // the sums say what the pieces hold: no wider than they
    new_file list = open_output(as_the_data, set.pieces_folder);
    if (list.stream == nullptr)
        return cannot_open(name, target, errno);
    if (std::fwrite(text.data(), 1, text.size(), list.stream) != text.size()) {
        // Saved first, since abandoning the output may itself change errno.
        const int error = errno;
        abandon_output(list);
        return error_about(name, error);
    }
    if (!finish_output(list, replace, sync))
        return error_about(name, errno);
    return std::nullopt;
}

verdict make_sums(const Set& set, const std::string& from, const write_request& writing, const bool progress,
                  const reporter& out)
{
    const std::string name = list_name(set.prefix);
    output_target target;
    // Fills target as well as judging it, and runs before any piece is read, so a name that cannot
    // be used costs no summing.
    if (const std::optional<report_line> refused = output_refusal(name, written_list, set, writing.replace, target))
        return {false, "", {*refused}};
    std::FILE* input = nullptr;
    if (!from.empty()) {
        file_facts facts;
        input = open_input_without_waiting(from, facts);
        if (input == nullptr)
            return {false, "", {error_about(from, errno)}};
        // The sizes must match before any summing: comparing ranges alone would not notice input
        // bytes beyond the last piece.
        if (!facts.regular || facts.size != set.total) {
            std::fclose(input); // read-only: nothing to lose if closing fails
            if (!facts.regular)
                return {false,
                        "",
                        {message_about(from, "not a regular file: --from reads the input the pieces "
                                             "were split from")}};
            return {false,
                    "",
                    {message_about(from,
                                   std::to_string(facts.size) + " bytes, but the set " +
                                       (facts.size > set.total ? "stops short of its end, at " : "goes past it, to ") +
                                       std::to_string(set.total) +
                                       ": a split that failed part way, or the pieces of another input")}};
        }
    }
    sums_made made;
    shared_progress read;
    // With an input every byte is read twice, once from a piece and once from the input, so the
    // expected total doubles.
    read.meter = start_progress(input != nullptr ? 2 * set.total : set.total, progress, out);
    // The result is held rather than tested at once, so the progress is ended and the input closed
    // on failure too.
    const bool ran = sum_set(set, input, made, read);
    end_progress(read.meter);
    if (input != nullptr)
        std::fclose(input); // read-only: nothing to lose if closing fails
    if (!ran)
        return {false, "", {message_about("", "out of memory")}};
    if (std::vector<report_line> faults = pieces_not_summed(set, made, from); !faults.empty())
        return {false, "", faults};
    std::vector<sha256_sum> sums;
    for (const file_sum& piece : made.pieces)
        sums.push_back(piece.summed.sum);
    // Asked only without an input; with one, every piece has already matched its range, and
    // recovery pieces made of older contents must not block the new list.
    if (std::vector<report_line> damaged =
            from.empty() ? not_as_recovery_pieces_tell(set, sums) : std::vector<report_line>{};
        !damaged.empty())
        return {false, "", damaged};
    if (const std::optional<report_line> not_written =
            write_list(set, sums, target, name, writing.replace, writing.sync))
        return {false, "", {*not_written}};
    return {true,
            shown(name) + ": the sums of " + std::to_string(set.pieces.size()) + " piece" +
                (set.pieces.size() == 1 ? "" : "s") + ", " + std::to_string(set.total) + " bytes" +
                (from.empty() ? "" : ", each " + shown(from) + "'s own") + "\n",
            {}};
}
