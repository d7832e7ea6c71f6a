/*
 * Compares a set's bytes with the sums its list gives and words the differences as report lines.
 * pieces_not_whole sums the piece files and check_output the matching ranges of a joined output.
 * Both fill a vector by piece index on several threads, then go through it in piece order on the
 * calling thread, so the lines come out in order whichever thread ends first. fault_of picks the
 * reason for one piece, and report adds what the faults come to. pieces_not_opened needs no list,
 * as it only tries to open the pieces.
 */
#include "set_check.h"

#include "digest.h"
#include "file_system.h"
#include "report.h"
#include "piece_set.h"
#include "progress.h"
#include "parallel.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The list looks like another split's: no piece there is as it lists them.
bool none_as_listed(const Set& set, const std::vector<report_line>& faults)
{
    std::size_t there = 0;
    std::size_t as_listed = 0;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        if (!set.pieces[i].missing) {
            ++there;
            as_listed += faults[i].reason.empty() ? 1 : 0;
        }
    }
    // One piece alone that differs says little about the list, so at least two must be there. With
    // three pieces, one missing and two differing, there is 2 and as_listed is 0: true.
    return there > 1 && as_listed == 0;
}

// Each fault and each piece that could not be read, named, then what they
// come to; bad counts the pieces that are not whole.
findings report(const Set& set, const std::vector<report_line>& faults, const std::vector<bool>& unread)
{
    findings found;
    std::size_t bad = 0;
    std::size_t not_read = 0;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        // An unread piece has a reason too, so it is tested first; otherwise it would be counted
        // as damaged as well.
        if (unread[i])
            ++not_read;
        else if (!faults[i].reason.empty())
            ++bad;
        if (!faults[i].reason.empty())
            found.lines.push_back(faults[i]);
    }
    // bad > 0 matters where no piece could be read: all have reasons then, and the list would be
    // blamed for read errors.
    const bool looks_like_another_split = bad > 0 && none_as_listed(set, faults);
    const std::string count = " of " + std::to_string(faults.size()) + " pieces ";
    const std::string list = shown(set.list);
    if (looks_like_another_split && set.list_confirmed)
        found.lines.push_back(
            message_about("", "none of the pieces is as " + list +
                                  " lists it, though the recovery "
                                  "pieces were made of that list: the pieces are damaged, not the list"));
    else if (looks_like_another_split)
        found.lines.push_back(
            hinted_about("", "none of the pieces is as " + list + " lists it: the list looks like another split's",
                         "--make-sums -f where the pieces were made writes a new one"));
    else if (bad > 0)
        found.lines.push_back(message_about("", std::to_string(bad) + count + "are not as " + list +
                                                    " lists them: fetch those again" +
                                                    (not_read == 0 ? "; the others are whole" : "")));
    if (not_read > 0)
        found.lines.push_back(message_about("", std::to_string(not_read) + count +
                                                    "could not be read, so they are neither known whole nor damaged: "
                                                    "check them again once they can be"));
    // The caller's count takes in the unread pieces, and unread tells how many of them those are.
    found.bad = bad + not_read;
    found.unread = not_read;
    return found;
}

} // namespace

// digest_failed gets words of its own before the other values go to reason_of as system errors. An
// error outranks changed, which is told only of bytes that were read to a sum.
std::string why_not_summed(const range_sum& summed, const bool changed)
{
    if (summed.error == digest_failed)
        return "the digest library failed";
    if (summed.error != 0)
        return reason_of(summed.error);
    return changed ? "changed while it was read" : "";
}

listed_sums piece_of_each_sum(const Set& set)
{
    listed_sums listed;
    // emplace keeps the first index for a sum listed twice: if pieces 2 and 5 have equal bytes,
    // the map holds index 1.
    for (std::size_t i = 0; i < set.pieces.size(); ++i)
        listed.emplace(set.pieces[i].listed, i);
    return listed;
}

report_line fault_of(const Set& set, const listed_sums& listed, const std::size_t index, const sha256_sum& sum,
                     const std::uintmax_t size)
{
    const std::string& name = set.pieces[index].name;
    // A piece's own sum is compared before the map is searched. Otherwise piece 5 with the same
    // bytes as piece 2 would be called out of place. It also lets callers pass an empty map when
    // all sums match.
    if (sum == set.pieces[index].listed)
        return {line_kind::message, name, ""};
    const auto other = listed.find(sum);
    if (other != listed.end())
        return {line_kind::message, name,
                "holds the bytes of " + shown(set.pieces[other->second].name) + ": out of place"};
    // Only the last piece may be shorter than the piece size. At 100 bytes a piece, 60 bytes in
    // piece 2 of 3 are "cut short: 60 of 100 bytes", while in piece 3 they fall through to the
    // last reason.
    const bool last = index + 1 == set.pieces.size();
    if (!last && size < set.piece_size)
        return {line_kind::message, name,
                "cut short: " + std::to_string(size) + " of " + std::to_string(set.piece_size) + " bytes"};
    if (size > set.piece_size)
        return {line_kind::message, name,
                "damaged: " + std::to_string(size) + " bytes, longer than the piece size " +
                    std::to_string(set.piece_size)};
    return {line_kind::message, name, "damaged: its bytes are not the listed ones"};
}

