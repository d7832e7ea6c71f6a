// --repair: the set's lost or damaged pieces, and its list, rebuilt from its
// whole recovery pieces, each checked against the list before it takes its
// name; or, where they cannot rebuild them all, nothing changed.
#include "repair.h"

#include "digest.h"
#include "file_system.h"
#include "make_sums.h"
#include "report.h"
#include "new_file.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_pieces.h"
#include "rebuild.h"
#include "remake_recovery.h"
#include "repair_hint.h"
#include "recovery_format.h"
#include "summing.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Whether the list of set is the damaged one where it and the recovery
// pieces (whose sums are given) disagree: on each line where they do, the
// piece is there and holds the recovery pieces' sum, or neither sum (the
// line and the piece both damaged); never the list's, which would make the
// recovery pieces another set's. Each such line is named.
bool list_is_damaged(const Set& set, const std::vector<sha256_sum>& sums, const reporter& out)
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
        tell_about(out, set.list,
                   "the line of " + shown(set.pieces[i].name) +
                       " and the piece both differ from what the recovery pieces give, which decides it");
    return true;
}

// Writes the list of set, whose sums are given, beside its pieces, replacing what is there.
bool write_list_again(const Set& set, const std::vector<sha256_sum>& sums, const bool sync, const reporter& out)
{
    const std::string name = list_name(set.prefix);
    output_target target;
    if (!look_at_own_output(name, target)) { // a symbolic link there is replaced, never written through
        tell_error(out, name, errno);
        return false;
    }
    if (target.kind != output_new && target.kind != output_file) {
        tell_about(out, name, "not a file that a list can be written to");
        return false;
    }
    return allowed(out, write_list(set, sums, target, name, target.kind == output_file, sync));
}

// What a repair works from: the recovery pieces it trusts (of one set and
// field), the set they rebuild, and whether its list is to be written again.
struct repair_plan {
    std::vector<const recovery_piece*> recovery;
    std::vector<const recovery_piece*> of_another_code;
    std::optional<Set> set;
    bool list_lost = true;
};

// The set's identity, where a whole recovery piece was made of its list
// (set, if the list was found); else, with the list lost or damaged, the one
// most of them have. False, having said why, where no recovery piece is whole.
bool identity_to_use(const std::string& prefix, const std::vector<recovery_piece>& found, const std::optional<Set>& set,
                     sha256_sum& identity, const reporter& out)
{
    identity = set ? identity_of(listed_of(*set)) : sha256_sum{};
    if ((set && !pieces_of_set(found, identity).empty()) || commonest_identity(found, identity))
        return true;
    tell(out, "no whole recovery piece of " + shown(prefix) + " (" + shown(recovery_name(prefix, 1)) +
                  ", ...): nothing to rebuild the set from");
    return false;
}

// Which recovery pieces to use and which set they rebuild: the one the list
// gives, where it is there and theirs; else the one the recovery pieces
// list. False, having said why, where the repair cannot go on.
bool plan_repair(const set_request& request, const std::vector<recovery_piece>& found, repair_plan& plan,
                 const reporter& out)
{
    // Cut pieces are rebuilt here, not refused, so the set is found without -s.
    set_request finding = request;
    finding.piece_size = 0;
    const std::string list = list_name(request.prefix);
    const bool list_there = name_exists(list);
    set_refusal refused; // by the list: said once, though the recovery pieces' sums find the same
    if (list_there) {
        set_finding by_list = find_set(finding);
        refused = by_list.refusal;
        plan.set = said_if_refused(std::move(by_list), out);
    }
    sha256_sum identity;
    if (!identity_to_use(request.prefix, found, plan.set, identity, out))
        return false;
    plan.recovery = pieces_of_set(found, identity, &plan.of_another_code);
    if (!plan.of_another_code.empty())
        tell(out, of_another_code(plan.of_another_code, plan.recovery.size()));
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && piece.header.identity != identity)
            tell_about(out, piece.name, "another set's: not used");
    const recovery_header& header = set_header_of(*plan.recovery.front());
    if (request.piece_size > 0 && request.piece_size != header.piece_size) {
        tell(out, shown(plan.recovery.front()->name) + " was made of pieces of " + std::to_string(header.piece_size) +
                      " bytes, not the " + std::to_string(request.piece_size) + " that -s gives");
        return false;
    }
    if (list_there) {
        if (plan.set && identity_of(listed_of(*plan.set)) != identity) {
            if (!list_is_damaged(*plan.set, header.sums, out)) {
                tell(out, shown(plan.recovery.front()->name) +
                              " and the other recovery pieces are another set's, not the one " + shown(list) +
                              " lists: nothing is changed");
                return false;
            }
            tell_about(out, list, "damaged: the pieces hold the sums that the recovery pieces give for them");
            plan.set.reset();
        }
        plan.list_lost = !plan.set;
    }
    if (!plan.set) {
        set_finding by_recovery = set_of_recovery(request.prefix, header);
        const bool said = by_recovery.refusal.about == refused.about && by_recovery.refusal.reason == refused.reason;
        plan.set = said ? std::move(by_recovery.set) : said_if_refused(std::move(by_recovery), out);
        if (!plan.set)
            return false;
    }
    plan.set->piece_size = header.piece_size;
    return true;
}

