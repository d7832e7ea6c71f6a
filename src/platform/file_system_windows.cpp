// The platform layer on Windows: names go to the wide-character calls, every
// file is opened in binary mode, and a file's identity is its volume serial
// number with its file index.
#include "file_system.h"
#include "file_system_windows.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <io.h>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace {

// False, with errno set from the system's own error, where handle cannot be looked at.
bool look_at_handle(HANDLE handle, file_facts& facts, BY_HANDLE_FILE_INFORMATION& information)
{
    if (GetFileInformationByHandle(handle, &information) == 0) {
        set_errno_from_last_error();
        return false;
    }
    facts.identity = {information.dwVolumeSerialNumber,
                      (std::uintmax_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
    facts.regular =
        GetFileType(handle) == FILE_TYPE_DISK && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    facts.size = (std::uintmax_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    facts.sparse = false; // holes are the direct moves' business, which Windows builds do without
    facts.modified = static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                               information.ftLastWriteTime.dwLowDateTime);
    // The change time, which no program can set back as it can the write time; not every device has one.
    FILE_BASIC_INFO basic{};
    facts.changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0
                        ? static_cast<std::int64_t>(basic.ChangeTime.QuadPart)
                        : 0;
    return true;
}

bool look_at_handle(HANDLE handle, file_facts& facts)
{
    // A pipe or a console has no file information to give: a stream, of no size known.
    if (const DWORD type = GetFileType(handle); type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
        facts = file_facts{};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    return look_at_handle(handle, facts, information);
}

HANDLE create_new_file(const std::wstring& name, const DWORD share)
{
    return CreateFileW(name.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// INVALID_HANDLE_VALUE, with errno set, when name cannot be opened for
// access (GENERIC_READ, or GENERIC_WRITE beside it), shared with others as
// share says; flags adds to how it is opened.
HANDLE open_for_reading(const std::string& name, const DWORD access = GENERIC_READ,
                        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        const DWORD flags = 0)
{
    if (name.empty()) {
        errno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, which is what is wanted.
    HANDLE handle = CreateFileW(wide_name(name).c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        set_errno_from_last_error();
    return handle;
}

} // namespace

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

void set_errno_from_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    default: errno = EIO; break;
    }
}

// A Windows program whose standard handles are missing gets none of its own files on them.
void open_standard_descriptors() {}

bool standard_output_is_open() { return true; }

std::size_t usable_processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::size_t allowed = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
        for (; process != 0; process &= process - 1)
            ++allowed;
    return allowed > 0 ? allowed : 1;
}

std::uintmax_t memory_to_be_had()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailPageFile : UINTMAX_MAX;
}

std::uintmax_t this_process_number() { return GetCurrentProcessId(); }

std::uintmax_t this_user() { return 0; }

bool process_runs(const std::uintmax_t number)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(number));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // there, but another user's
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// The C runtime's streams, which every open file here is, have a limit of their own.
std::size_t files_open_at_most()
{
    _setmaxstdio(8192);
    return static_cast<std::size_t>(_getmaxstdio());
}

// Windows has no SIGPIPE or SIGXFSZ: such writes fail by themselves.
void fail_writes_instead_of_stopping() {}

void on_stop_signals(void (*handler)(int))
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK})
        std::signal(signal_number, handler);
}

void stop_as_asked(const int signal_number)
{
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void keep_stop_signals_from_this_thread() {} // Windows runs a signal's handler on a thread of its own

std::FILE* open_input(const std::string& name, file_facts& facts)
{
    HANDLE handle = open_for_reading(name);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!look_at_handle(handle, facts)) {
        const int error = errno;
        CloseHandle(handle);
        errno = error;
        return nullptr;
    }
    return stream_of(handle, _O_RDONLY, "rb");
}

// Windows has no FIFO to wait for in a folder's names: the regular open, whose facts tell the rest.
std::FILE* open_input_without_waiting(const std::string& name, file_facts& facts) { return open_input(name, facts); }

read_only_file file_of(std::FILE* stream) { return {_get_osfhandle(_fileno(stream))}; }

void close_read_only(const read_only_file file) { CloseHandle(reinterpret_cast<HANDLE>(file.handle)); }

bool look_at(const read_only_file file, file_facts& facts)
{
    return look_at_handle(reinterpret_cast<HANDLE>(file.handle), facts);
}

bool look_at(std::FILE* file, file_facts& facts) { return look_at(file_of(file), facts); }

