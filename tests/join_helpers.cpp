/*
 * Sets up and runs the splitter and the joiner for tests, and builds the exact messages the joiner
 * is expected to print. On POSIX systems the joiner is started as a child with chosen descriptors,
 * limits, user and environment: start_join forks it, start_join_reading_err adds a pipe for its
 * standard error, and finish_join drains that pipe and collects the status. Input files and
 * settings are written under relative names, so they land in the working folder.
 */
#include "join_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// A fatal assertion here only leaves this function: the calling test goes on unless it checks for
// the failure itself. A size of 5 and the prefix part give the settings "in.bin", "5" and "part",
// a line each.
void split(const std::string& input, const int size, const std::string& prefix)
{
    write_file("in.bin", input);
    write_file("parvex.txt", "in.bin\n" + std::to_string(size) + "\n" + prefix + "\n");
    const Outcome run = run_parvex(".");
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.out.substr(run.out.size() - 4), "ok.\n") << run.out;
}

std::string message(const std::string& text) { return "file-parvex-join: " + text + "\n"; }

Outcome run_split(const std::vector<std::string>& arguments)
{
    Run how;
    how.arguments = arguments;
    return run_program(FILE_PARVEX_SPLIT_PATH, ".", how);
}

std::string split_message(const std::string& text) { return "file-parvex-split: " + text + "\n"; }

#ifndef _WIN32
Outcome run_shell(const std::string& command)
{
    Run how;
    how.arguments = {"-c", command};
    return run_program("/bin/sh", ".", how);
}
#endif

std::string writers_unknown(const std::string& prefix)
{
    return message("writers could not be ruled out: no read lease can be had on " + piece(1, prefix) +
                   " (this user is not its owner, and has no CAP_LEASE, or its file system has none), so another "
                   "program may be writing the pieces as they are read");
}

std::string no_list(const std::string& prefix)
{
    return message("no list of sums (" + prefix +
                   ".sha256) was found: the pieces' sizes were checked, not their bytes");
}

// With last 1 the set is named as the first piece "alone"; with last 3 it is "pieces 1 to 3", and
// the count advised is 3.
std::string remedies(const int last)
{
    return "which sizes alone cannot tell apart. Give the list of sums made where the pieces were made (--sums), "
           "or --count " +
           std::to_string(last) + " if the set is " +
           (last == 1 ? piece(1) + " alone" : "pieces 1 to " + std::to_string(last)) +
           ", or remove the pieces after it";
}

std::string followed(const int last, const std::string& why_last)
{
    return message(piece(last) + ": " + why_last + "; but " + piece(last + 1) +
                   " follows: a piece cut short, or pieces of an earlier split after the set, " + remedies(last));
}

// With first and last both 3 the text says that piece 3 "follows"; with 3 and 5, that piece 3 "to"
// piece 5 "follow".
std::string gap(const std::string& missing, const int first, const int last)
{
    return message(missing + ": missing, though " + piece(first) +
                   (first == last ? " follows" : " to " + piece(last) + " follow") +
                   ": pieces of the set are lost, or pieces of an earlier split lie after a gap, which sizes alone "
                   "cannot tell apart. Fetch the missing pieces, or give the list of sums made where the pieces were "
                   "made (--sums)");
}

