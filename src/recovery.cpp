/*
 * Makes recovery pieces for a set of pieces and rebuilds lost or damaged pieces from them. Making
 * and rebuilding take the same path: the sources go through one run of run_code_pass into new
 * files beside their targets, the sums from that pass are checked, and only then do the files take
 * their names. What ties a recovery piece to its set is the identity, computed from the listed
 * sums, so a header can stand in for a lost or damaged list. Finding reads headers alone; whether
 * a payload is whole shows only when repair or note_repairable sums it. The order of open, check
 * and finish must be kept, since it is what lets a failure found by a check leave the set as it
 * was.
 */
#include "recovery.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "join_options.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "set_check.h"
#include "sum_list.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Recovery pieces are looked for by number up to here, or as far as their headers say there are.
constexpr std::int32_t numbers_looked_at = 999;

std::string pieces_word(const std::size_t count) { return count == 1 ? "piece" : "pieces"; }

// The header of the recovery piece name, looked up as facts; its fault in words where it has none.
recovery_piece read_recovery(const std::string& name, const file_facts& facts)
{
    // A fault left empty is what marks the piece as whole for the callers. That covers the header
    // and the file's size only: the payload is not read here, and its sum is compared later by
    // repair and note_repairable.
    recovery_piece piece;
    piece.name = name;
    piece.facts = facts;
    std::FILE* file = open_looked_up_input(name);
    if (file == nullptr) {
        piece.fault = reason_of(errno);
        return piece;
    }
    // The header's length is not fixed, so a first stretch is read to learn the full size, and the
    // rest is read only where the file's first bytes did not already hold it.
    std::vector<unsigned char> bytes(recovery_header_start);
    std::size_t got = 0;
    if (!read_at(file, 0, bytes.data(), bytes.size(), got)) {
        piece.fault = reason_of(errno);
    } else if (const std::size_t size = header_size_of(bytes.data(), got, piece.fault); size > 0) {
        bytes.resize(size);
        // With a header of 200 bytes and a payload of 1000, a file of 1100 is cut short and one of
        // 1300 is damaged. The last branch is also reached when read_header fails, hence its test
        // that no fault is set yet, which keeps the first reason.
        if (size > got && !read_at(file, got, bytes.data() + got, size - got, got))
            piece.fault = reason_of(errno);
        else if (read_header(bytes, piece.header, piece.fault) && facts.size != size + piece.header.payload_size)
            piece.fault =
                facts.size < size + piece.header.payload_size ? "cut short" : "damaged: longer than it was made";
        else if (piece.fault.empty() && !facts.regular)
            piece.fault = "not a regular file";
    }
    std::fclose(file); // read-only: nothing to lose if closing fails
    return piece;
}

// The recovery pieces of the set whose identity is given, each whole by its header.
std::vector<const recovery_piece*> of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity)
{
    // The pointers lead into found, so found must outlive the result and must not grow or be
    // reordered while it is in use.
    std::vector<const recovery_piece*> pieces;
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && piece.header.identity == identity)
            pieces.push_back(&piece);
    return pieces;
}

// The identity most whole recovery pieces share, and whether there is any.
bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity)
{
    // The count must be beaten, not equalled, so on a tie the identity that reached the highest
    // count first stays: for A, B, B, A the answer is B. Where no piece is whole, identity is left
    // untouched and the result is false.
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

// Of pieces of one set, those of the field most of them have: one code can use only those.
std::vector<const recovery_piece*> of_one_field(std::vector<const recovery_piece*> pieces)
{
    // A tie goes to gf8: of 4 pieces with 2 of gf16, 4 > 4 fails and gf8 is kept; of 3 with 2 of
    // gf16, 4 > 3 holds and gf16 is kept. An empty list comes back empty.
    const auto wide = std::count_if(pieces.begin(), pieces.end(), [](const recovery_piece* piece) {
        return piece->header.field == code_field::gf16;
    });
    const code_field field = 2 * static_cast<std::size_t>(wide) > pieces.size() ? code_field::gf16 : code_field::gf8;
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [field](const recovery_piece* piece) { return piece->header.field != field; }),
                 pieces.end());
    return pieces;
}

