// libFuzzer target: any bytes as a list of sums, the first byte choosing the
// size of the blocks the rest is taken in. The reader must not crash, must
// read the same lines whatever the blocks, and every line it takes must be
// written again (list_line) as a line it reads as the same name and sum.
#include "sum_list.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(const bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Reads text in blocks of block bytes, as a list file is read.
list_fault read_in_blocks(const char* text, const std::size_t size, const std::size_t block, list_reading& reading)
{
    for (std::size_t at = 0; at < size; at += block)
        if (const list_fault fault = take_list_text(reading, text + at, std::min(block, size - at));
            fault != list_whole)
            return fault;
    return end_list_text(reading);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t block = std::size_t{data[0]} + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    list_reading at_once;
    list_reading in_blocks;
    const list_fault fault = read_in_blocks(text, size - 1, size, at_once);
    require(read_in_blocks(text, size - 1, block, in_blocks) == fault, "the blocks change whether the list is read");
    require(at_once.line_number == in_blocks.line_number, "the blocks change the line a fault is told at");
    require(at_once.sums.size() == in_blocks.sums.size(), "the blocks change the lines taken");
    for (std::size_t i = 0; i < at_once.sums.size(); ++i)
        require(at_once.sums[i].name == in_blocks.sums[i].name && at_once.sums[i].sum == in_blocks.sums[i].sum,
                "the blocks change a line's name or sum");
    for (const listed_sum& listed : at_once.sums) {
        std::string line = list_line(listed.sum, listed.name);
        require(!line.empty() && line.back() == '\n', "a line written ends in a line feed");
        line.pop_back();
        listed_sum again;
        require(read_list_line(line, again), "a line written is read");
        require(again.sum == listed.sum, "a line written gives the sum back");
        require(again.name == listed.name, "a line written gives the name back");
    }
    return 0;
}
