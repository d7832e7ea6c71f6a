#include "split_pieces.h"

#include "copy_loop.h"
#include "file_system.h"
#include "report.h"
#include "make_recovery.h"
#include "new_file.h"
#include "parallel.h"
#include "piece_names.h"
#include "progress.h"
#include "stream_code.h"
#include "summing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The copy loop is called for at most this many bytes at a time, so that a
// long piece still lets the watch stop the split soon.
constexpr std::uintmax_t copy_step = std::uintmax_t{64} << 20;

// A piece written whole, waiting for its sum and its sync before it takes its name.
struct written_piece {
    std::size_t index = 0; // from 0
    std::string name;
    new_file file;
    std::uintmax_t size = 0;
    range_sum sum;
    int sync_error = 0;
    bool ready = false; // summed and synced, as asked
};

// Sums (and syncs) one piece from the file it was written to, adding it to
// the stream's code where there is one.
void settle(written_piece& piece, const bool sums, const bool sync, stream_code* code,
            std::vector<unsigned char>& buffer)
{
    try {
        buffer.resize(std::max(buffer.size(), sum_buffer_size));
    } catch (const std::bad_alloc&) {
        piece.sum.error = ENOMEM; // told as the piece's, on the thread that names it
        return;
    }
    if (code != nullptr)
        piece.sum = add_to_stream_code(*code, piece.index, file_of(piece.file.stream), piece.size, buffer);
    else if (sums)
        piece.sum = sum_of_range(file_of(piece.file.stream), 0, piece.size, buffer);
    if (sync && !sync_file(piece.file.stream))
        piece.sync_error = errno != 0 ? errno : EIO;
}

// The pieces written and not yet named, oldest first, settled on other
// threads while the copy goes on; where no thread can be made, by the copy's own.
struct pieces_in_flight {
    bool sums = true;
    bool sync = true;
    stream_code* code = nullptr;
    std::deque<std::unique_ptr<written_piece>> pieces;
    std::mutex lock;
    std::condition_variable handed;
    std::condition_variable settled;
    std::deque<written_piece*> waiting; // handed, not yet taken by a thread
    bool closing = false;
    std::vector<std::thread> threads;
    std::vector<unsigned char> own_buffer; // where no thread could be made: the copy's own, for every piece

    pieces_in_flight() = default;
    pieces_in_flight(const pieces_in_flight&) = delete;
    pieces_in_flight(pieces_in_flight&&) = delete;
    pieces_in_flight& operator=(const pieces_in_flight&) = delete;
    pieces_in_flight& operator=(pieces_in_flight&&) = delete;
    // Any piece still here was not named: its new file goes, once no thread reads it.
    ~pieces_in_flight()
    {
        {
            const std::lock_guard<std::mutex> locked(lock);
            closing = true;
        }
        handed.notify_all();
        for (std::thread& thread : threads)
            thread.join();
        for (const std::unique_ptr<written_piece>& piece : pieces)
            if (piece->file.stream != nullptr)
                abandon_output(piece->file);
    }
};

void settle_handed(pieces_in_flight& flight)
{
    keep_stop_signals_from_this_thread();
    std::vector<unsigned char> buffer; // had by settle, which tells a want of it
    for (;;) {
        written_piece* piece = nullptr;
        {
            std::unique_lock<std::mutex> locked(flight.lock);
            flight.handed.wait(locked, [&flight] { return flight.closing || !flight.waiting.empty(); });
            if (flight.waiting.empty())
                return;
            piece = flight.waiting.front();
            flight.waiting.pop_front();
        }
        try {
            settle(*piece, flight.sums, flight.sync, flight.code, buffer);
        } catch (const std::bad_alloc&) {
            piece->sum.error = ENOMEM; // the stream's code wanted memory of its own
        }
        {
            const std::lock_guard<std::mutex> locked(flight.lock);
            piece->ready = true;
        }
        flight.settled.notify_all();
    }
}

