#include "join.h"

#include "copy_loop.h"
#include "digest.h"
#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_set.h"
#include "pieces_ahead.h"
#include "progress.h"
#include "recovery_pieces.h"
#include "set_check.h"
#include "summing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Copies piece index of the set into output, named output_name, opened ahead
// where ahead is; watch sees the bytes that go through the copy loop's block,
// and with every_byte, all of them do. The piece must still be as the set saw
// it. None where it is copied; else the line that says why it is not.
std::optional<report_line> copy_piece(copy_state& loop, const Set& set, const std::size_t index, pieces_ahead* ahead,
                                      std::FILE* output, const std::string& output_name, const copy_watch& watch,
                                      const bool every_byte)
{
    const Piece& piece = set.pieces[index];
    std::FILE* input = take_opened(ahead, set, index);
    if (input == nullptr)
        return report_line{line_kind::message, piece.name, reason_of(errno)};
    start_copy(loop, input, piece.facts, watch, every_byte);
    stop_copy_at(loop, piece.facts.size); // its end is known; a piece that grew is told by the look below
    std::uintmax_t copied = 0;
    const copy_result result = copy_bytes(loop, output, input, piece.facts.size, copied);
    const int error = errno;
    // What was read is the file that was looked up, unchanged.
    file_facts after;
    const bool still_same = look_at(input, after) && is_as_looked_up(after, piece.facts);
    std::fclose(input); // read-only: nothing to lose if closing fails
    if (result == write_failed)
        return report_line{line_kind::message, output_name, reason_of(error)};
    if (result == read_failed)
        return report_line{line_kind::message, piece.name, reason_of(error)};
    if (!still_same || copied != piece.facts.size)
        return report_line{line_kind::message, piece.name, "changed during the join"};
    return std::nullopt;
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

// The lines that say a stream has stopped after piece last, as piece bad is not as listed.
std::vector<report_line> stream_stopped(const Set& set, const std::size_t bad, const std::size_t last,
                                        const range_sum& sum, const std::string& output_name)
{
    const std::string why_not = why_not_summed(sum);
    const listed_sums listed = piece_of_each_sum(set);
    return {why_not.empty() ? fault_of(set, listed, bad, sum.sum, sum.got)
                            : report_line{line_kind::message, set.pieces[bad].name, why_not},
            report_line{line_kind::message, output_name,
                        "the join stopped after " + shown(set.pieces[last].name) +
                            ": the bytes of the pieces up to it have gone out, " + shown(set.pieces[bad].name) +
                            "'s among them, and what was written is not the set"}};
}

// How a join's bytes are held against the list, chosen once for its output.
enum class join_check {
    sizes_alone,   // no list
    on_the_way,    // a stream: each piece summed as it goes out; one not as listed stops the copy
    as_written,    // a file: each part read back as soon as it is written there, while the copy goes on
    after_written, // a file where reading moves the writes' place (Windows): read back once all is written
};

// The sums a join makes beside its copy, for the way it is checked.
struct join_verifier {
    join_check check = join_check::sizes_alone;
    copy_sums_handle sums{nullptr, nullptr};
    std::vector<range_sum> made;    // of each piece, as far as they are known
    std::size_t checked = 0;        // on the way: the pieces found as listed, 1 to checked
    std::size_t unhanded = 0;       // as written: the first small piece not yet handed to be summed
    std::uintmax_t unhanded_at = 0; // where it starts in the output
};

// Hands the small pieces from verifier.unhanded on, up to (not with) end, to
// be summed from output as far as it is written: up to written. Large ones
// were handed before their copy.
void hand_written_pieces(const Set& set, join_verifier& verifier, std::FILE* output, const std::size_t end,
                         const std::uintmax_t written)
{
    note_written(*verifier.sums, written);
    std::size_t& next = verifier.unhanded;
    std::uintmax_t& at = verifier.unhanded_at;
    for (; next < end && at + set.pieces[next].facts.size <= written; at += set.pieces[next++].facts.size)
        if (set.pieces[next].facts.size < sum_buffer_size)
            sum_copied_range(*verifier.sums, next, file_of(output), at, set.pieces[next].facts.size);
}

// What sees piece index's bytes as they are copied to output from offset done on.
copy_watch watch_piece(const Set& set, join_verifier& verifier, std::FILE* output, const std::size_t index,
                       const std::uintmax_t done)
{
    const std::uintmax_t size = set.pieces[index].facts.size;
    if (verifier.check == join_check::on_the_way) {
        copy_sums& sums = *verifier.sums;
        return [&sums, index](const char* bytes, const std::size_t n) { sum_copied(sums, index, bytes, n); };
    }
    // A large piece is summed as it is written; small ones once they are, many at a time.
    if (verifier.check == join_check::as_written && size >= sum_buffer_size) {
        copy_sums& sums = *verifier.sums;
        sum_copied_range(sums, index, file_of(output), done, size);
        return [&sums, at = done](const char*, const std::size_t n) mutable { note_written(sums, at += n); };
    }
    return {};
}

// After piece index's copy, which ended at offset done of output with held
// bytes still in the copy loop: none where the join goes on; else the lines
// that say a stream has gone out with a piece not as listed.
std::vector<report_line> piece_copied(const Set& set, join_verifier& verifier, std::FILE* output,
                                      const std::string& output_name, const std::size_t index,
                                      const std::uintmax_t done, const std::size_t held)
{
    if (verifier.check == join_check::as_written)
        hand_written_pieces(set, verifier, output, index + 1, done - held); // with bytes the system moved itself
    if (verifier.check != join_check::on_the_way)
        return {};
    const std::size_t bad = first_not_as_listed(set, *verifier.sums, verifier.checked, index + 1, verifier.made);
    if (bad <= index)
        return stream_stopped(set, bad, index, verifier.made[bad], output_name);
    return {};
}

// Once every byte is copied, done of them: what output holds that is not the
// listed bytes, naming each piece that is not (bad counts them); nothing
// where it holds the set.
findings join_verified(const Set& set, join_verifier& verifier, std::FILE* output, const std::string& output_name,
                       const std::uintmax_t done)
{
    switch (verifier.check) {
    case join_check::sizes_alone: return {};
    case join_check::on_the_way: {
        verifier.made = finish_copy_sums(*verifier.sums);
        const std::size_t bad =
            first_not_as_listed(set, *verifier.sums, verifier.checked, set.pieces.size(), verifier.made);
        if (bad < set.pieces.size())
            return {0, stream_stopped(set, bad, set.pieces.size() - 1, verifier.made[bad], output_name)};
        return {};
    }
    case join_check::as_written: hand_written_pieces(set, verifier, output, set.pieces.size(), done); break;
    case join_check::after_written: {
        note_written(*verifier.sums, done);
        std::uintmax_t at = 0;
        for (std::size_t index = 0; index < set.pieces.size(); ++index) {
            sum_copied_range(*verifier.sums, index, file_of(output), at, set.pieces[index].facts.size);
            at += set.pieces[index].facts.size;
        }
        break;
    }
    }
    verifier.made = finish_copy_sums(*verifier.sums);
    return check_output(set, output, output_name, verifier.made);
}

// Copies the set into output, named output_name (output_unnamed: a file with
// no name yet), checked as check says: the lines that say what is not as it
// should be, and why the join stopped; none where output holds the set.
// Summed on its way, a piece is summed by one thread at a time, at the speed
// of one core: measured on Linux 7.3 with 15 cores, 1 GiB in 11 pieces on
// tmpfs took 1.2 to 1.5 times the unverified join onto standard output, and
// 1.0 to 1.1 times it read back from a file.
findings join_into(const Set& set, const join_request& request, std::FILE* output, const std::string& output_name,
                   const join_check check, const bool output_unnamed, const reporter& out)
{
    const pieces_ahead_handle ahead = open_ahead(set);
    join_verifier verifier;
    verifier.check = check;
    verifier.made.resize(set.pieces.size());
    // A file with no name is this process's alone: no one can cut it short while it is viewed.
    if (check != join_check::sizes_alone)
        verifier.sums = start_copy_sums(set.pieces.size(), output_unnamed);
    // A file takes small pieces many at a write; its sums read only what is written.
    const bool gathered = check != join_check::on_the_way;
    copy_state loop;
    hold_small_inputs(loop, gathered);
    progress_meter meter = start_progress(set.total, request.progress && !request.name_pieces, out);
    std::uintmax_t done = 0;
    findings stopped;
    for (std::size_t index = 0; index < set.pieces.size() && stopped.lines.empty(); ++index) {
        const copy_watch watch = watch_piece(set, verifier, output, index, done);
        const std::optional<report_line> not_copied =
            copy_piece(loop, set, index, ahead.get(), output, output_name, watch, check == join_check::on_the_way);
        if (check == join_check::on_the_way)
            end_copied_piece(*verifier.sums, index);
        if (not_copied) {
            stopped.lines.push_back(*not_copied);
            break;
        }
        done += set.pieces[index].facts.size;
        if (request.name_pieces)
            out({line_kind::in_place, set.pieces[index].name,
                 std::to_string(done) + " of " + std::to_string(set.total) + " bytes"});
        show_progress(meter, done);
        stopped.lines = piece_copied(set, verifier, output, output_name, index, done, loop.held);
    }
    if (stopped.lines.empty() && gathered && !write_held_bytes(loop, output))
        stopped.lines.push_back(report_line{line_kind::message, output_name, reason_of(errno)});
    if (request.name_pieces)
        out({line_kind::in_place_end, "", ""});
    end_progress(meter); // the lines drawn go before the lines that say why
    return stopped.lines.empty() ? join_verified(set, verifier, output, output_name, done) : stopped;
}

} // namespace

