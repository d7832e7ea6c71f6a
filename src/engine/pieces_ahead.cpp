#include "pieces_ahead.h"

#include "file_system.h"
#include "piece_set.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// So few pieces are opened on the copy's own thread: a thread costs more.
constexpr std::size_t least_pieces = 64;

// Pieces opened and not yet taken at most: the descriptors they hold, and
// how far ahead of the copy the looks may be; fewer where few files may be
// open, and none where fewer than a few.
constexpr std::size_t most_ahead = 64;
constexpr std::size_t fewest_ahead = 4;
constexpr std::size_t files_kept = 16; // the standard three, OUTPUT and its folder, the pieces' folder, a library's

} // namespace

// Each side wakes the other only where it waits, and the opener, once it is
// ahead, only when half its room is free: a handing over is no system call.
struct pieces_ahead {
    const Set* set = nullptr;
    std::mutex lock;
    std::condition_variable opened;               // the copy waits here for the next piece
    std::condition_variable taken;                // the opener waits here for room
    std::deque<std::pair<std::FILE*, int>> ready; // in order: the stream, or nullptr and the errno
    std::size_t room = most_ahead;
    bool copy_waits = false;
    bool opener_waits = false;
    bool stopping = false;
    bool opener_ended = false; // having opened every piece, or wanting memory: the copy opens the rest itself
    std::size_t handed = 0;    // pieces the opener handed over
    std::thread opener;
};

namespace {

std::FILE* open_piece(const Set& set, const std::size_t index, int& error)
{
    const Piece& piece = set.pieces[index];
    std::FILE* input = open_looked_up_input(set.pieces_folder, piece.name, piece.facts, writers::refused);
    error = input == nullptr ? errno : 0;
    return input;
}

// Opens every piece in order, ahead of the copy; until memory to hold one more is wanting.
void open_each(pieces_ahead& ahead)
{
    for (std::size_t index = 0; index < ahead.set->pieces.size(); ++index) {
        {
            std::unique_lock<std::mutex> locked(ahead.lock);
            if (ahead.ready.size() >= ahead.room) {
                ahead.opener_waits = true;
                ahead.taken.wait(locked, [&ahead] { return ahead.stopping || !ahead.opener_waits; });
            }
            if (ahead.stopping)
                return;
        }
        int error = 0;
        std::FILE* input = open_piece(*ahead.set, index, error);
        bool wake = false;
        {
            const std::lock_guard<std::mutex> locked(ahead.lock);
            try {
                ahead.ready.emplace_back(input, error);
            } catch (const std::bad_alloc&) {
                if (input != nullptr)
                    std::fclose(input); // read-only: nothing to lose
                return;
            }
            ++ahead.handed;
            wake = ahead.copy_waits;
            ahead.copy_waits = false;
        }
        if (wake)
            ahead.opened.notify_one();
    }
}

void open_in_order(pieces_ahead& ahead)
{
    keep_stop_signals_from_this_thread();
    open_each(ahead);
    {
        const std::lock_guard<std::mutex> locked(ahead.lock);
        ahead.opener_ended = true;
    }
    ahead.opened.notify_one();
}

void stop_opening(pieces_ahead* ahead)
{
    {
        const std::lock_guard<std::mutex> locked(ahead->lock);
        ahead->stopping = true;
    }
    ahead->taken.notify_one();
    ahead->opener.join();
    for (const auto& [input, error] : ahead->ready)
        if (input != nullptr)
            std::fclose(input); // read-only: nothing to lose if closing fails
    delete ahead;
}

} // namespace

pieces_ahead_handle open_ahead(const Set& set)
{
    pieces_ahead_handle none{nullptr, stop_opening};
    const std::size_t files = files_open_at_most();
    const std::size_t room = std::min(most_ahead, files > files_kept ? (files - files_kept) / 2 : 0);
    if (set.pieces.size() < least_pieces || usable_processors() < 2 || room < fewest_ahead)
        return none;
    auto ahead = std::make_unique<pieces_ahead>();
    ahead->set = &set;
    ahead->room = room;
    try {
        ahead->opener = std::thread(open_in_order, std::ref(*ahead));
    } catch (const std::system_error&) {
        return none; // no thread to be had: the copy opens each piece itself
    }
    return {ahead.release(), stop_opening};
}

std::FILE* take_opened(pieces_ahead* ahead, const Set& set, const std::size_t index)
{
    int error = 0;
    if (ahead == nullptr) {
        std::FILE* input = open_piece(set, index, error);
        errno = error;
        return input;
    }
    std::unique_lock<std::mutex> locked(ahead->lock);
    if (ahead->ready.empty() && !ahead->opener_ended) {
        ahead->copy_waits = true;
        ahead->opened.wait(locked, [ahead] { return !ahead->ready.empty() || ahead->opener_ended; });
    }
    if (ahead->ready.empty()) { // the opener ended short of this piece
        locked.unlock();
        std::FILE* input = open_piece(set, index, error);
        errno = error;
        return input;
    }
    std::FILE* input = ahead->ready.front().first;
    error = ahead->ready.front().second;
    ahead->ready.pop_front();
    const bool wake = ahead->opener_waits && ahead->ready.size() <= ahead->room / 2;
    ahead->opener_waits = ahead->opener_waits && !wake;
    locked.unlock();
    if (wake)
        ahead->taken.notify_one();
    errno = error;
    return input;
}
