// Faults that the tests stage in the joiner by preloading this (LD_PRELOAD),
// each set by a variable of its environment:
// - FAILING_FSYNC=N: the Nth fsync call, counted from 1, fails with EIO, as
//   a disk's write-back error makes it fail;
// - NO_UNNAMED_FILES: opening with O_TMPFILE fails with EOPNOTSUPP, as on a
//   file system that cannot make unnamed files.
// Every other call is the system's own.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>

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
    return real(fd);
}

namespace {

using openat_call = int (*)(int, const char*, int, ...);

int open_at(const char* symbol, const int folder, const char* name, const int flags, va_list more)
{
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(more, mode_t) : 0;
    if (unnamed && std::getenv("NO_UNNAMED_FILES") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const auto real = reinterpret_cast<openat_call>(dlsym(RTLD_NEXT, symbol));
    return real(folder, name, flags, mode);
}

} // namespace

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const int fd = open_at("openat", folder, name, flags, more);
    va_end(more);
    return fd;
}

extern "C" int openat64(int folder, const char* name, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const int fd = open_at("openat64", folder, name, flags, more);
    va_end(more);
    return fd;
}
