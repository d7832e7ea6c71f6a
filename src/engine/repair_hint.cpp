/*
 * Foretells in words what a repair could do for a set, and writes nothing to disk. The recovery
 * pieces found beside the set are narrowed to those of one identity, the header they share gives
 * the sums, and a verdict drawn from reading them is turned into report lines, gathered in order
 * in one vector that the helpers append to. That path is taken with a set already found, or from a
 * prefix alone, where the set itself is built from the recovery header. The test for names that
 * another set claims serves the forecast and the repair alike, so that both refuse on the same
 * grounds.
 */
#include "repair_hint.h"

#include "file_system.h"
#include "neighbours.h"
#include "report.h"
#include "summing.h"
#include "words.h"
#include "piece_names.h"
#include "piece_set.h"
#include "rebuild.h"
#include "recovery_format.h"
#include "recovery_pieces.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

// What a check says of a recovery file that a repair makes again.
const char* const made_again = ": --repair makes it again";

std::string field_words(const code_field field) { return field == code_field::gf16 ? "GF(2^16)" : "GF(2^8)"; }

// Names each recovery piece of recovery that verdict found damaged or could not read.
void note_damaged_rows(const std::vector<const recovery_piece*>& recovery, const repair_verdict& verdict,
                       std::vector<report_line>& said)
{
    // The verdict's row vectors run parallel to recovery, so r must index the same list, in the
    // same order, that was given to verdict_of.
    for (std::size_t r = 0; r < recovery.size(); ++r) {
        if (!recovery[r]->short_of.empty())
            continue; // named with its length
        // A read error is told in place of a damage count, since a row that could not be read
        // through has no count to rely on.
        if (verdict.row_errors[r] != 0)
            said.push_back(error_about(recovery[r]->name, verdict.row_errors[r]));
        else if (verdict.rows_bad[r] > 0)
            said.push_back(message_about(recovery[r]->name,
                                         damaged_in(verdict.rows_bad[r], verdict.stretches, verdict.rows_first_bad[r]) +
                                             made_again));
    }
}

// Warns where pieces look like another split's, which a repair would put this set's back over, keeping them.
void note_foreign(const Set& set, const repair_verdict& verdict, const std::string& sums_from,
                  std::vector<report_line>& said)
{
    // Returning here also keeps the wording below sound: it chooses between one piece and several,
    // and has no form for none.
    if (verdict.foreign.empty())
        return;
    std::string names;
    std::string kept;
    for (std::size_t at = 0; at < verdict.foreign.size(); ++at) {
        const std::string name = shown(set.pieces[verdict.foreign[at]].name);
        // The joint before a name depends on its place: none before the first, " and " before the
        // last, a comma between. Three names read "a, b and c", two read "a and b". The kept names
        // use the same joints, so the two lists match in order.
        const std::string between = at == 0 ? "" : at + 1 == verdict.foreign.size() ? " and " : ", ";
        names += between + name;
        kept += between + name + ".1";
    }
    const bool one = verdict.foreign.size() == 1;
    said.push_back(message_about(
        "", names + (one ? " shares" : " share") + " no stretch with " + (one ? "the piece" : "the pieces") + " that " +
                sums_from + " give: " + (one ? "it looks" : "they look") +
                " like another split's, made over this set, not damaged. --repair would put this set's pieces back, "
                "keeping " +
                (one ? "it as " : "them as ") + kept + "; where that split is the one wanted, " + sums_from +
                " are an earlier split's: remove those instead"));
}

// Says whether the whole rows of verdict rebuild the bad pieces, bad of them at least.
void note_rebuild(const repair_verdict& verdict, const recovery_header& header, const std::size_t bad,
                  std::vector<report_line>& said)
{
    // The shortfall is told for the one place the verdict reports: with 3 bad there and 1 whole
    // row, a repair would need 2 more. The subtraction needs bad to be the larger of the two.
    if (!verdict.rebuildable) {
        said.push_back(message_about("", where_short(verdict.where, verdict.stretches) + ": --repair would need " +
                                             std::to_string(verdict.where.bad - verdict.where.whole) + " more"));
        return;
    }
    // With one stretch to a piece, the count of pieces already says it all, so no stretch count is
    // added.
    const std::string spread = verdict.stretches == 1 ? ""
                               : verdict.bad_stretches == 1
                                   ? " (1 stretch of " + std::to_string(header.stretch) + " bytes)"
                                   : " (" + std::to_string(verdict.bad_stretches) + " stretches of " +
                                         std::to_string(header.stretch) + " bytes)";
    // The caller's count and the verdict's can differ, and the larger is told: 2 from the caller
    // and 3 from the verdict give 3.
    said.push_back(message_about("", counts_of(std::max(bad, verdict.bad_pieces), verdict.fewest_whole) + spread +
                                         ": --repair rebuilds them"));
}

