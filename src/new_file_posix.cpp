// The durable new file on Linux and other POSIX systems. On Linux the new file is made
// with O_TMPFILE: it has no name until it is linked in whole, so a kill at any
// moment leaves nothing. Elsewhere, or where the file system cannot make such
// a file, it has a hidden name, which every signal that would end the process
// removes first.
#include "new_file.h"
#include "file_system_posix.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// The output being written; set by open_output.
output_kind writing_kind = output_new;
std::string folder;      // the folder of the new file
int folder_fd = -1;      // that folder, open for its names and its sync
std::string final_name;  // the name the new file takes in that folder
bool unnamed = false;    // the new file was made with O_TMPFILE
std::string hidden_name; // the new file's hidden name in the folder, when it has one

// The hidden name, with its folder, that a signal must remove; empty when
// there is none. A plain array, as a signal handler may only read memory.
char hidden_path[4096];

void remove_hidden_and_stop(const int signal_number)
{
    if (hidden_path[0] != '\0')
        unlink(hidden_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals whose default action ends the process (all but SIGKILL, which
// nothing can catch); SIGPIPE and SIGXFSZ are ignored, so writes fail instead.
template <typename Each> void for_each_ending_signal(Each each)
{
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                                    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS})
        each(signal_number);
#ifdef __linux__
    for (const int signal_number : {SIGIO, SIGPWR, SIGSTKFLT})
        each(signal_number);
#endif
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        each(signal_number);
#endif
}

// From now on a signal that would end the process removes the hidden name
// first; one that the caller ignores (nohup, a background job) stays ignored.
void remove_hidden_on_signals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for_each_ending_signal([](const int signal_number) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            return;
        struct sigaction removing {};
        removing.sa_handler = remove_hidden_and_stop;
        sigemptyset(&removing.sa_mask);
        sigaction(signal_number, &removing, nullptr);
    });
}

// Runs step with every ending signal blocked, so that a name and the
// handler's knowledge of it come and go together.
template <typename Step> auto without_signals(Step step)
{
    sigset_t ending{};
    sigset_t before{};
    sigemptyset(&ending);
    for_each_ending_signal([&ending](const int signal_number) { sigaddset(&ending, signal_number); });
    sigprocmask(SIG_BLOCK, &ending, &before);
    const auto result = step();
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return result;
}

void forget_hidden_name()
{
    hidden_name.clear();
    hidden_path[0] = '\0';
}

// Calls make(name) with new hidden names in the folder until one is not taken;
// the name it made is then hidden_name, and known to the signal handler.
template <typename Make> bool make_hidden(Make make)
{
    remove_hidden_on_signals();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = ".file-parvex-join-" + std::to_string(random());
        std::string path = folder;
        path += '/';
        path += name;
        if (path.size() >= sizeof hidden_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        const bool made = without_signals([&] {
            if (!make(name))
                return false;
            hidden_name = name;
            std::memcpy(hidden_path, path.c_str(), path.size() + 1);
            return true;
        });
        if (made)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The name of name's folder ("." for a name without one) and the name in it.
void split_path(const std::string& name, std::string& in_folder, std::string& base)
{
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        in_folder = ".";
        base = name;
        return;
    }
    in_folder = slash == 0 ? "/" : name.substr(0, slash);
    base = name.substr(slash + 1);
}

// Where an open file descriptor leads, as the system resolved it.
bool path_of(const int fd, std::string& path)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char resolved[4096];
    const ssize_t length = readlink(link.c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved)
        return false;
    path.assign(resolved, static_cast<std::size_t>(length));
    return true;
}

void kind_of(const struct stat& status, output_target& target)
{
    target.identity = {status.st_dev, status.st_ino};
    if (S_ISDIR(status.st_mode))
        target.kind = output_folder;
    else if (S_ISREG(status.st_mode))
        target.kind = output_file;
    else if (S_ISBLK(status.st_mode))
        target.kind = output_block_device;
    else
        target.kind = output_stream;
}

void close_folder()
{
    if (folder_fd >= 0)
        close(folder_fd);
    folder_fd = -1;
}

// The new file, unnamed where the file system can make one so, else under a
// hidden name; -1, with errno set, when neither can be made.
int make_new_file()
{
#ifdef O_TMPFILE
    // Open to read too, so that its bytes can be checked before it takes its name.
    const int fd = openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        unnamed = true;
        return fd;
    }
    // Not on this file system (or this kernel): a hidden name instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
#endif
    int hidden_fd = -1;
    if (!make_hidden([&hidden_fd](const std::string& name) {
            hidden_fd = openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return hidden_fd >= 0;
        }))
        return -1;
    return hidden_fd;
}

