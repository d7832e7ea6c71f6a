/*
 * Turns error numbers, file names and counts into words for messages. A name goes through
 * needs_quoting first and comes back untouched unless that scan finds a reason to quote it.
 * Otherwise shown walks it again with the same utf8_length and is_control tests, so both passes
 * agree on which bytes need an escape.
 */
#include "words.h"

#include "file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The length of the UTF-8 character that starts at text[at], 0 where none
// does: a stray, overlong or surrogate sequence, or one cut short.
std::size_t utf8_length(const std::string& text, const std::size_t at)
{
    const auto byte = [&text](const std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned int low = 0x80;
    unsigned int high = 0xBF;
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, and leads above F4 would pass U+10FFFF, so they
    // fall through to 0, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte alone rules out the bad ranges: E0 80 would be overlong, and ED A0 would
        // begin the surrogate U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to length - 1 bytes past at.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned int next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

bool is_control(const unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// An empty name, inner blanks or a quote mark alone need no quoting: it's stays it's.
bool needs_quoting(const std::string& name)
{
    // Blanks that start or end it are lost in a message: "names p0001.pvx  , which".
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
        return true;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_length(name, at);
        if (length == 0 || is_control(static_cast<unsigned char>(name[at])))
            return true;
        at += length;
    }
    return false;
}

// A byte that no quotes can show, as $'...' shows it.
std::string escaped(const unsigned char byte)
{
    switch (byte) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case 0x1B: return "\\E";
    default: break;
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    return octal;
}

} // namespace

std::string reason_of(const int error)
{
    switch (error) {
    case not_as_looked_up: return "changed since it was looked up";
    case not_its_own: return "a symbolic link, or one of several names of its file";
    case being_written: return "still being written by another program";
    case held_by_another: return "held by another program";
    case 0: return "failed, and the system gave no reason"; // never "Success"
    default: return std::strerror(error);
    }
}

std::string shown(const std::string& name)
{
    if (!needs_quoting(name))
        return name;
    std::string quoted;
    bool in_quotes = false;
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        const std::size_t length = utf8_length(name, at);
        if (length == 0 || is_control(byte)) {
            // An escape closes any open quotes and ends with none open, so a, line end, tab, b
            // becomes 'a'$'\n'$'\t''b'.
            quoted += (in_quotes ? "'$'" : "$'") + escaped(byte) + "'";
            in_quotes = false;
            // Only one byte is passed, so what follows a broken lead is judged afresh: E2 then A
            // gives $'\342''A'.
            ++at;
            continue;
        }
        if (!in_quotes)
            quoted += '\'';
        in_quotes = true;
        // Single quotes cannot hold their own mark, so they are closed, an escaped mark is added
        // and they reopen; in_quotes stays true.
        if (byte == '\'')
            quoted += "'\\''";
        else
            quoted.append(name, at, length);
        at += length;
    }
    if (in_quotes)
        quoted += '\'';
    return quoted;
}

std::string shown_run(const std::string& first, const std::string& last)
{
    return first == last ? shown(first) : shown(first) + " to " + shown(last);
}

// Zero takes the plural too.
std::string pieces_word(const std::size_t count) { return count == 1 ? "piece" : "pieces"; }
