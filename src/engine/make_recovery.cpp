#include "make_recovery.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "parallel.h"
#include "piece_names.h"
#include "piece_set.h"
#include "progress.h"
#include "recovery_format.h"
#include "recovery_pieces.h"
#include "recovery_write.h"
#include "set_check.h"
#include "stream_code.h"
#include "stretch_sum.h"
#include "summing.h"
#include "words.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// How many rows one pass makes for a set of pieces, beside files_held open
// files: as many as their tables let memory hold, and as may be open at
// once (each new file holds its folder open too).
std::size_t rows_each_pass(const code_field field, const std::size_t pieces, const std::size_t files_held)
{
    const std::size_t files_at_most = files_open_at_most();
    const std::size_t room = files_at_most > 24 + files_held ? files_at_most - 24 - files_held : 0;
    return std::min(rows_a_pass(field, pieces), std::max<std::size_t>(1, room / 2));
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

// The points of the rows first to end of a set of pieces, counted on from them.
std::vector<std::uint32_t> points_from(const code_field field, const std::size_t pieces, const std::size_t first,
                                       const std::size_t end)
{
    std::vector<std::uint32_t> points(end - first);
    for (std::size_t at = 0; at < points.size(); ++at)
        points[at] = row_point(field, row_order::after_pieces, pieces, first + at);
    return points;
}

// The numbers 1 to rows.
std::vector<std::int32_t> numbers_to(const std::size_t rows)
{
    std::vector<std::int32_t> numbers(rows);
    for (std::size_t r = 0; r < rows; ++r)
        numbers[r] = static_cast<std::int32_t>(r + 1);
    return numbers;
}

// The sources of a pass over the pieces of set, their stretches summed as the index's are.
std::vector<code_source> sources_of(const Set& set)
{
    std::vector<code_source> sources;
    for (const Piece& piece : set.pieces)
        sources.push_back({piece.name, piece.facts, 0, piece.facts.size, {}, stretch_kind::xxh3});
    return sources;
}

// Takes each source's stretch sums into the index's set part, and each output's into its row from first on;
// false where a digest failed.
bool take_stretch_sums(const pass_result& result, const bool of_sources, const std::size_t first, recovery_index& index)
{
    if (of_sources) {
        index.set.stretch_sums.clear();
        for (const std::vector<stretch_sum>& sums : result.source_stretches) {
            if (sums.empty())
                return false;
            index.set.stretch_sums.insert(index.set.stretch_sums.end(), sums.begin(), sums.end());
        }
    }
    for (std::size_t at = 0; at < result.output_stretches.size(); ++at) {
        if (result.output_stretches[at].empty())
            return false;
        index.rows[first + at].stretch_sums = result.output_stretches[at];
    }
    return true;
}

// What a making of rows came to, from what it wrote.
recovery_made made_of(const recovery_writing& writing)
{
    recovery_made made;
    made.first = writing.index_name;
    made.last = writing.names.empty() ? writing.index_name : writing.names.back();
    made.rows = writing.names.size();
    made.stored = writing.index.set.stored;
    made.index_size =
        2 * index_record_size(writing.index.set.sums.size(), stretches_in(writing.index.set), writing.index.rows.size(),
                              writing.index.set.payload_size - writing.index.set.stored);
    return made;
}

// Makes rows first to end of writing in one pass over the pieces of set,
// and names them; the set's stretch sums are taken from the first pass.
bool make_rows(const Set& set, recovery_writing& writing, const std::size_t first, const std::size_t end,
               const write_request& request, new_file_batch& batch, shared_progress& progress, const reporter& out)
{
    const std::vector<code_output> opened = open_rows(writing, first, end, batch, out);
    if (opened.empty())
        return false;
    const recovery_header& header = writing.index.set;
    std::vector<std::uint32_t> points;
    for (std::size_t r = first; r < end; ++r)
        points.push_back(writing.index.rows[r].point);
    pass_options options;
    options.stretch = header.stretch;
    options.kind = stretch_kind::xxh3;
    options.output_whole_sums = false;
    options.progress = &progress;
    options.in = set.pieces_folder;
    const pass_result result = run_code_pass(sources_of(set), encoding_tables(header.field, set.pieces.size(), points),
                                             opened, header.payload_size, options);
    end_progress(progress.meter); // before anything is said; the next pass draws it again
    // A write that failed stops the pass: told as itself, before what it left unread.
    if (result.write_error != 0) {
        tell_error(out, writing.names[first + result.failed_output], result.write_error);
        return false;
    }
    if (!sources_as_listed(set, result, out)) // the code holds only if every byte that went into it is the listed one
        return false;
    if (!take_stretch_sums(result, first == 0, first, writing.index)) {
        tell(out, "the digest library failed");
        return false;
    }
    return name_rows(writing, first, request, batch, out);
}

} // namespace

std::size_t recovery_rows(const std::size_t pieces, const std::uint32_t asked, const bool share)
{
    return share ? (pieces * asked + 99) / 100 : asked;
}

