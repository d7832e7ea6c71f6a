#include "remake_recovery.h"

#include "code_pass.h"
#include "erasure.h"
#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "parallel.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "recovery_pieces.h"
#include "recovery_write.h"
#include "set_check.h"
#include "stretch_sum.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// A row to make again: its file's name, and all it is to be but its bytes.
struct row_to_make {
    std::string name;
    recovery_header header; // of version 4, the row's entry in its index; else its whole header
};

// Whether every stretch of row is as its sums give, read whole.
bool is_whole(const recovery_piece& row)
{
    if (!row.short_of.empty())
        return false;
    const read_only_file file = open_looked_up_for_reading(folder{}, row.name, row.facts);
    if (file.handle == -1)
        return false;
    std::vector<unsigned char> buffer(sum_buffer_size);
    const std::vector<stretch_sum> sums = row_stretch_sums_of(
        file, row, static_cast<std::size_t>(stretches_of(row.header.payload_size, row.header.stretch)), buffer);
    close_read_only(file);
    return sums == row.header.payload_stretch_sums;
}

bool of_the_code(const recovery_header& row, const recovery_header& header)
{
    return row.identity == header.identity && row.field == header.field && row.payload_size == header.payload_size &&
           row.stretch == header.stretch;
}

// The rows of found, of header's set and code, that are not whole, in order: each with its own header.
std::vector<row_to_make> rows_not_whole(const std::string& prefix, const recovery_header& header,
                                        const std::vector<recovery_piece>& found,
                                        const std::vector<std::string>& known_whole)
{
    std::vector<const recovery_piece*> checked;
    for (const recovery_piece& piece : found) {
        const bool readable = piece.fault.empty() || piece.fault == "missing" || piece.index != nullptr;
        const bool read_whole = piece.short_of.empty() &&
                                std::find(known_whole.begin(), known_whole.end(), piece.name) != known_whole.end();
        if (!piece.is_index && readable && !read_whole && of_the_code(piece.header, header) &&
            (piece.index != nullptr || piece.header.version >= 2))
            checked.push_back(&piece);
    }
    std::vector<char> whole(checked.size());
    in_parallel(checked.size(), 0, [&](const std::size_t at, std::vector<unsigned char>&) {
        whole[at] = checked[at]->fault.empty() && is_whole(*checked[at]) ? 1 : 0;
    });
    std::vector<row_to_make> rows;
    for (std::size_t at = 0; at < checked.size(); ++at)
        if (whole[at] == 0)
            rows.push_back({checked[at]->name, checked[at]->header});
    // Rows of an earlier version missing are made as the others of their making, at their own points.
    const auto made_with = std::find_if(found.begin(), found.end(), [&header](const recovery_piece& piece) {
        return piece.fault.empty() && piece.index == nullptr && !piece.is_index && piece.header.version >= 2 &&
               of_the_code(piece.header, header);
    });
    for (const std::int32_t number : rows_missing(found, header.identity)) {
        const bool of_index = std::any_of(found.begin(), found.end(), [number](const recovery_piece& piece) {
            return piece.index != nullptr && static_cast<std::int32_t>(piece.header.row) + 1 == number;
        });
        if (of_index || made_with == found.end() || static_cast<std::uint32_t>(number) > made_with->header.rows_made)
            continue;
        recovery_header own = made_with->header;
        own.row = static_cast<std::uint32_t>(number - 1);
        rows.push_back({recovery_name(prefix, number), own});
    }
    return rows;
}

