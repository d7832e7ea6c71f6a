/*
 * Plans, opens, fills and names the files of a set's recovery pieces; the coding itself is done by
 * whoever writes through the outputs that open_rows returns. One recovery_writing carries the
 * state between steps: planning settles sizes, names and targets, the coding fills the rows'
 * tails, and write_index turns its index into bytes. The new_file_batch keeps files that are open
 * but not yet named apart from the names already given. Planning the index gives its failure in
 * words to the caller, while the later steps tell the reporter and return false or nothing.
 */
#include "recovery_write.h"

#include "code_pass.h"
#include "erasure.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "set_check.h"
#include "words.h"
#include "stretch_sum.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

std::size_t stretches_in(const recovery_header& set)
{
    return static_cast<std::size_t>(stretches_of(set.payload_size, set.stretch));
}

bool plan_index(const code_field field, const std::size_t count, const std::uint64_t piece_size,
                const std::uint64_t total, const std::vector<std::uint32_t>& points, recovery_index& index,
                std::string& why_not)
{
    recovery_header& set = index.set;
    set = recovery_header{};
    set.version = index_version;
    set.kind = stretch_kind::xxh3;
    set.field = field;
    // A set of one piece is coded as long as that piece, whatever size it was cut with.
    set.piece_size = count == 1 ? total : piece_size;
    set.set_size = total;
    set.rows_made = static_cast<std::uint32_t>(points.size());
    // The order counts from here: the payload size follows from the piece size just set, and both
    // stored and stretch follow from the payload size.
    set.payload_size = payload_size_for(field, set.piece_size);
    // What a payload has beyond a piece's length goes into the index as the row's tail. With a
    // piece of 1000 bytes and a payload of 1002, the file would store 1000 and the tail 2.
    set.stored = std::min(set.payload_size, set.piece_size);
    set.stretch = stretch_for(set.payload_size);
    index.rows.assign(points.size(), index_row{});
    for (std::size_t r = 0; r < points.size(); ++r)
        index.rows[r].point = points[r];
    // A size of 0 means that no such index can be. By then index is already filled in, so after
    // false it must not be used.
    if (index_record_size(count, stretches_in(set), points.size(), set.payload_size - set.stored) == 0) {
        why_not = std::to_string(count) + " " + pieces_word(count) + " of " + std::to_string(set.piece_size) +
                  " bytes need an index of recovery pieces longer than one can be: give fewer pieces";
        return false;
    }
    return true;
}

bool plan_row_files(recovery_writing& writing, const std::vector<std::int32_t>& numbers, const Set& set,
                    const bool replace, const reporter& out)
{
    // There must be as many numbers as index.rows, in the same order, since open_rows takes names,
    // targets and index rows by one subscript.
    writing.numbers = numbers;
    writing.in = set.pieces_folder;
    writing.names.clear();
    writing.targets.assign(numbers.size(), output_target{});
    for (std::size_t r = 0; r < numbers.size(); ++r) {
        writing.names.push_back(recovery_name(set.prefix, numbers[r]));
        if (!allowed(out, output_refusal(writing.names.back(), written_recovery, set, replace, writing.targets[r])))
            return false;
        writing.targets[r].mode = mode_of(set); // a row is the pieces' bytes coded: no wider than they
    }
    // Number 0 is the index's own, so the rows' numbers start at 1.
    writing.index_name = recovery_name(set.prefix, 0);
    if (!allowed(out, output_refusal(writing.index_name, written_recovery, set, replace, writing.index_target)))
        return false;
    writing.index_target.mode = mode_of(set);
    return true;
}

