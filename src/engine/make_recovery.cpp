#include "make_recovery.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "parallel.h"
#include "piece_names.h"
#include "piece_set.h"
#include "progress.h"
#include "recovery_format.h"
#include "recovery_pieces.h"
#include "set_check.h"
#include "stream_code.h"
#include "summing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A recovery piece to make: its name, and where its bytes go.
struct recovery_output {
    std::string name;
    output_target target;
};

// The header every recovery piece of a set of pieces shares, but for its
// sums, row and payload sums: of version 2, or of a stream's code; header_size
// 0, having said why, where the set cannot have one.
recovery_header plan_header(const std::size_t pieces, const std::uint64_t piece_size, const std::uint64_t total,
                            const std::size_t rows, const bool of_stream = false)
{
    recovery_header header;
    header.version = of_stream ? stream_version : 2;
    header.field = of_stream ? code_field::gf16 : field_for(pieces, rows);
    header.piece_size = piece_size;
    header.set_size = total;
    header.rows_made = static_cast<std::uint32_t>(rows);
    header.payload_size = payload_size_for(header.field, piece_size);
    header.stretch = stretch_for(header.payload_size);
    header.header_size = header_size_for(pieces, stretches_of(header.payload_size, header.stretch));
    if (header.header_size == 0)
        complain(std::to_string(pieces) + " pieces of " + std::to_string(piece_size) +
                 " bytes need a header longer than a recovery piece can have: split with smaller pieces");
    return header;
}

// How many rows one pass makes for a set of pieces, beside files_held open
// files: as many as their tables let memory hold, and as may be open at
// once (each new file holds its folder open too).
std::size_t rows_each_pass(const code_field field, const std::size_t pieces, const std::size_t files_held)
{
    const std::size_t files_at_most = files_open_at_most();
    const std::size_t room = files_at_most > 24 + files_held ? files_at_most - 24 - files_held : 0;
    return std::min(rows_a_pass(field, pieces), std::max<std::size_t>(1, room / 2));
}

// The recovery pieces 1 to rows of set, each allowed where it is to be
// written; empty, having said why, where one is not.
std::vector<recovery_output> plan_outputs(const Set& set, const std::size_t rows, const bool replace)
{
    std::vector<recovery_output> outputs(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        outputs[row].name = recovery_name(set.prefix, static_cast<std::int32_t>(row + 1));
        if (!output_is_allowed(outputs[row].name, written_recovery, set, replace, outputs[row].target))
            return {};
    }
    return outputs;
}

// The recovery pieces of prefix there are numbered past rows, in order of
// their numbers: an earlier making's that made more.
std::vector<std::string> recovery_past(const std::string& prefix, const std::size_t rows)
{
    std::vector<std::string> past;
    for (const std::int32_t number : recovery_numbers(prefix))
        if (static_cast<std::size_t>(number) > rows)
            past.push_back(recovery_name(prefix, number));
    return past;
}

// Opens the new files of outputs first to end into batch.open, each with room
// for its header; the pass's outputs, or none, having said why, where one
// cannot be had.
std::vector<code_output> open_outputs(const std::vector<recovery_output>& outputs, const std::size_t first,
                                      const std::size_t end, const recovery_header& header, new_file_batch& batch)
{
    const std::vector<unsigned char> room(header.header_size);
    std::vector<code_output> opened;
    batch.open.assign(end - first, new_file{});
    for (std::size_t at = 0; at < end - first; ++at) {
        const recovery_output& output = outputs[first + at];
        new_file& file = batch.open[at];
        file = open_output(output.target);
        if (file.stream == nullptr) {
            complain_cannot_open(output.name, output.target, errno);
            return {};
        }
        if (std::fwrite(room.data(), 1, room.size(), file.stream) != room.size()) {
            complain_of_error(output.name, errno);
            return {};
        }
        opened.push_back({file.stream, header.payload_size, header.header_size});
    }
    return opened;
}

// Whether every byte that went into the pass was the listed one, naming each
// piece that was not. A want of resources is said as itself, once: no piece
// is bad for it.
bool sources_as_listed(const Set& set, const pass_result& result)
{
    const listed_sums listed = piece_of_each_sum(set);
    bool whole = true;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        const range_sum& summed = result.sources[i];
        const std::string why_not = why_not_summed(summed, summed.got != set.pieces[i].facts.size);
        const std::string fault = why_not.empty() ? fault_of(set, listed, i, summed.sum, summed.got)
                                                  : shown(set.pieces[i].name) + ": " + why_not;
        if (is_a_want_of_resources(summed.error)) {
            complain(fault);
            return false;
        }
        if (!fault.empty()) {
            complain(fault);
            whole = false;
        }
    }
    if (!whole)
        complain("recovery pieces are made of a whole set: fetch the bad pieces again first");
    return whole;
}