std::optional<report_line> rows_refusal(const std::string& about, const std::size_t pieces, const std::size_t rows)
{
    if (rows <= most_rows(pieces))
        return std::nullopt;
    return message_about(about, std::to_string(pieces) + " " + pieces_word(pieces) + " can have " +
                                    std::to_string(most_rows(pieces)) + " recovery pieces at most, not " +
                                    std::to_string(rows) + ": a code has 65536 pieces and rows in all");
}

recovery_made make_recovery(const Set& set, const std::size_t rows, const write_request& writing, const bool progress,
                            const reporter& drawn)
{
    recovery_made done;
    const reporter out = keeping_messages(drawn, done.lines);
    const std::size_t pieces = set.pieces.size();
    if (std::any_of(set.pieces.begin(), set.pieces.end(), [](const Piece& piece) { return piece.missing; })) {
        tell_all(out, pieces_not_whole(set, false, out).lines); // each bad piece named, beside the missing ones
        tell(out, "recovery pieces are made of a whole set: fetch the missing pieces first");
        return done;
    }
    recovery_writing made;
    const code_field field = field_for(pieces, rows);
    std::string why_not;
    if (!plan_index(field, pieces, set.piece_size, set.total, points_from(field, pieces, 0, rows), made.index,
                    why_not)) {
        tell_about(out, recovery_name(set.prefix, 0), why_not);
        return done;
    }
    made.index.set.sums = listed_of(set);
    made.index.set.identity = identity_of(made.index.set.sums);
    // Recovery pieces of an earlier making are never left beside the new ones.
    const std::vector<std::string> past = recovery_past(set.prefix, rows);
    if (!past.empty() && !writing.replace) {
        tell_about(out, past.front(), "exists (-f replaces the recovery pieces, and removes those past the new ones)");
        return done;
    }
    if (!plan_row_files(made, numbers_to(rows), set, writing.replace, out))
        return done;
    // The sources are read again for each pass. Every row is named once
    // whole, the index last, and all of them removed where a later one fails.
    const std::size_t pass_rows = rows_each_pass(field, pieces, 0);
    new_file_batch batch;
    shared_progress read;
    read.meter = start_progress(set.total * ((rows + pass_rows - 1) / pass_rows), progress, out);
    for (std::size_t first = 0; first < rows; first += pass_rows)
        if (!make_rows(set, made, first, std::min(rows, first + pass_rows), writing, batch, read, out))
            return done;
    if (!write_index(made, writing, batch, out))
        return done;
    batch.committed = true;
    for (const std::string& name : past) { // only once the new ones are whole
        if (!remove_name(name)) {
            tell_error(out, name, errno);
            return done;
        }
    }
    recovery_made finished = made_of(made);
    finished.lines = std::move(done.lines);
    finished.done = true;
    return finished;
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
                                         const std::function<bool()>& go_on, const reporter& out)
{
    unnamed_pieces_coded coded;
    const std::size_t pieces = made.pieces.size();
    std::vector<code_source> sources;
    std::uintmax_t total = 0;
    std::uintmax_t longest = 0; // what the pass covers without rows: the bytes cut, never the size asked
    for (const unnamed_piece& piece : made.pieces) {
        sources.push_back({piece.name, {}, 0, piece.size, file_of(piece.file), stretch_kind::xxh3});
        total += piece.size;
        longest = std::max(longest, piece.size);
    }
    recovery_writing& writing_rows = coded.writing;
    const code_field field = field_for(pieces, rows);
    std::vector<code_output> opened;
    if (rows > 0) {
        std::string why_not;
        if (!plan_index(field, pieces, made.piece_size, total, points_from(field, pieces, 0, rows), writing_rows.index,
                        why_not)) {
            tell_about(out, recovery_name(made.prefix, 0), why_not);
            return coded;
        }
        Set beside; // none of its pieces has a name yet
        beside.prefix = made.prefix;
        beside.pieces_folder = folder_of_name(made.prefix);
        if (!plan_row_files(writing_rows, numbers_to(rows), beside, writing.replace, out))
            return coded;
        for (output_target& target : writing_rows.targets) // no piece has a name to tell the mode by yet
            target.mode = writing.mode;
        writing_rows.index_target.mode = writing.mode;
        if ((opened = open_rows(writing_rows, 0, rows, batch, out)).empty())
            return coded;
    }
    const recovery_header& header = writing_rows.index.set;
    shared_progress read;
    read.meter = start_progress(total, progress, out);
    pass_options options;
    options.stretch = header.stretch;
    options.kind = stretch_kind::xxh3;
    options.output_whole_sums = false;
    options.files_held = 2 * pieces;
    options.progress = &read;
    options.go_on = go_on;
    const pass_result result =
        run_code_pass(sources, encoding_tables(field, pieces, points_from(field, pieces, 0, rows)), opened,
                      rows > 0 ? header.payload_size : longest, options);
    end_progress(read.meter);
    if (result.stopped)
        return coded;
    if (result.write_error != 0) {
        tell_error(out, writing_rows.names[result.failed_output], result.write_error);
        return coded;
    }
    for (std::size_t i = 0; i < pieces; ++i) {
        const range_sum& summed = result.sources[i];
        const std::string why_not = why_not_summed(summed, summed.got != sources[i].length);
        if (!why_not.empty()) {
            tell_about(out, made.pieces[i].name, why_not);
            return coded;
        }
        coded.sums.push_back(summed.sum);
    }
    if (rows > 0) {
        writing_rows.index.set.sums = coded.sums;
        writing_rows.index.set.identity = identity_of(coded.sums);
        if (!take_stretch_sums(result, true, 0, writing_rows.index)) {
            tell(out, "the digest library failed");
            return coded;
        }
        coded.made = made_of(writing_rows);
    }
    coded.done = true;
    return coded;
}