std::vector<code_output> open_rows(recovery_writing& writing, const std::size_t first, const std::size_t end,
                                   new_file_batch& batch, const reporter& out)
{
    const recovery_header& set = writing.index.set;
    std::vector<code_output> opened;
    // This replaces what batch.open held, so an earlier run has to be named first. Places in it
    // count from the run's start: for rows 4 to 6, open[0] is row 4 and open[1] row 5.
    batch.open.assign(end - first, new_file{});
    for (std::size_t at = 0; at < end - first; ++at) {
        const std::size_t r = first + at;
        new_file& file = batch.open[at];
        if ((file = open_output(writing.targets[r], writing.in)).stream == nullptr) {
            out(cannot_open(writing.names[r], writing.targets[r], errno));
            // Files opened before the failing one stay in batch.open. An empty run returns an
            // empty vector too, so only for a run with rows does that mean failure.
            return {};
        }
        std::vector<unsigned char>& tail = writing.index.rows[r].tail;
        // The output keeps a pointer to this tail, so index.rows must not be resized until the
        // rows' bytes are written.
        tail.assign(static_cast<std::size_t>(set.payload_size - set.stored), 0);
        // The payload starts at byte 0 of the file, as a row of this version has no header of its
        // own there.
        opened.push_back({file.stream, set.payload_size, 0, &tail, set.stored});
    }
    return opened;
}

namespace {

// Names the files open in batch.open, names[first] on, once whole; each is then among those the batch made.
bool name_opened(const std::vector<std::string>& names, const std::size_t first, const write_request& request,
                 new_file_batch& batch, const reporter& out)
{
    // A failure stops here with batch.open uncleared: if the third of three files fails, the first
    // two are already in batch.whole.
    for (std::size_t at = 0; at < batch.open.size(); ++at) {
        if (!finish_output(batch.open[at], request.replace, request.sync)) {
            tell_error(out, names[first + at], errno);
            return false;
        }
        batch.whole.push_back(names[first + at]);
    }
    batch.open.clear();
    return true;
}

} // namespace

bool name_rows(const recovery_writing& writing, const std::size_t first, const write_request& request,
               new_file_batch& batch, const reporter& out)
{
    // first must be the one given to open_rows, or files would take other rows' names.
    return name_opened(writing.names, first, request, batch, out);
}

bool write_index(const recovery_writing& writing, const write_request& request, new_file_batch& batch,
                 const reporter& out)
{
    // The bytes are made before the file is opened, so a failure to make them leaves no new file
    // behind.
    const std::vector<unsigned char> bytes = index_bytes(writing.index);
    if (bytes.empty()) { // a stretch's sum or the digest failed
        tell_error(out, writing.index_name, EIO);
        return false;
    }
    // This too replaces batch.open, so every run of rows must have been named before.
    batch.open.assign(1, open_output(writing.index_target, writing.in));
    new_file& file = batch.open.front();
    if (file.stream == nullptr) {
        out(cannot_open(writing.index_name, writing.index_target, errno));
        return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream) != bytes.size()) {
        tell_error(out, writing.index_name, errno);
        return false;
    }
    return name_opened({writing.index_name}, 0, request, batch, out);
}

// Whether every byte that went into the pass was the listed one, naming each
// piece that was not. A want of resources is said as itself, once: no piece
// is bad for it.
bool sources_as_listed(const Set& set, const pass_result& result, const reporter& out)
{
    const listed_sums listed = piece_of_each_sum(set);
    bool whole = true;
    bool written = false; // by another program: its piece is not to be fetched again, only waited for
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        // The pass must have had one source for each piece, in the set's order, for the two to
        // share a subscript.
        const range_sum& summed = result.sources[i];
        written = written || summed.error == being_written;
        // A count of bytes other than the piece's known size is passed on as a fault in itself;
        // only where nothing kept the piece from being summed is its sum held to the list.
        const std::string why_not = why_not_summed(summed, summed.got != set.pieces[i].facts.size);
        const report_line fault = why_not.empty() ? fault_of(set, listed, i, summed.sum, summed.got)
                                                  : report_line{line_kind::message, set.pieces[i].name, why_not};
        if (is_a_want_of_resources(summed.error)) {
            out(fault);
            return false;
        }
        // An empty reason marks a good piece. After a bad one the loop goes on, so that one pass
        // names them all.
        if (!fault.reason.empty()) {
            out(fault);
            whole = false;
        }
    }
    // One piece being written decides the advice for all: with piece 2 damaged and piece 5 still
    // being written, the user is told to wait.
    if (!whole)
        tell(out, written ? "recovery pieces are made of a whole set: make them once no piece is being written"
                          : "recovery pieces are made of a whole set: fetch the bad pieces again first");
    return whole;
}