void hand_over(pieces_in_flight& flight, std::unique_ptr<written_piece> piece)
{
    written_piece* handed = piece.get();
    flight.pieces.push_back(std::move(piece));
    if (flight.threads.empty()) {
        settle(*handed, flight.sums, flight.sync, flight.code, flight.own_buffer);
        handed->ready = true;
        return;
    }
    {
        const std::lock_guard<std::mutex> locked(flight.lock);
        flight.waiting.push_back(handed);
    }
    flight.handed.notify_one();
}

// Names the oldest piece in flight once it is settled, its sum into sums;
// with last, its folder on the disk too. False, having said why, where it fails.
bool name_oldest(pieces_in_flight& flight, const split_request& request, const bool last, split_outcome& outcome,
                 new_file_batch& batch, const reporter& out)
{
    written_piece& piece = *flight.pieces.front();
    {
        std::unique_lock<std::mutex> locked(flight.lock);
        flight.settled.wait(locked, [&piece] { return piece.ready; });
    }
    if (flight.sums && (piece.sum.error != 0 || piece.sum.got != piece.size)) {
        tell_about(out, piece.name,
                   piece.sum.error == digest_failed ? "the digest library failed"
                   : piece.sum.error != 0           ? reason_of(piece.sum.error)
                                                    : "changed while it was read back");
        return false;
    }
    if (piece.sync_error != 0) {
        tell_error(out, piece.name, piece.sync_error);
        return false;
    }
    file_facts named;
    if (!finish_output(piece.file, request.writing.replace, flight.sync && last, &named)) {
        tell_error(out, piece.name, errno);
        return false;
    }
    if (request.name_pieces)
        out({line_kind::named, piece.name, ""});
    batch.whole.push_back(piece.name);
    outcome.sums.push_back(piece.sum.sum);
    outcome.written.push_back({piece.name, named, false, piece.sum.sum});
    flight.pieces.pop_front();
    return true;
}

// Opens the new file of piece name (a symbolic link there is replaced, never
// followed), of the input's mode; its stream is nullptr, having said why,
// where it cannot be.
new_file open_piece(const std::string& name, const std::uint32_t mode, const reporter& out)
{
    output_target target;
    if (!look_at_own_output(name, target)) {
        tell_error(out, name, errno);
        return {};
    }
    if (target.kind == output_missing_folder) {
        tell_about(out, name, reason_of(ENOENT) + ": its folder is not there");
        return {};
    }
    if (target.kind != output_new && target.kind != output_file) {
        tell_about(out, name, "not a file that a piece can be written to");
        return {};
    }
    target.mode = mode; // the input's: a piece shows its bytes to no one whom the input did not
    new_file file = open_output(target);
    if (file.stream == nullptr)
        tell_error(out, name, errno);
    return file;
}

// The pieces of one input file, cut on many threads at once.
struct parallel_cut {
    const file_facts* input = nullptr;
    const split_request* request = nullptr;
    std::vector<unnamed_piece>* pieces = nullptr;
    const std::function<bool()>* go_on = nullptr;
    shared_progress progress;
    std::atomic<bool> stopping{false};
    std::mutex failing;  // the first failure alone is kept, and told on the main thread
    report_line failure; // its name and reason; no reason where go_on stopped the cut
};

// Stops the cut, keeping why where it failed (what is empty where go_on stopped it).
void stop_cut(parallel_cut& cut, const std::string& name, const std::string& what)
{
    const std::lock_guard<std::mutex> locked(cut.failing);
    if (!cut.stopping.exchange(true))
        cut.failure = {line_kind::message, name, what};
}