std::FILE* open_piece(const std::string& name, const file_identity& input, const std::uint32_t mode, piece_kind& kind,
                      file_identity& identity)
{
    const std::wstring wide = wide_name(name);
    if (wide.empty())
        return nullptr;
    // A piece that is new can be neither the input nor an earlier piece: create it exclusively.
    kind = new_piece;
    HANDLE handle = create_new_file(wide, FILE_SHARE_READ);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // Opened without truncating, so that nothing is emptied before we know what the name leads to.
        handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return nullptr;
        BY_HANDLE_FILE_INFORMATION information{};
        file_facts facts;
        // only files on a disk have a length to cut and an identity; a device such as NUL has neither
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            kind = device_piece;
        } else if (!look_at_handle(handle, facts, information) || facts.identity == input) {
            CloseHandle(handle);
            return nullptr;
        } else {
            identity = facts.identity;
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            const bool symbolic =
                attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (symbolic || information.nNumberOfLinks > 1) {
                // A link, or a file of several names, is replaced, never written through.
                CloseHandle(handle);
                kind = new_piece;
                return replace_piece(name, mode);
            }
            kind = own_piece;
        }
    }
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return stream_of(handle, _O_WRONLY, "wb");
}

bool empty_piece(std::FILE* piece, const piece_kind kind)
{
    if (kind == new_piece || kind == device_piece)
        return true;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(piece)));
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle, &size) != 0 && (size.QuadPart == 0 || SetEndOfFile(handle) != 0);
}

bool remove_name(const std::string& name)
{
    if (DeleteFileW(wide_name(name).c_str()) != 0)
        return true;
    set_errno_from_last_error();
    return errno == ENOENT;
}

std::FILE* replace_piece(const std::string& name, std::uint32_t /*mode*/)
{
    const std::wstring wide = wide_name(name);
    if (DeleteFileW(wide.c_str()) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND)
        return nullptr;
    HANDLE handle = create_new_file(wide, FILE_SHARE_READ);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return stream_of(handle, _O_WRONLY, "wb");
}

