// The command line of both front ends, read by one table of their options
// through getopt_long: options before, between and after the operands, a
// short option's value joined to it or the next word, a long option's after
// = or as the next word, any unique start of a long option's name, -- to end
// the options, and - as an operand.
#pragma once

#include <functional>
#include <string>
#include <vector>

// An option: its long name (without --), its letter (0: none), whether it takes a value.
struct option_rule {
    const char* name;
    char letter;
    bool takes_value;
};

// What a program's command line reads as: its options, and its words for
// --help; --version says the program's name and the version CMake gives.
struct command_line_rules {
    std::vector<option_rule> options; // --help, -h and --version are every program's, beside them
    std::string usage;                // the start of --help, -h, on standard output
    std::string help;                 // the rest of it
};

// Reads argv by rules: each option given goes to take(its long name, its
// value, the option as the word gave it), which says -1 to go on or the
// status to end with (having said why); operands in order into operands.
// -1 where the command line was read through; else the status to exit with:
// 0 after --help or --version, 2 after a usage error (said, with the line that names --help),
// or take's own.
int read_command_line(
    int argc, char** argv, const command_line_rules& rules, std::vector<std::string>& operands,
    const std::function<int(const std::string& name, const std::string& value, const std::string& as_given)>& take);

// Says a usage error on standard error, then the line that names --help; the status 2.
int usage_error(const std::string& what);