// The sums keep the order of set.pieces. make_recovery and repair both take the identity from this
// list, so a change to its order here would part old recovery pieces from their set.
std::vector<sha256_sum> listed_of(const Set& set)
{
    std::vector<sha256_sum> sums;
    for (const Piece& piece : set.pieces)
        sums.push_back(piece.listed);
    return sums;
}

// The size that piece index of a set of these recovery pieces has.
std::uintmax_t size_of_piece(const recovery_header& header, const std::size_t index)
{
    // Every piece but the last has the full piece size, and the last has what remains. For a set
    // of 2500 bytes in 3 pieces of 1000, last is 2, so indexes 0 and 1 give 1000 and index 2 gives
    // 2500 - 2000 = 500. The header must hold at least one sum, and index must be below their
    // count.
    const std::size_t last = header.sums.size() - 1;
    return index < last ? header.piece_size : header.set_size - header.piece_size * last;
}

// Can be called at any stage: a file never opened, already abandoned or already finished has no
// stream and is passed over. A file that finish_output has moved into place therefore stays there.
void abandon_all(std::vector<new_file>& files)
{
    for (new_file& file : files)
        if (file.stream != nullptr)
            abandon_output(file);
}

// Writes bytes at the start of file, which is then where it stands.
bool write_at_start(std::FILE* file, const std::vector<unsigned char>& bytes)
{
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// The list's text for a set of the prefix with these sums.
std::string list_text(const std::string& prefix, const std::vector<sha256_sum>& sums)
{
    std::string text;
    // Indexes start at 0 but piece names at 1, so sums[0] goes on the line of piece 1.
    for (std::size_t i = 0; i < sums.size(); ++i)
        text += list_line(sums[i], file_name_of(name_of_piece(prefix, static_cast<std::int32_t>(i + 1))));
    return text;
}

bool print(const std::string& line)
{
    // The result of fputs is not looked at; the flush pushes the text out now, and ferror also
    // catches a failure from an earlier write, so a full disk or closed pipe turns into a failed
    // run.
    std::fputs(line.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain_of_error("standard output", errno);
        return false;
    }
    return true;
}

} // namespace

// Tries each number from 1 and goes on past gaps, since some recovery pieces may be lost. A name
// that exists but cannot be looked up is returned with a fault, so that the caller can report it,
// while a name that is not there is skipped.
std::vector<recovery_piece> find_recovery(const std::string& prefix)
{
    std::vector<recovery_piece> found;
    std::int32_t last = numbers_looked_at;
    for (std::int32_t number = 1; number <= last; ++number) {
        const std::string name = recovery_name(prefix, number);
        file_facts facts;
        if (!look_up(name, facts)) {
            // Saved before name_exists, which may change errno.
            const int error = errno;
            if (name_exists(name)) {
                recovery_piece unreadable;
                unreadable.name = name;
                unreadable.fault = reason_of(error);
                found.push_back(unreadable);
            }
            continue;
        }
        found.push_back(read_recovery(name, facts));
        // A whole header may push the end of the search beyond 999 while the loop runs: one that
        // says 1500 were made makes it go on to 1500. The cap of 65535 keeps a huge count from
        // overflowing the cast or stretching the search without bound, and max keeps a small count
        // from shortening it.
        if (found.back().fault.empty())
            last = std::max(last,
                            static_cast<std::int32_t>(std::min<std::uint32_t>(found.back().header.rows_made, 65535)));
    }
    return found;
}

