// Faults that the tests stage in the joiner by preloading this (LD_PRELOAD),
// each set by a variable of its environment:
// - FAILING_FSYNC=N: the Nth fsync call, counted from 1, fails with EIO, as
//   a disk's write-back error makes it fail;
// - NO_UNNAMED_FILES: opening with O_TMPFILE fails with EOPNOTSUPP, as on a
//   file system that cannot make unnamed files;
// - WHEN_OPENED=NAME, with RENAME=FROM:TO, REWRITE=FILE or APPEND=FILE: once
//   a file named NAME has been opened, from whatever folder (with
//   FOR_WRITING, opened to be written), FROM is renamed over TO, the first
//   byte of FILE is changed in place, or three bytes are added to the end of
//   FILE, as another program may do while the join or the repair runs (with
//   EXCHANGE=A:B, A and B trade places at once, as renameat2 swaps them); with
//   KEEP_TIME, the rewritten file's modification time is set back, as cp -p
//   and rsync -t leave it.
// - FAIL_OPEN=NAME: opening NAME fails with EMFILE, as it does
//   under a small limit of open files.
// - AFTER_FSYNC_OF=NAME, with CHANGE_AT=FILE:OFFSET or TRUNCATE=FILE:SIZE:
//   once an fsync of a file named NAME (of a folder, where NAME is /) has
//   returned, the byte at OFFSET of FILE is changed in place, or FILE is cut
//   to SIZE bytes, as another program may do while a repair waits for the disk.
// - KILL_AT_NAMING: as a hidden new file (.NAME.file-parvex-...) is first
//   linked or renamed to another name, the program is killed (SIGKILL), as
//   a power cut or kill -9 may end it then.
// - STOP_AT_FLUSH=N: as standard output is first flushed, the program sends
//   itself signal N, as a user's Ctrl-C or a kill may come at any moment.
// - STOP_AT_READ=N: just before standard input is first read, the program
//   sends itself signal N: the moment no wait has begun yet to cut short.
// Every other call is the system's own.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether fd is what AFTER_FSYNC_OF names: a file of that name, or any folder for /.
bool named_by(const int fd, const char* name)
{
    struct stat status {};
    if (std::strcmp(name, "/") == 0)
        return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    char path[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    if (length <= 0)
        return false;
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// The change CHANGE_AT or TRUNCATE asks for, made once, from a descriptor of its own.
void change_after_fsync()
{
    const char* asked = std::getenv("CHANGE_AT");
    const bool truncating = asked == nullptr;
    if (truncating)
        asked = std::getenv("TRUNCATE");
    const char* colon = asked != nullptr ? std::strrchr(asked, ':') : nullptr;
    if (colon == nullptr)
        std::abort(); // the test cannot stage what it means to
    const std::string file(asked, static_cast<std::size_t>(colon - asked));
    const off_t at = std::atoll(colon + 1);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    if (fd < 0 || (truncating ? ftruncate(fd, at) != 0
                              : pread(fd, &byte, 1, at) != 1 ||
                                    (byte = static_cast<unsigned char>(byte ^ 0x55), pwrite(fd, &byte, 1, at) != 1)))
        std::abort();
    ::close(fd);
}

} // namespace

extern "C" int fsync(int fd)
{
    static int calls = 0;
    const char* failing = std::getenv("FAILING_FSYNC");
    if (failing != nullptr && ++calls == std::atoi(failing)) {
        errno = EIO;
        return -1;
    }
    using fsync_call = int (*)(int);
    static const auto real = reinterpret_cast<fsync_call>(dlsym(RTLD_NEXT, "fsync"));
    const int synced = real(fd);
    static bool changed = false;
    const char* after = std::getenv("AFTER_FSYNC_OF");
    if (!changed && after != nullptr && named_by(fd, after)) {
        const int error = errno;
        changed = true;
        change_after_fsync();
        errno = error;
    }
    return synced;
}

namespace {

using openat_call = int (*)(int, const char*, int, ...);
using open_call = int (*)(const char*, int, ...);

// Whether FAIL_OPEN names name; errno is then EMFILE.
bool open_fails(const char* name)
{
    const char* failing = std::getenv("FAIL_OPEN");
    if (failing == nullptr || std::strcmp(failing, name) != 0)
        return false;
    errno = EMFILE;
    return true;
}

// The change WHEN_OPENED asks for, once, after name was opened.
void change_when_opened(const char* name, const int flags)
{
    static bool done = false;
    const char* when = std::getenv("WHEN_OPENED");
    const char* slash = std::strrchr(name, '/');
    if (done || when == nullptr || std::strcmp(slash != nullptr ? slash + 1 : name, when) != 0 ||
        (std::getenv("FOR_WRITING") != nullptr && (flags & O_ACCMODE) == O_RDONLY))
        return;
    done = true;
    const int error = errno;
    if (const char* append = std::getenv("APPEND")) {
        const int fd = ::open(append, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "abc", 3) != 3)
            std::abort(); // the test cannot stage what it means to
        ::close(fd);
    }
    if (const char* exchange = std::getenv("EXCHANGE")) {
        const char* colon = std::strchr(exchange, ':');
        const std::string a(exchange, colon != nullptr ? static_cast<std::size_t>(colon - exchange) : 0);
        if (colon == nullptr || renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, colon + 1, RENAME_EXCHANGE) != 0)
            std::abort(); // the test cannot stage what it means to
    }
    if (const char* rename = std::getenv("RENAME")) {
        const char* colon = std::strchr(rename, ':');
        if (colon != nullptr) {
            const std::string from(rename, static_cast<std::size_t>(colon - rename));
            std::rename(from.c_str(), colon + 1);
        }
    }
    if (const char* rewrite = std::getenv("REWRITE")) {
        const int fd = ::open(rewrite, O_RDWR | O_CLOEXEC);
        unsigned char first = 0;
        struct stat before {};
        if (fd >= 0 && fstat(fd, &before) == 0 && pread(fd, &first, 1, 0) == 1) {
            first = static_cast<unsigned char>(first ^ 0xFF);
            if (pwrite(fd, &first, 1, 0) != 1)
                std::abort(); // the test cannot stage what it means to
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            if (std::getenv("KEEP_TIME") != nullptr && futimens(fd, times) != 0)
                std::abort();
        }
        if (fd >= 0)
            ::close(fd);
    }
    errno = error;
}

