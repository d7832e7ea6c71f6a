// The run's settings and the reader of "parvex.txt".
#pragma once

#include <cstdint>
#include <string>

struct Settings {
    std::string input_name;          // file to split; at most 256 characters, no whitespace
    std::int32_t max_length = 10000; // bytes per piece
    std::string output_prefix;       // start of every piece's name; at most 256 characters
};

// Filled once by read_settings, read-only afterwards.
extern Settings settings;

// Reads "parvex.txt" from the working directory into settings and echoes the
// three values. A missing file or line leaves the fields as they were.
void read_settings();
