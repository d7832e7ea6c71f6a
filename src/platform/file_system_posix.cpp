// The platform layer on Linux and other POSIX systems.
#include "file_system.h"
#include "file_system_posix.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#ifdef __linux__
#include <sched.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace {

file_identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

void take_facts(const struct stat& status, file_facts& facts)
{
    facts.regular = S_ISREG(status.st_mode);
    facts.size = static_cast<std::uintmax_t>(status.st_size);
    facts.identity = identity_of(status);
    facts.sparse = status.st_blocks * 512 < status.st_size;
    facts.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    facts.changed = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    facts.owner = status.st_uid;
    facts.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
}

// Opens name as a C stream without a buffer: the copy loop moves whole blocks of its own.
std::FILE* open_unbuffered(const std::string& name, const char* mode)
{
    std::FILE* file = std::fopen(name.c_str(), mode);
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// A new file, exclusively; a name already taken is not opened.
// Creates name, exclusively (never through a link), of mode less the umask.
std::FILE* create_new(const std::string& name, const std::uint32_t mode)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666);
    std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && file == nullptr)
        close(fd);
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

} // namespace

namespace {

// Hands fd to an unbuffered C stream of mode, or closes it if that fails.
std::FILE* unbuffered_stream(const int fd, const char* mode)
{
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

std::FILE* writing_stream(const int fd) { return unbuffered_stream(fd, "wb"); }

void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one; open the other way round, so
        // that a read of a closed input or a write to a closed output fails
        // (EBADF) as it would have, and is never taken for an empty input.
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (null >= 0 && null != fd)
            close(null);
    }
}

bool standard_output_is_open()
{
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

#ifdef __linux__
namespace {

// Whether the mount table names the file system of device, a FUSE mount,
// as FAT (fusefat's "fuse.fusefat", or a FUSE mount of vfat or msdos).
bool mounted_as_fat(const dev_t device)
{
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return false;
    bool fat = false;
    char line[4096];
    while (!fat && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [FIELDS...] - TYPE SOURCE ...
        if (std::sscanf(line, "%*s %*s %u:%u", &major_number, &minor_number) != 2 ||
            makedev(major_number, minor_number) != device)
            continue;
        const char* rest = std::strstr(line, " - ");
        char type[256] = {};
        if (rest == nullptr || std::sscanf(rest + 3, "%255s", type) != 1)
            continue;
        const std::string kind = type;
        const std::size_t dot = kind.find('.');
        const std::string subtype = dot == std::string::npos ? "" : kind.substr(dot + 1);
        fat = kind.compare(0, 4, "fuse") == 0 && (subtype == "fusefat" || subtype == "vfat" || subtype == "msdos");
    }
    std::fclose(table); // read-only: nothing to lose if closing fails
    return fat;
}

} // namespace
#endif

std::uintmax_t largest_file_in(const std::string& folder, std::string& system)
{
#ifdef __linux__
    constexpr decltype(statfs::f_type) fat = 0x4d44;      // MSDOS_SUPER_MAGIC: vfat, msdos
    constexpr decltype(statfs::f_type) fuse = 0x65735546; // FUSE_SUPER_MAGIC: its mount table entry tells which
    struct statfs status {};
    struct stat folder_status {};
    if (statfs(folder.c_str(), &status) == 0 &&
        (status.f_type == fat || (status.f_type == fuse && stat(folder.c_str(), &folder_status) == 0 &&
                                  mounted_as_fat(folder_status.st_dev)))) {
        system = "FAT";
        return 4294967295U;
    }
#else
    (void)folder;
#endif
    system.clear();
    return UINTMAX_MAX;
}

std::string this_program_name()
{
#ifdef __GLIBC__
    return program_invocation_short_name;
#else
    return getprogname();
#endif
}

bool set_size(std::FILE* file, const std::uintmax_t size)
{
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

std::uintmax_t this_process_number() { return static_cast<std::uintmax_t>(getpid()); }

std::uintmax_t this_user() { return geteuid(); }

bool process_runs(const std::uintmax_t number)
{
    const auto process = static_cast<pid_t>(number);
    return static_cast<std::uintmax_t>(process) == number && process > 0 && (kill(process, 0) == 0 || errno == EPERM);
}

std::size_t usable_processors()
{
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

std::size_t files_open_at_most()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 256;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

// The number that a line of name starting with key gives, in its unit (kB
// in /proc's status); false where there is none.
bool number_in(const std::string& name, const std::string& key, std::uintmax_t& value)
{
    std::FILE* file = std::fopen(name.c_str(), "re");
    if (file == nullptr)
        return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr)
        if (std::strncmp(line, key.c_str(), key.size()) == 0) {
            char* end = nullptr;
            value = std::strtoumax(line + key.size(), &end, 10);
            found = end != line + key.size();
        }
    std::fclose(file); // read-only
    return found;
}

// What the cgroups in mount (the memory controller's) from path up to its
// root let this process take more, each of the limit and the usage its
// files named most and now hold; UINTMAX_MAX where none limits it.
std::uintmax_t room_below(const std::string& mount, const std::string& path, const char* most_file,
                          const char* now_file)
{
    std::uintmax_t room = UINTMAX_MAX;
    for (std::string at = path;; at = at.substr(0, at.rfind('/'))) {
        std::uintmax_t most = 0;
        std::uintmax_t now = 0;
        const std::string folder = mount + at;
        if (number_in(folder + "/" + most_file, "", most) && number_in(folder + "/" + now_file, "", now))
            room = std::min(room, most > now ? most - now : 0);
        if (at.empty())
            break;
    }
    return room;
}

// What the cgroup of this process lets it take more, where one limits it
// (version 2's memory.max, or version 1's memory controller); UINTMAX_MAX otherwise.
std::uintmax_t cgroup_room()
{
    std::uintmax_t room = UINTMAX_MAX;
#ifdef __linux__
    std::FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr)
        return room;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string entry = line;
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '/'))
            entry.pop_back();
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = "," + entry.substr(first + 1, second - first - 1) + ",";
        const std::string path = entry.substr(second + 1);
        if (entry.compare(0, first, "0") == 0 && controllers == ",,")
            room = std::min(room, room_below("/sys/fs/cgroup", path, "memory.max", "memory.current"));
        else if (controllers.find(",memory,") != std::string::npos)
            room = std::min(
                room, room_below("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
    std::fclose(file); // read-only
#endif
    return room;
}

} // namespace

