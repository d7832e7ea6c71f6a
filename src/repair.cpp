// --repair: the set's lost or damaged pieces, and its list, rebuilt from its
// whole recovery pieces, each checked against the list before it takes its
// name; or, where they cannot rebuild them all, nothing changed.
#include "repair.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "join_options.h"
#include "make_sums.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery.h"
#include "recovery_format.h"
#include "set_check.h"
#include "summing.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string pieces_word(const std::size_t count) { return count == 1 ? "piece" : "pieces"; }

// The size that piece index of a set of these recovery pieces has.
std::uintmax_t size_of_piece(const recovery_header& header, const std::size_t index)
{
    const std::size_t last = header.sums.size() - 1;
    return index < last ? header.piece_size : header.set_size - header.piece_size * last;
}

// Whether the list of set is the damaged one where it and the recovery
// pieces (whose sums are given) disagree: on each line where they do, the
// piece is there and holds the recovery pieces' sum, or neither sum (the
// line and the piece both damaged); never the list's, which would make the
// recovery pieces another set's. Each such line is named.
bool list_is_damaged(const Set& set, const std::vector<sha256_sum>& sums)
{
    if (sums.size() != set.pieces.size())
        return false;
    std::vector<std::size_t> disputed;
    std::vector<unsigned char> buffer(sum_buffer_size);
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Piece& piece = set.pieces[i];
        if (piece.listed == sums[i])
            continue;
        if (piece.missing)
            return false;
        const file_sum now = sum_of_file(set.pieces_folder, piece.name, piece.facts, buffer);
        if (now.summed.error != 0 || now.changed || now.summed.sum == piece.listed)
            return false;
        if (now.summed.sum != sums[i])
            disputed.push_back(i);
    }
    for (const std::size_t i : disputed)
        complain_about(set.list, "the line of " + shown(set.pieces[i].name) +
                                     " and the piece both differ from what the recovery pieces give, which decides it");
    return true;
}

// Writes the list of set, whose sums are given, beside its pieces, replacing what is there.
bool write_list_again(const Set& set, const std::vector<sha256_sum>& sums, const bool sync)
{
    const std::string name = list_name(set.prefix);
    output_target target;
    if (!look_at_output(name, target)) {
        complain_of_error(name, errno);
        return false;
    }
    if (target.kind != output_new && target.kind != output_file) {
        complain_about(name, "not a file that a list can be written to");
        return false;
    }
    return write_list(set, sums, target, name, target.kind == output_file, sync);
}

} // namespace

