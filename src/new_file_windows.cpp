// The durable new file on Windows. The new file is marked to be deleted when its handle
// closes, so a join that is killed leaves nothing; the mark is cleared only
// once every byte is there and flushed, and the move into place is written
// through. Where the mark cannot be set, a console interrupt removes the file.
#include "new_file.h"

#include "file_system_windows.h"
#include "piece_names.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <string>
#include <windows.h>

namespace {

output_kind writing_kind = output_new;
std::wstring new_name;   // the new file, beside OUTPUT
std::wstring final_name; // the name it takes
HANDLE new_handle = INVALID_HANDLE_VALUE;
bool marked = false; // the new file goes when its handle closes

// The new file that an interrupt must remove while it has a name of its own
// and no mark; empty when there is none.
std::wstring interrupted_name;

// Runs on a thread of its own when the console is interrupted or closed; the process then ends.
BOOL WINAPI remove_new_file_on_interrupt(DWORD /*event*/)
{
    if (!interrupted_name.empty())
        DeleteFileW(interrupted_name.c_str());
    return FALSE;
}

// Sets or clears the new file's mark: deleted when its handle closes.
bool mark_for_deletion(const bool deleted)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    if (SetFileInformationByHandle(new_handle, FileDispositionInfo, &disposition, sizeof disposition) == 0)
        return false;
    marked = deleted;
    return true;
}

// The new file beside OUTPUT, under a name of its own, exclusively.
HANDLE create_new_file_beside(const std::string& target)
{
    const std::size_t separator = target.find_last_of("/\\:");
    const std::string folder = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
    std::random_device seed;
    std::mt19937 random(seed());
    SetConsoleCtrlHandler(remove_new_file_on_interrupt, TRUE);
    for (int attempt = 0; attempt < 100; ++attempt) {
        new_name = wide_name(folder + ".file-parvex-join-" + std::to_string(random()));
        // Read access, so that its bytes can be checked before it takes its name; DELETE, to set
        // and clear its mark; shared for deletion, so that the interrupt can remove it.
        HANDLE handle =
            CreateFileW(new_name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

void forget_new_file()
{
    interrupted_name.clear();
    new_name.clear();
    new_handle = INVALID_HANDLE_VALUE;
    marked = false;
}

} // namespace

bool look_at_output(const std::string& name, output_target& target)
{
    target = output_target{};
    target.path = name;
    target.folder = folder_of(name);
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

std::FILE* open_output(const output_target& target)
{
    writing_kind = target.kind;
    forget_new_file();
    if (target.kind != output_new && target.kind != output_file) {
        HANDLE handle = CreateFileW(wide_name(target.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            set_errno_from_last_error();
            return nullptr;
        }
        return stream_of(handle, _O_WRONLY, "wb");
    }
    final_name = wide_name(target.path);
    new_handle = create_new_file_beside(target.path);
    if (new_handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        forget_new_file();
        return nullptr;
    }
    // Without the mark (a system that cannot set it), an interrupt removes the file.
    if (!mark_for_deletion(true))
        interrupted_name = new_name;
    std::FILE* output = stream_of(new_handle, _O_WRONLY, "wb");
    if (output == nullptr)
        abandon_output(nullptr);
    return output;
}

bool finish_output(std::FILE* output, const bool replace, const bool sync)
{
    if (writing_kind != output_new && writing_kind != output_file)
        return std::fclose(output) == 0; // a device takes the bytes as they come
    // The bytes on the disk first; then the file keeps them when it closes,
    // and takes its name, written through, only then.
    interrupted_name = new_name;
    if ((sync && FlushFileBuffers(new_handle) == 0) || !mark_for_deletion(false)) {
        set_errno_from_last_error();
        abandon_output(output);
        return false;
    }
    if (std::fclose(output) != 0) {
        abandon_output(nullptr);
        return false;
    }
    DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (sync)
        flags |= MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(new_name.c_str(), final_name.c_str(), flags) == 0) {
        set_errno_from_last_error();
        abandon_output(nullptr);
        return false;
    }
    forget_new_file(); // the name is OUTPUT's now
    return true;
}

void abandon_output(std::FILE* output)
{
    const int error = errno;
    if (output != nullptr)
        std::fclose(output);
    // A marked file went with its handle, and its name may be another's by now.
    if (!new_name.empty() && !(marked && output != nullptr))
        DeleteFileW(new_name.c_str());
    forget_new_file();
    errno = error;
}
