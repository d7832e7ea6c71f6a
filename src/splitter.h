// Naming of the pieces and the loop that copies the input into them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Pieces begun so far; the first piece is number 1.
extern std::int32_t piece_number;

// Name of the current piece: output_prefix, the number in at least four digits, ".pvx".
extern std::string piece_name;

// Raises piece_number, composes piece_name and announces it. False, with
// nothing changed or written, when piece_number is already at its top.
bool next_piece_name();

// Copies input, from where it stands to its end, into pieces of
// settings.max_length bytes (which must be at least 1), announcing each one,
// and ends the console output with the result. The caller closes input.
void split_input(std::FILE* input);
