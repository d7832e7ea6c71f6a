#include "splitter.h"

#include "file_system.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

std::int32_t piece_number = 0;
std::string piece_name;

namespace {

// Bytes move from the input to the pieces through this one block, so memory
// does not grow with the input or the piece size.
constexpr std::size_t block_size = std::size_t{256} * 1024;
alignas(4096) char block[block_size]; // page-aligned, as the kernel copies fastest
std::size_t block_start = 0; // block[block_start, block_end) is read but not yet written
std::size_t block_end = 0;

// What ended the filling of a piece.
enum fill_result { piece_full, input_ended, read_failed, write_failed };

// Copies up to settings.max_length bytes of input into piece.
fill_result fill_piece(std::FILE* piece, std::FILE* input)
{
    auto remaining = static_cast<std::size_t>(settings.max_length);
    while (remaining > 0) {
        std::size_t available = block_end - block_start;
        if (available == 0) {
            // Nothing read ahead: the system may move the next bytes itself.
            std::size_t moved = 0;
            if (!move_directly(piece, input, remaining, moved))
                return write_failed;
            if (moved > 0) {
                remaining -= moved;
                continue;
            }
        }
        // Top the block up when it cannot finish this piece, so a piece that
        // fits in a block goes out in one write; stop before a hole, which
        // move_directly keeps.
        if (available < remaining && !std::feof(input) && !std::ferror(input)) {
            std::memmove(block, block + block_start, available);
            available += std::fread(block + available, 1, data_ahead(input, block_size - available), input);
            block_start = 0;
            block_end = available;
        }
        if (available == 0)
            return std::ferror(input) ? read_failed : input_ended;
        const std::size_t chunk = available < remaining ? available : remaining;
        if (std::fwrite(block + block_start, 1, chunk, piece) != chunk)
            return write_failed;
        block_start += chunk;
        remaining -= chunk;
    }
    return piece_full;
}

} // namespace

bool next_piece_name()
{
    if (piece_number == std::numeric_limits<std::int32_t>::max())
        return false;
    ++piece_number;
    const std::string digits = std::to_string(piece_number);
    piece_name = settings.output_prefix;
    if (digits.size() < 4)
        piece_name.append(4 - digits.size(), '0');
    piece_name += digits;
    piece_name += ".pvx";
    std::printf("output file:%s\n", piece_name.c_str());
    return true;
}

void split_input(std::FILE* input)
{
    std::puts("start.");
    std::fflush(stdout);
    block_start = block_end = 0; // nothing carried over from an earlier input
    file_identity input_identity;
    if (!identify(input, input_identity)) {
        std::fputs("can't read.", stdout);
        return;
    }
    start_direct_moves(input);
    for (;;) {
        if (!next_piece_name()) {
            std::fputs("too many pieces.", stdout);
            return;
        }
        std::FILE* piece = create_piece(piece_name, input_identity);
        if (piece == nullptr) {
            std::printf("can't open %s.", piece_name.c_str());
            return;
        }
        const fill_result filled = fill_piece(piece, input);
        const bool closed = std::fclose(piece) == 0; // a piece is complete only if this holds too
        if (filled == read_failed) {
            std::fputs("can't read.", stdout);
            return;
        }
        if (filled == write_failed || !closed) {
            std::printf("can't write %s.", piece_name.c_str());
            return;
        }
        if (filled == input_ended) {
            std::fputs("ok.\n", stdout);
            return;
        }
    }
}
