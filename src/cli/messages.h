// How the programs speak: every message on standard error as
// "PROGRAM: NAME: reason".
#pragma once

#include "report.h"
#include "words.h"

#include <string>

// The name every message starts with: the program's own, defined once beside its main.
extern const char* const program_name;

// Says what on standard error, as "PROGRAM: what".
void complain(const std::string& what);

// Says on standard error what is wrong with the file name.
void complain_about(const std::string& name, const std::string& reason);

// The same, with the reason that the system gives for error.
void complain_of_error(const std::string& name, int error);

// What prints each line the engine tells, worded as its kind asks; a line
// drawn in place is drawn so only where on_terminal (standard error is one).
reporter line_printer(bool on_terminal);

// Writes text on standard output, at once. False, having said why, when it cannot.
bool say(const std::string& text);
