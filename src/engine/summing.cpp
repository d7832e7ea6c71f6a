#include "summing.h"

#include "digest.h"
#include "file_system.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A copy waits while this many bytes are handed over and not yet summed.
constexpr std::size_t most_bytes_waiting = std::size_t{16} << 20;

// Ranges go out to a worker in batches of about this many bytes, so that
// small pieces are neither handed over nor woken for one at a time.
constexpr std::uintmax_t batch_bytes = std::uintmax_t{1} << 20;

// A range this long or longer is read where it lies, a view of this many
// bytes at a time, where the file may be viewed: 4 MiB took as long as
// 16 MiB on Linux 7.3, with a quarter of the memory.
constexpr std::uintmax_t view_bytes = std::uintmax_t{4} << 20;
static_assert(view_bytes % view_alignment == 0, "views start at multiples of view_bytes");

} // namespace

struct copy_sums {
    struct chunk {
        std::size_t piece = 0;
        std::vector<char> bytes; // empty at the end of a piece
        bool last = false;
        read_only_file file; // or the whole piece, from this file's range, where open
        std::uintmax_t offset = 0;
        std::uintmax_t length = 0;
    };
    std::mutex lock;
    std::condition_variable changed;      // workers wait here for chunks to take
    std::condition_variable room;         // the copy waits here for the bytes waiting to shrink
    std::deque<chunk> waiting;            // handed over, not yet summed, in the order of the copy
    std::size_t bytes_waiting = 0;        // in waiting and being summed
    std::uintmax_t unannounced = 0;       // bytes of ranges waiting that no worker was woken for
    std::vector<digest_state*> states;    // of each piece begun
    std::vector<range_sum> sums;          // of each piece
    std::vector<char> busy;               // a thread is summing a chunk of this piece
    std::vector<char> done;               // the sum of this piece is made
    std::vector<std::vector<char>> spare; // buffers summed, to be handed over again
    bool ending = false;                  // no more chunks come
    bool may_view = false;                // the file copied into is this process's alone
    std::vector<std::thread> workers;
    // How far the file copied into is written, from its start, for ranges
    // summed as they are written; readers waiting for more are woken.
    std::atomic<std::uintmax_t> written{0};
    std::atomic<std::uintmax_t> wake_at{UINTMAX_MAX}; // the least end a reader waits for
    std::condition_variable more_written;
};

namespace {

// Adds the bytes of file from offset up to end to state, through buffer, and
// counts them in result; false, with result.error set, where a read or the
// digest fails, and at the end of the file.
bool add_file_bytes(digest_state* state, const read_only_file file, const std::uintmax_t offset,
                    const std::uintmax_t end, std::vector<unsigned char>& buffer, range_sum& result,
                    shared_progress* progress = nullptr)
{
    for (std::uintmax_t at = offset; at < end;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(end - at, buffer.size()));
        std::size_t n = 0;
        if (!read_at(file, at, buffer.data(), wanted, n)) {
            result.error = errno != 0 ? errno : EIO;
            return false;
        }
        if (!add_to_digest(state, buffer.data(), n)) {
            result.error = digest_failed;
            return false;
        }
        result.got += n;
        at += n;
        add_progress(progress, n);
        if (n < wanted)
            return false; // the end of the file
    }
    return true;
}

// Waits until the file copied into is written up to end, or the copy ends;
// how far it is written then.
std::uintmax_t wait_until_written(copy_sums& sums, const std::uintmax_t end)
{
    std::uintmax_t there = sums.written.load();
    if (there >= end)
        return there;
    std::unique_lock<std::mutex> held(sums.lock);
    sums.more_written.wait(held, [&] {
        sums.wake_at.store(std::min(sums.wake_at.load(), end)); // before the look, so the copy sees one or the other
        return (there = sums.written.load()) >= end || sums.ending;
    });
    return there;
}

// Adds the bytes of a file from at up to there, or up to the end of view,
// which starts at view_start, to state, from view, and counts them in result.
bool add_viewed_bytes(digest_state* state, const file_view& view, const std::uintmax_t view_start,
                      const std::uintmax_t at, const std::uintmax_t there, range_sum& result)
{
    const std::uintmax_t to = std::min(there, view_start + view.size);
    if (!add_to_digest(state, view.bytes + (at - view_start), static_cast<std::size_t>(to - at))) {
        result.error = digest_failed;
        return false;
    }
    result.got += to - at;
    return true;
}

