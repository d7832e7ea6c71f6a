// What the POSIX layers share (file_system_posix.cpp, new_file_posix.cpp).
#pragma once

#include <cstdio>

// Hands a descriptor open for writing to an unbuffered C stream (the copy
// loop writes whole blocks of its own), or closes it if that fails. nullptr,
// with errno set, then, and for a descriptor of -1 from a failed open.
std::FILE* writing_stream(int fd);