findings pieces_not_whole(const Set& set, const bool progress, const reporter& out)
{
    // Sized before the threads start; a task writes only the element of its own index, so no lock
    // is needed.
    std::vector<file_sum> sums(set.pieces.size());
    shared_progress read;
    read.meter = start_progress(set.total, progress, out);
    const bool ran =
        in_parallel(sums.size(), sum_buffer_size, [&](const std::size_t index, std::vector<unsigned char>& buffer) {
            if (!set.pieces[index].missing)
                sums[index] =
                    sum_of_file(set.pieces_folder, set.pieces[index].name, set.pieces[index].facts, buffer, &read);
        });
    end_progress(read.meter);
    // Without the working memory nothing is known of the pieces, so the whole set is counted bad,
    // never taken as whole.
    if (!ran)
        return {set.pieces.size(), {message_about("", "out of memory")}};
    // Which piece holds a sum is looked for only where some piece is not as listed.
    const bool any_other = std::any_of(sums.begin(), sums.end(), [&](const file_sum& made) {
        // The index comes from the element's address, which holds only while the lambda takes it
        // by reference from sums itself.
        return made.summed.sum != set.pieces[static_cast<std::size_t>(&made - sums.data())].listed;
    });
    const listed_sums listed = any_other ? piece_of_each_sum(set) : listed_sums{};
    std::vector<report_line> faults(sums.size());
    std::vector<bool> unread(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Piece& piece = set.pieces[i];
        const std::string why_not = why_not_summed(sums[i].summed, sums[i].changed);
        // A missing piece is kept out of unread, so report counts it among the bad ones to be
        // fetched again.
        unread[i] = !piece.missing && !why_not.empty();
        if (piece.missing)
            faults[i] = {line_kind::message, piece.name, "missing"};
        else if (unread[i])
            faults[i] = {line_kind::message, piece.name, why_not};
        else
            faults[i] = fault_of(set, listed, i, sums[i].summed.sum, piece.facts.size);
    }
    return report(set, faults, unread);
}

findings pieces_not_opened(const Set& set)
{
    // 0 stands for a piece that opened, and the threads write separate ints.
    std::vector<int> errors(set.pieces.size());
    look_ups_in_parallel(set.pieces.size(), [&](const std::size_t index) {
        const Piece& piece = set.pieces[index];
        const read_only_file file =
            open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts, writers::refused);
        // EIO stands in where errno is 0, since a failure stored as 0 would pass for an opened
        // piece.
        if (file.handle == -1)
            errors[index] = errno != 0 ? errno : EIO;
        else
            close_read_only(file);
    });
    findings not_opened;
    for (std::size_t i = 0; i < errors.size(); ++i)
        if (errors[i] != 0)
            not_opened.lines.push_back(error_about(set.pieces[i].name, errors[i]));
    not_opened.bad = not_opened.lines.size();
    return not_opened;
}

findings check_output(const Set& set, std::FILE* output, const std::string& output_name,
                      const std::vector<range_sum>& copied)
{
    findings found;
    // Where each piece starts in output, as a running total of the sizes: pieces of 100, 100 and
    // 40 bytes start at 0, 100 and 200.
    std::vector<std::uintmax_t> offsets(set.pieces.size());
    for (std::size_t i = 1; i < offsets.size(); ++i)
        offsets[i] = offsets[i - 1] + set.pieces[i - 1].facts.size;
    // copied must have one entry for each piece of the set, in order, as its indexes are used for
    // set.pieces below.
    std::vector<range_sum> sums = copied;
    std::vector<std::size_t> unsummed;
    for (std::size_t i = 0; i < sums.size(); ++i)
        if (sums[i].got != set.pieces[i].facts.size)
            unsummed.push_back(i);
    const bool ran =
        in_parallel(unsummed.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
            // at counts through the ranges to read back, and index is the piece that range belongs
            // to; mixing them would store a sum under the wrong piece.
            const std::size_t index = unsummed[at];
            sums[index] = sum_of_range(file_of(output), offsets[index], set.pieces[index].facts.size, buffer);
        });
    if (!ran) {
        // bad stays 0 here, so a caller must look at lines as well to know that the check failed.
        found.lines.push_back(message_about("", "out of memory"));
        return found;
    }
    const bool any_other = std::any_of(sums.begin(), sums.end(), [&](const range_sum& made) {
        return made.sum != set.pieces[static_cast<std::size_t>(&made - sums.data())].listed;
    });
    const listed_sums listed = any_other ? piece_of_each_sum(set) : listed_sums{};
    std::vector<report_line> faults(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const std::uintmax_t size = set.pieces[i].facts.size;
        const std::string why_not = why_not_summed(sums[i]);
        // got is tested again because a range read back may end early without an error; it is then
        // told as "short" and not counted in bad.
        if (why_not.empty() && sums[i].got == size) {
            faults[i] = fault_of(set, listed, i, sums[i].sum, size);
            found.bad += faults[i].reason.empty() ? 0 : 1;
        } else
            faults[i] = {line_kind::message, output_name,
                         "cannot be read back: " + (why_not.empty() ? std::string("short") : why_not)};
    }
    for (const report_line& fault : faults) {
        // One fault is enough to have report word them all. Only its lines are taken; found.bad
        // keeps the count made above, without the ranges that could not be read back.
        if (!fault.reason.empty()) {
            // What OUTPUT holds is no piece's fault: one line for it, then the pieces.
            found.lines = report(set, faults, std::vector<bool>(faults.size())).lines;
            return found;
        }
    }
    return found;
}