// Writes each output's header, its row and payload sums made, at its start.
bool write_headers(const std::vector<recovery_output>& outputs, const std::size_t first, recovery_header header,
                   const pass_result& result, new_file_batch& batch)
{
    for (std::size_t at = 0; at < batch.open.size(); ++at) {
        const std::string& name = outputs[first + at].name;
        header.row = static_cast<std::uint32_t>(first + at);
        header.payload_sum = result.outputs[at].sum;
        header.payload_stretch_sums = result.output_stretches[at];
        const std::vector<unsigned char> bytes = header_bytes(header); // empty too where a stretch's digest failed
        std::FILE* file = batch.open[at].stream;
        if (result.outputs[at].error != 0 || bytes.empty()) {
            complain_of_error(name, EIO);
            return false;
        }
        if (std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            complain_of_error(name, errno);
            return false;
        }
    }
    return true;
}

// Makes the batch's open files, named as names from first on, whole, each then among those it made.
bool finish_outputs(const std::vector<std::string>& names, const std::size_t first, const write_request& writing,
                    new_file_batch& batch)
{
    for (std::size_t at = 0; at < batch.open.size(); ++at) {
        if (!finish_output(batch.open[at], writing.replace, writing.sync)) {
            complain_of_error(names[first + at], errno);
            return false;
        }
        batch.whole.push_back(names[first + at]);
    }
    return true;
}

// The points of the rows first to end of a set of pieces, counted on from them.
std::vector<std::uint32_t> points_from(const code_field field, const std::size_t pieces, const std::size_t first,
                                       const std::size_t end)
{
    std::vector<std::uint32_t> points(end - first);
    for (std::size_t at = 0; at < points.size(); ++at)
        points[at] = row_point(field, row_order::after_pieces, pieces, first + at);
    return points;
}

std::vector<std::string> names_of(const std::vector<recovery_output>& outputs)
{
    std::vector<std::string> names;
    for (const recovery_output& output : outputs)
        names.push_back(output.name);
    return names;
}

// Makes recovery pieces first to end in one pass over the pieces. The
// header's piece stretch sums are taken from the first pass.
bool make_rows(const Set& set, const std::vector<recovery_output>& outputs, const std::size_t first,
               const std::size_t end, recovery_header& header, const write_request& writing, new_file_batch& batch,
               shared_progress& progress)
{
    const std::vector<code_output> opened = open_outputs(outputs, first, end, header, batch);
    if (opened.empty())
        return false;
    std::vector<code_source> sources;
    for (const Piece& piece : set.pieces)
        sources.push_back({piece.name, piece.facts, 0, piece.facts.size});
    const pass_result result = run_code_pass(
        sources,
        encoding_tables(header.field, set.pieces.size(), points_from(header.field, set.pieces.size(), first, end)),
        opened, header.payload_size, header.stretch, source_sums::whole, 0, &progress);
    end_progress(progress.meter); // before anything is said; the next pass draws it again
    // A write that failed stops the pass: told as itself, before what it left unread.
    if (result.write_error != 0) {
        complain_of_error(outputs[first + result.failed_output].name, result.write_error);
        return false;
    }
    if (!sources_as_listed(set, result)) // the code holds only if every byte that went into it is the listed one
        return false;
    if (first == 0)
        for (const std::vector<sha256_sum>& sums : result.source_stretches)
            header.stretch_sums.insert(header.stretch_sums.end(), sums.begin(), sums.end());
    return write_headers(outputs, first, header, result, batch) &&
           finish_outputs(names_of(outputs), first, writing, batch);
}

} // namespace

std::size_t recovery_rows(const std::size_t pieces, const std::uint32_t asked, const bool share)
{
    const std::size_t rows = share ? (pieces * asked + 99) / 100 : asked;
    if (rows > most_rows(pieces)) {
        complain(std::to_string(pieces) + " pieces can have " + std::to_string(most_rows(pieces)) +
                 " recovery pieces at most, not " + std::to_string(rows) + ": a code has 65536 pieces and rows in all");
        return 0;
    }
    return rows;
}

