// The few things that the C++ standard library cannot do: keeping the run
// going when the console's reader leaves, telling a directory from a file,
// telling whether two names reach the same file, and truncating a file only
// after that check. Each platform has its own .cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

// Device and file number: equal for two names of the same file.
using file_identity = std::pair<std::uintmax_t, std::uintmax_t>;

// Makes a console write that finds no reader fail instead of ending the
// process, so the split finishes whoever reads its messages.
void keep_running_without_reader();

// Opens name for reading raw bytes, unbuffered (the splitter reads in large
// blocks of its own). nullptr when it cannot be opened or is a directory.
std::FILE* open_input(const std::string& name);

// False if the identity of the open file cannot be had.
bool identify(std::FILE* file, file_identity& identity);

// Creates name, or opens and truncates it, for writing raw bytes, unbuffered.
// A name that reaches the input is refused before anything is truncated.
// nullptr when it cannot be had.
std::FILE* create_piece(const std::string& name, const file_identity& input);