// Appends what is wrong with the recovery files, as against the pieces they protect. Here used is
// the number of recovery pieces that serve, needed for the line about those of another code;
// callers with none to use pass 0.
void note_recovery_files(const std::string& prefix, const std::vector<recovery_piece>& found,
                         const sha256_sum& identity, const std::vector<const recovery_piece*>& others,
                         const std::size_t used, std::vector<report_line>& said)
{
    for (const recovery_piece& piece : found) {
        const bool ours = piece.header.identity == identity;
        // The order of these tests matters, as the first that holds gives the file its one line.
        // Missing files of this identity come first, so that the faults tested next are of files
        // that are there or of an index. A fault outranks a cut length, and a piece of another
        // identity is called so when it has no fault of its own.
        if (piece.fault == "missing" && ours)
            said.push_back(message_about(piece.name, std::string("missing") + made_again));
        else if (piece.is_index && !piece.fault.empty())
            said.push_back(message_about(piece.name, piece.fault + ": the recovery pieces it indexes cannot be used"));
        else if (!piece.fault.empty() && piece.fault != "missing")
            said.push_back(message_about(piece.name, piece.fault + ": not used"));
        else if (!piece.index_fault.empty())
            said.push_back(message_about(piece.name, piece.index_fault + ": the other is used" + made_again));
        else if (piece.fault.empty() && !ours && !piece.is_index)
            said.push_back(message_about(piece.name, "another set's: not used"));
        else if (!piece.short_of.empty() && ours)
            said.push_back(
                message_about(piece.name, piece.short_of + ": used where its stretches are whole" + made_again));
    }
    // Rows known to be missing from the numbering, with no file or index entry in found to stand
    // for them, are named by the file name they would have.
    for (const std::int32_t number : rows_missing(found, identity))
        if (std::none_of(found.begin(), found.end(), [number](const recovery_piece& piece) {
                // The header counts rows from 0 and the file names count from 1: row 4 is the file
                // numbered 5.
                return piece.index != nullptr && static_cast<std::int32_t>(piece.header.row) + 1 == number;
            })) // a row of the index is named above
            said.push_back(message_about(recovery_name(prefix, number), std::string("missing") + made_again));
    if (!others.empty())
        said.push_back(message_about("", of_another_code(others, used)));
}

} // namespace

// Here first counts from 0 and is used when a single stretch is bad: bad 1, stretches 8, first 2
// gives "damaged in stretch 3 of 8". With bad 3 it gives "damaged in 3 of its 8 stretches", and a
// piece of one stretch is plainly "damaged".
std::string damaged_in(const std::size_t bad, const std::size_t stretches, const std::size_t first)
{
    if (stretches == 1)
        return "damaged";
    if (bad == 1)
        return "damaged in stretch " + std::to_string(first + 1) + " of " + std::to_string(stretches);
    return "damaged in " + std::to_string(bad) + " of its " + std::to_string(stretches) + " stretches";
}

std::string of_another_code(const std::vector<const recovery_piece*>& others, const std::size_t used)
{
    // Without this, front() below would be called on an empty vector.
    if (others.empty())
        return "";
    std::string names;
    for (const recovery_piece* piece : others)
        names += (names.empty() ? "" : ", ") + shown(piece->name);
    // All the pieces are named, but the code told is that of the first. The version is added up to
    // 3; from 4 on the field stands alone in the brackets.
    const recovery_header& first = others.front()->header;
    return names + ": of another code (" + field_words(first.field) +
           (first.version <= 3 ? ", version " + std::to_string(first.version) : std::string()) +
           "): not used with the " + std::to_string(used) + " here";
}