// The mode an open of flags passes after them, if any.
mode_t mode_of(const int flags, va_list more)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
}

// Whether an open of name with flags is to fail as staged; errno then tells why.
bool refused(const char* name, const int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("NO_UNNAMED_FILES") != nullptr) {
        errno = EOPNOTSUPP;
        return true;
    }
    return open_fails(name);
}

int open_at(const char* symbol, const int folder, const char* name, const int flags, const mode_t mode)
{
    if (refused(name, flags))
        return -1;
    const int fd = reinterpret_cast<openat_call>(dlsym(RTLD_NEXT, symbol))(folder, name, flags, mode);
    change_when_opened(name, flags);
    return fd;
}

int open_here(const char* symbol, const char* name, const int flags, const mode_t mode)
{
    if (refused(name, flags))
        return -1;
    const int fd = reinterpret_cast<open_call>(dlsym(RTLD_NEXT, symbol))(name, flags, mode);
    change_when_opened(name, flags);
    return fd;
}

} // namespace

namespace {

// Kills the program where KILL_AT_NAMING asks it, as from, a hidden new file, is about to take a name.
void kill_at_naming(const char* from)
{
    const char* slash = std::strrchr(from, '/');
    const char* own = slash != nullptr ? slash + 1 : from;
    if (std::getenv("KILL_AT_NAMING") != nullptr && own[0] == '.' && std::strstr(own, ".file-parvex") != nullptr)
        std::raise(SIGKILL);
}

} // namespace

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to)
{
    kill_at_naming(from);
    using call = int (*)(int, const char*, int, const char*);
    return reinterpret_cast<call>(dlsym(RTLD_NEXT, "renameat"))(from_folder, from, to_folder, to);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags)
{
    kill_at_naming(from);
    using call = int (*)(int, const char*, int, const char*, unsigned int);
    return reinterpret_cast<call>(dlsym(RTLD_NEXT, "renameat2"))(from_folder, from, to_folder, to, flags);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    kill_at_naming(from);
    using call = int (*)(int, const char*, int, const char*, int);
    return reinterpret_cast<call>(dlsym(RTLD_NEXT, "linkat"))(from_folder, from, to_folder, to, flags);
}

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return open_at("openat", folder, name, flags, mode);
}

