#include "parallel.h"

#include "file_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Runs work on up to threads threads, the calling one among them, and returns
// once all have ended; where a thread cannot be made, those that were made do
// the work, down to the calling thread alone.
void on_threads(const std::size_t threads, const std::function<void()>& work)
{
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads);
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // no more threads to be had: those made, and this one, do the work
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace

std::size_t threads_for_files(const std::size_t files_held)
{
    // Kept for the standard descriptors, the few that the caller holds itself (folder, list, OUTPUT), and
    // a sanitizer's or library's own.
    constexpr std::size_t kept = 10;
    const std::size_t limit = files_open_at_most();
    const std::size_t free = limit > files_held + kept ? limit - files_held - kept : 1;
    return std::clamp<std::size_t>(free, 1, usable_processors());
}

void look_ups_in_parallel(const std::size_t count, const std::function<void(std::size_t)>& look_up)
{
    constexpr std::size_t timed = 4;
    constexpr std::size_t fast_a_thread = 64; // cached look-ups: a thread pays for itself past this many
    constexpr auto slow = std::chrono::microseconds(20);
    const std::size_t first = std::min(count, timed);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < first; ++index)
        look_up(index);
    const bool fast = first == 0 || std::chrono::steady_clock::now() - start < slow * first;
    in_parallel(
        count - first, 0, [&](const std::size_t index, std::vector<unsigned char>&) { look_up(first + index); },
        fast ? fast_a_thread : 1);
}

bool in_parallel(const std::size_t count, const std::size_t buffer_size,
                 const std::function<void(std::size_t, std::vector<unsigned char>&)>& do_one,
                 const std::size_t least_a_thread)
{
    if (count == 0)
        return true;
    const std::size_t threads =
        std::min(threads_for_files(0), std::max<std::size_t>(1, count / std::max<std::size_t>(1, least_a_thread)));
    // Small tasks go out in batches, so that threads share the work, not a counter.
    const std::size_t batch = std::max<std::size_t>(1, count / (threads * 16 + 1));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> wanting{false}; // a task wanted memory: no worker may end the process for it
    const auto work = [&] {
        std::vector<unsigned char> buffer;
        try {
            buffer.resize(buffer_size);
        } catch (const std::bad_alloc&) {
            return; // another thread does the work, or none can
        }
        try {
            for (std::size_t first; !wanting && (first = next.fetch_add(batch)) < count;)
                for (std::size_t index = first; index < std::min(first + batch, count); ++index)
                    do_one(index, buffer);
        } catch (const std::bad_alloc&) {
            wanting = true;
        }
    };
    on_threads(threads, work);
    if (wanting)
        throw std::bad_alloc(); // on the caller's thread, which tells it
    return next.load() >= count;
}