// Gives the new file the mode, owner and group of the file it replaces, as
// far as the system lets this user; the mode last, as a change of owner
// clears the set-user-ID bits.
void take_over_access(const int fd, const std::string& replaced)
{
    struct stat status {};
    if (stat(replaced.c_str(), &status) != 0)
        return;
    if (fchown(fd, status.st_uid, status.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
        // not this user's to give; the file stays this user's own
    }
    fchmod(fd, status.st_mode & 07777);
}

// Links the unnamed file in under name, failing if name is taken.
bool link_unnamed(const int fd, const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    // Without /proc: the call that names the descriptor itself, which needs a privilege.
    if (errno == ENOENT)
        return linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0;
#endif
    return false;
}

// Renames the hidden name to final_name, without replacing unless replace is set.
bool rename_hidden(const bool replace)
{
    const char* from = hidden_name.c_str();
    const char* to = final_name.c_str();
    if (replace)
        return renameat(folder_fd, from, folder_fd, to) == 0;
#ifdef RENAME_NOREPLACE
    if (renameat2(folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    // Where the file system cannot rename without replacing: a link refuses an existing name too.
    if (linkat(folder_fd, from, folder_fd, to, 0) != 0)
        return false;
    unlinkat(folder_fd, from, 0);
    return true;
}

// Gives the new file its final name: linked in straight, or, to replace a
// file, linked under a hidden name first and renamed over it, atomically.
bool name_new_file(const int fd, const bool replace)
{
    if (unnamed && !replace)
        return link_unnamed(fd, final_name);
    if (unnamed && !make_hidden([fd](const std::string& name) { return link_unnamed(fd, name); }))
        return false;
    return without_signals([replace] {
        if (!rename_hidden(replace))
            return false;
        forget_hidden_name();
        return true;
    });
}

// The descriptor that name stands for (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1.
int descriptor_named(const std::string& name)
{
    if (name == "/dev/stdin")
        return 0;
    if (name == "/dev/stdout")
        return 1;
    if (name == "/dev/stderr")
        return 2;
    for (const std::string fd_folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.compare(0, fd_folder.size(), fd_folder) != 0)
            continue;
        int fd = -1;
        const char* end = name.data() + name.size();
        const auto [stop, error] = std::from_chars(name.data() + fd_folder.size(), end, fd);
        return error == std::errc() && stop == end ? fd : -1;
    }
    return -1;
}

} // namespace

bool look_at_output(const std::string& name, output_target& target)
{
    target = output_target{};
    target.path = name;
    struct stat status {};
    // A pipe or socket has no name to open again: it is written through the descriptor.
    const int descriptor = descriptor_named(name);
    if (descriptor >= 0 && fstat(descriptor, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        target.kind = output_stream;
        target.identity = {status.st_dev, status.st_ino};
        target.descriptor = descriptor;
        return true;
    }
    if (lstat(name.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return false;
        std::string base;
        split_path(name, target.folder, base);
        struct stat folder_status {};
        if (stat(target.folder.c_str(), &folder_status) != 0 && errno != ENOENT && errno != ENOTDIR)
            return false;
        target.kind = S_ISDIR(folder_status.st_mode) ? output_new : output_missing_folder;
        return true;
    }
    if (S_ISLNK(status.st_mode)) {
        // Followed by the system, with its own checks for this user, never by hand.
        const int fd = open(name.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT)
                return false;
            target.kind = output_dangling_link;
            return true;
        }
        const bool resolved = fstat(fd, &status) == 0 && path_of(fd, target.path);
        const int error = errno;
        close(fd);
        if (!resolved) {
            errno = error == 0 ? ENOENT : error;
            return false;
        }
    }
    std::string base;
    split_path(target.path, target.folder, base);
    kind_of(status, target);
    return true;
}

std::FILE* open_output(const output_target& target)
{
    writing_kind = target.kind;
    unnamed = false;
    forget_hidden_name();
    if (target.descriptor >= 0)
        return writing_stream(fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3));
    if (target.kind != output_new && target.kind != output_file)
        return writing_stream(open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    split_path(target.path, folder, final_name);
    folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return nullptr;
    const int fd = make_new_file();
    if (fd < 0) {
        const int error = errno;
        close_folder();
        errno = error;
        return nullptr;
    }
    if (target.kind == output_file)
        take_over_access(fd, target.path);
    std::FILE* output = writing_stream(fd);
    if (output == nullptr)
        abandon_output(nullptr);
    return output;
}

bool finish_output(std::FILE* output, const bool replace, const bool sync)
{
    const int fd = fileno(output);
    if (writing_kind != output_new && writing_kind != output_file) {
        // A device's bytes reach it as they are written; a block device keeps a cache of its own.
        const bool synced = !sync || writing_kind != output_block_device || fsync(fd) == 0;
        const int error = errno;
        const bool closed = std::fclose(output) == 0;
        if (!synced)
            errno = error;
        return synced && closed;
    }
    // The bytes first, then the name, then the name's own sync: so a crash
    // leaves either the whole new file under its name, or none of it.
    if ((sync && fsync(fd) != 0) || !name_new_file(fd, replace)) {
        abandon_output(output);
        return false;
    }
    const bool synced = !sync || fsync(folder_fd) == 0;
    int error = errno;
    const bool closed = std::fclose(output) == 0;
    if (!closed)
        error = errno;
    if (!(synced && closed) && !replace)
        unlinkat(folder_fd, final_name.c_str(), 0); // no new file is left; with replace, the old one is gone already
    close_folder();
    errno = error;
    return synced && closed;
}

void abandon_output(std::FILE* output)
{
    const int error = errno;
    if (output != nullptr)
        std::fclose(output);
    without_signals([] {
        if (!hidden_name.empty())
            unlinkat(folder_fd, hidden_name.c_str(), 0);
        forget_hidden_name();
        return true;
    });
    close_folder();
    errno = error;
}
