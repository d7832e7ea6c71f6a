// What the Windows layers share (file_system_windows.cpp, new_file_windows.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <windows.h>

// A name as the wide-character calls take it: UTF-8 where its bytes are valid
// UTF-8, which current editors write, else the ANSI code page of older ones.
std::wstring wide_name(const std::string& name);

// Sets errno to what it would say of the last failed call, for the messages that name it.
void set_errno_from_last_error();

// Hands the handle to an unbuffered C stream in binary mode (the copy loop
// moves whole blocks of its own), or closes it if that fails.
std::FILE* stream_of(HANDLE handle, int flags, const char* mode);