bool look_up(const std::string& name, file_facts& facts)
{
    // Backup semantics open a folder too, so that it is found and called no regular file.
    HANDLE handle = CreateFileW(wide_name(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    const bool known = look_at_handle(handle, facts);
    CloseHandle(handle);
    if (!known)
        errno = EIO;
    return known;
}

bool name_exists(const std::string& name)
{
    return GetFileAttributesW(wide_name(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Windows opens no file from a folder's handle through these calls: names are walked whole.
folder folder_of_name(const std::string&) { return {}; }

bool look_up(const folder&, const std::string& name, file_facts& facts) { return look_up(name, facts); }

bool name_exists(const folder&, const std::string& name) { return name_exists(name); }

namespace {

// Opens name for reading, or with patch for reading and writing, held to
// what it was looked up as before a byte is read; to be patched, it must be
// its name's alone (no link to another, no second name), and with refused,
// no other program may hold it open to write it. INVALID_HANDLE_VALUE, with
// errno set, when it cannot be had.
HANDLE open_as_looked_up(const std::string& name, const file_facts& looked_up, const bool patch, const writers others)
{
    const DWORD share = others == writers::refused ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                   : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = open_for_reading(name, patch ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, share,
                                     patch ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    if (handle == INVALID_HANDLE_VALUE) {
        if (others == writers::refused && GetLastError() == ERROR_SHARING_VIOLATION)
            errno = being_written;
        return handle;
    }
    file_facts facts;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool looked = look_at_handle(handle, facts, information);
    const bool linked =
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || information.nNumberOfLinks != 1;
    if (!looked || !facts.regular || facts.identity != looked_up.identity || (patch && linked)) {
        CloseHandle(handle);
        errno = looked && facts.regular && facts.identity == looked_up.identity ? not_its_own : not_as_looked_up;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

std::string narrow_name(const std::wstring& wide)
{
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, name.data(), length, nullptr, nullptr);
    return name;
}

// The place of a read or a write at position, which moves nothing else.
OVERLAPPED overlapped_at(const std::uintmax_t position)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
}

// The bytes of left that one ReadFile or WriteFile takes: at most 1 GiB.
DWORD chunk_of(const std::size_t left) { return left < 0x40000000u ? static_cast<DWORD>(left) : 0x40000000u; }

} // namespace

std::FILE* open_looked_up_input(const folder&, const std::string& name, const file_facts& looked_up,
                                const writers others)
{
    HANDLE handle = open_as_looked_up(name, looked_up, false, others);
    return handle == INVALID_HANDLE_VALUE ? nullptr : stream_of(handle, _O_RDONLY, "rb");
}

read_only_file open_looked_up_for_reading(const folder&, const std::string& name, const file_facts& looked_up,
                                          const writers others)
{
    return {reinterpret_cast<std::intptr_t>(open_as_looked_up(name, looked_up, false, others))};
}

std::FILE* open_to_patch(const std::string& name, const file_facts& looked_up)
{
    HANDLE handle = open_as_looked_up(name, looked_up, true, writers::allowed);
    return handle == INVALID_HANDLE_VALUE ? nullptr : stream_of(handle, _O_RDWR, "r+b");
}

bool move_name(const std::string& from, const std::string& to)
{
    if (MoveFileExW(wide_name(from).c_str(), wide_name(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0)
        return true; // never replacing, without MOVEFILE_REPLACE_EXISTING
    set_errno_from_last_error();
    return false;
}

bool keep_under(const std::string& name, const std::string& kept)
{
    const std::wstring from = wide_name(name);
    const std::wstring to = wide_name(kept);
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0)
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_NOT_FOUND) {
        set_errno_from_last_error();
        return false;
    }
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) // never replaces a file at to
        return true;
    set_errno_from_last_error();
    return false;
}

bool look_at_name(const folder&, const std::string& name, file_facts& facts, std::uintmax_t& links)
{
    HANDLE handle =
        CreateFileW(wide_name(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = look_at_handle(handle, facts, information);
    CloseHandle(handle);
    if (!known) {
        errno = EIO;
        return false;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        facts.regular = false; // a link, never the file it leads to
    links = information.nNumberOfLinks;
    return true;
}

bool seek_input(std::FILE* input, const std::uintmax_t offset)
{
    if (offset > static_cast<std::uintmax_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return false;
    }
    return _fseeki64(input, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool write_at(std::FILE* file, const std::uintmax_t offset, const void* bytes, const std::size_t size)
{
    // What the stream holds goes out where it stands first; then each write
    // at its own offset, so that threads may write one file at several places.
    if (std::fflush(file) != 0)
        return false;
    HANDLE handle = reinterpret_cast<HANDLE>(file_of(file).handle);
    for (std::size_t done = 0; done < size;) {
        OVERLAPPED at = overlapped_at(offset + done);
        DWORD n = 0;
        if (WriteFile(handle, static_cast<const char*>(bytes) + done, chunk_of(size - done), &n, &at) == 0) {
            set_errno_from_last_error();
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

bool sync_file(std::FILE* file)
{
    if (std::fflush(file) != 0)
        return false;
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0)
        return true;
    set_errno_from_last_error();
    return false;
}

// An open that denies writers tells of them on every file Windows opens.
bool writers_can_be_told(const folder&, const std::string&) { return true; }

bool names_in(const folder&, const std::string& folder_name, std::vector<std::string>& names,
              const std::function<bool(const std::string&)>& wanted)
{
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(wide_name(folder_name + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    names.clear();
    do {
        std::string name = narrow_name(entry.cFileName);
        if (name != "." && name != ".." && (!wanted || wanted(name)))
            names.push_back(std::move(name));
    } while (FindNextFileW(search, &entry));
    const DWORD why = GetLastError();
    FindClose(search);
    if (why != ERROR_NO_MORE_FILES) {
        SetLastError(why);
        set_errno_from_last_error();
        return false;
    }
    return true;
}

// The file being written is read only once it is whole here, and through read_at.
file_view view_of(read_only_file, std::uintmax_t, std::size_t) { return {}; }

void close_view(file_view) {}

bool read_at(const read_only_file file, const std::uintmax_t offset, void* buffer, const std::size_t size,
             std::size_t& got)
{
    got = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    while (got < size) {
        OVERLAPPED at = overlapped_at(offset + got);
        DWORD n = 0;
        if (ReadFile(handle, static_cast<char*>(buffer) + got, chunk_of(size - got), &n, &at) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            set_errno_from_last_error();
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    return true;
}

// ReadFile at an offset moves a synchronous handle's position, which the writes share.
bool reads_leave_writes_in_place(std::FILE*) { return false; }

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void write_raw_bytes_to_standard_output() { _setmode(_fileno(stdout), _O_BINARY); }

std::FILE* raw_standard_input(file_facts& facts)
{
    if (_fileno(stdin) < 0 || _get_osfhandle(_fileno(stdin)) == -1) {
        errno = EBADF; // started with no standard input: nothing is read from it
        return nullptr;
    }
    errno = 0;
    if (_setmode(_fileno(stdin), _O_BINARY) == -1 || std::setvbuf(stdin, nullptr, _IONBF, 0) != 0) {
        if (errno == 0)
            errno = EIO; // never worded as "Success"
        return nullptr;
    }
    // A file redirected to it may give no information (wine's, ERROR_INVALID_HANDLE): read as a stream.
    if (!look_at(stdin, facts))
        facts = file_facts{};
    return stdin;
}

std::uintmax_t largest_file_in(const std::string& folder, std::string& system)
{
    wchar_t root[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    system.clear();
    if (GetVolumePathNameW(wide_name(folder).c_str(), root, MAX_PATH) == 0 ||
        GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH) == 0)
        return UINTMAX_MAX;
    const std::wstring kind = name;
    if (kind != L"FAT" && kind != L"FAT32")
        return UINTMAX_MAX;
    system = narrow_name(kind);
    return 4294967295U;
}

std::string this_program_name()
{
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string name = narrow_name(std::wstring(path, length));
    const std::size_t separator = name.find_last_of("\\/");
    if (separator != std::string::npos)
        name.erase(0, separator + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name;
}

bool set_size(std::FILE* file, const std::uintmax_t size)
{
    return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}