#ifndef _WIN32
void split_sparse(const long long total, const long long data_at, const int piece_size)
{
    const std::string data = mixed_bytes(std::size_t{1} << 20);
    const int fd = open("in.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Lengthening the emptied file leaves a hole that reads as zeros, so only the 1 MiB at data_at
    // is written. That block must end within total, or the write would make the file longer.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total)), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(data_at)), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
    write_file("parvex.txt", "in.bin\n" + std::to_string(piece_size) + "\npart\n");
    ASSERT_EQ(run_parvex(".").status, 0);
}

pid_t start_join(const std::vector<std::string>& arguments, const int out_fd, const int err_fd, const Start& how)
{
    const pid_t child = fork();
    if (child == 0) {
        if (how.input >= 0)
            dup2(how.input, 0);
        if (out_fd < 0)
            close(1);
        else
            dup2(out_fd, 1);
        if (err_fd < 0)
            close(2);
        else
            dup2(err_fd, 2);
        // As a shell starts a program: with standard input, output and error alone, whatever this process holds.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // An ignored signal stays ignored across execv, whereas a handler would be reset.
        for (const int signal_number : how.ignored_signals)
            std::signal(signal_number, SIG_IGN);
        // Soft and hard limit are both set to value. This comes before the change of user, since
        // raising a hard limit takes a privilege that the change gives up.
        for (const auto& [resource, value] : how.limits) {
            const struct rlimit limit {
                value, value
            };
            if (setrlimit(resource, &limit) != 0)
                _exit(126);
        }
        // The group goes first, as setgid would be refused once root is given up. The user's
        // number serves as the group's too, and 0 leaves both as they are.
        if (how.user != 0 && (setgid(how.user) != 0 || setuid(how.user) != 0))
            _exit(126);
        // Set in the child alone, on top of the inherited environment, so a preloaded library acts
        // on the program started and not on the test.
        for (const std::string& setting : how.environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(how.program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(how.program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process; 127 tells this failure from the 126 of a failed setup above.
        _exit(127);
    }
    return child;
}

pid_t start_join_reading_err(const std::vector<std::string>& arguments, const int out_fd, int& err_read,
                             const Start& how, const int pipe_size)
{
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return -1;
    if (pipe_size > 0 && fcntl(err_pipe[0], F_SETPIPE_SZ, pipe_size) < 0) {
        close(err_pipe[0]);
        close(err_pipe[1]);
        return -1;
    }
    const pid_t child = start_join(arguments, out_fd, err_pipe[1], how);
    // The child has its own copy of the writing end. Were this one left open, finish_join would
    // never see the end of the pipe and would wait forever.
    close(err_pipe[1]);
    err_read = err_pipe[0];
    return child;
}

Start with_faults(const std::vector<std::string>& settings)
{
    Start how;
    // The sanitizers' runtime would rather come first; here it comes second.
    how.environment = {std::string("LD_PRELOAD=") + FAULTS_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"};
    // The variables are put in order, so one of settings with the same name as one above replaces
    // it.
    how.environment.insert(how.environment.end(), settings.begin(), settings.end());
    return how;
}

std::string closed_above(const std::string& dir)
{
    namespace fs = std::filesystem;
    // Starts at the parent of dir and stops before the root: for /a/b/c it looks at /a/b, then /a,
    // and returns the nearest that others cannot pass through.
    for (fs::path above = fs::path(dir).parent_path(); above != above.parent_path(); above = above.parent_path())
        if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none)
            return above.string();
    return "";
}

Start as_nobody(const std::string& dir)
{
    Start nobody;
    nobody.user = 65534;
    nobody.program = dir + "/file-parvex-join";
    // The copy lies in dir, so that user needs passage only through dir and the folders above it,
    // which closed_above looks at. A later call with the same dir keeps the first copy.
    std::filesystem::copy_file(FILE_PARVEX_JOIN_PATH, nobody.program, std::filesystem::copy_options::skip_existing);
    nobody.environment = {"ASAN_OPTIONS=detect_leaks=0"}; // the leak check at the end needs what nobody lacks
    // Others may enter and read dir but not write in it.
    chmod(dir.c_str(), 0755);
    return nobody;
}

bool ended_within(const pid_t child, int& status, const int seconds)
{
    pid_t ended = 0;
    // Looks every 10 ms, 100 times a second: 2 seconds give at most 200 looks. WNOHANG makes
    // waitpid return 0 while the child still runs.
    for (int wait = 0; wait < seconds * 100 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++wait)
        usleep(10000);
    if (ended == child)
        return true;
    // The child is collected on this path too, with the kill in status, so no caller may wait for
    // it again.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

Outcome finish_join(const pid_t child, const int err_read)
{
    Outcome run;
    char chunk[4096];
    // The pipe is read to its end before the wait: a child blocked on a full pipe would otherwise
    // never exit.
    for (ssize_t n; (n = read(err_read, chunk, sizeof chunk)) > 0;)
        run.err.append(chunk, static_cast<std::size_t>(n));
    close(err_read);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Outcome join_with_output(const std::vector<std::string>& arguments, const int out_fd, const Start& how)
{
    int err_read = -1;
    const pid_t child = start_join_reading_err(arguments, out_fd, err_read, how);
    EXPECT_GT(child, 0);
    return finish_join(child, err_read);
}

Outcome join_to_null(const std::vector<std::string>& arguments, const Start& how)
{
    const int null_out = open("/dev/null", O_WRONLY);
    const Outcome run = join_with_output(arguments, null_out, how);
    close(null_out);
    return run;
}
#endif

#ifndef _WIN32
namespace fs = std::filesystem;

small_file_system::small_file_system(const std::string& folder, const char* size)
    : where(folder)
{
    // Mounting takes privileges; where it fails, mounted is false and the folder remains an
    // ordinary one. The folder's name stands in single quotes in the command, so it must hold
    // none.
    fs::create_directory(where);
    mounted = std::system(
                  ("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + where + "' 2> /dev/null").c_str()) == 0;
}

small_file_system::~small_file_system()
{
    // Unmounting fails while a file there is still open, so tests must close theirs before this
    // object goes.
    if (mounted && std::system(("umount '" + where + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot unmount " << where;
}

void fill(const std::string& folder, const std::string& name)
{
    const int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(512, 'f');
    // A short write still counts as progress; the loop ends only when a write fails or takes
    // nothing. Use it on a file system of bounded size, as it would fill any other.
    while (write(fd, block.data(), block.size()) > 0) {}
    close(fd);
}
#endif
