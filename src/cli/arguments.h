// Words of a command line read as values, for both programs' front ends:
// the values alone, never the options they belong to.
#pragma once

#include <cstdint>
#include <string>

// What a size or a count read as.
enum class size_reading { read, too_large, not_a_size };

// A positive whole number, of bytes or of pieces; too_large past what a
// uintmax_t holds.
size_reading read_size(const std::string& text, std::uintmax_t& size);

// A size in bytes with the suffixes that GNU split takes: K, M, G, T, P, E
// (and k, m, g, t, p, e) for powers of 1024, KiB, MiB, ... too; KB, MB, GB,
// TB, PB, EB for powers of 1000; or fat32, the largest file FAT32 holds
// (4294967295 bytes). At least 1, and no more than a uintmax_t holds
// (too_large, as every size with Z, Y, R or Q is).
size_reading read_size_with_suffix(const std::string& text, std::uintmax_t& size);

// The largest file FAT32 holds, which -b fat32 names.
constexpr std::uintmax_t fat32_largest = 4294967295U;

// A count of recovery pieces, N, or a share of the pieces, N%, from 1; false otherwise.
bool read_recovery(const std::string& text, std::uint32_t& count, bool& share);