// Returns the number of bad pieces with the lines to say. Where the set has a list, bad is the
// caller's count and comes back unchanged; without one, the count is taken from the verdict, once
// the recovery pieces have got that far.
findings what_a_repair_would_do(const Set& set, const std::size_t bad)
{
    std::vector<report_line> said;
    const std::vector<recovery_piece> found = find_recovery(set.prefix);
    if (found.empty())
        return {bad, said};
    const bool listed = !set.list.empty();
    sha256_sum identity = listed ? identity_of(listed_of(set)) : sha256_sum{};
    // With no list to give an identity, the commonest among the recovery pieces is taken. If there
    // is none, there is no set to judge by, and the files' own faults are all that can be told.
    if (!listed && !commonest_identity(found, identity)) {
        note_recovery_files(set.prefix, found, identity, {}, 0, said);
        return {bad, said};
    }
    std::vector<const recovery_piece*> others;
    const std::vector<const recovery_piece*> recovery = pieces_of_set(found, identity, &others);
    if (recovery.empty()) {
        // A whole piece here means the recovery pieces are sound but of another identity, which
        // one line says for them all. Otherwise the faults of the files explain why none serves.
        const auto whole =
            std::find_if(found.begin(), found.end(), [](const recovery_piece& piece) { return piece.fault.empty(); });
        if (whole != found.end())
            said.push_back(message_about("", shown(whole->name) + " and the other recovery pieces are not this set's"));
        else
            note_recovery_files(set.prefix, found, identity, others, 0, said);
        return {bad, said};
    }
    note_recovery_files(set.prefix, found, identity, others, recovery.size(), said);
    const recovery_header& header = set_header_of(*recovery.front());
    const std::string sums_from =
        listed ? shown(set.list) + " and the recovery pieces" : "the recovery pieces' sums, there being no list,";
    // The verdict's piece numbers are used below as indexes into set.pieces, so the two counts
    // must agree before it is drawn.
    if (header.sums.size() != set.pieces.size()) { // only without a list: with one, the identity holds it
        said.push_back(message_about(
            "", shown(recovery.front()->name) + " and the other recovery pieces are of a set of " +
                    std::to_string(header.sums.size()) + " " + pieces_word(header.sums.size()) + ", not of these " +
                    std::to_string(set.pieces.size()) + ": --repair would rebuild that set"));
        return {bad, said};
    }
    // A set whose list found it whole has only its recovery pieces read.
    const std::vector<char> all_whole(set.pieces.size(), 1);
    const repair_verdict verdict = verdict_of(set, header, recovery, listed && bad == 0 ? &all_whole : nullptr);
    note_damaged_rows(recovery, verdict, said);
    // The claim test below may have to read pieces, so it is skipped when this count is 0 and a
    // repair would have no piece to write.
    const std::size_t found_bad = listed ? bad : verdict.bad_pieces;
    // A repair that would take another set's name, or write over another
    // program's writes, refuses: it is not advised, nor what it would keep.
    const std::optional<report_line> claimed =
        found_bad > 0 ? another_sets_name_to_rebuild(set, listed ? listed_of(set) : header.sums,
                                                     "--repair would write over it, and refuses to")
                      : std::nullopt;
    const bool written = !verdict.being_written.empty();
    if (!claimed && !written)
        note_foreign(set, verdict, sums_from, said);
    // The loop runs where there is no list, the verdict then being what finds the bad pieces. A
    // piece still being written is told as such, not as damaged, even where the verdict marks it
    // bad too.
    for (std::size_t j = 0; !listed && j < set.pieces.size(); ++j)
        if (std::find(verdict.being_written.begin(), verdict.being_written.end(), j) != verdict.being_written.end())
            said.push_back(hinted_about(set.pieces[j].name, reason_of(being_written), "--check again once it is done"));
        else if (verdict.piece_bad[j] != 0)
            said.push_back(message_about(set.pieces[j].name, "damaged: not as the recovery pieces' sums give it"));
    // One closing line at most: a claimed name outranks a piece being written, and either one
    // keeps the promise of a rebuild from being made.
    if (claimed)
        said.push_back(*claimed);
    else if (written)
        said.push_back(message_about("", "--repair rebuilds nothing while a piece is still being written"));
    else if (found_bad > 0)
        note_rebuild(verdict, header, found_bad, said);
    return {found_bad, said};
}

namespace {

// Whether the set of prefix, shown by its piece 1 alone, runs by its sizes
// up to its piece number: every piece before it there, of piece 1's size.
bool runs_up_to(const folder& in, const std::string& prefix, const std::int32_t number)
{
    file_facts first;
    if (!look_up(in, name_of_piece(prefix, 1), first) || !first.regular)
        return false;
    file_facts facts;
    // Piece 1 is the measure, and the piece of that number is itself not looked at. For number 4,
    // pieces 2 and 3 must be regular files of piece 1's size; for number 2, piece 1 alone is
    // enough.
    for (std::int32_t n = 2; n < number; ++n)
        if (!look_up(in, name_of_piece(prefix, n), facts) || !facts.regular || facts.size != first.size)
            return false;
    return true;
}

} // namespace

