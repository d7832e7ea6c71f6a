// The platform's durable new file, one file per platform (new_file_posix.cpp,
// new_file_windows.cpp), for OUTPUT, the list of sums, recovery pieces and
// rebuilt pieces alike; several may be open at once. A file is
// written into a new file beside it that takes its name only once every byte
// is there and, unless told otherwise, on the disk; a killed or failed write
// leaves nothing. What is no file of its own (a device, a FIFO) is written
// into where it is.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What OUTPUT's name leads to, its symbolic links followed by the system.
enum output_kind {
    output_new,            // no such name, in a folder that is there
    output_file,           // a regular file, which a join replaces
    output_stream,         // a character device, a FIFO: written into, never replaced
    output_block_device,   // written into, over what it holds
    output_folder,         // no file to write
    output_dangling_link,  // a symbolic link that leads to nothing
    output_missing_folder, // a new name in a folder that is not there
};

struct output_target {
    output_kind kind = output_new;
    std::string path;             // where the bytes go: the name, or the file its links end at
    std::string folder;           // the folder of path, where its new file is made
    file_identity identity{};     // of what is there, unless output_new
    int descriptor = -1;          // a stream this process has open already (/dev/stdout onto a pipe), or -1
    std::uint32_t mode = 0666;    // the widest permission bits the new file may have: its data's, less the umask
    std::string link_to;          // where the name is a symbolic link (POSIX): what it says it leads to
    bool link_of_another = false; // that link is another user's, in a sticky folder that others may write,
                                  // which the kernel's protected_symlinks rule would not follow
};

// Tells what name leads to. The system follows its symbolic links, with the
// checks it makes for this user, so a link it would not follow (one planted
// in a sticky folder by another user) is refused here too. A name of one of
// this process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
// that is a pipe or a socket is that descriptor. False, with errno set, when
// name cannot be looked at.
bool look_at_output(const std::string& name, output_target& target);

// What name itself is, where a file of a set is written there (a piece, its
// list, a recovery piece): as look_at_output tells, but a symbolic link
// there, one to nothing too, is the name's own file, which the new file
// replaces; it is never followed to write.
bool look_at_own_output(const std::string& name, output_target& target);

// True when name is standard output: -, or a name of descriptor 1 (/dev/stdout, /dev/fd/1, /proc/self/fd/1).
bool names_standard_output(const std::string& name);

// The hidden name that the new file of own_name (a name without its
// folder) is written under until it is whole, where it cannot be unnamed:
// .NAME.PROGRAM-PROCESS-NUMBER, PROGRAM being this program's name and
// PROCESS its number, so that one left by a run killed meanwhile says whose
// file it was and which program made it, and the next run on that set, once
// that process is gone, removes it. Where that is longer than a name may
// be, .PROGRAM-PROCESS-NUMBER.
std::string hidden_name_for(const std::string& own_name, std::uint32_t number);

// The name (without its folder) whose new file own_name is, and the number
// of the process that made it into process, where it is such a hidden name;
// empty where it is none.
std::string hidden_for_whom(const std::string& own_name, std::uintmax_t& process);

// How a command's new files are made whole: whether one may replace a file
// already there, and whether each is put on the disk before it is done.
struct write_request {
    bool replace = false;
    bool sync = true;
    std::uint32_t mode = 0666; // of the data written, where no set's pieces tell it (a split's input)
};

// A file being written, from open_output to finish_output or abandon_output.
// Each platform uses the fields it needs.
struct new_file {
    std::FILE* stream = nullptr;   // where its bytes are written; nullptr when it could not be opened
    output_kind kind = output_new; // of the target it was opened for
    std::string folder;            // the folder it is made in
    std::string final_name;        // the name it takes there
    std::string own_name;          // its name meanwhile, where it has one: hidden, or beside the final name
    int folder_descriptor = -1;    // the folder, open for its names and their sync (POSIX)
    void* handle = nullptr;        // the file's own handle (Windows)
    bool unnamed = false;          // made with no name at all (POSIX O_TMPFILE)
    bool marked = false;           // goes when its handle closes (Windows)
    std::uint32_t mode = 0666;     // the permission bits it is made with, less the umask (POSIX)
};

// Opens where the bytes of target go: for output_new and output_file a new
// file in target.folder, open to be read too (read_at), with no name until
// finish_output (or, where the file system cannot make such a file, a hidden
// name that a signal removes), with target.mode less the umask, so that it
// shows its data to no one that the data's own files did not (as cp gives
// a new file its source's mode); a regular file it replaces keeps its mode
// as far as target.mode allows, and its owner and group where they are this
// user's own, never a link's target's. Else target itself, which must still
// be what look_at_output saw. Its stream is nullptr, with errno set, when it
// cannot.
// Where in holds a folder (the one a set was found in), the new file is
// made and named through it, never through target's folder looked up by its
// name again, so that a folder swapped meanwhile changes nothing (POSIX).
new_file open_output(const output_target& target, const folder& in = folder{});

// Makes the file whole: with sync, its bytes on the disk; then for a file,
// its name (replacing an existing file only with replace, atomically), and,
// with sync, that name on the disk too. Closes it either way. False, with
// errno set, when a step fails: no new file is left then, and a file it was
// to replace is whole. named, where given, is what the file is once it has
// its name, for a later look at the name to hold it to.
bool finish_output(new_file& file, bool replace, bool sync, file_facts* named = nullptr);

// Closes the file after a failure and removes whatever of it has a name.
void abandon_output(new_file& file);

// Abandons each of files that is still open.
inline void abandon_outputs(std::vector<new_file>& files)
{
    for (new_file& file : files)
        if (file.stream != nullptr)
            abandon_output(file);
}

// New files made as one: when the batch ends uncommitted, those still open
// are abandoned and those it made whole are removed, so that a command that
// fails part way leaves none of them.
struct new_file_batch {
    std::vector<new_file> open;     // being written
    std::vector<std::string> whole; // made whole by this batch
    bool committed = false;

    new_file_batch() = default;
    new_file_batch(const new_file_batch&) = delete;
    new_file_batch(new_file_batch&&) = delete;
    new_file_batch& operator=(const new_file_batch&) = delete;
    new_file_batch& operator=(new_file_batch&&) = delete;
    ~new_file_batch()
    {
        if (committed)
            return;
        abandon_outputs(open);
        for (const std::string& name : whole)
            remove_name(name); // whole, but what was asked is not done
    }
};
