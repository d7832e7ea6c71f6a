// Where the system offers no direct moves, every byte goes through the copy
// loop's block: builds for other systems, and the block-only build that the
// benchmark compares with.
#include "file_system.h"

direct_moves start_direct_moves(std::FILE* /*input*/, const file_facts& /*facts*/) { return {}; }

std::size_t data_ahead(direct_moves& /*moves*/, std::FILE* /*input*/, const std::size_t limit) { return limit; }

bool may_move_directly(const direct_moves& /*moves*/, std::size_t /*length*/) { return false; }

bool move_directly(direct_moves& /*moves*/, std::FILE* /*output*/, std::FILE* /*input*/, std::size_t /*length*/,
                   std::size_t& moved)
{
    moved = 0;
    return true;
}
