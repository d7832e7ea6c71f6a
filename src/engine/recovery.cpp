#include "recovery.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "set_check.h"
#include "parallel.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

// No code has more rows than this, so no recovery piece a higher number.
constexpr std::int32_t recovery_numbers_at_most = 65536;

// The header of the recovery piece name, looked up as facts; its fault in words where it has none.
recovery_piece read_recovery(const std::string& name, const file_facts& facts)
{
    recovery_piece piece;
    piece.name = name;
    piece.facts = facts;
    if (!facts.regular) {
        piece.fault = "not a regular file"; // never opened: a FIFO would wait for a writer
        return piece;
    }
    const read_only_file file = open_looked_up_for_reading(folder{}, name, facts);
    if (file.handle == -1) {
        piece.fault = reason_of(errno);
        return piece;
    }
    std::vector<unsigned char> bytes(recovery_header_start);
    std::size_t got = 0;
    if (!read_at(file, 0, bytes.data(), bytes.size(), got)) {
        piece.fault = reason_of(errno);
    } else if (const std::size_t size = header_size_of(bytes.data(), got, piece.fault); size > facts.size) {
        piece.fault = "cut short"; // what the header claims is held to the file before memory is had for it
    } else if (size > 0) {
        bytes.resize(size);
        if (size > got && !read_at(file, got, bytes.data() + got, size - got, got))
            piece.fault = reason_of(errno);
        else if (read_header(bytes, piece.header, piece.fault) && facts.size != size + piece.header.payload_size)
            piece.fault =
                facts.size < size + piece.header.payload_size ? "cut short" : "damaged: longer than it was made";
    }
    close_read_only(file);
    return piece;
}

// The numbers of the recovery pieces of prefix that its folder names, in
// order; none where the folder cannot be read (the set's own look at it
// says why).
std::vector<std::int32_t> recovery_numbers(const std::string& prefix)
{
    std::vector<std::string> names;
    std::vector<std::int32_t> numbers;
    if (names_in(folder{}, folder_of(prefix), names))
        for (const std::string& own_name : names)
            if (const std::int32_t number = number_of_recovery(prefix, own_name); number > 0)
                numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The recovery pieces of prefix there are numbered past rows, in order of
// their numbers: an earlier --make-recovery's that made more.
std::vector<std::string> recovery_past(const std::string& prefix, const std::size_t rows)
{
    std::vector<std::string> past;
    for (const std::int32_t number : recovery_numbers(prefix))
        if (static_cast<std::size_t>(number) > rows)
            past.push_back(recovery_name(prefix, number));
    return past;
}

// Writes bytes at the start of file, which is then where it stands.
bool write_at_start(std::FILE* file, const std::vector<unsigned char>& bytes)
{
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

} // namespace

std::vector<recovery_piece> find_recovery(const std::string& prefix)
{
    std::vector<recovery_piece> found;
    for (const std::int32_t number : recovery_numbers(prefix)) {
        if (number > recovery_numbers_at_most)
            break;
        const std::string name = recovery_name(prefix, number);
        file_facts facts;
        if (!look_up(name, facts)) {
            const int error = errno;
            if (error != ENOENT && name_exists(name)) {
                recovery_piece unreadable;
                unreadable.name = name;
                unreadable.fault = reason_of(error);
                found.push_back(unreadable);
            }
            continue;
        }
        found.push_back(read_recovery(name, facts));
    }
    return found;
}

std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity)
{
    std::vector<const recovery_piece*> pieces;
    std::set<std::pair<code_field, std::uint32_t>> rows; // a copy of a row rebuilds nothing more
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && piece.header.identity == identity &&
            rows.emplace(piece.header.field, piece.header.row).second)
            pieces.push_back(&piece);
    // One code can use only those of one field: the field most of them have.
    const auto wide = std::count_if(pieces.begin(), pieces.end(), [](const recovery_piece* piece) {
        return piece->header.field == code_field::gf16;
    });
    const code_field field = 2 * static_cast<std::size_t>(wide) > pieces.size() ? code_field::gf16 : code_field::gf8;
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [field](const recovery_piece* piece) { return piece->header.field != field; }),
                 pieces.end());
    return pieces;
}

bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity)
{
    std::map<sha256_sum, std::size_t> counts;
    std::size_t most = 0;
    for (const recovery_piece& piece : found) {
        if (!piece.fault.empty())
            continue;
        const std::size_t count = ++counts[piece.header.identity];
        if (count > most) {
            most = count;
            identity = piece.header.identity;
        }
    }
    return most > 0;
}

std::vector<sha256_sum> listed_of(const Set& set)
{
    std::vector<sha256_sum> sums;
    for (const Piece& piece : set.pieces)
        sums.push_back(piece.listed);
    return sums;
}

std::size_t recovery_rows(const Set& set, const std::uint32_t asked, const bool share)
{
    const std::size_t pieces = set.pieces.size();
    const std::size_t rows = share ? (pieces * asked + 99) / 100 : asked;
    if (rows > most_rows(pieces)) {
        complain(std::to_string(pieces) + " pieces can have " + std::to_string(most_rows(pieces)) +
                 " recovery pieces at most, not " + std::to_string(rows) + ": a code has 65536 pieces and rows in all");
        return 0;
    }
    return rows;
}

bool make_recovery(const Set& set, const std::size_t rows, const write_request& writing)
{
    const std::size_t pieces = set.pieces.size();
    for (const Piece& piece : set.pieces) {
        if (piece.missing) {
            pieces_not_whole(set); // each bad piece named, beside the missing ones
            complain("recovery pieces are made of a whole set: fetch the missing pieces first");
            return false;
        }
    }
    const code_field field = field_for(pieces, rows);
    recovery_header header;
    header.field = field;
    header.piece_size = set.piece_size;
    header.set_size = set.total;
    header.rows_made = static_cast<std::uint32_t>(rows);
    header.payload_size = payload_size_for(field, set.piece_size);
    header.sums = listed_of(set);
    header.identity = identity_of(header.sums);
    header.stretch = stretch_for(header.payload_size);
    const std::uint64_t stretches = stretches_of(header.payload_size, header.stretch);
    header.header_size = header_size_for(pieces, stretches);
    if (header.header_size == 0) {
        complain(std::to_string(pieces) + " pieces of " + std::to_string(set.piece_size) +
                 " bytes need a header longer than a recovery piece can have: split with smaller pieces");
        return false;
    }
    const std::vector<unsigned char> empty_header(header.header_size);

    std::vector<output_target> targets(rows);
    std::vector<std::string> names(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        names[row] = recovery_name(set.prefix, static_cast<std::int32_t>(row + 1));
        if (!output_is_allowed(names[row], written_recovery, set, writing.replace, targets[row]))
            return false;
    }
    // Recovery pieces of an earlier making are never left beside the new ones.
    const std::vector<std::string> past = recovery_past(set.prefix, rows);
    if (!past.empty() && !writing.replace) {
        complain_about(past.front(), "exists (-f replaces the recovery pieces, and removes those past the new ones)");
        return false;
    }
    std::vector<code_source> sources(pieces);
    for (std::size_t i = 0; i < pieces; ++i)
        sources[i] = {set.pieces[i].name, set.pieces[i].facts, 0, set.pieces[i].facts.size};
    const listed_sums listed = sums_of(set);
    // As many rows a pass as their tables let memory hold, and as may be open
    // at once (each new file holds its folder open too); the sources are read
    // again for the next. Past one pass, each pass's recovery pieces are made
    // whole before the next, and all of them removed where a later one fails.
    const std::size_t files_at_most = files_open_at_most();
    const std::size_t open_rows = std::max<std::size_t>(1, files_at_most > 24 ? (files_at_most - 24) / 2 : 0);
    const std::size_t pass_rows = std::min(rows_a_pass(field, pieces), open_rows);
    std::vector<std::string> made_whole; // by this run
    std::vector<new_file> files;
    const auto fail = [&files, &made_whole] {
        abandon_outputs(files);
        for (const std::string& name : made_whole)
            remove_name(name); // whole, and of this set, but what was asked is not done
        return false;
    };
    for (std::size_t first = 0; first < rows; first += pass_rows) {
        const std::size_t end = std::min(rows, first + pass_rows);
        files.assign(end - first, new_file{});
        std::vector<code_output> outputs(end - first);
        std::vector<std::size_t> these_rows(end - first);
        for (std::size_t at = 0; at < end - first; ++at) {
            const std::size_t row = first + at;
            files[at] = open_output(targets[row]);
            if (files[at].stream == nullptr) {
                complain_cannot_open(names[row], targets[row], errno);
                return fail();
            }
            if (std::fwrite(empty_header.data(), 1, empty_header.size(), files[at].stream) != empty_header.size()) {
                complain_of_error(names[row], errno);
                return fail();
            }
            outputs[at] = {files[at].stream, header.payload_size};
            these_rows[at] = row;
        }
        const pass_result result = run_code_pass(sources, encoding_tables(field, pieces, these_rows), outputs,
                                                 header.payload_size, header.stretch);
        // A write that failed stops the pass: told as itself, before what it left unread.
        if (result.write_error != 0) {
            complain_of_error(names[first + result.failed_output], result.write_error);
            return fail();
        }
        // The code holds only if every byte that went into it is the listed one.
        bool whole = true;
        for (std::size_t i = 0; i < pieces; ++i) {
            const range_sum& summed = result.sources[i];
            const std::string why_not = why_not_summed(summed, summed.got != sources[i].length);
            const std::string fault = why_not.empty() ? fault_of(set, listed, i, summed.sum, summed.got)
                                                      : shown(set.pieces[i].name) + ": " + why_not;
            if (is_a_want_of_resources(summed.error)) { // said as itself, once: no piece is bad for it
                complain(fault);
                return fail();
            }
            if (!fault.empty()) {
                complain(fault);
                whole = false;
            }
        }
        if (!whole) {
            complain("recovery pieces are made of a whole set: fetch the bad pieces again first");
            return fail();
        }
        if (first == 0)
            for (const std::vector<sha256_sum>& sums : result.source_stretches)
                header.stretch_sums.insert(header.stretch_sums.end(), sums.begin(), sums.end());
        for (std::size_t at = 0; at < end - first; ++at) {
            const std::size_t row = first + at;
            header.row = static_cast<std::uint32_t>(row);
            header.payload_sum = result.outputs[at].sum;
            header.payload_stretch_sums = result.output_stretches[at];
            const std::vector<unsigned char> bytes = header_bytes(header); // empty too where a stretch's digest failed
            if (result.outputs[at].error != 0 || bytes.empty() || !write_at_start(files[at].stream, bytes)) {
                complain_of_error(names[row], result.outputs[at].error == digest_failed || bytes.empty() ? EIO : errno);
                return fail();
            }
        }
        for (std::size_t at = 0; at < end - first; ++at) {
            if (!finish_output(files[at], writing.replace, writing.sync)) {
                complain_of_error(names[first + at], errno);
                return fail();
            }
            made_whole.push_back(names[first + at]);
        }
    }
    // Only once the new ones are whole.
    for (const std::string& name : past) {
        if (!remove_name(name)) {
            complain_of_error(name, errno);
            return false;
        }
    }
    return say((rows == 1 ? shown(names[0]) : shown(names[0]) + " to " + shown(names[rows - 1])) + ": " +
               std::to_string(rows) + " recovery " + pieces_word(rows) + " of " + std::to_string(header.payload_size) +
               " bytes for the " + std::to_string(pieces) + " " + pieces_word(pieces) + ": --repair rebuilds any " +
               std::to_string(rows) + " of them lost or damaged\n");
}
