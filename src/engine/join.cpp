#include "join.h"

#include "copy_loop.h"
#include "digest.h"
#include "file_system.h"
#include "messages.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_set.h"
#include "rebuild.h"
#include "recovery_pieces.h"
#include "set_check.h"
#include "summing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Bytes done of the total, one line that a terminal shows in place.
void show_progress(const std::string& name, const std::uintmax_t done, const std::uintmax_t total, const bool in_place)
{
    if (in_place)
        std::fprintf(stderr, "\r%s: %ju of %ju bytes\033[K", shown(name).c_str(), done, total);
    else
        std::fprintf(stderr, "%s\n", shown(name).c_str());
}

// Copies piece index of the set into output, named output_name; watch sees
// the bytes that go through the copy loop's block, and with every_byte, all
// of them do. The piece must still be as the set saw it.
bool copy_piece(copy_state& loop, const Set& set, const std::size_t index, std::FILE* output,
                const std::string& output_name, const copy_watch& watch, const bool every_byte)
{
    const Piece& piece = set.pieces[index];
    std::FILE* input = open_looked_up_input(set.pieces_folder, piece.name, piece.facts);
    if (input == nullptr) {
        complain_of_error(piece.name, errno);
        return false;
    }
    start_copy(loop, input, piece.facts, watch, every_byte);
    stop_copy_at(loop, piece.facts.size); // its end is known; a piece that grew is told by the look below
    std::uintmax_t copied = 0;
    const copy_result result = copy_bytes(loop, output, input, piece.facts.size, copied);
    const int error = errno;
    // What was read is the file that was looked up, unchanged.
    file_facts after;
    const bool still_same = look_at(input, after) && is_as_looked_up(after, piece.facts);
    std::fclose(input); // read-only: nothing to lose if closing fails
    if (result == write_failed) {
        complain_of_error(output_name, error);
        return false;
    }
    if (result == read_failed) {
        complain_of_error(piece.name, error);
        return false;
    }
    if (!still_same || copied != piece.facts.size) {
        complain_about(piece.name, "changed during the join");
        return false;
    }
    return true;
}

// The first of the pieces from checked on, up to (not with) end, whose sum
// is made and is not as listed; end when there is none. checked moves past
// those found whole.
std::size_t first_not_as_listed(const Set& set, copy_sums& sums, std::size_t& checked, const std::size_t end,
                                std::vector<range_sum>& made)
{
    for (; checked < end && copied_sum(sums, checked, made[checked]); ++checked) {
        const range_sum& sum = made[checked];
        if (sum.error != 0 || sum.sum != set.pieces[checked].listed)
            return checked;
    }
    return end;
}

// Says that a stream has stopped after piece last, as piece bad is not as listed.
void say_stream_stopped(const Set& set, const std::size_t bad, const std::size_t last, const range_sum& sum,
                        const std::string& output_name)
{
    const std::string why_not = why_not_summed(sum);
    complain(why_not.empty() ? fault_of(set, sums_of(set), bad, sum.sum, sum.got)
                             : shown(set.pieces[bad].name) + ": " + why_not);
    complain_about(output_name, "the join stopped after " + shown(set.pieces[last].name) +
                                    ": the bytes of the pieces up to it have gone out, " + shown(set.pieces[bad].name) +
                                    "'s among them, and what was written is not the set");
}

// Hands the small pieces from next on, up to (not with) end, to be summed
// from output, the first at offset at, as far as output is written: up to
// written. Large ones were handed before their copy.
void hand_written_pieces(const Set& set, copy_sums& sums, std::FILE* output, const std::size_t end, std::size_t& next,
                         std::uintmax_t& at, const std::uintmax_t written)
{
    for (; next < end && at + set.pieces[next].facts.size <= written; at += set.pieces[next++].facts.size)
        if (set.pieces[next].facts.size < sum_buffer_size)
            sum_copied_range(sums, next, file_of(output), at, set.pieces[next].facts.size);
}