// Works in stages, each of which must succeed for all rows before the next begins: check the
// request and the names, open the files with room for a header, run the code once over all pieces,
// compare the pieces with the list, write the real headers, and give the files their names.
bool make_recovery(const Set& set, const Options& options)
{
    const std::size_t pieces = set.pieces.size();
    // A share is a percentage of the pieces, rounded up: 10 percent of 25 pieces is (250 + 99) /
    // 100 = 3 recovery pieces. Otherwise the number is the count itself.
    const std::size_t rows = options.recovery_share ? (pieces * options.recovery + 99) / 100 : options.recovery;
    if (rows > most_rows(pieces)) {
        complain(std::to_string(pieces) + " pieces can have " + std::to_string(most_rows(pieces)) +
                 " recovery pieces at most, not " + std::to_string(rows));
        return false;
    }
    // Stops before any file is made. check_pieces is run for what it reports; its result does not
    // matter, as the answer is false either way.
    for (const Piece& piece : set.pieces) {
        if (piece.missing) {
            check_pieces(set);
            complain("recovery pieces are made of a whole set: fetch the missing pieces first");
            return false;
        }
    }
    // These fields are shared by all rows. The row and the payload's sum differ for each and are
    // filled in after the pass, when the sum is known.
    const code_field field = field_for(pieces, rows);
    recovery_header header;
    header.field = field;
    header.piece_size = set.piece_size;
    header.set_size = set.total;
    header.rows_made = static_cast<std::uint32_t>(rows);
    header.payload_size = payload_size_for(field, set.piece_size);
    header.sums = listed_of(set);
    header.identity = identity_of(header.sums);
    // Zero bytes that hold the header's place at the start of each file. The size depends only on
    // the number of pieces, so the real header later fits exactly over them and the payload need
    // not move.
    const std::vector<unsigned char> empty_header(header_size_for(pieces));

    std::vector<output_target> targets(rows);
    std::vector<std::string> names(rows);
    // All names are checked before the first file is opened, so a refusal at the last row leaves
    // nothing to remove.
    for (std::size_t row = 0; row < rows; ++row) {
        names[row] = recovery_name(set.prefix, static_cast<std::int32_t>(row + 1));
        if (!output_is_allowed(names[row], set, options.force, targets[row]))
            return false;
    }
    std::vector<new_file> files(rows);
    std::vector<code_output> outputs(rows);
    std::vector<std::size_t> row_numbers(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        files[row] = open_output(targets[row]);
        if (files[row].stream == nullptr ||
            std::fwrite(empty_header.data(), 1, empty_header.size(), files[row].stream) != empty_header.size()) {
            complain_of_error(names[row], errno);
            abandon_all(files);
            return false;
        }
        // The stream now stands just behind the reserved header, which is where the payload must
        // begin.
        outputs[row] = {files[row].stream, header.payload_size};
        row_numbers[row] = row;
    }
    std::vector<code_source> sources(pieces);
    for (std::size_t i = 0; i < pieces; ++i)
        sources[i] = {set.pieces[i].name, 0, set.pieces[i].facts.size};
    const pass_result result =
        run_code_pass(sources, encoding_tables(field, pieces, row_numbers), outputs, header.payload_size);

    // The code holds only if every byte that went into it is the listed one.
    const listed_sums listed = sums_of(set);
    // The loop does not stop at the first bad piece, so one run names all that have to be fetched
    // again.
    bool whole = true;
    for (std::size_t i = 0; i < pieces; ++i) {
        const range_sum& summed = result.sources[i];
        // A piece that could not be read, or gave a different number of bytes than its size said,
        // gets that as its fault; only one that was summed in full is compared with the list.
        const std::string why_not = why_not_summed(summed, summed.got != sources[i].length);
        const std::string fault = why_not.empty() ? fault_of(set, listed, i, summed.sum, summed.got)
                                                  : shown(set.pieces[i].name) + ": " + why_not;
        if (!fault.empty()) {
            complain(fault);
            whole = false;
        }
    }
    if (!whole) {
        complain("recovery pieces are made of a whole set: fetch the bad pieces again first");
        abandon_all(files);
        return false;
    }
    // Looked at after the sources, so a bad piece is reported ahead of a failed write.
    if (result.write_error != 0) {
        complain_of_error(names[result.failed_output], result.write_error);
        abandon_all(files);
        return false;
    }
    // The finished header goes over the reserved bytes. Until then the file starts with zeros in
    // place of a header.
    for (std::size_t row = 0; row < rows; ++row) {
        header.row = static_cast<std::uint32_t>(row);
        header.payload_sum = result.outputs[row].sum;
        const std::vector<unsigned char> bytes = header_bytes(header);
        if (result.outputs[row].error != 0 || bytes.empty() || !write_at_start(files[row].stream, bytes)) {
            // A failed digest or a header that could not be built is reported as EIO, not as
            // whatever errno happens to hold.
            complain_of_error(names[row], result.outputs[row].error == digest_failed || bytes.empty() ? EIO : errno);
            abandon_all(files);
            return false;
        }
    }
    // Begins only when all rows are complete, so an earlier failure puts none of them under its
    // final name. If one fails here, the rows before it keep their names and the rest are
    // abandoned.
    for (std::size_t row = 0; row < rows; ++row) {
        if (!finish_output(files[row], options.force, options.sync)) {
            complain_of_error(names[row], errno);
            abandon_all(files);
            return false;
        }
    }
    return print((rows == 1 ? shown(names[0]) : shown(names[0]) + " to " + shown(names[rows - 1])) + ": " +
                 std::to_string(rows) + " recovery " + pieces_word(rows) + " of " +
                 std::to_string(header.payload_size) + " bytes for the " + std::to_string(pieces) + " " +
                 pieces_word(pieces) + ": --repair rebuilds any " + std::to_string(rows) +
                 " of them lost or damaged\n");
}