recovery_made make_recovery(const Set& set, const std::size_t rows, const write_request& writing, const bool progress)
{
    recovery_made made;
    const std::size_t pieces = set.pieces.size();
    if (std::any_of(set.pieces.begin(), set.pieces.end(), [](const Piece& piece) { return piece.missing; })) {
        pieces_not_whole(set); // each bad piece named, beside the missing ones
        complain("recovery pieces are made of a whole set: fetch the missing pieces first");
        return made;
    }
    recovery_header header = plan_header(pieces, set.piece_size, set.total, rows);
    if (header.header_size == 0)
        return made;
    header.sums = listed_of(set);
    header.identity = identity_of(header.sums);
    const std::vector<recovery_output> outputs = plan_outputs(set, rows, writing.replace);
    if (outputs.empty())
        return made;
    // Recovery pieces of an earlier making are never left beside the new ones.
    const std::vector<std::string> past = recovery_past(set.prefix, rows);
    if (!past.empty() && !writing.replace) {
        complain_about(past.front(), "exists (-f replaces the recovery pieces, and removes those past the new ones)");
        return made;
    }
    // The sources are read again for each pass. Each pass's recovery pieces
    // are made whole before the next, and all of them removed where a later one fails.
    const std::size_t pass_rows = rows_each_pass(header.field, pieces, 0);
    new_file_batch batch;
    shared_progress read;
    read.meter = start_progress(set.total * ((rows + pass_rows - 1) / pass_rows), progress);
    for (std::size_t first = 0; first < rows; first += pass_rows)
        if (!make_rows(set, outputs, first, std::min(rows, first + pass_rows), header, writing, batch, read))
            return made;
    batch.committed = true;
    for (const std::string& name : past) { // only once the new ones are whole
        if (!remove_name(name)) {
            complain_of_error(name, errno);
            return made;
        }
    }
    made.done = true;
    made.first = outputs.front().name;
    made.last = outputs.back().name;
    made.rows = rows;
    made.payload_size = header.payload_size;
    return made;
}

bool codes_unnamed_pieces(const std::size_t pieces, const std::size_t rows)
{
    // Each new piece holds its folder open too.
    return pieces < most_rows(0) && rows <= most_rows(pieces) &&
           (rows == 0 ? 2 * pieces + 64 <= files_open_at_most()
                      : rows <= rows_each_pass(field_for(pieces, rows), pieces, 2 * pieces + 64));
}

unnamed_pieces_coded code_unnamed_pieces(const unnamed_pieces& made, const std::size_t rows,
                                         const write_request& writing, new_file_batch& batch, const bool progress,
                                         const std::function<bool()>& go_on)
{
    unnamed_pieces_coded coded;
    const std::size_t pieces = made.pieces.size();
    std::vector<code_source> sources;
    std::uintmax_t total = 0;
    for (const unnamed_piece& piece : made.pieces) {
        sources.push_back({piece.name, {}, 0, piece.size, file_of(piece.file)});
        total += piece.size;
    }
    recovery_header header;
    std::vector<recovery_output> outputs;
    std::vector<code_output> opened;
    if (rows > 0) {
        header = plan_header(pieces, made.piece_size, total, rows);
        if (header.header_size == 0)
            return coded;
        Set beside; // none of its pieces has a name yet
        beside.prefix = made.prefix;
        beside.pieces_folder = folder_of_name(made.prefix);
        if ((outputs = plan_outputs(beside, rows, writing.replace)).empty() ||
            (opened = open_outputs(outputs, 0, rows, header, batch)).empty())
            return coded;
    }
    shared_progress read;
    read.meter = start_progress(total, progress);
    const pass_result result = run_code_pass(
        sources, encoding_tables(header.field, pieces, points_from(header.field, pieces, 0, rows)), opened,
        rows > 0 ? header.payload_size : made.piece_size, header.stretch, source_sums::whole, 2 * pieces, &read, go_on);
    end_progress(read.meter);
    if (result.stopped)
        return coded;
    if (result.write_error != 0) {
        complain_of_error(outputs[result.failed_output].name, result.write_error);
        return coded;
    }
    for (std::size_t i = 0; i < pieces; ++i) {
        const range_sum& summed = result.sources[i];
        const std::string why_not = why_not_summed(summed, summed.got != sources[i].length);
        if (!why_not.empty()) {
            complain_about(made.pieces[i].name, why_not);
            return coded;
        }
        header.sums.push_back(summed.sum);
    }
    coded.sums = header.sums;
    if (rows > 0) {
        for (const std::vector<sha256_sum>& sums : result.source_stretches) {
            if (sums.empty()) {
                complain("the digest library failed");
                return coded;
            }
            header.stretch_sums.insert(header.stretch_sums.end(), sums.begin(), sums.end());
        }
        header.identity = identity_of(header.sums);
        if (!write_headers(outputs, 0, header, result, batch))
            return coded;
        coded.names = names_of(outputs);
        coded.made = {false, outputs.front().name, outputs.back().name, rows, header.payload_size};
    }
    coded.done = true;
    return coded;
}

