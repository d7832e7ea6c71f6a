// The copy loop of both programs: one block, the same on every platform, with
// the platform's direct moves taking what they can do better.
#include "copy_loop.h"

#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

void start_copy(copy_state& state, std::FILE* input, const file_facts& facts, copy_watch watch_bytes,
                const bool block_only)
{
    state.block_start = state.block_end = state.held;
    state.input_taken = 0;
    state.input_end = UINTMAX_MAX;
    state.watch = std::move(watch_bytes);
    file_facts moves = facts;
    if (block_only)
        moves.regular = moves.sparse = false; // nothing for the direct moves: every byte through the block
    state.moves = start_direct_moves(input, moves);
}

void stop_copy_at(copy_state& state, const std::uintmax_t size) { state.input_end = size; }

void hold_small_inputs(copy_state& state, const bool hold)
{
    state.holding = hold;
    state.held = 0;
    state.block_start = state.block_end = 0;
}

bool write_held_bytes(copy_state& state, std::FILE* output)
{
    const std::size_t bytes = state.held;
    state.held = 0;
    state.block_start = state.block_end = 0;
    return bytes == 0 || std::fwrite(state.block, 1, bytes, output) == bytes;
}

copy_result copy_bytes(copy_state& state, std::FILE* output, std::FILE* input, const std::uintmax_t length,
                       std::uintmax_t& copied)
{
    copied = 0;
    // A whole small input, read at once behind those held, goes out with them.
    const bool may_hold = state.holding && !state.watch && state.block_start == state.held &&
                          state.block_end == state.held && length <= copy_block_size &&
                          !may_move_directly(state.moves, static_cast<std::size_t>(length));
    if (may_hold && length > copy_block_size - state.held && !write_held_bytes(state, output))
        return write_failed;
    if (may_hold) {
        std::size_t wanted = static_cast<std::size_t>(length);
        if (state.input_end - state.input_taken < wanted)
            wanted = static_cast<std::size_t>(state.input_end - state.input_taken);
        const std::size_t got = std::fread(state.block + state.held, 1, wanted, input);
        state.input_taken += got;
        state.held += got;
        state.block_start = state.block_end = state.held;
        copied = got;
        if (got < length)
            return std::ferror(input) ? read_failed : input_ended;
        return copied_all;
    }
    if (state.held > 0 && !write_held_bytes(state, output))
        return write_failed;
    while (copied < length) {
        const std::uintmax_t remaining = length - copied;
        std::size_t available = state.block_end - state.block_start;
        if (available == 0 && !std::feof(input)) {
            // Nothing read ahead: the system may move the next bytes itself.
            // Where a read met the end, the input ends there.
            std::size_t moved = 0;
            const std::size_t offered = remaining < SIZE_MAX ? static_cast<std::size_t>(remaining) : SIZE_MAX;
            if (!move_directly(state.moves, output, input, offered, moved))
                return write_failed;
            if (moved > 0) {
                copied += moved;
                state.input_taken += moved;
                continue;
            }
        }
        // Top the block up when it cannot finish this call, so a piece that
        // fits in a block goes out in one write; stop before a hole, which
        // move_directly keeps.
        if (available < remaining && !std::feof(input) && !std::ferror(input)) {
            std::memmove(state.block, state.block + state.block_start, available);
            std::size_t wanted = data_ahead(state.moves, input, copy_block_size - available);
            if (state.input_end - state.input_taken < wanted)
                wanted = static_cast<std::size_t>(state.input_end - state.input_taken);
            const std::size_t got = std::fread(state.block + available, 1, wanted, input);
            state.input_taken += got;
            available += got;
            state.block_start = 0;
            state.block_end = available;
        }
        if (available == 0)
            return std::ferror(input) ? read_failed : input_ended;
        const std::size_t chunk = available < remaining ? available : static_cast<std::size_t>(remaining);
        if (std::fwrite(state.block + state.block_start, 1, chunk, output) != chunk)
            return write_failed;
        if (state.watch)
            state.watch(state.block + state.block_start, chunk);
        state.block_start += chunk;
        copied += chunk;
    }
    return copied_all;
}
