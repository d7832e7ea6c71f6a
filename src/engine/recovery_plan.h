// How a split's pieces are cut and its recovery pieces made, chosen in one
// place from the input and what was asked: none; with the cut, in the pass
// that sums a file's pieces back from memory; as a stream goes by, its rows
// held in memory; or afterwards, from the pieces read back.
#pragma once

#include "file_system.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class recovery_way { none, with_the_cut, as_it_goes, afterwards };

// What a split is asked for: so many recovery pieces, or with share so many
// in a hundred of its pieces.
struct recovery_asked {
    std::uint32_t count = 0;
    bool share = false;
};

struct recovery_plan {
    bool cut_at_once = false; // a file's pieces all cut at once, on every core
    recovery_way way = recovery_way::none;
    std::size_t pieces = 0;             // where known before the split: a file's; else 0
    std::size_t rows = 0;               // the same
    std::string said;                   // why a stream's rows are made afterwards, in words, where the split tells it
    std::optional<report_line> refusal; // more rows than the set may have: why, to be told before anything is written
};

// The plan for splitting input (as facts tell; a stream where
// from_standard_input or not regular) into pieces of piece_size bytes named
// from prefix, which a refusal is about.
recovery_plan plan_split_recovery(const std::string& prefix, const file_facts& input, bool from_standard_input,
                                  std::uintmax_t piece_size, recovery_asked asked);
