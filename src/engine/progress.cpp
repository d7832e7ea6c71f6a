/*
 * Paces progress lines for long work: a meter is started, fed the running count of bytes, then
 * ended, and threads sharing one meter report through add_progress.
 */
#include "progress.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

constexpr auto quiet_for = std::chrono::seconds(1);
constexpr auto between_lines = std::chrono::milliseconds(200);

} // namespace

progress_meter start_progress(const std::uintmax_t total, const bool wanted, const reporter& out)
{
    progress_meter meter;
    meter.on = wanted;
    meter.out = out;
    meter.total = total;
    meter.start = meter.last_shown = std::chrono::steady_clock::now();
    return meter;
}

void show_progress(progress_meter& meter, const std::uintmax_t done)
{
    if (!meter.on)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Work done within a second shows nothing; after that the first line is due at once, later
    // ones 200 ms apart or more.
    if (now - meter.start < quiet_for || (meter.shown && now - meter.last_shown < between_lines))
        return;
    meter.last_shown = now;
    meter.shown = true;
    const double seconds = std::chrono::duration<double>(now - meter.start).count();
    meter.out({line_kind::progress, "", "", done, meter.total, seconds});
}

void end_progress(progress_meter& meter)
{
    // With no line shown there is none to end, and a second call does nothing.
    if (meter.shown)
        meter.out({line_kind::progress_end, "", ""});
    meter.shown = false;
}

void add_progress(shared_progress* progress, const std::uintmax_t bytes)
{
    if (progress == nullptr || !progress->meter.on)
        return;
    // Counted before the lock is tried, so a thread that finds another drawing skips only the
    // line, not its bytes.
    const std::uintmax_t done = progress->done += bytes;
    const std::unique_lock<std::mutex> drawing(progress->drawing, std::try_to_lock);
    if (drawing.owns_lock())
        show_progress(progress->meter, done);
}
