#include "file_system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

void keep_running_without_reader()
{
    std::signal(SIGPIPE, SIG_IGN);
}

std::FILE* open_input(const std::string& name)
{
    std::FILE* input = std::fopen(name.c_str(), "rb");
    if (input == nullptr)
        return nullptr;
    // Linux opens a directory for reading and fails only at the first read.
    struct stat status {};
    if (fstat(fileno(input), &status) != 0 || S_ISDIR(status.st_mode)) {
        std::fclose(input);
        return nullptr;
    }
    std::setvbuf(input, nullptr, _IONBF, 0);
    return input;
}

bool identify(std::FILE* file, file_identity& identity)
{
    struct stat status {};
    if (fstat(fileno(file), &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino};
    return true;
}

std::FILE* create_piece(const std::string& name, const file_identity& input)
{
    // A piece that is new cannot be the input: create it exclusively, which is
    // also the fewest calls for the usual run into an empty folder.
    std::FILE* piece = std::fopen(name.c_str(), "wbx");
    if (piece == nullptr && errno == EEXIST) {
        // No O_TRUNC: the input must not be emptied before we know the piece is not it.
        // O_CREAT still creates the file that a dangling symbolic link names.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat status {};
        const bool usable = fd >= 0 && fstat(fd, &status) == 0 &&
                            file_identity(status.st_dev, status.st_ino) != input &&
                            // only regular files have a length to cut; a device such as /dev/null has none
                            (!S_ISREG(status.st_mode) || status.st_size == 0 || ftruncate(fd, 0) == 0);
        piece = usable ? fdopen(fd, "wb") : nullptr;
        if (piece == nullptr && fd >= 0)
            close(fd);
    }
    if (piece != nullptr)
        std::setvbuf(piece, nullptr, _IONBF, 0); // the splitter writes whole blocks of its own
    return piece;
}
