// The copy loop of both programs: one block, the same on every platform, with
// the platform's direct moves taking what they can do better.
#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Bytes move through this one block, so memory does not grow with the input
// or the length asked for.
constexpr std::size_t block_size = std::size_t{256} * 1024;
alignas(4096) char block[block_size]; // page-aligned, as the kernel copies fastest
std::size_t block_start = 0;          // block[block_start, block_end) is read but not yet written
std::size_t block_end = 0;
bool holding = false;                   // whole small inputs are held in the block
std::size_t held = 0;                   // block[0, held) is copied, held for a later write
std::uintmax_t input_taken = 0;         // bytes of the input read or moved so far
std::uintmax_t input_end = UINTMAX_MAX; // no more than this many are taken
copy_watch watch;                       // sees every byte written, when set

} // namespace

void start_copy(std::FILE* input, const file_facts& facts, copy_watch watch_bytes, const bool block_only)
{
    block_start = block_end = held;
    input_taken = 0;
    input_end = UINTMAX_MAX;
    watch = std::move(watch_bytes);
    file_facts moves = facts;
    if (block_only)
        moves.regular = moves.sparse = false; // nothing for the direct moves: every byte through the block
    start_direct_moves(input, moves);
}

void stop_copy_at(const std::uintmax_t size) { input_end = size; }

void hold_small_inputs(const bool hold)
{
    holding = hold;
    held = 0;
    block_start = block_end = 0;
}

bool write_held_bytes(std::FILE* output)
{
    const std::size_t bytes = held;
    held = 0;
    block_start = block_end = 0;
    return bytes == 0 || std::fwrite(block, 1, bytes, output) == bytes;
}

std::size_t bytes_held() { return held; }

copy_result copy_bytes(std::FILE* output, std::FILE* input, const std::uintmax_t length, std::uintmax_t& copied)
{
    copied = 0;
    // A whole small input, read at once behind those held, goes out with them.
    const bool may_hold = holding && !watch && block_start == held && block_end == held && length <= block_size &&
                          !may_move_directly(static_cast<std::size_t>(length));
    if (may_hold && length > block_size - held && !write_held_bytes(output))
        return write_failed;
    if (may_hold) {
        std::size_t wanted = static_cast<std::size_t>(length);
        if (input_end - input_taken < wanted)
            wanted = static_cast<std::size_t>(input_end - input_taken);
        const std::size_t got = std::fread(block + held, 1, wanted, input);
        input_taken += got;
        held += got;
        block_start = block_end = held;
        copied = got;
        if (got < length)
            return std::ferror(input) ? read_failed : input_ended;
        return copied_all;
    }
    if (held > 0 && !write_held_bytes(output))
        return write_failed;
    while (copied < length) {
        const std::uintmax_t remaining = length - copied;
        std::size_t available = block_end - block_start;
        if (available == 0 && !std::feof(input)) {
            // Nothing read ahead: the system may move the next bytes itself.
            // Where a read met the end, the input ends there.
            std::size_t moved = 0;
            const std::size_t offered = remaining < SIZE_MAX ? static_cast<std::size_t>(remaining) : SIZE_MAX;
            if (!move_directly(output, input, offered, moved))
                return write_failed;
            if (moved > 0) {
                copied += moved;
                input_taken += moved;
                continue;
            }
        }
        // Top the block up when it cannot finish this call, so a piece that
        // fits in a block goes out in one write; stop before a hole, which
        // move_directly keeps.
        if (available < remaining && !std::feof(input) && !std::ferror(input)) {
            std::memmove(block, block + block_start, available);
            std::size_t wanted = data_ahead(input, block_size - available);
            if (input_end - input_taken < wanted)
                wanted = static_cast<std::size_t>(input_end - input_taken);
            const std::size_t got = std::fread(block + available, 1, wanted, input);
            input_taken += got;
            available += got;
            block_start = 0;
            block_end = available;
        }
        if (available == 0)
            return std::ferror(input) ? read_failed : input_ended;
        const std::size_t chunk = available < remaining ? available : static_cast<std::size_t>(remaining);
        if (std::fwrite(block + block_start, 1, chunk, output) != chunk)
            return write_failed;
        if (watch)
            watch(block + block_start, chunk);
        block_start += chunk;
        copied += chunk;
    }
    return copied_all;
}
