// What the POSIX layers share (file_system_posix.cpp, new_file_posix.cpp).
#pragma once

#include <cstdio>

// Hands a descriptor open for writing to an unbuffered C stream (the copy
// loop writes whole blocks of its own), or closes it if that fails. nullptr,
// with errno set, then, and for a descriptor of -1 from a failed open.
std::FILE* writing_stream(int fd);

// Gives from, in folder from_folder, the name to in folder to_folder, never
// replacing a file there: a rename that does not replace, where the file
// system has one; else a second link and the first one gone; else, where
// neither works (exFAT, FAT and other FUSE file systems), to claimed by
// creating it exclusively, then renamed over: never a plain rename, which
// could replace a file that came meanwhile. False, with errno set (EEXIST
// where to is taken), when it cannot be given.
bool rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to);
