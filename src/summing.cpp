#include "summing.h"

#include "digest.h"
#include "file_system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Each thread reads through a block of this size.
constexpr std::size_t block_size = std::size_t{1} << 20;

} // namespace

range_sum sum_of_range(std::FILE* file, const std::uintmax_t offset, const std::uintmax_t length,
                       std::vector<unsigned char>& buffer)
{
    range_sum result;
    digest_state* state = start_digest();
    if (state == nullptr) {
        result.error = digest_failed;
        return result;
    }
    while (result.got < length) {
        const std::uintmax_t left = length - result.got;
        const std::size_t wanted = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        std::size_t n = 0;
        if (!read_at(file, offset + result.got, buffer.data(), wanted, n)) {
            result.error = errno != 0 ? errno : EIO;
            break;
        }
        if (!add_to_digest(state, buffer.data(), n)) {
            result.error = digest_failed;
            break;
        }
        result.got += n;
        if (n < wanted)
            break; // the end of the file
    }
    if (!finish_digest(state, result.sum) && result.error == 0)
        result.error = digest_failed;
    return result;
}

bool in_parallel(const std::size_t count, const std::function<void(std::size_t, std::vector<unsigned char>&)>& sum_one)
{
    const std::size_t threads = std::min(usable_processors(), count);
    // Small sums go out in batches, so that threads share the work, not a counter.
    const std::size_t batch = std::max<std::size_t>(1, count / (threads * 16 + 1));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<unsigned char> buffer;
        try {
            buffer.resize(block_size);
        } catch (const std::bad_alloc&) {
            return; // another thread does the work, or none can
        }
        for (std::size_t first; (first = next.fetch_add(batch)) < count;)
            for (std::size_t index = first; index < std::min(first + batch, count); ++index)
                sum_one(index, buffer);
    };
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
    return next.load() >= count;
}
