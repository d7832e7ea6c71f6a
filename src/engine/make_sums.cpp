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
#include <string>
#include <vector>

namespace {

// Each piece's sum, and, with an input, the sum of its range of the input.
struct sums_made {
    std::vector<file_sum> pieces;
    std::vector<range_sum> input;
};

// Sums every piece, and with input, its range of it, on every core. False
// when not even one thread could work.
bool sum_set(const Set& set, std::FILE* input, sums_made& made, shared_progress& progress)
{
    made.pieces.resize(set.pieces.size());
    made.input.resize(input != nullptr ? set.pieces.size() : 0);
    std::vector<std::uintmax_t> offsets(set.pieces.size());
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

// Names each piece that could not be summed, or, against input (named
// input_name), holds other bytes than its range of it. False when any.
bool every_piece_summed(const Set& set, const sums_made& made, const std::string& input_name, const reporter& out)
{
    bool whole = true;
    std::uintmax_t offset = 0;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        const Piece& piece = set.pieces[i];
        const std::string why_not = why_not_summed(made.pieces[i].summed, made.pieces[i].changed);
        const std::string input_why_not = made.input.empty() ? "" : why_not_summed(made.input[i]);
        if (!why_not.empty()) {
            tell_about(out, piece.name, why_not);
            whole = false;
        } else if (!input_why_not.empty()) {
            tell_about(out, input_name, input_why_not);
            return false;
        } else if (!made.input.empty() && made.input[i].sum != made.pieces[i].summed.sum) {
            tell_about(out, piece.name,
                       "its bytes are not " + shown(input_name) + "'s bytes " + std::to_string(offset + 1) + " to " +
                           std::to_string(offset + piece.facts.size));
            whole = false;
        }
        offset += piece.facts.size;
    }
    return whole;
}

// Without the input, the whole recovery pieces beside the set speak for its
// pieces: where most pieces hold the sums they were made of, a piece that
// holds another is damaged, and no list is written over it. False, naming
// each such piece, when there is one.
bool as_recovery_pieces_tell(const Set& set, const std::vector<sha256_sum>& sums, const reporter& out)
{
    const std::vector<recovery_piece> found = find_recovery(set.prefix);
    const recovery_piece* witness = nullptr;
    std::size_t most_agreed = 0;
    for (const recovery_piece& piece : found) {
        if (!piece.fault.empty() || piece.header.sums.size() != sums.size())
            continue;
        std::size_t agreed = 0;
        for (std::size_t i = 0; i < sums.size(); ++i)
            agreed += piece.header.sums[i] == sums[i] ? 1 : 0;
        if (agreed > most_agreed) {
            most_agreed = agreed;
            witness = &piece;
        }
    }
    if (witness == nullptr || 2 * most_agreed <= sums.size() || most_agreed == sums.size())
        return true;
    for (std::size_t i = 0; i < sums.size(); ++i)
        if (witness->header.sums[i] != sums[i])
            tell_about(out, set.pieces[i].name,
                       "not the bytes that " + shown(witness->name) +
                           " and the recovery pieces beside it were made of: damaged, which "
                           "--repair rebuilds; where the input itself changed, --make-sums "
                           "--from INPUT lists the pieces anew");
    return false;
}

} // namespace

bool write_list(const Set& set, const std::vector<sha256_sum>& sums, const output_target& target,
                const std::string& name, const bool replace, const bool sync, const reporter& out)
{
    std::vector<listed_sum> lines;
    for (std::size_t i = 0; i < sums.size(); ++i)
        lines.push_back({file_name_of(set.pieces[i].name), sums[i]});
    const std::string text = list_text(lines);
    new_file list = open_output(target);
    if (list.stream == nullptr) {
        out(cannot_open(name, target, errno));
        return false;
    }
    if (std::fwrite(text.data(), 1, text.size(), list.stream) != text.size()) {
        tell_error(out, name, errno);
        abandon_output(list);
        return false;
    }
    if (!finish_output(list, replace, sync)) {
        tell_error(out, name, errno);
        return false;
    }
    return true;
}

verdict make_sums(const Set& set, const std::string& from, const write_request& writing, const bool progress,
                  const reporter& out)
{
    const std::string name = list_name(set.prefix);
    output_target target;
    if (!allowed(out, output_refusal(name, written_list, set, writing.replace, target)))
        return {};
    std::FILE* input = nullptr;
    if (!from.empty()) {
        file_facts facts;
        input = open_input_without_waiting(from, facts);
        if (input == nullptr) {
            tell_error(out, from, errno);
            return {};
        }
        if (!facts.regular || facts.size != set.total) {
            std::fclose(input); // read-only: nothing to lose if closing fails
            if (!facts.regular)
                tell_about(out, from, "not a regular file: --from reads the input the pieces were split from");
            else
                tell_about(out, from,
                           std::to_string(facts.size) + " bytes, but the set " +
                               (facts.size > set.total ? "stops short of its end, at " : "goes past it, to ") +
                               std::to_string(set.total) +
                               ": a split that failed part way, or the "
                               "pieces of another input");
            return {};
        }
    }
    sums_made made;
    shared_progress read;
    read.meter = start_progress(input != nullptr ? 2 * set.total : set.total, progress, out);
    const bool ran = sum_set(set, input, made, read);
    end_progress(read.meter);
    if (input != nullptr)
        std::fclose(input); // read-only: nothing to lose if closing fails
    if (!ran) {
        tell(out, "out of memory");
        return {};
    }
    if (!every_piece_summed(set, made, from, out))
        return {};
    std::vector<sha256_sum> sums;
    for (const file_sum& piece : made.pieces)
        sums.push_back(piece.summed.sum);
    if (from.empty() && !as_recovery_pieces_tell(set, sums, out))
        return {};
    if (!write_list(set, sums, target, name, writing.replace, writing.sync, out))
        return {};
    return {true, shown(name) + ": the sums of " + std::to_string(set.pieces.size()) + " piece" +
                      (set.pieces.size() == 1 ? "" : "s") + ", " + std::to_string(set.total) + " bytes" +
                      (from.empty() ? "" : ", each " + shown(from) + "'s own") + "\n"};
}
