// How the engine's programs speak: every message on standard error as
// "PROGRAM: NAME: reason", formed here, on the main thread.
#pragma once

#include <cstddef>
#include <string>

// The name every message starts with: the program's own, defined once beside its main.
extern const char* const program_name;

// Says what on standard error, as "PROGRAM: what".
void complain(const std::string& what);

// Says on standard error what is wrong with the file name.
void complain_about(const std::string& name, const std::string& reason);

// The same, with the reason that the system gives for error.
void complain_of_error(const std::string& name, int error);

// The system's words for error. Only the main thread asks for them.
std::string reason_of(int error);

// name as a message shows it: as it is, or, where it holds a line end, a
// control character or bytes that are no UTF-8, quoted as a shell reads it
// back ('a'$'\n''b'), so that one line of a message is one message.
std::string shown(const std::string& name);

// A run of files named first to last, as a message shows it: "A", or "A to B".
std::string shown_run(const std::string& first, const std::string& last);

// "piece" or "pieces", as count asks.
std::string pieces_word(std::size_t count);

// Writes text on standard output, at once. False, having said why, when it cannot.
bool say(const std::string& text);
