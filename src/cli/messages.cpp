/*
 * Writes messages and progress to standard error and plain output to standard output. The
 * complaining functions build on one another, down to the one that puts the program's name first.
 * line_printer returns a closure that words each line by its kind and remembers what is drawn on
 * the terminal, so that a message neither runs into it nor leaves progress behind.
 */
#include "messages.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// bytes in the unit that fits: 12.3 MiB.
std::string in_units(const double bytes)
{
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes;
    std::size_t unit = 0;
    // 1536 becomes 1.5 KiB; past the last unit a value just grows in PiB.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The progress line: done bytes of the total, the rate and the time left.
void draw_progress(const report_line& line)
{
    const double rate = static_cast<double>(line.done) / line.seconds;
    std::string drawn = in_units(static_cast<double>(line.done));
    if (line.total > 0)
        drawn += " of " + in_units(static_cast<double>(line.total));
    drawn += ", " + in_units(rate) + "/s";
    // Adding 0.5 before the cast rounds to the nearest second: 50 bytes left at 20 a second is
    // 2.5, shown as 3.
    if (line.total > line.done && rate > 0)
        drawn += ", " +
                 std::to_string(static_cast<long long>(static_cast<double>(line.total - line.done) / rate + 0.5)) +
                 " s left";
    // \r goes back to the line's start, and \033[K clears what a longer earlier drawing left
    // there.
    std::fprintf(stderr, "\r%s\033[K", drawn.c_str());
    std::fflush(stderr);
}

} // namespace

void complain(const std::string& what) { std::fprintf(stderr, "%s: %s\n", program_name, what.c_str()); }

void complain_about(const std::string& name, const std::string& reason) { complain(shown(name) + ": " + reason); }

void complain_of_error(const std::string& name, const int error) { complain_about(name, reason_of(error)); }

reporter line_printer(const bool on_terminal)
{
    // What is drawn on the terminal's last line now, which a message ends first.
    enum class drawn { nothing, in_place, progress };
    // Shared, so that copies of the closure keep one state, which outlives this call.
    auto now = std::make_shared<std::atomic<drawn>>(drawn::nothing); // progress is drawn from reading threads
    return [on_terminal, now](const report_line& line) {
        const bool ends_drawn = line.kind == line_kind::message || line.kind == line_kind::named;
        // An in-place line is kept and ended by a newline; a progress line is wiped for the
        // message to take its place.
        if (ends_drawn && *now == drawn::in_place)
            std::fputc('\n', stderr);
        else if (ends_drawn && *now == drawn::progress)
            std::fputs("\r\033[K", stderr);
        if (ends_drawn)
            *now = drawn::nothing;
        switch (line.kind) {
        case line_kind::message: {
            const std::string reason = line.hint.empty() ? line.reason : line.reason + "; " + line.hint;
            if (line.about.empty())
                complain(reason);
            else
                complain_about(line.about, reason);
            return;
        }
        case line_kind::named: std::fprintf(stderr, "%s\n", shown(line.about).c_str()); return;
        case line_kind::in_place:
            if (on_terminal) {
                std::fprintf(stderr, "\r%s: %s\033[K", shown(line.about).c_str(), line.reason.c_str());
                *now = drawn::in_place;
            } else
                std::fprintf(stderr, "%s\n", shown(line.about).c_str());
            return;
        case line_kind::in_place_end:
            // A message in between has already ended the line and reset the state; a second
            // newline would leave a blank line.
            if (on_terminal && *now == drawn::in_place)
                std::fputc('\n', stderr);
            *now = drawn::nothing;
            return;
        case line_kind::progress:
            draw_progress(line);
            *now = drawn::progress;
            return;
        case line_kind::progress_end:
            if (*now == drawn::progress)
                std::fputs("\r\033[K", stderr);
            *now = drawn::nothing;
            return;
        }
    };
}

bool say(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Output is buffered, so a failed write may show only at the flush; ferror also catches one
    // that failed before it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain_of_error("standard output", errno);
        return false;
    }
    return true;
}