join_outcome join_set(const Set& set, const join_request& request, const output_target& target, const reporter& out)
{
    const bool to_standard_output = request.output == "-";
    const bool in_place = to_standard_output || target.kind == output_stream || target.kind == output_block_device;
    const bool listed = !set.list.empty();
    bool missing = false;
    for (const Piece& piece : set.pieces)
        missing = missing || piece.missing;
    if (listed && missing)
        return {false, 0, true, {}};
    // What is written in place cannot be taken back, so its pieces are summed
    // as they go out; a file takes its name only once the bytes it holds are
    // the listed ones.
    if (to_standard_output) {
        write_raw_bytes_to_standard_output();
        const findings not_joined = join_into(set, request, stdout, "standard output",
                                              listed ? join_check::on_the_way : join_check::sizes_alone, false, out);
        if (!not_joined.lines.empty())
            return {false, not_joined.bad, false, not_joined.lines};
        if (std::fflush(stdout) != 0)
            return {false, 0, false, {report_line{line_kind::message, "standard output", reason_of(errno)}}};
        return {true, 0, false, {}};
    }
    output_target as_the_data = target;
    as_the_data.mode = request.writing.mode; // a joined file shows its bytes to no one whom the pieces did not
    // An OUTPUT beside the pieces is made through the folder they were found in, whatever its name leads to now.
    new_file output = open_output(as_the_data, request.in);
    if (output.stream == nullptr)
        return {false, 0, false, {cannot_open(request.output, target, errno)}};
    if (in_place && target.descriptor < 0) {
        // Written where it is, so it must be what was looked at, where the
        // system tells a device's identity (Windows does not, of NUL).
        file_facts facts;
        if (look_at(output.stream, facts) && facts.identity != target.identity) {
            abandon_output(output);
            return {
                false, 0, false, {report_line{line_kind::message, request.output, "changed since it was looked at"}}};
        }
    }
    // Chosen once: what is written in place is summed on its way; a file is read back.
    const join_check check = !listed                                      ? join_check::sizes_alone
                             : in_place                                   ? join_check::on_the_way
                             : reads_leave_writes_in_place(output.stream) ? join_check::as_written
                                                                          : join_check::after_written;
    const findings not_joined = join_into(set, request, output.stream, request.output, check, output.unnamed, out);
    if (!not_joined.lines.empty()) {
        abandon_output(output);
        return {false, not_joined.bad, false, not_joined.lines};
    }
    if (!finish_output(output, request.writing.replace, request.writing.sync))
        return {false, 0, false, {report_line{line_kind::message, request.output, reason_of(errno)}}};
    return {true, 0, false, {}};
}