namespace {

// Whether the list of set is the damaged one where it and the recovery
// pieces (whose sums are given) disagree: every piece on a line where they
// do holds the recovery pieces' sum, not the list's.
bool list_is_damaged(const Set& set, const std::vector<sha256_sum>& sums)
{
    if (sums.size() != set.pieces.size())
        return false;
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Piece& piece = set.pieces[i];
        if (piece.listed == sums[i])
            continue;
        if (piece.missing)
            return false;
        const file_sum now = sum_of_file(piece.name, piece.facts, buffer);
        if (now.summed.error != 0 || now.changed || now.summed.sum != sums[i])
            return false;
    }
    return true;
}

// Writes the list of sums beside the pieces of prefix, replacing what is there.
bool write_list(const std::string& prefix, const std::vector<sha256_sum>& sums, const bool sync)
{
    // The text goes to a new file that takes the list's name only once complete, so a failed write
    // leaves the old list in place.
    const std::string name = list_name(prefix);
    const std::string text = list_text(prefix, sums);
    output_target target;
    if (!look_at_output(name, target)) {
        complain_of_error(name, errno);
        return false;
    }
    if (target.kind != output_new && target.kind != output_file) {
        complain_about(name, "not a file that a list can be written to");
        return false;
    }
    new_file list = open_output(target);
    if (list.stream == nullptr || std::fwrite(text.data(), 1, text.size(), list.stream) != text.size()) {
        complain_of_error(name, errno);
        if (list.stream != nullptr)
            abandon_output(list);
        return false;
    }
    // Replacing is asked for only if a file was there when the target was looked at.
    if (!finish_output(list, target.kind == output_file, sync)) {
        complain_of_error(name, errno);
        return false;
    }
    return true;
}

} // namespace