// Copies piece index out of the input, which it opens for itself at the
// piece's place, through a copy loop of its own.
void cut_one(parallel_cut& cut, const std::size_t index)
{
    if (cut.stopping)
        return;
    const std::string& input_name = cut.request->input_name;
    unnamed_piece& piece = (*cut.pieces)[index];
    const std::uintmax_t from = index * cut.request->piece_size;
    const std::uintmax_t expected = std::min(cut.request->piece_size, cut.input->size - from);
    file_facts facts;
    std::FILE* input = open_input(input_name, facts);
    const int open_error = errno;
    const input_closer closing{input};
    if (input == nullptr || !is_as_looked_up(facts, *cut.input) || !seek_input(input, from)) {
        stop_cut(cut, input_name,
                 input == nullptr ? reason_of(open_error) : "changed while it was read: split it again");
        return;
    }
    const auto loop = std::make_unique<copy_state>();
    start_copy(*loop, input, facts);
    stop_copy_at(*loop, cut.request->piece_size);
    while (piece.size < cut.request->piece_size) {
        const std::uintmax_t step = std::min(copy_step, cut.request->piece_size - piece.size);
        std::uintmax_t copied = 0;
        const copy_result result = copy_bytes(*loop, piece.file, input, step, copied);
        const int error = errno;
        piece.size += copied;
        add_progress(&cut.progress, copied);
        // A stop asked for cuts a read short: said by the caller, not as a failed read.
        if (cut.stopping || !(*cut.go_on)())
            return stop_cut(cut, "", "");
        if (result == write_failed || result == read_failed)
            return stop_cut(cut, result == write_failed ? piece.name : input_name, reason_of(error));
        if (result == input_ended)
            break;
    }
    if (piece.size != expected)
        return stop_cut(cut, input_name, "changed while it was read: split it again");
    if (std::fflush(piece.file) != 0)
        stop_cut(cut, piece.name, reason_of(errno));
}

// Names the pieces in order, each on the disk first where sync asks (the
// last with its folder), each said as it is named where asked.
bool name_in_order(std::vector<new_file>& files, const std::vector<unnamed_piece>& pieces, const split_request& request,
                   const std::vector<sha256_sum>& sums, new_file_batch& batch, std::vector<Piece>& written,
                   const reporter& out)
{
    std::vector<int> errors(pieces.size(), 0);
    if (request.writing.sync)
        in_parallel(pieces.size(), 0, [&](const std::size_t i, std::vector<unsigned char>&) {
            if (!sync_file(pieces[i].file))
                errors[i] = errno != 0 ? errno : EIO;
        });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        file_facts named;
        if (errors[i] != 0 || !finish_output(files[i], request.writing.replace, request.writing.sync && last, &named)) {
            tell_error(out, pieces[i].name, errors[i] != 0 ? errors[i] : errno);
            return false;
        }
        if (request.name_pieces)
            out({line_kind::named, pieces[i].name, ""});
        batch.whole.push_back(pieces[i].name);
        written.push_back({pieces[i].name, named, false, i < sums.size() ? sums[i] : sha256_sum{}});
    }
    return true;
}

} // namespace

split_outcome split_at_once(const file_facts& facts, const split_request& request, const std::size_t rows,
                            const bool progress, const std::function<bool()>& go_on, new_file_batch& batch,
                            unnamed_pieces_coded& coded, const reporter& drawn)
{
    split_outcome outcome;
    const reporter out = keeping_messages(drawn, outcome.lines);
    const auto count = static_cast<std::size_t>(facts.size / request.piece_size + 1);
    // The count is known before any byte is cut: another set's name is refused first.
    const auto other = request.not_ours.begin();
    if (other != request.not_ours.end() && static_cast<std::size_t>(other->first) <= count) {
        tell_about(out, name_of_piece(request.prefix, other->first), other->second);
        return outcome;
    }
    unnamed_pieces made{request.prefix, request.piece_size, {}};
    new_file_batch pieces_open; // each abandoned unless it takes its name; the names go into batch
    pieces_open.open.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = name_of_piece(request.prefix, static_cast<std::int32_t>(i + 1));
        pieces_open.open.push_back(open_piece(name, request.writing.mode, out));
        if (pieces_open.open.back().stream == nullptr)
            return outcome;
        made.pieces.push_back({name, pieces_open.open.back().stream, 0});
    }
    parallel_cut cut;
    cut.input = &facts;
    cut.request = &request;
    cut.pieces = &made.pieces;
    cut.go_on = &go_on;
    cut.progress.meter = start_progress(facts.size, progress, out);
    in_parallel(count, 0, [&cut](const std::size_t index, std::vector<unsigned char>&) { cut_one(cut, index); });
    end_progress(cut.progress.meter);
    if (cut.stopping) {
        if (!cut.failure.reason.empty())
            out(cut.failure);
        return outcome;
    }
    // The sums and the code read the pieces back while they are still in memory.
    if ((request.sums || rows > 0) &&
        !(coded = code_unnamed_pieces(made, rows, request.writing, batch, progress, go_on, out)).done)
        return outcome;
    if (!name_in_order(pieces_open.open, made.pieces, request, coded.sums, batch, outcome.written, out))
        return outcome;
    outcome.done = true;
    outcome.pieces = count;
    outcome.bytes = facts.size;
    outcome.sums = coded.sums;
    return outcome;
}