std::uintmax_t memory_to_be_had()
{
    std::uintmax_t room = cgroup_room();
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::uintmax_t taken_kb = 0;
        const std::uintmax_t most = limit.rlim_cur;
        const std::uintmax_t taken = number_in("/proc/self/status", "VmSize:", taken_kb) ? taken_kb * 1024 : 0;
        room = std::min(room, most > taken ? most - taken : 0);
    }
    return room;
}

void fail_writes_instead_of_stopping()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// What the signal handler needs: the program's handler, and what standard
// input becomes once a stop is asked (/dev/null, for writing: every read fails).
void (*stop_handler)(int) = nullptr;
int unreadable_input = -1;

// The program's handler, then standard input made unreadable: a signal that
// comes just before a read of a stream waits, or between two reads of one
// fread, would else leave it waiting for bytes that may never come.
void on_stop(const int signal_number)
{
    const int error = errno; // the interrupted code may be about to read it
    stop_handler(signal_number);
    if (unreadable_input >= 0)
        dup2(unreadable_input, STDIN_FILENO);
    errno = error;
}

} // namespace

void on_stop_signals(void (*handler)(int))
{
    stop_handler = handler;
    unreadable_input = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            continue; // nohup's, or a background job's: still ignored
        struct sigaction action {};
        action.sa_handler = on_stop;
        sigemptyset(&action.sa_mask);
        for (const int other : {SIGINT, SIGHUP, SIGTERM})
            sigaddset(&action.sa_mask, other);
        // No SA_RESTART: a read that waits returns. No SA_RESETHAND: a second
        // signal (timeout sends one to the child and one to its group) waits
        // for the clean-up that the first began, and never cuts it short.
        action.sa_flags = 0;
        sigaction(signal_number, &action, nullptr);
    }
}