// Gives the message for the first piece that a repair would write over though another set claims
// its name, or nothing. The repair asks this before it rebuilds, while stopping still leaves the
// folder as it was. The sums must be those the rebuild will go by: the recovery header's where the
// list is lost, else the list's.
std::optional<report_line> another_sets_name_to_rebuild(const Set& set, const std::vector<sha256_sum>& sums,
                                                        const std::string& what_a_repair_does)
{
    const auto last = static_cast<std::int32_t>(set.pieces.size());
    // The sums are read by piece index below, so a differing count ends the test here, as does a
    // prefix that shares no names with another.
    if (prefixes_sharing_names(set.prefix, last).empty() || sums.size() != set.pieces.size())
        return std::nullopt;
    const std::string base = file_name_of(set.prefix);
    std::vector<std::string> names;
    if (!names_in(set.pieces_folder, folder_of(set.prefix), names,
                  [&base](const std::string& own_name) { return may_name_a_neighbour(base, own_name); }))
        return std::nullopt; // the rebuild's own reads of the folder say why it cannot go on
    // Tells the search which of this set's own pieces are there at full size. Numbers count from 1
    // and the vector from 0, so number 3 is pieces[2]; the range is tested before the subscript.
    neighbour_sets around = neighbours_of(set.prefix, std::move(names), [&set](const std::int32_t number) {
        const auto at = static_cast<std::size_t>(number);
        return number >= 1 && at <= set.pieces.size() && !set.pieces[at - 1].missing &&
               set.pieces[at - 1].facts.size == set.piece_size;
    });
    std::vector<unsigned char> buffer;
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        const Piece& piece = set.pieces[i];
        // A set that shows itself by its piece 1 alone claims a name that this
        // set's list lists where its own pieces run up to it by their sizes.
        std::optional<claim> by = claimed_by_another(around, piece.name, !set.list.empty());
        // The second, looser question is asked where there is a list and the first found no claim;
        // its answer stands if the other set's pieces run up to the name, and is dropped
        // otherwise. Without a list, the first call was already the looser one.
        if (!by && !set.list.empty() && (by = claimed_by_another(around, piece.name, false)) &&
            !runs_up_to(set.pieces_folder, by->prefix, by->number))
            by.reset();
        if (!by)
            continue;
        if (!piece.missing) { // a piece that holds its sum is not written: its name is left as it is
            // The buffer gets its size here, so a set with no claimed name costs no memory and no
            // reading.
            buffer.resize(sum_buffer_size);
            // A claimed piece is passed over when it was read without error, did not change
            // meanwhile and has the wanted sum. Failing one of these, or being missing, it counts
            // as one to be written.
            const file_sum now = sum_of_file(set.pieces_folder, piece.name, piece.facts, buffer);
            if (now.summed.error == 0 && !now.changed && now.summed.sum == sums[i])
                continue;
        }
        return message_about(piece.name, "piece " + std::to_string(i + 1) + " of " + shown(base) + ", and " +
                                             claim_words(*by, shown) + ": " + what_a_repair_does +
                                             ": keep each set in a folder of its own");
    }
    return std::nullopt;
}

// The forecast for a prefix with no set at hand: the recovery pieces alone say which set it was,
// through their commonest identity. Without such an identity nothing is said.
std::vector<report_line> what_recovery_would_rebuild(const std::string& prefix)
{
    std::vector<report_line> said;
    const std::vector<recovery_piece> found = find_recovery(prefix);
    sha256_sum identity;
    if (!commonest_identity(found, identity))
        return said;
    std::vector<const recovery_piece*> others;
    const std::vector<const recovery_piece*> recovery = pieces_of_set(found, identity, &others);
    note_recovery_files(prefix, found, identity, others, recovery.size(), said);
    // front() needs at least one piece in recovery, which rests on the identity having been drawn
    // from the same found.
    const recovery_header& header = set_header_of(*recovery.front());
    const std::optional<Set> set = set_of_recovery(prefix, header).set;
    if (!set)
        return said;
    // No pieces are passed as known to be whole, there being no list that found them so.
    const repair_verdict verdict = verdict_of(*set, header, recovery);
    note_damaged_rows(recovery, verdict, said);
    if (verdict.bad_pieces == 0 && verdict.being_written.empty())
        said.push_back(message_about("", "the pieces are whole by the recovery pieces' sums: --repair writes the list "
                                         "again"));
    else
        note_rebuild(verdict, header, verdict.bad_pieces, said);
    return said;
}
