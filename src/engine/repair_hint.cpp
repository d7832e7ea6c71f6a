#include "repair_hint.h"

#include "messages.h"
#include "piece_set.h"
#include "rebuild.h"
#include "recovery_format.h"
#include "recovery_pieces.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

void note_repairable(const Set& set, const std::size_t bad)
{
    const std::vector<recovery_piece> found = find_recovery(set.prefix);
    if (found.empty())
        return;
    const std::vector<const recovery_piece*> recovery = pieces_of_set(found, identity_of(listed_of(set)));
    if (recovery.empty()) {
        complain(shown(found.front().name) + " and the other recovery pieces are not this set's");
        return;
    }
    const recovery_header& header = recovery.front()->header;
    const repair_verdict verdict = verdict_of(set, header, recovery);
    for (std::size_t r = 0; r < recovery.size(); ++r) {
        if (verdict.row_errors[r] != 0)
            complain_of_error(recovery[r]->name, verdict.row_errors[r]);
        else if (verdict.rows_bad[r] > 0)
            complain_about(recovery[r]->name, verdict.stretches == 1
                                                  ? "damaged"
                                                  : "damaged in " + std::to_string(verdict.rows_bad[r]) + " of its " +
                                                        std::to_string(verdict.stretches) + " stretches");
    }
    if (!verdict.foreign.empty()) {
        std::string names;
        std::string kept;
        for (std::size_t at = 0; at < verdict.foreign.size(); ++at) {
            const std::string name = shown(set.pieces[verdict.foreign[at]].name);
            const std::string between = at == 0 ? "" : at + 1 == verdict.foreign.size() ? " and " : ", ";
            names += between + name;
            kept += between + name + ".1";
        }
        const bool one = verdict.foreign.size() == 1;
        complain(names + (one ? " shares" : " share") + " no stretch with " + (one ? "the piece" : "the pieces") +
                 " that " + shown(set.list) + " and the recovery pieces give: " + (one ? "it looks" : "they look") +
                 " like another split's, made over this set, not damaged. --repair would put this set's pieces back, "
                 "keeping " +
                 (one ? "it as " : "them as ") + kept + "; where that split is the one wanted, " + shown(set.list) +
                 " and the recovery pieces are an earlier split's: remove those instead");
    }
    if (!verdict.rebuildable) {
        complain(where_short(verdict.where, verdict.stretches) + ": --repair would need " +
                 std::to_string(verdict.where.bad - verdict.where.whole) + " more");
        return;
    }
    const std::string spread = verdict.stretches == 1
                                   ? ""
                                   : " (" + std::to_string(verdict.bad_stretches) + " stretches of " +
                                         std::to_string(header.stretch) + " bytes)";
    complain(counts_of(std::max(bad, verdict.bad_pieces), verdict.fewest_whole) + spread + ": --repair rebuilds them");
}