// Whether each row the pass made is the one its index gives (of version 4:
// its stretch sums and tail), or, of an earlier version, writes its header
// with its payload's sums at its start. False, having said why, where not.
bool rows_as_made(const Set& set, const std::vector<row_to_make>& rows, const bool of_index, const pass_result& result,
                  const std::vector<std::vector<unsigned char>>& tails, const std::vector<new_file>& files,
                  const reporter& out)
{
    for (std::size_t r = 0; r < rows.size(); ++r) {
        recovery_header row = rows[r].header;
        if (of_index) {
            // The row the set makes is the one its index gives, or the index is another code's.
            if (result.output_stretches[r] != row.payload_stretch_sums || tails[r] != row.tail) {
                tell_about(out, rows[r].name,
                           "the set makes another row than " + shown(recovery_name(set.prefix, 0)) +
                               " gives for it: --make-recovery N -f makes the recovery pieces anew");
                return false;
            }
            continue;
        }
        row.payload_sum = result.outputs[r].sum;
        row.payload_stretch_sums = result.output_stretches[r];
        const std::vector<unsigned char> bytes = header_bytes(row);
        if (result.outputs[r].error != 0 || bytes.empty() ||
            !write_at(files[r].stream, 0, bytes.data(), bytes.size())) {
            tell_error(out, rows[r].name, errno != 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

// Makes rows (all of one kind of stretch sums: of version 4, or not) again
// in one pass over set, each named over what it replaces once it is as its
// sums give it. False, having said why, where one cannot be.
bool make_rows(const Set& set, const std::vector<row_to_make>& rows, const bool of_index, const write_request& writing,
               std::vector<std::string>& made, const reporter& out)
{
    if (rows.empty())
        return true;
    const recovery_header& first = rows.front().header;
    std::vector<new_file> files(rows.size());
    std::vector<output_target> targets(rows.size());
    std::vector<std::vector<unsigned char>> tails(rows.size());
    std::vector<code_output> outputs;
    std::vector<std::uint32_t> points;
    const auto abandon = [&files] { abandon_outputs(files); };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const recovery_header& row = rows[r].header;
        if (!allowed(out, output_refusal(rows[r].name, written_recovery, set, true, targets[r]))) {
            abandon();
            return false;
        }
        targets[r].mode = mode_of(set);
        if ((files[r] = open_output(targets[r], set.pieces_folder)).stream == nullptr) {
            out(cannot_open(rows[r].name, targets[r], errno));
            abandon();
            return false;
        }
        tails[r].resize(static_cast<std::size_t>(row.payload_size - row.stored));
        outputs.push_back({files[r].stream, row.payload_size, of_index ? 0 : row.header_size,
                           of_index ? &tails[r] : nullptr, row.stored});
        points.push_back(point_of(row));
    }
    std::vector<code_source> sources;
    for (const Piece& piece : set.pieces)
        sources.push_back({piece.name, piece.facts, 0, piece.facts.size});
    pass_options options;
    options.stretch = first.stretch;
    options.kind = of_index ? stretch_kind::xxh3 : stretch_kind::sha256;
    options.output_whole_sums = !of_index;
    const pass_result result = run_code_pass(sources, encoding_tables(first.field, set.pieces.size(), points), outputs,
                                             first.payload_size, options);
    if (result.write_error != 0) {
        tell_error(out, rows[result.failed_output].name, result.write_error);
        abandon();
        return false;
    }
    if (!sources_as_listed(set, result, out)) {
        abandon();
        return false;
    }
    if (!rows_as_made(set, rows, of_index, result, tails, files, out)) {
        abandon();
        return false;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!finish_output(files[r], true, writing.sync)) {
            tell_error(out, rows[r].name, errno);
            abandon();
            return false;
        }
        made.push_back(rows[r].name); // made whole over a file that was not: kept, whatever comes after
    }
    return true;
}

// Writes the index of found again, where one of its copies is damaged.
bool write_index_again(const Set& set, const std::vector<recovery_piece>& found, const write_request& writing,
                       std::vector<std::string>& made, const reporter& out)
{
    const auto index_file = std::find_if(found.begin(), found.end(), [](const recovery_piece& piece) {
        return piece.is_index && piece.index != nullptr && !piece.index_fault.empty();
    });
    if (index_file == found.end())
        return true;
    recovery_index index;
    index.set = *index_file->index;
    index.rows.resize(index.set.rows_made);
    for (const recovery_piece& piece : found)
        if (piece.index == index_file->index && !piece.is_index && piece.header.row < index.rows.size())
            index.rows[piece.header.row] = {piece.header.point, piece.header.payload_stretch_sums, piece.header.tail};
    const std::vector<unsigned char> bytes = index_bytes(index);
    output_target target;
    if (bytes.empty() || !allowed(out, output_refusal(index_file->name, written_recovery, set, true, target)))
        return false;
    target.mode = mode_of(set);
    new_file file = open_output(target, set.pieces_folder);
    if (file.stream == nullptr) {
        out(cannot_open(index_file->name, target, errno));
        return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream) != bytes.size() ||
        !finish_output(file, true, writing.sync)) {
        tell_error(out, index_file->name, errno);
        if (file.stream != nullptr)
            abandon_output(file);
        return false;
    }
    made.push_back(index_file->name);
    return true;
}

} // namespace

recovery_remade remake_recovery(const std::string& prefix, const recovery_header& header,
                                const std::vector<recovery_piece>& found, const write_request& writing,
                                const std::vector<std::string>& known_whole, const reporter& out)
{
    recovery_remade remade;
    std::vector<row_to_make> of_index;
    std::vector<row_to_make> earlier;
    for (row_to_make& row : rows_not_whole(prefix, header, found, known_whole))
        (row.header.version == index_version ? of_index : earlier).push_back(std::move(row));
    const bool index_damaged = std::any_of(found.begin(), found.end(), [](const recovery_piece& piece) {
        return piece.is_index && piece.index != nullptr && !piece.index_fault.empty();
    });
    if (of_index.empty() && earlier.empty() && !index_damaged) {
        remade.done = true;
        return remade;
    }
    // The set as its pieces are now, after the repair, held to its sums again as it is read.
    const std::optional<Set> set = said_if_refused(set_of_recovery(prefix, header), out);
    if (!set)
        return remade;
    remade.done = make_rows(*set, of_index, true, writing, remade.made, out) &&
                  make_rows(*set, earlier, false, writing, remade.made, out) &&
                  write_index_again(*set, found, writing, remade.made, out);
    return remade;
}
