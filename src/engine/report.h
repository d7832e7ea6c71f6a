// What the engine tells, as values the front end words and prints: each
// command returns its messages in its answer, and hands the lines drawn as
// it goes (progress, -v) to a reporter, on the main thread but for progress,
// which the threads that read hand over one at a time. It prints nothing.
#pragma once

#include "words.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class line_kind {
    message,      // what is wrong, or what was done: "about: reason", or the reason alone
    named,        // a file the command names as it goes (-v): about alone
    in_place,     // how far the work is, at a file (-v): a terminal redraws "about: reason"; elsewhere about alone
    in_place_end, // the end of those lines
    progress,     // how far the work is, in bytes done of total (0: not known), after seconds
    progress_end, // the progress line is to go, before anything else is said
};

struct report_line {
    line_kind kind = line_kind::message;
    std::string about;        // a file's name, as it is; empty where the line is about the run
    std::string reason;       // what is wrong with it, what was done, or how far it is
    std::uintmax_t done = 0;  // of progress: the bytes done,
    std::uintmax_t total = 0; // of how many
    double seconds = 0;       // in this long
    std::string hint{};       // of a message: what would mend it, where anything would
};

// Where the lines go.
using reporter = std::function<void(const report_line&)>;

// What a command that writes files came to: done, with the line that says
// what it did, for standard output; or not. lines are what it found and
// why it stopped, in order, for the caller to tell.
struct verdict {
    bool done = false;
    std::string report;
    std::vector<report_line> lines{};
};

// What a look at the pieces found: how many are not whole, and the lines,
// in order, that name each of them and say what they come to.
struct findings {
    std::size_t bad = 0;
    std::vector<report_line> lines;
    std::size_t unread = 0; // of bad: those that could not be read, so neither known whole nor damaged
};

// Where the lines of one command's work go: those drawn as it goes (the
// progress, the -v lines) to out at once; its messages into kept, in order,
// for its answer. Both must outlive the work.
inline reporter keeping_messages(const reporter& out, std::vector<report_line>& kept)
{
    return [&out, &kept](const report_line& line) {
        if (line.kind == line_kind::message)
            kept.push_back(line);
        else
            out(line);
    };
}

// Tells each of lines, in order.
inline void tell_all(const reporter& out, const std::vector<report_line>& lines)
{
    for (const report_line& line : lines)
        out(line);
}

// A message: what is wrong with the file name (or with the run, where it is empty).
inline report_line message_about(const std::string& name, const std::string& reason)
{
    return {line_kind::message, name, reason};
}

// A message with a hint: what would mend what reason says is wrong with name.
inline report_line hinted_about(const std::string& name, const std::string& reason, const std::string& hint)
{
    report_line line = message_about(name, reason);
    line.hint = hint;
    return line;
}

// The same, with the reason that the system gives for error.
inline report_line error_about(const std::string& name, const int error)
{
    return message_about(name, reason_of(error));
}

// Whether no refusal came: the refusal, where one did, told to out.
inline bool allowed(const reporter& out, const std::optional<report_line>& refusal)
{
    if (refusal)
        out(*refusal);
    return !refusal;
}

// Tells what, about the run as a whole.
inline void tell(const reporter& out, const std::string& what) { out(message_about("", what)); }

// Tells what is wrong with the file name.
inline void tell_about(const reporter& out, const std::string& name, const std::string& reason)
{
    out(message_about(name, reason));
}

// The same, with the reason that the system gives for error.
inline void tell_error(const reporter& out, const std::string& name, const int error) { out(error_about(name, error)); }
