// The list of the pieces' sums: its name, its lines in the forms that
// sha256sum writes and reads, and the sums of many files or ranges at once,
// on every core.
#pragma once

#include "digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The list beside the pieces of prefix: PREFIX.sha256; where the prefix names
// no file of its own (it is empty, or ends in a folder separator), pvx.sha256
// in its folder.
std::string list_name(const std::string& prefix);

// The name of a file without its folder: what a list names it by.
std::string file_name_of(const std::string& path);

struct listed_sum {
    std::string name; // as the line gives it, without a leading ./
    sha256_sum sum{};
};

// Reads the list name: lines of 64 hex digits (either case), two blanks or a
// blank and *, and a name; or SHA256 (NAME) = HEX, as sha256sum --tag writes
// them; line ends LF or CR LF. False, with the reason in error, when it
// cannot be read or a line is none of these.
bool read_list(const std::string& name, std::vector<listed_sum>& lines, std::string& error);

// A line as sha256sum writes it: 64 lower-case hex digits, two blanks, the name, a line feed.
std::string list_line(const sha256_sum& sum, const std::string& name);

// Reads length bytes of file from offset on into the sum, through buffer;
// got is how many there were (fewer at its end). False, with errno set
// (0 when the library failed), when reading or summing fails.
bool sum_of_range(std::FILE* file, std::uintmax_t offset, std::uintmax_t length, std::vector<unsigned char>& buffer,
                  sha256_sum& sum, std::uintmax_t& got);

// Calls sum_one(index, buffer) for every index below count, on as many threads
// as the machine has cores (and no more than count), each with one buffer of
// its own: memory does not grow with the number of sums or their sizes.
void in_parallel(std::size_t count, const std::function<void(std::size_t, std::vector<unsigned char>&)>& sum_one);