void stop_as_asked(const int signal_number)
{
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void keep_stop_signals_from_this_thread()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
        sigaddset(&signals, signal_number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

namespace {

// Lets a pipe hold more than its default 64 KiB where the system allows:
// measured on Linux 7.3, a stream of 1 GiB through cat into the split took
// half the time with 1 MiB, as reader and writer wake each other less often.
void widen_pipe(const int fd, const struct stat& status)
{
#ifdef F_SETPIPE_SZ
    if (S_ISFIFO(status.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 1 << 20); // where it is refused, the pipe works as it was
#else
    (void)fd;
    (void)status;
#endif
}

} // namespace

std::FILE* open_input(const std::string& name, file_facts& facts)
{
    std::FILE* input = open_unbuffered(name, "rbe");
    if (input == nullptr)
        return nullptr;
    // Linux opens a directory for reading and fails only at the first read.
    struct stat status {};
    const bool looked = fstat(fileno(input), &status) == 0;
    if (!looked || S_ISDIR(status.st_mode)) {
        const int error = looked ? EISDIR : errno;
        std::fclose(input);
        errno = error;
        return nullptr;
    }
    take_facts(status, facts);
    widen_pipe(fileno(input), status);
    return input;
}

std::FILE* open_input_without_waiting(const std::string& name, file_facts& facts)
{
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EWOULDBLOCK)
            errno = held_by_another; // a write lease, which an open that waited would wait for
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    take_facts(status, facts);
    // A regular file reads the same either way; anything else is the caller's to refuse.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return unbuffered_stream(fd, "rb");
}

read_only_file file_of(std::FILE* stream) { return {fileno(stream)}; }

void close_read_only(const read_only_file file) { close(static_cast<int>(file.handle)); }

bool look_at(const read_only_file file, file_facts& facts)
{
    struct stat status {};
    if (fstat(static_cast<int>(file.handle), &status) != 0)
        return false;
    take_facts(status, facts);
    return true;
}

bool look_at(std::FILE* file, file_facts& facts) { return look_at(file_of(file), facts); }

std::FILE* open_piece(const std::string& name, const file_identity& input, const std::uint32_t mode, piece_kind& kind,
                      file_identity& identity)
{
    // A piece that is new can be neither the input nor an earlier piece:
    // create it exclusively, which is also the fewest calls for the usual run
    // into an empty folder.
    kind = new_piece;
    if (std::FILE* piece = create_new(name, mode))
        return piece;
    if (errno != EEXIST)
        return nullptr;
    // What stands at the name is written into only where it is this user's
    // own file under this one name, or a device (which only root can make);
    // a symbolic link, a second name of a file, another user's file or a
    // FIFO is replaced by a new file, never written through. A name that
    // reaches the input, by a link too, is refused.
    struct stat target {};
    if (stat(name.c_str(), &target) == 0 && identity_of(target) == input)
        return nullptr;
    kind = own_piece;
    const int fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    const bool looked = fd >= 0 && fstat(fd, &status) == 0;
    if (looked && identity_of(status) == input) {
        close(fd);
        return nullptr;
    }
    const bool a_device = looked && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode));
    const bool own = looked && S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid();
    if (own || a_device) {
        identity = identity_of(status);
        kind = a_device ? device_piece : own_piece;
        fcntl(fd, F_SETFL, 0); // O_NONBLOCK is the only status flag it was opened with
        if (own && (status.st_mode & 0777 & ~mode) != 0)
            fchmod(fd, status.st_mode & mode & 0777); // an earlier piece's wider mode would show the input's bytes
        return writing_stream(fd);
    }
    if (fd >= 0)
        close(fd);
    else if (errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM)
        return nullptr; // a folder, or what cannot be looked at: neither written nor replaced
    kind = new_piece;
    return replace_piece(name, mode);
}

bool empty_piece(std::FILE* piece, const piece_kind kind)
{
    if (kind == new_piece || kind == device_piece)
        return true;
    // Cut only what has a length, as ext4 flushes a cut file when it is closed.
    struct stat status {};
    const int fd = fileno(piece);
    return fstat(fd, &status) == 0 && (status.st_size == 0 || ftruncate(fd, 0) == 0);
}

bool remove_name(const std::string& name) { return unlink(name.c_str()) == 0 || errno == ENOENT; }

std::FILE* replace_piece(const std::string& name, const std::uint32_t mode)
{
    if (unlink(name.c_str()) != 0 && errno != ENOENT)
        return nullptr;
    return create_new(name, mode);
}

bool look_up(const std::string& name, file_facts& facts) { return look_up(folder{}, name, facts); }

bool name_exists(const std::string& name) { return name_exists(folder{}, name); }

folder folder_of_name(const std::string& name_in_it)
{
    const std::size_t slash = name_in_it.rfind('/');
    const std::string own = slash == std::string::npos ? "." : name_in_it.substr(0, slash + 1);
#ifdef O_PATH
    const int fd = open(own.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); // no right to read it is needed
#else
    const int fd = open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    folder held;
    if (fd < 0)
        return held; // its names are walked whole, and fail as they would have
    held.handle = std::shared_ptr<const std::intptr_t>(new std::intptr_t{fd}, [](const std::intptr_t* handle) {
        close(static_cast<int>(*handle));
        delete handle;
    });
    held.own_part = slash == std::string::npos ? 0 : slash + 1;
    return held;
}

