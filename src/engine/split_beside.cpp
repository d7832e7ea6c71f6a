/*
 * Writes the list of sums and the recovery pieces for a split that has already named its pieces.
 * The list comes first, and a failure there ends the run before any recovery work. The recovery
 * pieces then come from coded, from the stream's code, or from reading the pieces back with
 * make_recovery. Messages gather in said along the way, and each return hands them over in the
 * answer.
 */
#include "split_beside.h"

#include "make_recovery.h"
#include "make_sums.h"
#include "output_rules.h"
#include "piece_names.h"
#include "piece_set.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

recovery_made write_beside(const beside_request& request, const split_outcome& split, const stream_code* stream,
                           unnamed_pieces_coded& coded, new_file_batch& batch, const bool progress,
                           const reporter& drawn)
{
    std::vector<report_line> said;
    const reporter out = keeping_messages(drawn, said);
    // Holds said by reference, so the answer carries what was told up to the call, not up to here.
    const auto not_made = [&said] {
        recovery_made none;
        none.lines = said;
        return none;
    };
    const write_request writing{false, request.sync};              // an earlier set is kept aside: its names are free
    const Set set = set_of_written(request.prefix, split.written); // as the split named them
    if (request.sums) {
        const std::string list = list_name(request.prefix);
        output_target target;
        // output_refusal must run first, as it is given the target that write_list then uses;
        // after a refusal nothing is written.
        if (!(allowed(out, output_refusal(list, written_list, set, false, target)) &&
              allowed(out, write_list(set, split.sums, target, list, false, request.sync))))
            return not_made();
        batch.whole.push_back(list); // it goes with the pieces if a recovery piece cannot be written
    }
    const recovery_way way = request.way;
    // stream is dereferenced only for as_it_goes, so it may be null for the other ways.
    if (way == recovery_way::as_it_goes && !(coded = write_stream_code(*stream, set, writing, batch, out)).done)
        return not_made();
    if (way == recovery_way::with_the_cut || way == recovery_way::as_it_goes || request.asked.count == 0) {
        const bool all_named = finish_recovery(coded, writing, batch, out); // of the list's pass alone: nothing to name
        recovery_made named = coded.made;
        named.done = all_named;
        named.lines = std::move(said);
        return named;
    }
    const std::size_t rows = recovery_rows(set.pieces.size(), request.asked.count, request.asked.share);
    if (!allowed(out, rows_refusal(set.prefix, set.pieces.size(), rows)))
        return not_made();
    // make_recovery gets drawn, not out: its messages come back in made.lines and are added after
    // those already said, which keeps the order.
    recovery_made made = make_recovery(set, rows, writing, progress, drawn);
    said.insert(said.end(), made.lines.begin(), made.lines.end());
    made.lines = std::move(said);
    return made;
}
