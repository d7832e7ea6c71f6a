// Progress on a terminal: one line on standard error, updated in place, once
// the work has taken about a second; never into a pipe or a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct progress_meter {
    bool on = false;          // standard error is a terminal, and progress is wanted
    std::uintmax_t total = 0; // bytes of the work, where known; 0 where not (a stream)
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_shown;
    bool shown = false; // a line is on the terminal
};

// A meter for work of total bytes (0: not known), on where wanted and standard error is a terminal.
progress_meter start_progress(std::uintmax_t total, bool wanted);

// Shows done bytes of the total, the rate and the time left, at most a few times a second.
void show_progress(progress_meter& meter, std::uintmax_t done);

// Ends the line, where one was shown.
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
