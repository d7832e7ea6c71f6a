// Preloaded into the joiner by the tests (LD_PRELOAD): the fsync call whose
// number, counted from 1, FAILING_FSYNC names fails with EIO, as a disk's
// write-back error makes it fail; every other call is the system's own.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>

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