// Returns 0 when the set is whole at the end and 1 otherwise. The recovery pieces decide which set
// is meant, the list is checked against them, and then passes are made until one has only good
// sources; its outputs become the rebuilt pieces.
int repair(const Options& options)
{
    const std::vector<recovery_piece> found = find_recovery(options.prefix);
    for (const recovery_piece& piece : found)
        if (!piece.fault.empty())
            complain_about(piece.name, piece.fault + ": not used");
    sha256_sum identity{};
    if (!commonest_identity(found, identity)) {
        complain("no whole recovery piece of " + shown(options.prefix) + " (" +
                 shown(recovery_name(options.prefix, 1)) + ", ...): nothing to rebuild the set from");
        return 1;
    }
    // Not empty, because commonest_identity found at least one whole piece, so front() can be
    // used. The pointers and the header reference below lead into found, which is not changed
    // after this.
    const std::vector<const recovery_piece*> recovery = of_one_field(of_set(found, identity));
    const recovery_header& header = recovery.front()->header;
    if (options.piece_size > 0 && options.piece_size != header.piece_size) {
        complain(shown(recovery.front()->name) + " was made of pieces of " + std::to_string(header.piece_size) +
                 " bytes, not the " + std::to_string(options.piece_size) + " that -s gives");
        return 1;
    }
    // Cut pieces are rebuilt here, not refused, so the set is found without -s.
    Options finding = options;
    finding.piece_size = 0;
    const std::string list = list_name(options.prefix);
    std::optional<Set> set;
    // Stays true unless a list is found that agrees with the recovery pieces; it decides whether
    // the list is written again at the end.
    bool list_lost = true;
    if (name_exists(list)) {
        set = find_set(finding);
        // A different identity has two explanations. Either the list is damaged, which the pieces
        // can prove, and it is dropped to be rebuilt; or the recovery pieces belong to another
        // set, and going on would overwrite good pieces with foreign ones.
        if (set && identity_of(listed_of(*set)) != identity) {
            if (!list_is_damaged(*set, header.sums)) {
                complain(shown(recovery.front()->name) +
                         " and the other recovery pieces are another set's, not the one " + shown(list) +
                         " lists: nothing is changed");
                return 1;
            }
            complain_about(list, "damaged: the pieces hold the sums that the recovery pieces give for them");
            set.reset();
        }
        list_lost = !set;
    }
    // Without a usable list, the sums in the header take its place, and the set is built from them
    // and the prefix.
    if (!set) {
        Set fresh;
        fresh.prefix = options.prefix;
        fresh.list = list;
        set = set_of_listed(finding, fresh, header.sums);
        if (!set)
            return 1;
    }
    set->piece_size = header.piece_size;
    const std::size_t pieces = set->pieces.size();
    const listed_sums listed = sums_of(*set);

    // The first marks come from presence and size alone, which cost no reading. A piece of the
    // right size with wrong bytes is found only by the sums of the pass below.
    std::vector<char> bad(pieces);
    std::vector<char> bad_recovery(recovery.size());
    for (std::size_t i = 0; i < pieces; ++i) {
        const Piece& piece = set->pieces[i];
        const std::uintmax_t size = size_of_piece(header, i);
        bad[i] = piece.missing || piece.facts.size != size ? 1 : 0;
        if (piece.missing)
            complain_about(piece.name, "missing");
        else if (bad[i] != 0)
            complain_about(piece.name, (piece.facts.size < size ? "cut short: " : "damaged: ") +
                                           std::to_string(piece.facts.size) + " bytes, not " + std::to_string(size));
    }
    // Each round that goes back to the start has marked at least one source that was still good,
    // and marked ones are not used again. So either lost grows or usable shrinks, and the loop
    // ends in a clean pass or in too few recovery pieces.
    for (;;) {
        std::vector<std::size_t> lost;
        for (std::size_t i = 0; i < pieces; ++i)
            if (bad[i] != 0)
                lost.push_back(i);
        std::vector<std::size_t> usable;
        for (std::size_t r = 0; r < recovery.size(); ++r)
            if (bad_recovery[r] == 0)
                usable.push_back(r);
        // One whole recovery piece is needed for each lost piece: with 3 lost and 2 usable, 1 more
        // is asked for.
        if (lost.size() > usable.size()) {
            complain(std::to_string(lost.size()) + " " + pieces_word(lost.size()) + " bad, " +
                     std::to_string(usable.size()) + " recovery " + pieces_word(usable.size()) +
                     " whole: --repair needs " + std::to_string(lost.size() - usable.size()) +
                     " more to rebuild them (fetch the bad pieces, or more recovery pieces); nothing is changed");
            return 1;
        }
        // The good pieces come first in order, then one recovery piece for each lost one, so there
        // are as many sources as pieces. With 5 pieces, 1 and 3 lost and recovery pieces 0 and 1
        // usable, source_piece is 0, 2, 4, 5, 6; a value of 5 or more means recovery piece value -
        // 5.
        std::vector<code_source> sources;
        std::vector<std::size_t> source_piece; // of each source, its piece; or pieces + its recovery piece
        for (std::size_t i = 0; i < pieces; ++i) {
            if (bad[i] == 0) {
                sources.push_back({set->pieces[i].name, 0, size_of_piece(header, i)});
                source_piece.push_back(i);
            }
        }
        std::vector<std::size_t> rows;
        for (std::size_t at = 0; at < lost.size(); ++at) {
            const recovery_piece& piece = *recovery[usable[at]];
            // Read from behind the header, so that only the payload enters the code and the sum.
            sources.push_back({piece.name, header_size_for(pieces), header.payload_size});
            source_piece.push_back(pieces + usable[at]);
            rows.push_back(piece.header.row);
        }
        // With nothing lost no decoding tables are asked for, but the pass still runs without
        // outputs, and so every piece is summed and checked.
        code_tables tables;
        tables.sources = pieces;
        if (!lost.empty() && !decoding_tables(header.field, pieces, lost, rows, tables)) {
            complain("the recovery pieces' code cannot rebuild these pieces");
            return 1;
        }
        // Each lost piece is rebuilt into a new file beside its name, so the damaged one stays as
        // it is until finish_output replaces it.
        std::vector<output_target> targets(lost.size());
        std::vector<new_file> files(lost.size());
        std::vector<code_output> outputs(lost.size());
        for (std::size_t at = 0; at < lost.size(); ++at) {
            const std::string& name = set->pieces[lost[at]].name;
            if (!look_at_output(name, targets[at]) ||
                (targets[at].kind != output_new && targets[at].kind != output_file)) {
                if (targets[at].kind == output_new || targets[at].kind == output_file)
                    complain_of_error(name, errno);
                else
                    complain_about(name, "not a file that a piece can be rebuilt into");
                abandon_all(files);
                return 1;
            }
            files[at] = open_output(targets[at]);
            if (files[at].stream == nullptr) {
                complain_of_error(name, errno);
                abandon_all(files);
                return 1;
            }
            // The output is held to the piece's own size, which for the last piece can be less
            // than the payload.
            outputs[at] = {files[at].stream, size_of_piece(header, lost[at])};
        }
        const pass_result result = run_code_pass(sources, tables, outputs, header.payload_size);

        // Every byte that went into the code must be as it was made; what is not is bad, and the pass is made again.
        bool more_bad = false;
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const range_sum& summed = result.sources[s];
            const std::string why_not = why_not_summed(summed, summed.got != sources[s].length);
            if (source_piece[s] < pieces) {
                const std::size_t i = source_piece[s];
                const std::string fault = why_not.empty() ? fault_of(*set, listed, i, summed.sum, summed.got)
                                                          : shown(set->pieces[i].name) + ": " + why_not;
                if (!fault.empty()) {
                    complain(fault);
                    bad[i] = 1;
                    more_bad = true;
                }
            } else if (!why_not.empty() || summed.sum != recovery[source_piece[s] - pieces]->header.payload_sum) {
                // Taking pieces off again gives the index into recovery, and so into bad_recovery,
                // which runs alongside it.
                const std::size_t r = source_piece[s] - pieces;
                complain_about(recovery[r]->name, (why_not.empty() ? "damaged" : why_not) + ": not used");
                bad_recovery[r] = 1;
                more_bad = true;
            }
        }
        // Outputs computed from a bad source are worthless, so they are dropped before the next
        // round opens new ones for a longer or different list of sources.
        if (more_bad) {
            abandon_all(files);
            continue;
        }
        if (result.write_error != 0) {
            complain_of_error(set->pieces[lost[result.failed_output]].name, result.write_error);
            abandon_all(files);
            return 1;
        }
        // The last check before the set is touched: good sources are not enough, each rebuilt
        // piece must also have its listed sum. All are compared before the first takes its name.
        for (std::size_t at = 0; at < lost.size(); ++at) {
            if (result.outputs[at].error != 0 || result.outputs[at].sum != set->pieces[lost[at]].listed) {
                complain_about(set->pieces[lost[at]].name, "rebuilt, but not as listed: nothing is changed");
                abandon_all(files);
                return 1;
            }
        }
        // From here on the set changes. If one fails, the pieces already finished stay rebuilt,
        // and a further run finds them good.
        for (std::size_t at = 0; at < lost.size(); ++at) {
            if (!finish_output(files[at], targets[at].kind == output_file, options.sync)) {
                complain_of_error(set->pieces[lost[at]].name, errno);
                abandon_all(files);
                return 1;
            }
        }
        // Written last, so a failure with the pieces leaves the old list, or its absence, as it
        // was.
        if (list_lost && !write_list(options.prefix, header.sums, options.sync))
            return 1;
        std::string said;
        for (const std::size_t i : lost)
            said += shown(set->pieces[i].name) + ": rebuilt\n";
        if (list_lost)
            said += shown(list) + ": written again from the recovery pieces\n";
        if (lost.empty())
            said +=
                list_lost ? "the set is whole: only its list was rebuilt\n" : "the set is whole: nothing to rebuild\n";
        else
            said += "the set is whole again: " + std::to_string(lost.size()) + " " + pieces_word(lost.size()) +
                    " rebuilt\n";
        return print(said) ? 0 : 1;
    }
}

