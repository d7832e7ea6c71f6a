#include "recovery_plan.h"

#include "file_system.h"
#include "make_recovery.h"
#include "stream_code.h"

#include <cstddef>
#include <cstdint>
#include <string>

recovery_plan plan_split_recovery(const std::string& prefix, const file_facts& input, const bool from_standard_input,
                                  const std::uintmax_t piece_size, const recovery_asked asked)
{
    recovery_plan plan;
    const bool a_file = input.regular && !from_standard_input;
    if (input.regular)
        plan.pieces = static_cast<std::size_t>(input.size / piece_size + 1);
    if (asked.count > 0 && plan.pieces > 0)
        plan.rows = recovery_rows(plan.pieces, asked.count, asked.share);
    if ((plan.refusal = rows_refusal(prefix, plan.pieces, plan.rows))) // before anything is written
        return plan;
    // A file is cut on every core at once, where its pieces can all be open
    // at once, and coded in the pass that sums them back; else piece after piece.
    plan.cut_at_once = a_file && codes_unnamed_pieces(plan.pieces, plan.rows);
    if (asked.count == 0)
        plan.way = recovery_way::none;
    else if (plan.cut_at_once)
        plan.way = recovery_way::with_the_cut;
    else if (!input.regular && !asked.share && fits_stream_code(asked.count, piece_size, plan.said))
        plan.way = recovery_way::as_it_goes; // a count given, within memory: coded as the stream goes by
    else
        plan.way = recovery_way::afterwards;
    if (plan.way == recovery_way::afterwards && !input.regular && plan.said.empty())
        plan.said = "the recovery pieces are made once the stream ends, from its pieces read back";
    return plan;
}
