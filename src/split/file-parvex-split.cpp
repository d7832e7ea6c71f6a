// file-parvex-split: splits a file or a stream into pieces named as
// file-parvex names them, and writes beside them, in the same run, the list
// of their sums and the recovery pieces that rebuild lost or damaged ones.
#include "earlier_set.h"
#include "file_system.h"
#include "messages.h"
#include "new_file.h"
#include "piece_names.h"
#include "progress.h"
#include "recovery_plan.h"
#include "split_beside.h"
#include "split_options.h"
#include "split_pieces.h"
#include "stream_code.h"
#include "sum_list.h"

#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

const char* const program_name = "file-parvex-split";

namespace {

// The first signal that asked the split to stop, or 0: it stops between two
// steps of the copy, and ends the process once what it made is gone; later
// signals change nothing.
volatile std::sig_atomic_t stop_signal = 0;

void note_stop(const int signal_number)
{
    if (stop_signal == 0)
        stop_signal = signal_number;
}

// The size that cuts size bytes into count pieces, every one but the last
// of it, the last shorter; 0, having said why, where no size does.
std::uintmax_t size_for_count(const std::uintmax_t size, const std::uintmax_t count, const std::string& input)
{
    const std::uintmax_t piece_size = size / count + 1;
    if ((count - 1) > size / piece_size) {
        complain_about(input, std::to_string(size) + " bytes, too few for " + std::to_string(count) +
                                  " pieces, every one but the last of one size");
        return 0;
    }
    return piece_size;
}

// The line a split that is done says: its pieces, bytes, list and recovery pieces.
std::string report(const std::string& prefix, const std::size_t pieces, const std::uintmax_t bytes, const bool list,
                   const recovery_made& recovery)
{
    std::string said = shown_run(name_of_piece(prefix, 1), name_of_piece(prefix, static_cast<std::int32_t>(pieces))) +
                       ": " + std::to_string(pieces) + " " + pieces_word(pieces) + ", " + std::to_string(bytes) +
                       " bytes";
    if (list)
        said += "; " + shown(list_name(prefix));
    if (recovery.rows > 0)
        said += "; " + shown_run(recovery.first, recovery.last);
    return said + "\n";
}

// Every piece and recovery piece is within the size asked; the list and the
// index are too, but where the pieces are tiny and many: said, where they pass it.
void say_what_passes_a_piece(const Options& options, const split_outcome& split, const recovery_made& recovery,
                             const std::uintmax_t piece_size)
{
    std::uintmax_t list_size = 0;
    for (const Piece& piece : split.written)
        list_size += options.sums ? list_line(piece.listed, file_name_of(piece.name)).size() : 0;
    if (list_size > piece_size)
        complain_about(list_name(options.prefix), std::to_string(list_size) + " bytes, more than the " +
                                                      std::to_string(piece_size) +
                                                      " of a piece: it holds a line for every piece");
    if (recovery.rows > 0 && recovery.index_size > piece_size)
        complain_about(recovery.first, std::to_string(recovery.index_size) + " bytes, more than the " +
                                           std::to_string(piece_size) +
                                           " of a piece: it holds the sums of every piece and recovery piece");
}

int run(const int argc, char** argv)
{
    Options options;
    const int usage_status = read_options(argc, argv, options);
    if (usage_status >= 0)
        return usage_status;
    if (!options.quiet && !standard_output_is_open()) {
        complain("standard output is closed");
        return 1;
    }
    on_stop_signals(note_stop);
    const bool on_terminal = is_terminal(stderr);
    const reporter out = line_printer(on_terminal); // the engine's lines, worded and printed here
    const bool progress = !options.quiet && on_terminal;
    file_facts facts;
    const bool from_standard_input = options.input == "-";
    std::FILE* input = from_standard_input ? raw_standard_input(facts) : open_input(options.input, facts);
    if (input == nullptr) {
        complain_of_error(options.input, errno);
        return 1;
    }
    const input_closer closing{from_standard_input ? nullptr : input};
    std::uintmax_t piece_size = options.piece_size;
    if (options.count > 0 && !facts.regular) {
        complain_about(options.input, "not a regular file: -n needs the input's size");
        return 1;
    }
    if (options.count > 0 && (piece_size = size_for_count(facts.size, options.count, options.input)) == 0)
        return 1;
    recovery_plan plan = plan_split_recovery(options.prefix, facts, from_standard_input, piece_size,
                                             {options.recovery, options.recovery_share});
    if (!allowed(out, plan.refusal))
        return 1;
    // FAT holds no file of 4 GiB: told before anything is written, with the size that fits.
    std::string system;
    const std::uintmax_t largest = largest_file_in(folder_of(options.prefix), system);
    if ((facts.regular ? std::min(piece_size, facts.size) : piece_size) > largest) {
        complain_about(folder_of(options.prefix), "on a " + system + " file system, whose files hold " +
                                                      std::to_string(largest) + " bytes at most, fewer than the " +
                                                      std::to_string(piece_size) +
                                                      " of a piece: give -b fat32, the most it holds");
        return 1;
    }
    const earlier_set earlier = earlier_set_of(options.prefix);
    if (!options.quiet)
        tell_all(out, earlier.left_alone);
    if (!allowed(out, split_refusal(earlier, options.input, facts, plan.pieces, options.force)))
        return 1;
    std::unique_ptr<stream_code> stream;
    if (plan.way == recovery_way::as_it_goes &&
        !start_stream_code(*(stream = std::make_unique<stream_code>()), options.recovery, piece_size)) {
        stream.reset(); // the memory was not to be had after all: made once the stream ends
        plan.way = recovery_way::afterwards;
        plan.said = "the recovery pieces are made once the stream ends, from its pieces read back";
    }
    if (!plan.said.empty() && !options.quiet)
        complain(plan.said);
    // With -f the earlier set is kept aside until the new one is whole, and
    // goes back as this goes, after the batch has removed the new files.
    earlier_kept kept{out};
    if (options.force && !allowed(out, keep_aside(earlier, kept)))
        return 1;
    // The names are free: nothing is replaced. A file's pieces have its mode; a stream's, the umask's.
    const write_request writing{false, options.sync, facts.regular ? facts.mode : 0666U};
    split_request request{options.input, options.prefix,  piece_size, options.sums || options.recovery > 0,
                          writing,       options.verbose, {}};
    for (const auto& [file, by] : earlier.others) // a stream may reach them; a file's pieces were held to them above
        request.not_ours.emplace(file.piece, claimed_piece(earlier, file.piece));
    new_file_batch batch; // every file of this split goes unless all of them are whole
    unnamed_pieces_coded coded;
    const bool at_once = plan.cut_at_once;
    progress_meter meter = start_progress(facts.regular && !at_once ? facts.size : 0, progress && !at_once, out);
    const split_outcome split =
        at_once ? split_at_once(
                      facts, request, plan.rows, progress, [] { return stop_signal == 0; }, batch, coded, out)
                : split_pieces(
                      input, facts, request, batch,
                      [&meter](const std::uintmax_t done) {
                          show_progress(meter, done);
                          return stop_signal == 0;
                      },
                      stream.get(), out);
    end_progress(meter);
    tell_all(out, split.lines);
    if (!split.done)
        return 1;
    recovery_made recovery;
    if (options.sums || options.recovery > 0) {
        const beside_request beside{
            options.prefix, options.sums, options.sync, {options.recovery, options.recovery_share}, plan.way};
        recovery = write_beside(beside, split, stream.get(), coded, batch, progress, out);
        tell_all(out, recovery.lines);
        if (!recovery.done)
            return 1;
    }
    if (!options.quiet)
        say_what_passes_a_piece(options, split, recovery, piece_size);
    // The set is said before it stands: a report that cannot be written
    // fails the split, which then leaves nothing of itself and gives the
    // earlier set its names back, as status 1 promises.
    if (!options.quiet && !say(report(options.prefix, split.pieces, split.bytes, options.sums, recovery)))
        return 1;
    // The new set is whole: the earlier one goes, all of it; one of its files
    // that cannot is told, and the new set stays.
    batch.committed = true;
    allowed(out, forget_kept(kept)); // told; the new set is whole all the same
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    fail_writes_instead_of_stopping();
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain("out of memory");
    } catch (const std::exception& failure) {
        complain(failure.what());
    }
    // A stop asked for once the set is whole and said changes nothing: the split is done, status 0.
    if (stop_signal != 0 && status != 0)
        stop_as_asked(stop_signal); // what this split made is gone
    return status;
}
