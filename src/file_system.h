// The few things that the C++ standard library cannot do: keeping the run
// going when the console's reader leaves, telling a directory from a file,
// telling whether two names reach the same file, truncating a file only after
// that check, and moving bytes without the splitter's block where the system
// can (a copy inside the kernel, a hole kept a hole). Each platform has its
// own .cpp for the first four; the direct moves are Linux's, and every other
// build takes file_system_no_direct.cpp, which leaves all bytes to the block.
#pragma once

#include <cstddef>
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

// Learns what the system can do with the bytes of input, which the splitter
// is about to read from its start; forgets any earlier input. The input must
// be unbuffered, as open_input gives it, so that where it stands is where the
// file's position is.
void start_direct_moves(std::FILE* input);

// Of the next limit bytes of input, how many come before a hole that
// move_directly will keep; limit when no hole lies within them.
std::size_t data_ahead(std::FILE* input, std::size_t limit);

// Moves up to length bytes from where input stands to where piece stands,
// without the caller's block: a hole of the input stays a hole of the piece,
// and data is copied inside the kernel where that is fastest. moved is 0 when
// neither applies here; the caller's block then takes over, and finds the end
// of the input or a failure by itself. False if the piece could not be written.
bool move_directly(std::FILE* piece, std::FILE* input, std::size_t length, std::size_t& moved);