// Sums the range of the file copied into that chunk gives, each part once
// the copy has written it there, so that the sum of a piece ends soon after
// its copy; a copy that ends first leaves it short. A long range is read
// from views of it where the file may be viewed, else through buffer.
range_sum sum_as_written(copy_sums& sums, const copy_sums::chunk& chunk, std::vector<unsigned char>& buffer)
{
    range_sum result;
    digest_state* state = start_digest();
    if (state == nullptr) {
        result.error = digest_failed;
        return result;
    }
    const std::uintmax_t end = chunk.offset + chunk.length;
    bool viewing = sums.may_view && chunk.length >= view_bytes;
    file_view view; // none yet: the first part lays one out
    std::uintmax_t view_start = 0;
    for (std::uintmax_t at = chunk.offset; at < end; at = chunk.offset + result.got) {
        const std::uintmax_t there = std::min(wait_until_written(sums, std::min(end, at + buffer.size())), end);
        if (there <= at)
            break;
        if (viewing && at >= view_start + view.size) {
            close_view(view);
            view_start = at / view_bytes * view_bytes;
            view = view_of(chunk.file, view_start, static_cast<std::size_t>(std::min(view_bytes, end - view_start)));
            viewing = view.bytes != nullptr; // where none can be had, the rest is read
        }
        if (!(viewing ? add_viewed_bytes(state, view, view_start, at, there, result)
                      : add_file_bytes(state, chunk.file, at, there, buffer, result)))
            break;
    }
    close_view(view);
    if (!finish_digest(state, result.sum) && result.error == 0)
        result.error = digest_failed;
    return result;
}

// Adds a chunk's size bytes to its piece's sum, or ends the sum, or sums a
// range of a file through buffer; the piece is this thread's alone while it does.
void sum_chunk(copy_sums& sums, const copy_sums::chunk& chunk, const char* bytes, const std::size_t size,
               std::vector<unsigned char>& buffer)
{
    range_sum& sum = sums.sums[chunk.piece];
    if (chunk.file.handle != -1) {
        if (buffer.empty())
            buffer.resize(sum_buffer_size);
        sum = sum_as_written(sums, chunk, buffer);
        return;
    }
    digest_state*& state = sums.states[chunk.piece];
    if (state == nullptr && sum.error == 0) {
        state = start_digest();
        if (state == nullptr)
            sum.error = digest_failed;
    }
    if (state != nullptr && size > 0 && !add_to_digest(state, bytes, size))
        sum.error = digest_failed;
    sum.got += size;
    if (chunk.last && state != nullptr) {
        if (!finish_digest(state, sum.sum) && sum.error == 0)
            sum.error = digest_failed;
        state = nullptr;
    }
}

// Takes the waiting chunks of the first piece that no other thread is
// summing: a stream's, all that are there, in order; after a range, the
// ranges that follow it, up to a batch of bytes.
void take_chunks(copy_sums& sums, std::vector<copy_sums::chunk>& taken)
{
    std::uintmax_t bytes = 0;
    for (auto at = sums.waiting.begin(); at != sums.waiting.end();) {
        const bool range = at->file.handle != -1;
        if (!taken.empty()) {
            // A copy hands over a stream's chunks or ranges of a file, never both.
            const bool same_stream_piece = !range && at->piece == taken.back().piece;
            const bool another_range = range && sums.busy[at->piece] == 0 && bytes < batch_bytes;
            if (!same_stream_piece && !another_range)
                break;
        } else if (sums.busy[at->piece] != 0) {
            ++at;
            continue;
        }
        bytes += range ? at->length : 0;
        sums.busy[at->piece] = 1;
        taken.push_back(std::move(*at));
        at = sums.waiting.erase(at);
    }
}

