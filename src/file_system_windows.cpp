// The platform layer on Windows: names go to the wide-character calls, every
// file is opened in binary mode, and a file's identity is its volume serial
// number with its file index.
#include "file_system.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

// Names are taken as UTF-8, which current editors write, when their bytes are
// valid UTF-8, and in the ANSI code page otherwise, as older editors wrote them.
std::wstring wide_name(const std::string& name)
{
    const int size = static_cast<int>(name.size());
    for (const UINT code_page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = MultiByteToWideChar(code_page, flags, name.data(), size, nullptr, 0);
        if (length > 0 || size == 0) {
            std::wstring wide(static_cast<std::size_t>(length), L'\0');
            MultiByteToWideChar(code_page, flags, name.data(), size, wide.data(), length);
            return wide;
        }
    }
    return {};
}

bool identify_handle(HANDLE handle, file_identity& identity)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0)
        return false;
    identity = {information.dwVolumeSerialNumber,
                (std::uintmax_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
    return true;
}

// Hands the handle to a C stream, unbuffered: the splitter moves whole blocks of its own.
std::FILE* stream_of(HANDLE handle, const int flags, const char* mode)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        _close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

// Windows has no SIGPIPE: a write to a pipe whose reader left fails by itself.
void keep_running_without_reader() {}

std::FILE* open_input(const std::string& name)
{
    if (name.empty())
        return nullptr;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, which is what is wanted.
    HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return stream_of(handle, _O_RDONLY, "rb");
}

bool identify(std::FILE* file, file_identity& identity)
{
    return identify_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), identity);
}

std::FILE* create_piece(const std::string& name, const file_identity& input)
{
    const std::wstring wide = wide_name(name);
    if (wide.empty())
        return nullptr;
    // A piece that is new cannot be the input: create it exclusively.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // Opened without truncating, so the input is never emptied before we know the piece is not it.
        handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return nullptr;
        file_identity identity;
        // only files on a disk have a length to cut; a device such as NUL has none
        const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK;
        const bool usable = !on_disk || (identify_handle(handle, identity) && identity != input &&
                                         SetEndOfFile(handle) != 0);
        if (!usable) {
            CloseHandle(handle);
            return nullptr;
        }
    }
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return stream_of(handle, _O_WRONLY, "wb");
}