// Tells after a check whether repair could mend the bad pieces; it changes no file. The payloads
// are read in full, since a count based on headers alone could promise a rebuild that then fails.
void note_repairable(const Set& set, const std::size_t bad)
{
    const std::vector<recovery_piece> found = find_recovery(set.prefix);
    if (found.empty())
        return;
    const std::vector<const recovery_piece*> recovery = of_one_field(of_set(found, identity_of(listed_of(set))));
    // Whole only if its payload is as it was made: every byte read, as a check reads every piece.
    std::vector<range_sum> sums(recovery.size());
    // Each call writes only to sums[index], and the vector has its full size beforehand, so the
    // calls need no lock.
    in_parallel(recovery.size(), [&](const std::size_t index, std::vector<unsigned char>& buffer) {
        std::FILE* file = open_looked_up_input(recovery[index]->name);
        if (file == nullptr) {
            sums[index].error = errno;
            return;
        }
        sums[index] =
            sum_of_range(file, header_size_for(set.pieces.size()), recovery[index]->header.payload_size, buffer);
        std::fclose(file); // read-only: nothing to lose if closing fails
    });
    std::size_t whole = 0;
    for (std::size_t r = 0; r < recovery.size(); ++r) {
        // The length is compared too, so a payload that ends early is not counted as whole.
        const bool is_whole = sums[r].error == 0 && sums[r].got == recovery[r]->header.payload_size &&
                              sums[r].sum == recovery[r]->header.payload_sum;
        whole += is_whole ? 1 : 0;
        if (!is_whole)
            complain_about(recovery[r]->name, "damaged");
    }
    const std::string counts = std::to_string(bad) + " " + pieces_word(bad) + " bad, " + std::to_string(whole) +
                               " recovery " + pieces_word(whole) + " whole";
    // With 3 bad and 2 whole, 1 more is needed. Where recovery is empty, found still is not, so
    // its first name can be shown.
    if (whole >= bad)
        complain(counts + ": --repair rebuilds them");
    else if (recovery.empty())
        complain(shown(found.front().name) + " and the other recovery pieces are not this set's");
    else
        complain(counts + ": --repair would need " + std::to_string(bad - whole) + " more");
}
