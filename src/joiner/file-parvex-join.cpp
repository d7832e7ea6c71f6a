// file-parvex-join: joins the pieces that file-parvex wrote back into one
// file, and refuses a set with a piece missing, damaged or out of place;
// makes and checks the list of the pieces' sums.
#include "earlier_set.h"
#include "file_system.h"
#include "join.h"
#include "join_options.h"
#include "make_sums.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_set.h"
#include "repair_hint.h"
#include "make_recovery.h"
#include "recovery_pieces.h"
#include "repair.h"
#include "set_check.h"
#include "summary.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

const char* const program_name = "file-parvex-join";

namespace {

// Says, where a split over an earlier set with -f did not finish, that the
// earlier set is kept aside (kept, by name): whatever the command found, the
// set of these names is no whole one of either split's, nor to be repaired.
void note_kept_aside(const std::vector<std::string>& kept)
{
    if (kept.empty())
        return;
    complain("an interrupted split over an earlier set: that set's files are kept aside, as " +
             shown(kept_name_of(kept.front())) +
             (kept.size() > 1 ? " and " + std::to_string(kept.size() - 1) + " more" : std::string()) +
             "; file-parvex-split -f of the input again finishes it, and removes them");
}

int run_command(const Options& options, const left_overs& left);

int run(const int argc, char** argv)
{
    Options options;
    const int usage_status = read_options(argc, argv, options);
    if (usage_status >= 0)
        return usage_status;
    // Looked at once: a repair is not advised for what an interrupted split left.
    const left_overs left = tidy_left_overs(options.prefix);
    const int status = run_command(options, left);
    if (!options.quiet || status != 0)
        note_kept_aside(left.kept);
    return status;
}

int run_command(const Options& options, const left_overs& left)
{
    const bool kept_aside = !left.kept.empty();
    // Every command but a join into a file says its outcome on standard
    // output: where that is closed, it fails before any work, as cat does.
    if ((options.output.empty() || names_standard_output(options.output)) && !standard_output_is_open()) {
        complain("standard output is closed");
        return 1;
    }
    // The command line, once, as what the engine is asked.
    const set_request finding{options.prefix, options.sums, !options.make_sums, options.piece_size, options.count};
    const write_request writing{options.force, options.sync};
    const auto told = [&options](const std::string& report) { return options.quiet || say(report); };
    const bool on_terminal = is_terminal(stderr);
    const bool progress = !options.quiet && !options.verbose && on_terminal;
    const reporter out = line_printer(on_terminal); // the engine's lines, worded and printed here
    if (!options.quiet)
        tell_all(out, left.left_alone);

    if (options.repair) {
        const verdict repaired = repair(finding, writing, progress, out);
        if (!options.quiet || !repaired.done) // what a repair that succeeds found is no error
            tell_all(out, repaired.lines);
        return repaired.done && told(repaired.report) ? 0 : 1;
    }
    std::optional<Set> set = said_if_refused(find_set(finding), out);
    if (set && !options.make_sums && options.recovery == 0)
        set->list_confirmed = recovery_confirms_list(*set); // so that damaged pieces are never called another split's
    if (!set && options.check && options.sums.empty() && !kept_aside)
        tell_all(out, what_recovery_would_rebuild(options.prefix));
    if (!set)
        return 1;
    if (!options.quiet) {
        tell_all(out, left_over_note(*set, options.count));
        tell_all(out, unknown_writers_note(*set));
    }
    if (options.make_sums) {
        const verdict made = make_sums(*set, options.from, writing, progress, out);
        tell_all(out, made.lines);
        return made.done && told(made.report) ? 0 : 1;
    }
    if (options.recovery > 0) {
        // The list first, where there is none or --from asks for it: recovery pieces are made only of a set
        // known whole.
        const bool list_first = set->list.empty() || !options.from.empty();
        const std::size_t rows = recovery_rows(set->pieces.size(), options.recovery, options.recovery_share);
        if (!allowed(out, rows_refusal(set->prefix, set->pieces.size(), rows))) // refused before a list is written
            return 1;
        if (list_first) {
            const verdict listed = make_sums(*set, options.from, writing, progress, out);
            tell_all(out, listed.lines);
            if (!(listed.done && told(listed.report) && (set = said_if_refused(find_set(finding), out))))
                return 1;
        }
        const recovery_made made = make_recovery(*set, rows, writing, progress, out);
        tell_all(out, made.lines);
        return made.done && told(recovery_report(made, set->pieces.size())) ? 0 : 1;
    }
    if (options.check) {
        const findings found = set->list.empty() ? pieces_not_opened(*set) : pieces_not_whole(*set, progress, out);
        tell_all(out, found.lines);
        // the recovery pieces are checked too, and speak where there is no list
        const findings repairable = what_a_repair_would_do(*set, found.bad);
        if (!kept_aside)
            tell_all(out, repairable.lines);
        if (repairable.bad > 0 || !(options.quiet || print_summary(*set, options.verbose)))
            return 1;
    } else {
        output_target target;
        if (!allowed(out, output_refusal(options.output, written_output, *set, options.force, target)))
            return 1;
        const write_request as_the_pieces{writing.replace, writing.sync, mode_of(*set)};
        join_outcome joined =
            join_set(*set, {options.output, as_the_pieces, folder_for(*set, target.path), options.verbose, progress},
                     target, out);
        if (joined.listed_piece_missing) { // every piece to fetch again named at once
            const findings found = pieces_not_whole(*set, false, out);
            joined.bad_pieces = found.bad;
            joined.lines = found.lines;
        }
        tell_all(out, joined.lines);
        if (joined.bad_pieces > 0 && !kept_aside)
            tell_all(out, what_a_repair_would_do(*set, joined.bad_pieces).lines); // of the pieces it found bad
        if (!joined.joined)
            return 1;
        if (options.output_is_the_prefix && !told(shown(options.output) + ": joined from " +
                                                  shown_run(set->pieces.front().name, set->pieces.back().name) + ", " +
                                                  std::to_string(set->total) + " bytes\n"))
            return 1;
    }
    if (!options.quiet)
        tell_all(out, no_list_note(*set));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    fail_writes_instead_of_stopping();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain("out of memory");
    } catch (const std::exception& failure) {
        complain(failure.what());
    }
    return 1;
}