extern "C" int openat64(int folder, const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return open_at("openat64", folder, name, flags, mode);
}

// open and open64 reach the system without going through openat.
extern "C" int open(const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return open_here("open", name, flags, mode);
}

extern "C" int open64(const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return open_here("open64", name, flags, mode);
}

// fopen does not go through any of these.
extern "C" std::FILE* fopen(const char* name, const char* mode)
{
    if (open_fails(name))
        return nullptr;
    using fopen_call = std::FILE* (*)(const char*, const char*);
    static const auto real = reinterpret_cast<fopen_call>(dlsym(RTLD_NEXT, "fopen"));
    std::FILE* file = real(name, mode);
    change_when_opened(name, mode[0] == 'r' && std::strchr(mode, '+') == nullptr ? O_RDONLY : O_RDWR);
    return file;
}

extern "C" std::FILE* fopen64(const char* name, const char* mode)
{
    if (open_fails(name))
        return nullptr;
    using fopen_call = std::FILE* (*)(const char*, const char*);
    static const auto real = reinterpret_cast<fopen_call>(dlsym(RTLD_NEXT, "fopen64"));
    std::FILE* file = real(name, mode);
    change_when_opened(name, mode[0] == 'r' && std::strchr(mode, '+') == nullptr ? O_RDONLY : O_RDWR);
    return file;
}

extern "C" int fflush(std::FILE* stream)
{
    using fflush_call = int (*)(std::FILE*);
    static const auto real = reinterpret_cast<fflush_call>(dlsym(RTLD_NEXT, "fflush"));
    static bool stopped = false;
    const char* stop = std::getenv("STOP_AT_FLUSH");
    if (stop != nullptr && stream == stdout && !stopped) {
        stopped = true;
        std::raise(std::atoi(stop));
    }
    return real(stream);
}

namespace {

// Sends the signal STOP_AT_READ gives, once, where stream is standard input.
void stop_before_reading(const std::FILE* stream)
{
    static bool stopped = false;
    const char* stop = std::getenv("STOP_AT_READ");
    if (stop != nullptr && stream == stdin && !stopped) {
        stopped = true;
        std::raise(std::atoi(stop));
    }
}

} // namespace

extern "C" std::size_t fread(void* buffer, const std::size_t size, const std::size_t count, std::FILE* stream)
{
    using fread_call = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
    static const auto real = reinterpret_cast<fread_call>(dlsym(RTLD_NEXT, "fread"));
    stop_before_reading(stream);
    return real(buffer, size, count, stream);
}

extern "C" std::size_t __fread_chk(void* buffer, const std::size_t room, const std::size_t size,
                                   const std::size_t count, std::FILE* stream)
{
    using fread_chk_call = std::size_t (*)(void*, std::size_t, std::size_t, std::size_t, std::FILE*);
    static const auto real = reinterpret_cast<fread_chk_call>(dlsym(RTLD_NEXT, "__fread_chk"));
    stop_before_reading(stream);
    return real(buffer, room, size, count, stream);
}