int repair(const Options& options)
{
    const std::vector<recovery_piece> found = find_recovery(options.prefix);
    for (const recovery_piece& piece : found)
        if (!piece.fault.empty())
            complain_about(piece.name, piece.fault + ": not used");
    // Cut pieces are rebuilt here, not refused, so the set is found without -s.
    Options finding = options;
    finding.piece_size = 0;
    const std::string list = list_name(options.prefix);
    std::optional<Set> set;
    const bool list_there = name_exists(list);
    if (list_there)
        set = find_set(finding);
    // The set's identity is its list's, where a whole recovery piece was made
    // of it; else, with the list lost or damaged, the one most of them have.
    sha256_sum identity = set ? identity_of(listed_of(*set)) : sha256_sum{};
    const bool of_the_list = set && !pieces_of_set(found, identity).empty();
    if (!of_the_list && !commonest_identity(found, identity)) {
        complain("no whole recovery piece of " + shown(options.prefix) + " (" +
                 shown(recovery_name(options.prefix, 1)) + ", ...): nothing to rebuild the set from");
        return 1;
    }
    const std::vector<const recovery_piece*> recovery = pieces_of_set(found, identity);
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && piece.header.identity != identity)
            complain_about(piece.name, "another set's: not used");
    const recovery_header& header = recovery.front()->header;
    if (options.piece_size > 0 && options.piece_size != header.piece_size) {
        complain(shown(recovery.front()->name) + " was made of pieces of " + std::to_string(header.piece_size) +
                 " bytes, not the " + std::to_string(options.piece_size) + " that -s gives");
        return 1;
    }
    bool list_lost = true;
    if (list_there) {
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
    if (!set) {
        Set fresh;
        fresh.prefix = options.prefix;
        fresh.pieces_folder = folder_of_name(options.prefix);
        fresh.list = list;
        set = set_of_listed(finding, fresh, header.sums);
        if (!set)
            return 1;
    }
    set->piece_size = header.piece_size;
    const std::size_t pieces = set->pieces.size();
    const listed_sums listed = sums_of(*set);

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
    // A rebuild not as listed has a recovery piece whose payload is wrong,
    // though its header's sums agree: each of the rows it used is left out
    // in turn, while whole ones are left to take its place.
    std::vector<std::size_t> rows_of_a_wrong_rebuild;
    std::size_t left_out = 0; // of those rows, how many have been left out in turn
    for (;;) {
        std::vector<std::size_t> lost;
        for (std::size_t i = 0; i < pieces; ++i)
            if (bad[i] != 0)
                lost.push_back(i);
        std::vector<std::size_t> usable;
        for (std::size_t r = 0; r < recovery.size(); ++r)
            if (bad_recovery[r] == 0)
                usable.push_back(r);
        if (lost.size() > usable.size()) {
            complain(std::to_string(lost.size()) + " " + pieces_word(lost.size()) + " bad, " +
                     std::to_string(usable.size()) + " recovery " + pieces_word(usable.size()) +
                     " whole: --repair needs " + std::to_string(lost.size() - usable.size()) +
                     " more to rebuild them (fetch the bad pieces, or more recovery pieces); nothing is changed");
            return 1;
        }
        std::vector<code_source> sources;
        std::vector<std::size_t> source_piece; // of each source, its piece; or pieces + its recovery piece
        for (std::size_t i = 0; i < pieces; ++i) {
            if (bad[i] == 0) {
                sources.push_back({set->pieces[i].name, set->pieces[i].facts, 0, size_of_piece(header, i)});
                source_piece.push_back(i);
            }
        }
        std::vector<std::size_t> rows;
        for (std::size_t at = 0; at < lost.size(); ++at) {
            const recovery_piece& piece = *recovery[usable[at]];
            sources.push_back({piece.name, piece.facts, piece.header.header_size, header.payload_size});
            source_piece.push_back(pieces + usable[at]);
            rows.push_back(piece.header.row);
        }
        code_tables tables;
        tables.sources = pieces;
        if (!lost.empty() && !decoding_tables(header.field, pieces, lost, rows, tables)) {
            complain("the recovery pieces' code cannot rebuild these pieces");
            return 1;
        }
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
                abandon_outputs(files);
                return 1;
            }
            files[at] = open_output(targets[at]);
            if (files[at].stream == nullptr) {
                complain_cannot_open(name, targets[at], errno);
                abandon_outputs(files);
                return 1;
            }
            outputs[at] = {files[at].stream, size_of_piece(header, lost[at])};
        }
        const pass_result result = run_code_pass(sources, tables, outputs, header.payload_size);
        // A write that failed is told as itself, and stops the pass; what it left unread is no fault of the sources.
        if (result.write_error != 0) {
            complain_of_error(set->pieces[lost[result.failed_output]].name, result.write_error);
            abandon_outputs(files);
            return 1;
        }
        // So is a want of the system's own (descriptors, memory), never counted as a bad piece.
        for (std::size_t s = 0; s < sources.size(); ++s) {
            if (is_a_want_of_resources(result.sources[s].error)) {
                complain_of_error(sources[s].name, result.sources[s].error);
                abandon_outputs(files);
                return 1;
            }
        }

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
                const std::size_t r = source_piece[s] - pieces;
                complain_about(recovery[r]->name, (why_not.empty() ? "damaged" : why_not) + ": not used");
                bad_recovery[r] = 1;
                more_bad = true;
            }
        }
        if (more_bad) {
            abandon_outputs(files);
            continue;
        }
        bool as_listed = true;
        for (std::size_t at = 0; at < lost.size(); ++at)
            as_listed =
                as_listed && result.outputs[at].error == 0 && result.outputs[at].sum == set->pieces[lost[at]].listed;
        if (!as_listed) {
            abandon_outputs(files);
            std::size_t whole_rows = usable.size();
            if (rows_of_a_wrong_rebuild.empty()) {
                rows_of_a_wrong_rebuild.assign(usable.begin(),
                                               usable.begin() + static_cast<std::ptrdiff_t>(lost.size()));
            } else {
                bad_recovery[rows_of_a_wrong_rebuild[left_out - 1]] = 0; // not that one
                ++whole_rows;
            }
            if (left_out < rows_of_a_wrong_rebuild.size() && whole_rows > lost.size()) {
                bad_recovery[rows_of_a_wrong_rebuild[left_out++]] = 1;
                continue;
            }
            complain_about(set->pieces[lost.front()].name, "rebuilt, but not as listed: nothing is changed");
            return 1;
        }
        if (left_out > 0)
            complain_about(recovery[rows_of_a_wrong_rebuild[left_out - 1]]->name,
                           "damaged: its payload rebuilds the pieces not as listed, though its header's sums agree: "
                           "not used");
        for (std::size_t at = 0; at < lost.size(); ++at) {
            if (!finish_output(files[at], targets[at].kind == output_file, options.sync)) {
                complain_of_error(set->pieces[lost[at]].name, errno);
                abandon_outputs(files);
                return 1;
            }
        }
        if (list_lost && !write_list_again(*set, header.sums, options.sync))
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
        return say(said) ? 0 : 1;
    }
}
