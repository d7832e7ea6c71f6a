#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// bytes in the unit that fits: 12.3 MiB.
std::string in_units(const double bytes)
{
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes;
    std::size_t unit = 0;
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
    if (line.total > line.done && rate > 0)
        drawn += ", " +
                 std::to_string(static_cast<long long>(static_cast<double>(line.total - line.done) / rate + 0.5)) +
                 " s left";
    std::fprintf(stderr, "\r%s\033[K", drawn.c_str());
    std::fflush(stderr);
}

} // namespace

void complain(const std::string& what) { std::fprintf(stderr, "%s: %s\n", program_name, what.c_str()); }

void complain_about(const std::string& name, const std::string& reason) { complain(shown(name) + ": " + reason); }

void complain_of_error(const std::string& name, const int error) { complain_about(name, reason_of(error)); }

reporter line_printer(const bool on_terminal)
{
    return [on_terminal](const report_line& line) {
        switch (line.kind) {
        case line_kind::message:
            if (line.about.empty())
                complain(line.reason);
            else
                complain_about(line.about, line.reason);
            return;
        case line_kind::named: std::fprintf(stderr, "%s\n", shown(line.about).c_str()); return;
        case line_kind::in_place:
            if (on_terminal)
                std::fprintf(stderr, "\r%s: %s\033[K", shown(line.about).c_str(), line.reason.c_str());
            else
                std::fprintf(stderr, "%s\n", shown(line.about).c_str());
            return;
        case line_kind::in_place_end:
            if (on_terminal)
                std::fputc('\n', stderr);
            return;
        case line_kind::progress: draw_progress(line); return;
        case line_kind::progress_end: std::fputs("\r\033[K", stderr); return;
        }
    };
}

bool say(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain_of_error("standard output", errno);
        return false;
    }
    return true;
}
