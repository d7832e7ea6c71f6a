/*
 * Draws a single status line on standard error from a running byte count. A meter is started once,
 * fed the count as work goes on, and ended to wipe the line. Threads sharing one add to an atomic
 * count, and whichever gets the mutex draws.
 */
#include "progress.h"

#include "file_system.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

constexpr auto quiet_for = std::chrono::seconds(1);
constexpr auto between_lines = std::chrono::milliseconds(200);

// bytes in the unit that fits: 12.3 MiB.
std::string in_units(const double bytes)
{
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes;
    std::size_t unit = 0;
    // Stops at PiB, however large the value; 1536 becomes 1.5 KiB, while 1023 stays in whole
    // bytes.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

} // namespace

progress_meter start_progress(const std::uintmax_t total, const bool wanted)
{
    progress_meter meter;
    meter.on = wanted && is_terminal(stderr);
    meter.total = total;
    meter.start = meter.last_shown = std::chrono::steady_clock::now();
    return meter;
}

void show_progress(progress_meter& meter, const std::uintmax_t done)
{
    if (!meter.on)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Past this test at least a second has gone by, so the rate below never divides by zero.
    if (now - meter.start < quiet_for || (meter.shown && now - meter.last_shown < between_lines))
        return;
    meter.last_shown = now;
    meter.shown = true;
    const double seconds = std::chrono::duration<double>(now - meter.start).count();
    const double rate = static_cast<double>(done) / seconds;
    std::string line = in_units(static_cast<double>(done));
    if (meter.total > 0)
        line += " of " + in_units(static_cast<double>(meter.total));
    line += ", " + in_units(rate) + "/s";
    // total > done keeps the unsigned subtraction from wrapping, and skips an unknown total of 0.
    // Adding 0.5 rounds: 7.5 s gives 8.
    if (meter.total > done && rate > 0)
        line += ", " + std::to_string(static_cast<long long>(static_cast<double>(meter.total - done) / rate + 0.5)) +
                " s left";
    // Erasing to the line's end removes what a longer line left.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
}

void end_progress(progress_meter& meter)
{
    if (meter.shown)
        std::fputs("\r\033[K", stderr);
    meter.shown = false;
}

void add_progress(shared_progress* progress, const std::uintmax_t bytes)
{
    if (progress == nullptr || !progress->meter.on)
        return;
    const std::uintmax_t done = progress->done += bytes;
    // A thread that finds another drawing goes back to its work without waiting; its bytes are
    // already counted.
    const std::unique_lock<std::mutex> drawing(progress->drawing, std::try_to_lock);
    if (drawing.owns_lock())
        show_progress(progress->meter, done);
}
