// The durable new file on Windows. The new file is marked to be deleted when its handle
// closes, so a join that is killed leaves nothing; the mark is cleared only
// once every byte is there and flushed, and the move into place is written
// through. Where the mark cannot be set, a console interrupt removes the file.
#include "new_file.h"

#include "file_system_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// The new files that an interrupt must remove while they have a name of
// their own and no mark. The handler runs on a thread of its own.
std::mutex interrupted_lock;
std::vector<std::wstring> interrupted_names;

void remove_on_interrupt(const std::wstring& name)
{
    const std::lock_guard<std::mutex> locked(interrupted_lock);
    interrupted_names.push_back(name);
}

void keep_on_interrupt(const std::wstring& name)
{
    const std::lock_guard<std::mutex> locked(interrupted_lock);
    const auto found = std::find(interrupted_names.begin(), interrupted_names.end(), name);
    if (found != interrupted_names.end())
        interrupted_names.erase(found);
}

// Runs on a thread of its own when the console is interrupted or closed; the process then ends.
BOOL WINAPI remove_new_files_on_interrupt(DWORD /*event*/)
{
    const std::lock_guard<std::mutex> locked(interrupted_lock);
    for (const std::wstring& name : interrupted_names)
        DeleteFileW(name.c_str());
    return FALSE;
}

// Sets or clears the new file's mark: deleted when its handle closes.
bool mark_for_deletion(new_file& file, const bool deleted)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    if (SetFileInformationByHandle(file.handle, FileDispositionInfo, &disposition, sizeof disposition) == 0)
        return false;
    file.marked = deleted;
    return true;
}

// The new file beside target, under a name of its own, exclusively.
HANDLE create_new_file_beside(const std::string& target, new_file& file)
{
    const std::size_t separator = target.find_last_of("/\\:");
    file.folder = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
    std::random_device seed;
    std::mt19937 random(seed());
    SetConsoleCtrlHandler(remove_new_files_on_interrupt, TRUE);
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.own_name = file.folder + hidden_name_for(target.substr(separator == std::string::npos ? 0 : separator + 1),
                                                      static_cast<std::uint32_t>(random()));
        // Read access, so that its bytes can be checked before it takes its name; DELETE, to set
        // and clear its mark; shared for deletion, so that the interrupt can remove it.
        HANDLE handle =
            CreateFileW(wide_name(file.own_name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

void forget_new_file(new_file& file)
{
    if (!file.own_name.empty())
        keep_on_interrupt(wide_name(file.own_name));
    file.own_name.clear();
    file.handle = nullptr;
    file.marked = false;
}

// The folder that path names a file in, "." when it names none: before its
// last separator, or a drive's colon.
std::string folder_of_path(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\:");
    if (separator == std::string::npos)
        return ".";
    if (separator == 0 || path[separator] == ':')
        return path.substr(0, separator + 1); // the root, or a drive's own folder
    return path.substr(0, separator);
}

} // namespace

bool names_standard_output(const std::string& name) { return name == "-"; }

bool look_at_own_output(const std::string& name, output_target& target)
{
    const DWORD attributes = GetFileAttributesW(wide_name(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return look_at_output(name, target); // not there, or no link: as any output is
    target = output_target{};
    target.path = name;
    target.folder = folder_of_path(name);
    target.kind = output_file;
    return true;
}

bool look_at_output(const std::string& name, output_target& target)
{
    target = output_target{};
    target.path = name;
    target.folder = folder_of_path(name);
    const std::wstring wide = wide_name(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) {
            target.kind = output_missing_folder;
            return true;
        }
        if (error != ERROR_FILE_NOT_FOUND) {
            set_errno_from_last_error();
            return false;
        }
        const DWORD folder = GetFileAttributesW(wide_name(target.folder).c_str());
        const bool is_folder = folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY) != 0;
        target.kind = is_folder ? output_new : output_missing_folder;
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        target.kind = output_folder;
        return true;
    }
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const bool link_to_nothing = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                     (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
        if (link_to_nothing) {
            target.kind = output_dangling_link;
            return true;
        }
        set_errno_from_last_error();
        return false;
    }
    const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    file_facts facts;
    if (on_disk && !look_up(name, facts))
        return false;
    target.identity = facts.identity;
    target.kind = on_disk ? output_file : output_stream; // a device such as NUL or CON
    return true;
}

new_file open_output(const output_target& target, const folder& /*in*/)
{
    new_file file;
    file.kind = target.kind;
    if (target.kind != output_new && target.kind != output_file) {
        HANDLE handle = CreateFileW(wide_name(target.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            set_errno_from_last_error();
            return file;
        }
        file.stream = stream_of(handle, _O_WRONLY, "wb");
        return file;
    }
    file.final_name = target.path;
    HANDLE handle = create_new_file_beside(target.path, file);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        file.own_name.clear();
        return file;
    }
    file.handle = handle;
    // Without the mark (a system that cannot set it), an interrupt removes the file.
    if (!mark_for_deletion(file, true))
        remove_on_interrupt(wide_name(file.own_name));
    file.stream = stream_of(handle, _O_WRONLY, "wb");
    if (file.stream == nullptr)
        abandon_output(file);
    return file;
}

bool finish_output(new_file& file, const bool replace, const bool sync, file_facts* named)
{
    if (file.kind != output_new && file.kind != output_file) {
        const bool closed = std::fclose(file.stream) == 0; // a device takes the bytes as they come
        file.stream = nullptr;
        return closed;
    }
    // The bytes on the disk first; then the file keeps them when it closes,
    // and takes its name, written through, only then.
    const std::wstring own_name = wide_name(file.own_name);
    if (file.marked)
        remove_on_interrupt(own_name);
    if ((sync && FlushFileBuffers(static_cast<HANDLE>(file.handle)) == 0) || !mark_for_deletion(file, false)) {
        set_errno_from_last_error();
        abandon_output(file);
        return false;
    }
    file_facts made;
    const bool looked = named == nullptr || look_at(file.stream, made);
    const bool closed = std::fclose(file.stream) == 0;
    file.stream = nullptr;
    if (!looked || !closed) {
        abandon_output(file);
        return false;
    }
    DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (sync)
        flags |= MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(own_name.c_str(), wide_name(file.final_name).c_str(), flags) == 0) {
        set_errno_from_last_error();
        abandon_output(file);
        return false;
    }
    forget_new_file(file); // the name is the final one's now
    // Closed before its name was given, it is looked at again by the name, and must still be the file made.
    if (named != nullptr && !(look_up(file.final_name, *named) && named->identity == made.identity)) {
        errno = not_as_looked_up;
        return false;
    }
    return true;
}

void abandon_output(new_file& file)
{
    const int error = errno;
    const bool was_open = file.stream != nullptr;
    if (was_open)
        std::fclose(file.stream);
    file.stream = nullptr;
    // A marked file went with its handle, and its name may be another's by now.
    if (!file.own_name.empty() && !(file.marked && was_open))
        DeleteFileW(wide_name(file.own_name).c_str());
    forget_new_file(file);
    errno = error;
}
