// Work shared out among the threads that this process may run on.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// How many threads may each hold a file open at once beside the files_held
// that the process holds: as many as the process may run on, fewer where
// the limit on open files asks it, and at least one.
std::size_t threads_for_files(std::size_t files_held);

// Calls do_one(index, buffer) for every index below count, on as many
// threads as threads_for_files(0) gives (and no more than there is work for),
// each free to hold a file open,
// each with a buffer of its own of buffer_size bytes: memory does not grow
// with count. Where a thread cannot be made, the threads that could be do
// the work, down to the calling thread alone. False only when not even the
// calling thread's buffer could be had.
bool in_parallel(std::size_t count, std::size_t buffer_size,
                 const std::function<void(std::size_t, std::vector<unsigned char>&)>& do_one);