// What a repair that is done says: each piece rebuilt (and where what it
// held is kept), the list, and the set.
std::string repair_report(const Set& set, const rebuild_outcome& outcome, const bool list_lost,
                          const std::vector<std::string>& remade)
{
    const std::vector<std::size_t>& rebuilt = outcome.rebuilt;
    std::string said;
    for (const std::size_t i : rebuilt) {
        said += shown(set.pieces[i].name) + ": rebuilt";
        for (const auto& [piece, kept] : outcome.kept)
            if (piece == i)
                said += "; what it held, which shares no stretch with the listed piece, is kept as " + shown(kept);
        said += "\n";
    }
    if (list_lost)
        said += shown(list_name(set.prefix)) + ": written again from the recovery pieces\n";
    for (const std::string& name : remade)
        said += shown(name) + ": made again from the set\n";
    const std::string and_remade =
        remade.empty() ? "" : ", and " + std::to_string(remade.size()) + " of its recovery files made again";
    if (rebuilt.empty())
        return said + (list_lost        ? "the set is whole: only its list was rebuilt" + and_remade + "\n"
                       : remade.empty() ? "the set is whole: nothing to rebuild\n"
                                        : "the set is whole: " + std::to_string(remade.size()) +
                                              " of its recovery files made again\n");
    return said + "the set is whole again: " + std::to_string(rebuilt.size()) + " " + pieces_word(rebuilt.size()) +
           " rebuilt" + and_remade + "\n";
}

// Says what is wrong with a recovery piece found, and how much of it is used.
void say_how_it_is_used(const recovery_piece& piece, const reporter& out)
{
    if (piece.fault == "missing")
        tell_about(out, piece.name, "missing");
    else if (!piece.fault.empty())
        tell_about(out, piece.name, piece.fault + ": not used");
    else if (!piece.short_of.empty())
        tell_about(out, piece.name, piece.short_of + ": used where its stretches are whole");
    else if (!piece.index_fault.empty())
        tell_about(out, piece.name, piece.index_fault + ": the other is used");
}

} // namespace

verdict repair(const set_request& request, const write_request& writing, const bool progress, const reporter& drawn)
{
    verdict answer;
    const reporter out = keeping_messages(drawn, answer.lines);
    const std::vector<recovery_piece> found = find_recovery(request.prefix);
    for (const recovery_piece& piece : found)
        say_how_it_is_used(piece, out);
    repair_plan plan;
    if (!plan_repair(request, found, plan, out))
        return answer;
    const recovery_header& header = set_header_of(*plan.recovery.front());
    for (const report_line& line : unknown_writers_note(*plan.set))
        out(line);
    if (!allowed(out, another_sets_name_to_rebuild(*plan.set, plan.list_lost ? header.sums : listed_of(*plan.set),
                                                   "the repair would write over it, so nothing is changed")))
        return answer;
    const rebuild_outcome rebuilt = rebuild_set(*plan.set, header, plan.recovery, writing.sync, progress, out);
    if (!rebuilt.done && rebuilt.changed) {
        std::vector<std::string> names;
        for (const std::size_t i : rebuilt.rebuilt)
            names.push_back(shown(plan.set->pieces[i].name));
        out(hinted_about(
            "",
            "the set is not whole: the repair stopped after it had rebuilt " +
                (names.empty()
                     ? std::string("some of its pieces")
                     : names.front() +
                           (names.size() > 1 ? " and " + std::to_string(names.size() - 1) + " more" : std::string())),
            "--repair again once the cause is mended"));
    }
    if (!rebuilt.done)
        return answer;
    if (plan.list_lost && !write_list_again(*plan.set, header.sums, writing.sync, out))
        return answer;
    // Once the set is whole, its recovery pieces that are not are made again from it.
    const recovery_remade remade = remake_recovery(request.prefix, header, found, writing, rebuilt.rows_whole, out);
    if (!remade.done) {
        tell(out, "the set is whole, but its recovery pieces that are not could not all be made again");
        return answer;
    }
    answer.done = true;
    answer.report = repair_report(*plan.set, rebuilt, plan.list_lost, remade.made);
    return answer;
}
