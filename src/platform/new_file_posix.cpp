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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// The hidden names, with their folders, that a signal must remove: a list
// that the signal handler only reads, changed only with signals blocked.
struct hidden_path {
    char path[4096];
    hidden_path* volatile next;
};
hidden_path* volatile hidden_paths = nullptr;

void remove_hidden_and_stop(const int signal_number)
{
    for (const hidden_path* hidden = hidden_paths; hidden != nullptr; hidden = hidden->next)
        unlink(hidden->path);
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

// Forgets file's hidden name, once it has gone or become another name; with
// signals blocked.
void forget_hidden_name(new_file& file)
{
    const std::string path = file.folder + '/' + file.own_name;
    for (hidden_path* volatile* link = &hidden_paths; *link != nullptr; link = &(*link)->next) {
        hidden_path* hidden = *link;
        if (path == hidden->path) {
            *link = hidden->next;
            delete hidden;
            break;
        }
    }
    file.own_name.clear();
}

// Calls make(name) with new hidden names in file's folder until one is not
// taken; the name it made is then file.own_name, and known to the signal handler.
template <typename Make> bool make_hidden(new_file& file, Make make)
{
    remove_hidden_on_signals();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = hidden_name_for(file.final_name, static_cast<std::uint32_t>(random()));
        const std::string path = file.folder + '/' + name;
        if (path.size() >= sizeof hidden_path::path) {
            errno = ENAMETOOLONG;
            return false;
        }
        auto* hidden = new hidden_path{};
        std::memcpy(hidden->path, path.c_str(), path.size() + 1);
        const bool made = without_signals([&] {
            if (!make(name))
                return false;
            file.own_name = name;
            hidden->next = hidden_paths;
            hidden_paths = hidden;
            return true;
        });
        if (made)
            return true;
        const int error = errno;
        delete hidden;
        errno = error;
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

void close_folder(new_file& file)
{
    if (file.folder_descriptor >= 0)
        close(file.folder_descriptor);
    file.folder_descriptor = -1;
}

// The new file, unnamed where the file system can make one so, else under a
// hidden name; -1, with errno set, when neither can be made.
int make_new_file(new_file& file)
{
#ifdef O_TMPFILE
    // Open to read too, so that its bytes can be checked before it takes its name.
    const int fd = openat(file.folder_descriptor, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, file.mode);
    if (fd >= 0) {
        file.unnamed = true;
        return fd;
    }
    // Not on this file system (or this kernel): a hidden name instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
#endif
    int hidden_fd = -1;
    if (!make_hidden(file, [&](const std::string& name) {
            hidden_fd = openat(file.folder_descriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, file.mode);
            return hidden_fd >= 0;
        }))
        return -1;
    return hidden_fd;
}

// Gives the new file the mode of the regular file it replaces, as far as
// mode (its data's) allows, and its group where this user is in it: never
// another user's ownership, which would show the data to that user, nor a
// link's target's mode or owner, which are no business of the new file's.
void take_over_access(const int fd, const std::string& replaced, const std::uint32_t mode)
{
    struct stat status {};
    if (lstat(replaced.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    if (status.st_uid == geteuid() && fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
        // a group this user is not in: the new file keeps its own
    }
    fchmod(fd, status.st_mode & mode & 0777);
}

// Links the unnamed file in under name, failing if name is taken.
bool link_unnamed(const new_file& file, const std::string& name)
{
    const int fd = fileno(file.stream);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), file.folder_descriptor, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    // Without /proc: the call that names the descriptor itself, which needs a privilege.
    if (errno == ENOENT)
        return linkat(fd, "", file.folder_descriptor, name.c_str(), AT_EMPTY_PATH) == 0;
#endif
    return false;
}

// Renames the hidden name to the final name, without replacing unless replace is set.
bool rename_hidden(const new_file& file, const bool replace)
{
    const int folder_fd = file.folder_descriptor;
    const char* from = file.own_name.c_str();
    const char* to = file.final_name.c_str();
    if (replace)
        return renameat(folder_fd, from, folder_fd, to) == 0;
    return rename_without_replacing(folder_fd, from, folder_fd, to);
}

// Gives the new file its final name: linked in straight, or, to replace a
// file, linked under a hidden name first and renamed over it, atomically.
bool name_new_file(new_file& file, const bool replace)
{
    if (file.unnamed && !replace)
        return link_unnamed(file, file.final_name);
    if (file.unnamed && !make_hidden(file, [&file](const std::string& name) { return link_unnamed(file, name); }))
        return false;
    return without_signals([&file, replace] {
        if (!rename_hidden(file, replace))
            return false;
        forget_hidden_name(file);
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

bool names_standard_output(const std::string& name) { return name == "-" || descriptor_named(name) == 1; }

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
        // The kernel's protected_symlinks rule, whatever the sysctl says: another
        // user's link in a sticky folder that others may write, not the folder
        // owner's, is not to be followed by this one.
        std::string base;
        split_path(name, target.folder, base);
        struct stat folder_status {};
        target.link_of_another = stat(target.folder.c_str(), &folder_status) == 0 &&
                                 (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0 &&
                                 status.st_uid != geteuid() && status.st_uid != folder_status.st_uid;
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
        char written[4096];
        const ssize_t length = readlink(name.c_str(), written, sizeof written);
        target.link_to = length > 0 ? std::string(written, static_cast<std::size_t>(length)) : target.path;
    }
    std::string base;
    split_path(target.path, target.folder, base);
    kind_of(status, target);
    return true;
}

bool look_at_own_output(const std::string& name, output_target& target)
{
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return look_at_output(name, target); // not there, or no link: as any output is
    target = output_target{};
    target.path = name;
    std::string base;
    split_path(name, target.folder, base);
    target.kind = output_file;
    target.identity = {status.st_dev, status.st_ino};
    return true;
}

new_file open_output(const output_target& target, const folder& in)
{
    new_file file;
    file.kind = target.kind;
    if (target.descriptor >= 0) {
        file.stream = writing_stream(fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3));
        return file;
    }
    if (target.kind != output_new && target.kind != output_file) {
        file.stream = writing_stream(open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        return file;
    }
    file.mode = target.mode & 0666;
    split_path(target.path, file.folder, file.final_name);
    // The held folder may be open for looking up alone: it is opened again, through itself, to be synced.
    file.folder_descriptor = in.handle ? openat(static_cast<int>(*in.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                       : open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.folder_descriptor < 0)
        return file;
    const int fd = make_new_file(file);
    if (fd < 0) {
        const int error = errno;
        close_folder(file);
        errno = error;
        return file;
    }
    if (target.kind == output_file)
        take_over_access(fd, target.path, target.mode);
    file.stream = writing_stream(fd);
    if (file.stream == nullptr)
        abandon_output(file);
    return file;
}

bool finish_output(new_file& file, const bool replace, const bool sync, file_facts* named)
{
    const int fd = fileno(file.stream);
    if (file.kind != output_new && file.kind != output_file) {
        // A device's bytes reach it as they are written; a block device keeps a cache of its own.
        const bool synced = !sync || file.kind != output_block_device || fsync(fd) == 0;
        const int error = errno;
        const bool closed = std::fclose(file.stream) == 0;
        file.stream = nullptr;
        if (!synced)
            errno = error;
        return synced && closed;
    }
    // The bytes first, then the name, then the name's own sync: so a crash
    // leaves either the whole new file under its name, or none of it.
    if ((sync && fsync(fd) != 0) || !name_new_file(file, replace)) {
        abandon_output(file);
        return false;
    }
    bool synced = !sync || fsync(file.folder_descriptor) == 0;
    int error = errno;
    if (named != nullptr && synced && !look_at(file.stream, *named)) {
        synced = false;
        error = errno;
    }
    const bool closed = std::fclose(file.stream) == 0;
    file.stream = nullptr;
    if (!closed)
        error = errno;
    if (!(synced && closed) && !replace)
        unlinkat(file.folder_descriptor, file.final_name.c_str(),
                 0); // no new file is left; with replace, the old one is gone already
    close_folder(file);
    errno = error;
    return synced && closed;
}

void abandon_output(new_file& file)
{
    const int error = errno;
    if (file.stream != nullptr)
        std::fclose(file.stream);
    file.stream = nullptr;
    without_signals([&file] {
        if (!file.own_name.empty()) {
            unlinkat(file.folder_descriptor, file.own_name.c_str(), 0);
            forget_hidden_name(file);
        }
        return true;
    });
    close_folder(file);
    errno = error;
}