void sum_chunks(copy_sums& sums)
{
    std::vector<unsigned char> buffer; // for ranges, made at the first
    std::vector<copy_sums::chunk> taken;
    std::unique_lock<std::mutex> held(sums.lock);
    for (;;) {
        taken.clear();
        sums.changed.wait(held, [&] {
            take_chunks(sums, taken);
            return !taken.empty() || (sums.ending && sums.waiting.empty());
        });
        if (taken.empty())
            return; // the copy has ended and every chunk is summed
        held.unlock();
        for (const copy_sums::chunk& chunk : taken) {
            try {
                sum_chunk(sums, chunk, chunk.bytes.data(), chunk.bytes.size(), buffer);
            } catch (const std::bad_alloc&) {
                sums.sums[chunk.piece].error = ENOMEM; // this thread's buffer could not be had
            }
        }
        held.lock();
        bool freed = false; // bytes, for the copy to hand over again
        for (copy_sums::chunk& chunk : taken) {
            sums.busy[chunk.piece] = 0;
            sums.bytes_waiting -= chunk.bytes.size();
            if (chunk.last)
                sums.done[chunk.piece] = 1;
            if (chunk.file.handle == -1) {
                sums.spare.push_back(std::move(chunk.bytes));
                freed = true;
            }
        }
        if (freed)
            sums.room.notify_one();
        if (sums.ending && sums.waiting.empty())
            sums.changed.notify_all(); // those who waited for a busy piece's chunks are done
        // Chunks of the piece that came while it was summed are this thread's to take.
    }
}

// Hands chunk over to the workers, with size bytes (none at a piece's end)
// of its piece, or sums it here where there are none.
void hand_over(copy_sums& sums, copy_sums::chunk chunk, const char* bytes, const std::size_t size)
{
    if (sums.workers.empty() && chunk.file.handle == -1) {
        std::vector<unsigned char> buffer;
        sum_chunk(sums, chunk, bytes, size, buffer); // the bytes summed where they are
        if (chunk.last)
            sums.done[chunk.piece] = 1;
        return;
    }
    std::unique_lock<std::mutex> held(sums.lock);
    if (chunk.file.handle != -1) {
        // A worker is woken for a batch of ranges, or a range that is one.
        sums.unannounced += chunk.length;
        sums.waiting.push_back(std::move(chunk));
        if (sums.unannounced >= batch_bytes) {
            sums.unannounced = 0;
            sums.changed.notify_one();
        }
        return;
    }
    sums.room.wait(held, [&] { return sums.bytes_waiting < most_bytes_waiting; });
    if (!sums.spare.empty()) {
        chunk.bytes = std::move(sums.spare.back());
        sums.spare.pop_back();
    }
    chunk.bytes.assign(bytes, bytes + size); // a spare buffer keeps its memory
    sums.bytes_waiting += size;
    // The thread summing the piece takes it when it comes back; else one is woken.
    const bool piece_busy = sums.busy[chunk.piece] != 0;
    sums.waiting.push_back(std::move(chunk));
    if (!piece_busy)
        sums.changed.notify_one();
}

void stop_copy_sums(copy_sums* sums)
{
    {
        // What no one has begun to sum is of no use once the copy is given up.
        const std::lock_guard<std::mutex> held(sums->lock);
        for (const copy_sums::chunk& chunk : sums->waiting)
            sums->bytes_waiting -= chunk.bytes.size();
        sums->waiting.clear();
    }
    finish_copy_sums(*sums);
    for (digest_state* state : sums->states) {
        sha256_sum unused{};
        if (state != nullptr)
            finish_digest(state, unused); // frees a sum that no end reached
    }
    delete sums;
}

} // namespace

range_sum sum_of_range(const read_only_file file, const std::uintmax_t offset, const std::uintmax_t length,
                       std::vector<unsigned char>& buffer, shared_progress* progress)
{
    range_sum result;
    digest_state* state = start_digest();
    if (state == nullptr) {
        result.error = digest_failed;
        return result;
    }
    add_file_bytes(state, file, offset, offset + length, buffer, result, progress);
    if (!finish_digest(state, result.sum) && result.error == 0)
        result.error = digest_failed;
    return result;
}

