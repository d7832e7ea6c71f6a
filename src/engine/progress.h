// Progress, told as it goes once the work has taken about a second, a few
// times a second: the front end draws it, where standard error is a terminal.
#pragma once

#include "report.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct progress_meter {
    bool on = false;          // progress is wanted
    reporter out;             // where it is told
    std::uintmax_t total = 0; // bytes of the work, where known; 0 where not (a stream)
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_shown;
    bool shown = false; // a line is on the terminal
};

// A meter for work of total bytes (0: not known), on where wanted, told to out.
progress_meter start_progress(std::uintmax_t total, bool wanted, const reporter& out);

// Shows done bytes of the total, the rate and the time left, at most a few times a second.
void show_progress(progress_meter& meter, std::uintmax_t done);

// Tells that the line is to go, where one was shown.
void end_progress(progress_meter& meter);

// A meter that many threads add the bytes they read to; the line is drawn by
// one of them at a time. Ended on the thread that started it, before anything
// else is said.
struct shared_progress {
    progress_meter meter;
    std::atomic<std::uintmax_t> done{0};
    std::mutex drawing;
};

// Adds bytes to what progress has done, where there is a progress: nullptr is none.
void add_progress(shared_progress* progress, std::uintmax_t bytes);
