// Test helpers for the joiner: sets made by the built splitter, its messages, and (on POSIX)
// a joiner started by hand, for the tests that signal it or give it an
// unusual standard output.
#pragma once

#include "scratch.h"

#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#endif

// Splits input into pieces of size named from prefix with the built splitter, as a user would.
void split(const std::string& input, int size, const std::string& prefix = "part");

// A line of the joiner on standard error.
std::string message(const std::string& text);

// file-parvex-split with the given arguments, in the working folder, and a line of it on standard error.
Outcome run_split(const std::vector<std::string>& arguments);
std::string split_message(const std::string& text);

#ifndef _WIN32
// Runs command in the working folder through the shell, as a user types it.
Outcome run_shell(const std::string& command);
#endif

// What a command run as another user than the pieces' owner says of writers, of piece 1 of prefix.
std::string writers_unknown(const std::string& prefix = "part");

// What a join or check without a list of sums says at its end.
std::string no_list(const std::string& prefix = "part");

// What sizes cannot tell apart, and the ways out, for a set of prefix "part"
// that would end at piece last.
std::string remedies(int last);

// The refusal, without a list, of piece last, short by why_last, that another piece follows.
std::string followed(int last, const std::string& why_last);

// The refusal, without a list, of a set with the pieces missing (named as
// the message names them) in front of pieces first to last of prefix "part".
std::string gap(const std::string& missing, int first, int last);

#ifndef _WIN32
// A file system of its own (a tmpfs of size, root only), mounted on folder
// for a test and gone with it.
struct small_file_system {
    std::string where;
    bool mounted = false;
    small_file_system(const std::string& folder, const char* size);
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    ~small_file_system();
};

// Fills the file system that holds folder, to its last block, with a file named name.
void fill(const std::string& folder, const std::string& name);

// Splits an input of total bytes, a hole but for one MiB of data at data_at,
// into pieces of piece_size with the built splitter.
void split_sparse(long long total, long long data_at, int piece_size);

// How a joiner is started beside its arguments: the signals ignored as a
// caller (nohup, a background job) may leave them, and NAME=VALUE settings
// added to its environment.
// A resource limit (RLIMIT_NOFILE, RLIMIT_NPROC, ...) and user, when not 0,
// are set in the child before the joiner (program) starts. A descriptor of -1 for
// standard output or error leaves it closed.
struct Start {
    std::vector<int> ignored_signals;
    std::vector<std::string> environment;
    std::vector<std::pair<decltype(RLIMIT_NOFILE), rlim_t>> limits;
    unsigned int user = 0;
    std::string program = FILE_PARVEX_JOIN_PATH; // a copy of the joiner, where another user must reach it
    int input = -1;                              // its standard input, where not -1; else this process's
};

// Starts the joiner in the working folder with out_fd and err_fd as its
// standard output and error; returns its pid.
pid_t start_join(const std::vector<std::string>& arguments, int out_fd, int err_fd, const Start& how = {});

// The same with its standard error on a pipe, whose reading end goes to
// err_read; of pipe_size bytes where that is given (-1 where the system refuses it).
pid_t start_join_reading_err(const std::vector<std::string>& arguments, int out_fd, int& err_read,
                             const Start& how = {}, int pipe_size = 0);

// A Start with faults.cpp loaded into the joiner, and the given NAME=VALUE settings.
Start with_faults(const std::vector<std::string>& settings);

// The first folder above dir that other users may not enter, so that
// nobody cannot reach dir; empty where there is none.
std::string closed_above(const std::string& dir);

// A Start of the joiner as nobody, from a copy of it in dir (the build may
// lie in a folder only root may enter), which dir is opened to.
Start as_nobody(const std::string& dir);

// Waits for child, at most about seconds: true, with its status, where it
// ended; else it is killed, and false.
bool ended_within(pid_t child, int& status, int seconds);

// Runs the joiner with its standard output on out_fd: what it said and its status.
Outcome join_with_output(const std::vector<std::string>& arguments, int out_fd, const Start& how = {});

// The same with its standard output on /dev/null.
Outcome join_to_null(const std::vector<std::string>& arguments, const Start& how = {});

// Reads err_read to its end, closes it and waits for child: what it said and its exit status (-1 if signalled).
Outcome finish_join(pid_t child, int err_read);
#endif