unnamed_pieces_coded write_stream_code(const stream_code& code, const Set& set, const write_request& writing,
                                       new_file_batch& batch)
{
    unnamed_pieces_coded coded;
    const std::size_t pieces = set.pieces.size();
    const std::size_t rows = code.rows.size();
    if (recovery_rows(pieces, static_cast<std::uint32_t>(rows), false) == 0)
        return coded;
    recovery_header header = plan_header(pieces, set.piece_size, set.total, rows, true);
    if (header.header_size == 0)
        return coded;
    // A set that ended in its first piece has a shorter payload: its bytes
    // past that piece are zeros, and its one stretch is the first of the code's.
    const auto stretches = static_cast<std::size_t>(stretches_of(header.payload_size, header.stretch));
    header.sums = listed_of(set);
    header.identity = identity_of(header.sums);
    if (code.stretch_sums.size() != pieces ||
        std::any_of(code.stretch_sums.begin(), code.stretch_sums.end(),
                    [stretches](const std::vector<sha256_sum>& sums) { return sums.size() < stretches; })) {
        complain("the pieces were not all coded as they were cut"); // each is, before it takes its name
        return coded;
    }
    for (std::size_t i = 0; i < pieces; ++i)
        header.stretch_sums.insert(header.stretch_sums.end(), code.stretch_sums[i].begin(),
                                   code.stretch_sums[i].begin() + static_cast<std::ptrdiff_t>(stretches));
    const std::vector<recovery_output> outputs = plan_outputs(set, rows, writing.replace);
    if (outputs.empty())
        return coded;
    batch.open.assign(rows, new_file{});
    for (std::size_t row = 0; row < rows; ++row)
        if ((batch.open[row] = open_output(outputs[row].target)).stream == nullptr) {
            complain_cannot_open(outputs[row].name, outputs[row].target, errno);
            return coded;
        }
    // On every core, three tasks a row: its whole sum, its stretches' sums,
    // and its payload's write after the header's room; then each header.
    std::vector<sha256_sum> whole_sums(rows);
    std::vector<std::vector<sha256_sum>> stretch_sums(rows, std::vector<sha256_sum>(stretches));
    std::vector<char> summed(2 * rows, 1); // each row's whole sum, then its stretches' sums
    std::vector<int> errors(rows, 0);
    in_parallel(3 * rows, 0, [&](const std::size_t task, std::vector<unsigned char>&) {
        const std::size_t row = task % rows;
        const unsigned char* payload = code.rows[row].get();
        if (task < rows) {
            summed[row] = sum_of_bytes(payload, static_cast<std::size_t>(header.payload_size), whole_sums[row]) ? 1 : 0;
        } else if (task < 2 * rows) {
            for (std::size_t s = 0; s < stretches; ++s) {
                const std::uint64_t from = s * header.stretch;
                const auto length = static_cast<std::size_t>(std::min(header.stretch, header.payload_size - from));
                if (!sum_of_bytes(payload + from, length, stretch_sums[row][s]))
                    summed[rows + row] = 0;
            }
        } else if (!write_at(batch.open[row].stream, header.header_size, payload,
                             static_cast<std::size_t>(header.payload_size))) {
            errors[row] = errno != 0 ? errno : EIO;
        }
    });
    for (std::size_t row = 0; row < rows && errors[row] == 0; ++row) {
        recovery_header own = header;
        own.row = static_cast<std::uint32_t>(row);
        own.payload_sum = whole_sums[row];
        own.payload_stretch_sums = stretch_sums[row];
        const bool all_summed = summed[row] != 0 && summed[rows + row] != 0;
        const std::vector<unsigned char> bytes = all_summed ? header_bytes(own) : std::vector<unsigned char>{};
        if (bytes.empty())
            errors[row] = EIO;
        else if (!write_at(batch.open[row].stream, 0, bytes.data(), bytes.size()))
            errors[row] = errno != 0 ? errno : EIO;
    }
    for (std::size_t row = 0; row < rows; ++row)
        if (errors[row] != 0) {
            complain_of_error(outputs[row].name, errors[row]);
            return coded;
        }
    coded.sums = header.sums;
    coded.names = names_of(outputs);
    coded.made = {false, outputs.front().name, outputs.back().name, rows, header.payload_size};
    coded.done = true;
    return coded;
}

bool finish_recovery(unnamed_pieces_coded& coded, const write_request& writing, new_file_batch& batch)
{
    return coded.made.done = finish_outputs(coded.names, 0, writing, batch);
}

std::string recovery_report(const recovery_made& made, const std::size_t pieces)
{
    return shown_run(made.first, made.last) + ": " + std::to_string(made.rows) + " recovery " + pieces_word(made.rows) +
           " of " + std::to_string(made.payload_size) + " bytes for the " + std::to_string(pieces) + " " +
           pieces_word(pieces) + ": --repair rebuilds any " + std::to_string(made.rows) + " of them lost or damaged\n";
}