namespace {

// Copies the input into piece until it holds the piece size or the input
// ends (ended), counting the bytes into done, and flushes it. False, having
// said why (a stop asked for is the caller's to say), where it cannot.
bool fill_piece(copy_state& loop, std::FILE* input, const split_request& request, const split_watch& watch,
                written_piece& piece, std::uintmax_t& done, bool& ended, const reporter& out)
{
    while (piece.size < request.piece_size) {
        if (!watch(done)) // a stop asked for while the input was not being read
            return false;
        const std::uintmax_t step = std::min(copy_step, request.piece_size - piece.size);
        std::uintmax_t copied = 0;
        const copy_result result = copy_bytes(loop, piece.file.stream, input, step, copied);
        piece.size += copied;
        done += copied;
        const int error = errno;
        // A stop asked for cuts a read short: said by the caller, not as a failed read.
        if (!watch(done))
            return false;
        if (result == write_failed || result == read_failed) {
            tell_error(out, result == write_failed ? piece.name : request.input_name, error);
            return false;
        }
        if (result == input_ended) {
            ended = true;
            break;
        }
    }
    if (std::fflush(piece.file.stream) != 0) {
        tell_error(out, piece.name, errno);
        return false;
    }
    return true;
}

} // namespace

split_outcome split_pieces(std::FILE* input, const file_facts& facts, const split_request& request,
                           new_file_batch& batch, const split_watch& watch, stream_code* code, const reporter& drawn)
{
    split_outcome outcome;
    const reporter out = keeping_messages(drawn, outcome.lines);
    pieces_in_flight flight;
    flight.sums = request.sums || code != nullptr;
    flight.sync = request.writing.sync;
    flight.code = code;
    // Each piece in flight is a new file that holds its folder open too.
    const std::size_t limit = files_open_at_most();
    const std::size_t room = limit > 16 ? (limit - 16) / 2 : 1;
    const std::size_t most_in_flight = std::clamp<std::size_t>(room, 1, 2 * usable_processors());
    const std::size_t helpers = std::min(most_in_flight, usable_processors()) - 1;
    try {
        for (std::size_t i = 0; i < helpers; ++i)
            flight.threads.emplace_back(settle_handed, std::ref(flight));
    } catch (const std::system_error&) {
        // no more threads to be had: those made, or the copy's own, settle the pieces
    }
    copy_state loop;
    start_copy(loop, input, facts);
    for (std::int32_t number = 1;; ++number) {
        if (number == std::numeric_limits<std::int32_t>::max()) {
            tell_about(out, name_of_piece(request.prefix, number), "past the last number a piece can have");
            return outcome;
        }
        if (const auto other = request.not_ours.find(number); other != request.not_ours.end()) {
            tell_about(out, name_of_piece(request.prefix, number), other->second);
            return outcome;
        }
        auto piece = std::make_unique<written_piece>();
        piece->index = static_cast<std::size_t>(number - 1);
        piece->name = name_of_piece(request.prefix, number);
        piece->file = open_piece(piece->name, request.writing.mode, out);
        if (piece->file.stream == nullptr)
            return outcome;
        bool ended = false;
        if (!fill_piece(loop, input, request, watch, *piece, outcome.bytes, ended, out)) {
            abandon_output(piece->file);
            return outcome;
        }
        hand_over(flight, std::move(piece));
        ++outcome.pieces;
        while (flight.pieces.size() > (ended ? 0 : most_in_flight - 1))
            if (!name_oldest(flight, request, ended && flight.pieces.size() == 1, outcome, batch, out))
                return outcome;
        if (ended)
            break;
    }
    if (!request.sums)
        outcome.sums.clear();
    outcome.done = true;
    return outcome;
}