range_sum stretch_sum_of_range(const read_only_file file, const std::uintmax_t offset, const std::uintmax_t length,
                               const stretch_kind kind, std::vector<unsigned char>& buffer, const unsigned char* tail,
                               const std::uintmax_t tail_at, shared_progress* progress)
{
    if (kind == stretch_kind::sha256 && tail == nullptr)
        return sum_of_range(file, offset, length, buffer, progress);
    range_sum result;
    stretch_sum_state* state = start_stretch(kind);
    if (state == nullptr) {
        result.error = digest_failed;
        return result;
    }
    const std::uintmax_t in_file = tail == nullptr ? length : std::min(length, tail_at);
    for (std::uintmax_t at = 0; at < in_file;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(in_file - at, buffer.size()));
        std::size_t n = 0;
        if (!read_at(file, offset + at, buffer.data(), wanted, n)) {
            result.error = errno != 0 ? errno : EIO;
            break;
        }
        if (!add_to_stretch(state, buffer.data(), n))
            result.error = digest_failed;
        result.got += n;
        at += n;
        add_progress(progress, n);
        if (n < wanted || result.error != 0)
            break; // the end of the file
    }
    if (result.error == 0 && result.got == in_file && in_file < length) {
        if (!add_to_stretch(state, tail + (in_file - tail_at), static_cast<std::size_t>(length - in_file)))
            result.error = digest_failed;
        result.got = length;
    }
    if (!finish_stretch(state, result.sum) && result.error == 0)
        result.error = digest_failed;
    return result;
}

file_sum sum_of_file(const folder& in, const std::string& name, const file_facts& looked_up,
                     std::vector<unsigned char>& buffer, shared_progress* progress)
{
    file_sum result;
    const read_only_file input = open_looked_up_for_reading(in, name, looked_up, writers::refused);
    if (input.handle == -1) {
        result.summed.error = errno != 0 ? errno : EIO;
        return result;
    }
    result.summed = sum_of_range(input, 0, looked_up.size, buffer, progress);
    // What was read is the file looked up, unchanged, as in a join.
    file_facts after;
    result.changed = result.summed.error == 0 && (!look_at(input, after) || !is_as_looked_up(after, looked_up) ||
                                                  result.summed.got != looked_up.size);
    close_read_only(input);
    return result;
}

copy_sums_handle start_copy_sums(const std::size_t count, const bool may_view)
{
    copy_sums_handle sums(new copy_sums, stop_copy_sums);
    sums->may_view = may_view;
    sums->states.resize(count);
    sums->sums.resize(count);
    sums->busy.resize(count);
    sums->done.resize(count);
    // The copying thread has a core of its own; the rest sum.
    const std::size_t workers = std::max<std::size_t>(1, usable_processors() - 1);
    try {
        for (std::size_t i = 0; i < workers; ++i)
            sums->workers.emplace_back(sum_chunks, std::ref(*sums));
    } catch (const std::system_error&) {
        // no more threads to be had: those made sum, or the copying thread itself
    }
    return sums;
}

void sum_copied(copy_sums& sums, const std::size_t piece, const char* bytes, const std::size_t size)
{
    copy_sums::chunk chunk;
    chunk.piece = piece;
    hand_over(sums, std::move(chunk), bytes, size);
}

void end_copied_piece(copy_sums& sums, const std::size_t piece)
{
    copy_sums::chunk chunk;
    chunk.piece = piece;
    chunk.last = true;
    hand_over(sums, std::move(chunk), nullptr, 0);
}

void sum_copied_range(copy_sums& sums, const std::size_t piece, const read_only_file file, const std::uintmax_t offset,
                      const std::uintmax_t length)
{
    copy_sums::chunk chunk;
    chunk.piece = piece;
    chunk.last = true;
    chunk.file = file;
    chunk.offset = offset;
    chunk.length = length;
    hand_over(sums, std::move(chunk), nullptr, 0);
}

void note_written(copy_sums& sums, const std::uintmax_t end)
{
    sums.written.store(end);
    // Readers are woken only once what one of them waits for is there.
    if (end >= sums.wake_at.load()) {
        const std::lock_guard<std::mutex> held(sums.lock);
        sums.wake_at.store(UINTMAX_MAX); // those still short of their end say it again
        sums.more_written.notify_all();
    }
}

bool copied_sum(copy_sums& sums, const std::size_t piece, range_sum& sum)
{
    const std::lock_guard<std::mutex> held(sums.lock);
    if (sums.done[piece] == 0)
        return false;
    sum = sums.sums[piece];
    return true;
}

std::vector<range_sum> finish_copy_sums(copy_sums& sums)
{
    {
        const std::lock_guard<std::mutex> held(sums.lock);
        sums.ending = true;
    }
    sums.changed.notify_all();
    sums.more_written.notify_all();
    sum_chunks(sums); // the copying thread sums what is left beside the workers
    for (std::thread& worker : sums.workers)
        worker.join();
    sums.workers.clear();
    return sums.sums;
}
