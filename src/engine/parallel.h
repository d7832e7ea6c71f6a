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
// the work, down to the calling thread alone. A thread is started only for
// each least_a_thread indices, for work so small that starting one costs
// more. False only when not even the calling thread's buffer could be had;
// a task that wants memory (std::bad_alloc) ends the work, and is thrown
// again on the calling thread once every thread has ended.
bool in_parallel(std::size_t count, std::size_t buffer_size,
                 const std::function<void(std::size_t, std::vector<unsigned char>&)>& do_one,
                 std::size_t least_a_thread = 1);

// Calls look_up(index) for every index below count, for work as small as a
// look-up of a name: the first few on the calling thread, timed, and the
// rest on other threads too only where those were slow (a folder not in the
// cache, a network file system) or are many. Measured on Linux 7.3, a cached
// look-up took about 1 microsecond on XFS and tmpfs, and starting and ending
// a thread about 55.
void look_ups_in_parallel(std::size_t count, const std::function<void(std::size_t)>& look_up);