// Copies the set into output, named output_name (output_unnamed: a file with
// no name yet). With a list, every byte is summed beside the copy: a stream's
// on its way (and a piece not as listed stops the copy), a file's from the
// file, each part of a piece read back as soon as it is written there, while
// the copy goes on. Summed on its way, a piece is summed by one thread at a
// time, at the speed of one core: measured on Linux 7.3 with 15 cores, 1 GiB
// in 11 pieces on tmpfs took 1.2 to 1.5 times the unverified join onto
// standard output, and 1.0 to 1.1 times it read back from a file.
bool join_into(const Set& set, const join_request& request, std::FILE* output, const std::string& output_name,
               const bool stream, const bool output_unnamed, std::size_t& bad_pieces)
{
    bad_pieces = 0;
    const bool listed = !set.list.empty();
    const bool on_the_way = listed && stream;
    const bool as_written = listed && !stream && reads_leave_writes_in_place();
    // A file takes small pieces many at a write; its sums read only what is written.
    const bool gathered = !stream;
    copy_state loop;
    hold_small_inputs(loop, gathered);
    // A file with no name is this process's alone: no one can cut it short while it is viewed.
    const copy_sums_handle sums =
        listed ? start_copy_sums(set.pieces.size(), output_unnamed) : copy_sums_handle(nullptr, nullptr);
    std::vector<range_sum> made(set.pieces.size());
    std::size_t checked = 0;
    const bool in_place = request.name_pieces && is_terminal(stderr);
    std::uintmax_t done = 0;
    std::size_t unhanded = 0; // the first small piece not yet handed to be summed
    std::uintmax_t unhanded_at = 0;
    for (std::size_t index = 0; index < set.pieces.size(); ++index) {
        const std::uintmax_t size = set.pieces[index].facts.size;
        copy_watch watch;
        if (on_the_way)
            watch = [&sums, index](const char* bytes, const std::size_t n) { sum_copied(*sums, index, bytes, n); };
        // A large piece is summed as it is written; small ones once they are, many at a time.
        const bool large = size >= sum_buffer_size;
        if (as_written && large) {
            sum_copied_range(*sums, index, file_of(output), done, size);
            watch = [&sums, at = done](const char*, const std::size_t n) mutable { note_written(*sums, at += n); };
        }
        const bool copied = copy_piece(loop, set, index, output, output_name, watch, on_the_way);
        if (on_the_way)
            end_copied_piece(*sums, index);
        if (!copied)
            return false;
        if (as_written) {
            const std::uintmax_t written = done + size - loop.held; // with bytes the system moved itself
            note_written(*sums, written);
            hand_written_pieces(set, *sums, output, index + 1, unhanded, unhanded_at, written);
        }
        done += size;
        if (request.name_pieces)
            show_progress(set.pieces[index].name, done, set.total, in_place);
        const std::size_t bad = on_the_way ? first_not_as_listed(set, *sums, checked, index + 1, made) : index + 1;
        if (bad <= index) {
            say_stream_stopped(set, bad, index, made[bad], output_name);
            return false;
        }
    }
    if (gathered && !write_held_bytes(loop, output)) {
        complain_of_error(output_name, errno);
        return false;
    }
    if (as_written) {
        note_written(*sums, done);
        hand_written_pieces(set, *sums, output, set.pieces.size(), unhanded, unhanded_at, done);
    }
    if (in_place)
        std::fputc('\n', stderr);
    if (!listed)
        return true;
    // Where reading moves the writes' place, every piece is read once all are written.
    if (!stream && !reads_leave_writes_in_place()) {
        note_written(*sums, done);
        std::uintmax_t at = 0;
        for (std::size_t index = 0; index < set.pieces.size(); ++index) {
            sum_copied_range(*sums, index, file_of(output), at, set.pieces[index].facts.size);
            at += set.pieces[index].facts.size;
        }
    }
    made = finish_copy_sums(*sums);
    if (!stream)
        return check_output(set, output, output_name, made, bad_pieces);
    const std::size_t bad = first_not_as_listed(set, *sums, checked, set.pieces.size(), made);
    if (bad < set.pieces.size()) {
        say_stream_stopped(set, bad, set.pieces.size() - 1, made[bad], output_name);
        return false;
    }
    return true;
}

} // namespace

bool join_set(const Set& set, const join_request& request, const output_target& target)
{
    const bool to_standard_output = request.output == "-";
    const bool in_place = to_standard_output || target.kind == output_stream || target.kind == output_block_device;
    const bool listed = !set.list.empty();
    bool missing = false;
    for (const Piece& piece : set.pieces)
        missing = missing || piece.missing;
    // A set that lacks a listed piece is checked whole first, so that every
    // piece to fetch again is named at once.
    if (listed && missing) {
        note_repairable(set, pieces_not_whole(set));
        return false;
    }
    // What is written in place cannot be taken back, so its pieces are summed
    // as they go out; a file takes its name only once the bytes it holds are
    // the listed ones.
    if (to_standard_output) {
        write_raw_bytes_to_standard_output();
        std::size_t bad_pieces = 0;
        if (!join_into(set, request, stdout, "standard output", true, false, bad_pieces))
            return false;
        if (std::fflush(stdout) != 0) {
            complain_of_error("standard output", errno);
            return false;
        }
        return true;
    }
    new_file output = open_output(target);
    if (output.stream == nullptr) {
        complain_cannot_open(request.output, target, errno);
        return false;
    }
    if (in_place && target.descriptor < 0) {
        // Written where it is, so it must be what was looked at, where the
        // system tells a device's identity (Windows does not, of NUL).
        file_facts facts;
        if (look_at(output.stream, facts) && facts.identity != target.identity) {
            complain_about(request.output, "changed since it was looked at");
            abandon_output(output);
            return false;
        }
    }
    std::size_t bad_pieces = 0;
    if (!join_into(set, request, output.stream, request.output, in_place, output.unnamed, bad_pieces)) {
        abandon_output(output);
        if (bad_pieces > 0)
            note_repairable(set, bad_pieces);
        return false;
    }
    if (!finish_output(output, request.writing.replace, request.writing.sync)) {
        complain_of_error(request.output, errno);
        return false;
    }
    return true;
}