namespace {

// The descriptor that a name in folder in is found from, and the name from there.
int start_of(const folder& in, const std::string& name, const char*& rest)
{
    if (!in.handle || name.size() <= in.own_part) {
        rest = name.c_str();
        return AT_FDCWD;
    }
    rest = name.c_str() + in.own_part;
    return static_cast<int>(*in.handle);
}

} // namespace

bool look_up(const folder& in, const std::string& name, file_facts& facts)
{
    const char* rest = nullptr;
    const int from = start_of(in, name, rest);
    struct stat status {};
    if (fstatat(from, rest, &status, 0) != 0)
        return false;
    take_facts(status, facts);
    return true;
}

bool name_exists(const folder& in, const std::string& name)
{
    const char* rest = nullptr;
    const int from = start_of(in, name, rest);
    struct stat status {};
    return fstatat(from, rest, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool look_at_name(const folder& in, const std::string& name, file_facts& facts, std::uintmax_t& links)
{
    const char* rest = nullptr;
    const int from = start_of(in, name, rest);
    struct stat status {};
    if (fstatat(from, rest, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    take_facts(status, facts);
    links = status.st_nlink;
    return true;
}

namespace {

enum class lease { had, writer_there, not_to_be_had };

// A read lease on fd's file, which cannot be had while another program
// holds it open to write it, nor by a process that is not the file's owner
// and has no CAP_LEASE, nor on every file system. Once had, it stays until
// fd is closed, and a writer that opens the file meanwhile waits for that;
// the signal that tells this process of the writer (SIGIO) is ignored, as
// the file is closed soon.
lease read_lease_of(const int fd)
{
#ifdef F_SETLEASE
    static const bool told_quietly = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return sigaction(SIGIO, &ignore, nullptr) == 0;
    }();
    if (!told_quietly)
        return lease::not_to_be_had;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return lease::had;
    return errno == EAGAIN ? lease::writer_there : lease::not_to_be_had;
#else
    (void)fd;
    return lease::not_to_be_had;
#endif
}

// False where another program holds fd's file open to write it, as far as can be known.
bool no_writer_of(const int fd) { return read_lease_of(fd) != lease::writer_there; }

// Opens name in folder in for reading, or with patch for reading and
// writing, without waiting, and holds it to what it was looked up as before a
// byte is read or written; to be patched, it must be its name's alone, and
// with refused, no other program may hold it open to write it. -1, with
// errno set, when it cannot be had.
int open_as_looked_up(const folder& in, const std::string& name, const file_facts& looked_up, const bool patch,
                      const writers others)
{
    const char* rest = nullptr;
    const int from = start_of(in, name, rest);
    // Flags known where it is compiled: a fortified build makes an openat of
    // others __openat_2, which the tests' staged faults do not stand in for.
    const int fd = patch ? openat(from, rest, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW)
                         : openat(from, rest, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (patch && errno == ELOOP)
            errno = not_its_own; // a symbolic link, which is never written through
        else if (errno == EWOULDBLOCK)
            errno = held_by_another; // a write lease, which an open that waited would wait for
        return -1;
    }
    struct stat status {};
    const bool looked = fstat(fd, &status) == 0;
    // A file with no name left was renamed over or removed since it was opened.
    int error = !looked ? errno
                : !S_ISREG(status.st_mode) || identity_of(status) != looked_up.identity || status.st_nlink == 0
                    ? not_as_looked_up
                : patch && status.st_nlink != 1                   ? not_its_own
                : others == writers::refused && !no_writer_of(fd) ? being_written
                                                                  : 0;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    // A regular file reads and writes the same either way (open(2)): it is
    // cleared only where it is written, for what the descriptor is handed
    // to, as a join's look at each of many small pieces counts.
    if (patch)
        fcntl(fd, F_SETFL, 0); // O_NONBLOCK is the only status flag it was opened with
    return fd;
}

} // namespace

bool writers_can_be_told(const folder& in, const std::string& name)
{
    const char* rest = nullptr;
    const int from = start_of(in, name, rest);
    const int fd = openat(from, rest, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true; // nothing there to tell of: its own open says why
    const lease taken = read_lease_of(fd);
    close(fd); // the lease goes with it
    return taken != lease::not_to_be_had;
}

std::FILE* open_looked_up_input(const folder& in, const std::string& name, const file_facts& looked_up,
                                const writers others)
{
    return unbuffered_stream(open_as_looked_up(in, name, looked_up, false, others), "rb");
}

read_only_file open_looked_up_for_reading(const folder& in, const std::string& name, const file_facts& looked_up,
                                          const writers others)
{
    return {open_as_looked_up(in, name, looked_up, false, others)};
}

std::FILE* open_to_patch(const std::string& name, const file_facts& looked_up)
{
    return unbuffered_stream(open_as_looked_up(folder{}, name, looked_up, true, writers::allowed), "r+b");
}

bool rename_without_replacing(const int from_folder, const char* from, const int to_folder, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    if (linkat(from_folder, from, to_folder, to, 0) == 0) {
        unlinkat(from_folder, from, 0);
        return true;
    }
    if (errno == EEXIST)
        return false;
    // No links either: the name claimed, so that the rename replaces only what this call made.
    const int claim = openat(to_folder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0)
        return false;
    close(claim);
    if (renameat(from_folder, from, to_folder, to) == 0)
        return true;
    const int error = errno;
    unlinkat(to_folder, to, 0);
    errno = error;
    return false;
}

bool move_name(const std::string& from, const std::string& to)
{
    return rename_without_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

bool keep_under(const std::string& name, const std::string& kept)
{
    if (linkat(AT_FDCWD, name.c_str(), AT_FDCWD, kept.c_str(), 0) == 0)
        return true;
    if (errno == EEXIST || errno == ENOENT)
        return false;
    return rename_without_replacing(AT_FDCWD, name.c_str(), AT_FDCWD, kept.c_str());
}

bool write_at(std::FILE* file, const std::uintmax_t offset, const void* bytes, const std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fileno(file), static_cast<const char*>(bytes) + done, size - done,
                                 static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_file(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool names_in(const folder& in, const std::string& folder_name, std::vector<std::string>& names,
              const std::function<bool(const std::string&)>& wanted)
{
    // The held folder may be open for looking up alone: it is opened again to be read.
    const int fd = in.handle ? openat(static_cast<int>(*in.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* entries = fdopendir(fd);
    if (entries == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    names.clear();
    errno = 0;
    while (const struct dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && (!wanted || wanted(name)))
            names.push_back(std::move(name));
        errno = 0;
    }
    const int error = errno;
    closedir(entries);
    errno = error;
    return error == 0;
}

bool seek_input(std::FILE* input, const std::uintmax_t offset)
{
    if (offset > static_cast<std::uintmax_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return false;
    }
    return fseeko(input, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool read_at(const read_only_file file, const std::uintmax_t offset, void* buffer, const std::size_t size,
             std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = pread(static_cast<int>(file.handle), static_cast<char*>(buffer) + got, size - got,
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

file_view view_of(const read_only_file file, const std::uintmax_t offset, const std::size_t size)
{
    void* bytes = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(file.handle), static_cast<off_t>(offset));
    if (bytes == MAP_FAILED)
        return {};
    // Read once: a page read here is then not counted as used twice, which on
    // Linux moves it between the lists of memory, under the lock that the
    // copy writing the file takes for each new page (measured on Linux 7.3).
    posix_madvise(bytes, size, POSIX_MADV_SEQUENTIAL);
    return {static_cast<const unsigned char*>(bytes), size};
}

void close_view(const file_view view)
{
    if (view.bytes != nullptr)
        munmap(const_cast<unsigned char*>(view.bytes), view.size);
}

bool reads_leave_writes_in_place(std::FILE* file)
{
#ifdef __linux__
    constexpr decltype(statfs::f_type) fuse = 0x65735546; // FUSE_SUPER_MAGIC
    struct statfs system {};
    return fstatfs(fileno(file), &system) != 0 || system.f_type != fuse;
#else
    (void)file;
    return true;
#endif
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void write_raw_bytes_to_standard_output() {}

std::FILE* raw_standard_input(file_facts& facts)
{
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF; // closed at the start, or made unreadable by a stop: nothing is read from it
        return nullptr;
    }
    struct stat status {};
    if (std::setvbuf(stdin, nullptr, _IONBF, 0) != 0 || fstat(fileno(stdin), &status) != 0)
        return nullptr;
    take_facts(status, facts);
    widen_pipe(fileno(stdin), status);
    return stdin;
}