unnamed_pieces_coded write_stream_code(const stream_code& code, const Set& set, const write_request& writing,
                                       new_file_batch& batch, const reporter& out)
{
    unnamed_pieces_coded coded;
    const std::size_t pieces = set.pieces.size();
    const std::size_t rows = code.rows.size();
    if (!allowed(out, rows_refusal(set.prefix, pieces, rows)))
        return coded;
    recovery_writing& made = coded.writing;
    std::string why_not;
    if (!plan_index(code_field::gf16, pieces, set.piece_size, set.total, code.points, made.index, why_not)) {
        tell_about(out, recovery_name(set.prefix, 0), why_not);
        return coded;
    }
    recovery_index& index = made.index;
    // A set that ended in its first piece has a shorter payload: its bytes
    // past that piece are zeros, and its one stretch is the first of the code's.
    const std::size_t stretches = stretches_in(index.set);
    index.set.sums = listed_of(set);
    index.set.identity = identity_of(index.set.sums);
    if (code.stretch_sums.size() != pieces ||
        std::any_of(code.stretch_sums.begin(), code.stretch_sums.end(),
                    [stretches](const std::vector<stretch_sum>& sums) { return sums.size() < stretches; })) {
        tell(out, "the pieces were not all coded as they were cut"); // each is, before it takes its name
        return coded;
    }
    for (std::size_t i = 0; i < pieces; ++i)
        index.set.stretch_sums.insert(index.set.stretch_sums.end(), code.stretch_sums[i].begin(),
                                      code.stretch_sums[i].begin() + static_cast<std::ptrdiff_t>(stretches));
    if (!plan_row_files(made, numbers_to(rows), set, writing.replace, out))
        return coded;
    batch.open.assign(rows, new_file{});
    for (std::size_t row = 0; row < rows; ++row)
        if ((batch.open[row] = open_output(made.targets[row], set.pieces_folder)).stream == nullptr) {
            out(cannot_open(made.names[row], made.targets[row], errno));
            return coded;
        }
    // On every core, two tasks a row: its stretches' sums, and its stored bytes' write.
    const recovery_header& header = index.set;
    std::vector<char> summed(rows, 1);
    std::vector<int> errors(rows, 0);
    in_parallel(2 * rows, 0, [&](const std::size_t task, std::vector<unsigned char>&) {
        const std::size_t row = task % rows;
        const unsigned char* payload = code.rows[row].get();
        if (task < rows) {
            std::vector<stretch_sum>& sums = index.rows[row].stretch_sums;
            sums.resize(stretches);
            for (std::size_t s = 0; s < stretches; ++s) {
                const std::uint64_t from = s * header.stretch;
                const auto length = static_cast<std::size_t>(std::min(header.stretch, header.payload_size - from));
                if (!stretch_sum_of(stretch_kind::xxh3, payload + from, length, sums[s]))
                    summed[row] = 0;
            }
            index.rows[row].tail.assign(payload + header.stored, payload + header.payload_size);
        } else if (!write_at(batch.open[row].stream, 0, payload, static_cast<std::size_t>(header.stored))) {
            errors[row] = errno != 0 ? errno : EIO;
        }
    });
    for (std::size_t row = 0; row < rows; ++row)
        if (errors[row] != 0 || summed[row] == 0) {
            tell_error(out, made.names[row], errors[row] != 0 ? errors[row] : EIO);
            return coded;
        }
    coded.sums = index.set.sums;
    coded.made = made_of(made);
    coded.done = true;
    return coded;
}

bool finish_recovery(unnamed_pieces_coded& coded, const write_request& writing, new_file_batch& batch,
                     const reporter& out)
{
    if (coded.writing.names.empty()) // the pieces were only summed
        return coded.made.done = true;
    return coded.made.done =
               name_rows(coded.writing, 0, writing, batch, out) && write_index(coded.writing, writing, batch, out);
}

std::string recovery_report(const recovery_made& made, const std::size_t pieces)
{
    return shown_run(made.first, made.last) + ": " + std::to_string(made.rows) + " recovery " + pieces_word(made.rows) +
           " of " + std::to_string(made.stored) + " bytes and their index of " + std::to_string(made.index_size) +
           " for the " + std::to_string(pieces) + " " + pieces_word(pieces) + ": --repair rebuilds any " +
           std::to_string(made.rows) + " of them lost or damaged\n";
}
