// The copy loop of the three programs: bytes from where one input stands to an
// output, through one block of memory that the caller's state holds, with the
// platform's direct moves taking what they can do better.
#pragma once

#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// Sees every byte that the copy loop writes, in order, right after its write.
using copy_watch = std::function<void(const char* bytes, std::size_t size)>;

// Bytes move through this one block, so memory does not grow with the input
// or the length asked for.
constexpr std::size_t copy_block_size = std::size_t{256} * 1024;

// A copy loop's state, for one input after another; its caller's to hold.
struct copy_state {
    alignas(4096) char block[copy_block_size]; // page-aligned, as the kernel copies fastest
    std::size_t block_start = 0;               // block[block_start, block_end) is read but not yet written
    std::size_t block_end = 0;
    bool holding = false;                   // whole small inputs are held in the block
    std::size_t held = 0;                   // block[0, held): copied, held for a later write
    std::uintmax_t input_taken = 0;         // bytes of the input read or moved so far
    std::uintmax_t input_end = UINTMAX_MAX; // no more than this many are taken
    copy_watch watch;                       // sees every byte written, when set
    direct_moves moves;                     // of the input
};

// Makes the copy loop start on input, which stands at its first byte and is
// as facts tell: forgets any earlier input and whatever was read ahead of it.
// A watch sees the bytes that go through the block; with block_only, that is
// every byte: none is moved directly, and holes are read as the zeros they hold.
void start_copy(copy_state& state, std::FILE* input, const file_facts& facts, copy_watch watch = {},
                bool block_only = false);

// Makes the copy loop take no more than size bytes of the input that
// start_copy began: for an input whose size is known (a piece), so that its
// end is found without a read that meets it.
void stop_copy_at(copy_state& state, std::uintmax_t size);

// What ended a copy_bytes.
enum copy_result { copied_all, input_ended, read_failed, write_failed };

// Copies up to length bytes from where input stands to output, through the
// block (bytes read ahead stay there for the next call), or inside the system
// where it can move them better. copied is the number of bytes that reached
// output in this call, or are held for it (state.held).
copy_result copy_bytes(copy_state& state, std::FILE* output, std::FILE* input, std::uintmax_t length,
                       std::uintmax_t& copied);

// With hold set, copy_bytes keeps a whole input of length bytes that fits in
// the block behind those held before it, where no watch sees its bytes and
// none would be moved directly, and writes them all once the next does not
// fit: many small inputs then go out in few writes. Drops what is held.
void hold_small_inputs(copy_state& state, bool hold);

// Writes what copy_bytes holds to output; false if it could not be written.
bool write_held_bytes(copy_state& state, std::FILE* output);
