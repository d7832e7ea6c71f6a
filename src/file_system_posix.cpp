// The platform layer on Linux and other POSIX systems.
#include "file_system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary that an interrupt must remove; empty when there is none.
// A plain array, as the signal handler may only read memory.
char temporary_path[4096];

void remove_temporary_and_stop(const int signal_number)
{
    if (temporary_path[0] != '\0')
        unlink(temporary_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

file_identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

void take_facts(const struct stat& status, file_facts& facts)
{
    facts.regular = S_ISREG(status.st_mode);
    facts.size = static_cast<std::uintmax_t>(status.st_size);
    facts.identity = identity_of(status);
    facts.sparse = status.st_blocks * 512 < status.st_size;
}

// Hands a descriptor open for writing to an unbuffered C stream: the copy loop writes whole blocks of its own.
std::FILE* writing_stream(const int fd)
{
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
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
std::FILE* create_new(const std::string& name) { return open_unbuffered(name, "wbxe"); }

} // namespace

void fail_writes_instead_of_stopping()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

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
    return input;
}

std::FILE* open_looked_up_input(const std::string& name) { return open_unbuffered(name, "rbe"); }

bool look_at(std::FILE* file, file_facts& facts)
{
    struct stat status {};
    if (fstat(fileno(file), &status) != 0)
        return false;
    take_facts(status, facts);
    return true;
}

std::FILE* open_piece(const std::string& name, const file_identity& input, piece_kind& kind, file_identity& identity)
{
    // A piece that is new can be neither the input nor an earlier piece:
    // create it exclusively, which is also the fewest calls for the usual run
    // into an empty folder.
    kind = new_piece;
    if (std::FILE* piece = create_new(name))
        return piece;
    if (errno != EEXIST)
        return nullptr;
    // Not followed at first, so that a symbolic link is known for one.
    kind = own_piece;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP) {
        kind = linked_piece;
        // O_CREAT still creates the file that a dangling symbolic link names.
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (fstat(fd, &status) != 0 || identity_of(status) == input) {
        close(fd);
        return nullptr;
    }
    identity = identity_of(status);
    if (!S_ISREG(status.st_mode))
        kind = device_piece;
    else if (status.st_nlink > 1)
        kind = linked_piece;
    return writing_stream(fd);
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

std::FILE* replace_piece(const std::string& name)
{
    if (unlink(name.c_str()) != 0 && errno != ENOENT)
        return nullptr;
    return create_new(name);
}

bool look_up(const std::string& name, file_facts& facts)
{
    struct stat status {};
    if (stat(name.c_str(), &status) != 0)
        return false;
    take_facts(status, facts);
    return true;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void write_raw_bytes_to_standard_output() {}

std::FILE* create_temporary(const std::string& target, std::string& name)
{
    const std::size_t slash = target.rfind('/');
    name = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".file-parvex-join-XXXXXX";
    if (name.size() >= sizeof temporary_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, remove_temporary_and_stop);
    // No interrupt between the file's making and its name being known to the handler.
    sigset_t stopping {};
    sigset_t before {};
    sigemptyset(&stopping);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopping, signal_number);
    sigprocmask(SIG_BLOCK, &stopping, &before);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    int error = errno;
    if (fd >= 0)
        std::memcpy(temporary_path, name.c_str(), name.size() + 1);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        errno = error;
        return nullptr;
    }
    // The mode a new file gets, not mkstemp's owner-only one.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        error = errno;
        close(fd);
        remove_temporary();
        errno = error;
        return nullptr;
    }
    return writing_stream(fd);
}

namespace {

bool rename_temporary(const std::string& temporary, const std::string& target, const bool replace)
{
    if (replace)
        return std::rename(temporary.c_str(), target.c_str()) == 0;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    // Where the file system cannot rename without replacing: a link refuses an existing name too.
    if (link(temporary.c_str(), target.c_str()) != 0)
        return false;
    unlink(temporary.c_str());
    return true;
}

} // namespace

bool move_into_place(const std::string& temporary, const std::string& target, const bool replace)
{
    if (!rename_temporary(temporary, target, replace))
        return false;
    temporary_path[0] = '\0'; // the name is the target's now, not the temporary's
    return true;
}

void remove_temporary()
{
    if (temporary_path[0] != '\0')
        unlink(temporary_path);
    temporary_path[0] = '\0';
}
