// The sums that tell which stretches of a piece or of a recovery piece are
// damaged: SHA-256 (recovery pieces of versions 2 and 3) or XXH3-128
// (version 4), through libxxhash (xxhash_stretch_sum.cpp), whose AVX2 or
// AVX-512 code is chosen at run time where the processor has it: fast
// enough to be made while the bytes are read. They only locate damage; a
// piece is held to its SHA-256 whole before it is called whole.
#pragma once

#include "digest.h"

#include <array>
#include <cstddef>

enum class stretch_kind { sha256, xxh3 };

// A stretch's sum: SHA-256's 32 bytes, or XXH3-128's 16 (in their canonical,
// big-endian order) and 16 zeros.
using stretch_sum = sha256_sum;

// The bytes of a stretch sum of kind in a recovery piece's header or index.
constexpr std::size_t stretch_sum_size(const stretch_kind kind) { return kind == stretch_kind::xxh3 ? 16 : 32; }

// A stretch sum being made; nullptr when none can be started.
struct stretch_sum_state;
stretch_sum_state* start_stretch(stretch_kind kind);

// Adds size bytes. False when the library fails.
bool add_to_stretch(stretch_sum_state* state, const void* bytes, std::size_t size);

// Ends the sum into sum and frees state. False when the library fails.
bool finish_stretch(stretch_sum_state* state, stretch_sum& sum);

// The sum of size bytes in memory. False when the library fails.
bool stretch_sum_of(stretch_kind kind, const void* bytes, std::size_t size, stretch_sum& sum);
