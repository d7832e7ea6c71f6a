// The few things that the C++ standard library cannot do, for the three
// programs. Each platform has its own .cpp for the calls on names and files
// (file_system_posix.cpp, file_system_windows.cpp); the direct moves under
// the copy loop (src/copy_loop.cpp) are file_system_linux.cpp's or, in
// every other build, file_system_no_direct.cpp's, which leave all bytes to
// the loop's block.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Device and file number: equal for two names of the same file.
using file_identity = std::pair<std::uintmax_t, std::uintmax_t>;

// Makes a write that finds no reader, or that passes the file size limit,
// fail (EPIPE, EFBIG) instead of ending the process, so the program can say
// what failed and clean up.
void fail_writes_instead_of_stopping();

// Calls handler, from a signal handler, when the process is asked to stop (an
// interrupt, a hang-up, a request to terminate), where that signal is not
// ignored already; a read that waits is cut short by it (EINTR), and on
// POSIX every later read of standard input fails (it reads nothing more),
// so that the program can clean up before it ends as the signal asks
// (stop_as_asked). Each signal calls it, the second as the first: none ends
// the process by itself.
void on_stop_signals(void (*handler)(int));

// Ends the process as signal_number would have, once the program has cleaned up.
void stop_as_asked(int signal_number);

// Keeps the signals of on_stop_signals from the calling thread, a helper's,
// so that they reach the thread that reads the input and cut its wait short.
void keep_stop_signals_from_this_thread();

// What a file is, as the system tells it.
struct file_facts {
    bool regular = false;
    std::uintmax_t size = 0;
    file_identity identity;
    bool sparse = false;       // fewer blocks than bytes: it may hold holes
    std::int64_t modified = 0; // the time its bytes last changed, in the system's own units: later is more
    std::int64_t changed = 0;  // the time the file itself last changed, which no one can set back
    std::uintmax_t owner = 0;  // the user who owns it (POSIX; 0 on Windows)
    std::uint32_t mode = 0666; // its permission bits (POSIX; 0666 on Windows)
};

// A file is still the one that was looked up while its device and number,
// its size and its times of change are the same.
inline bool is_as_looked_up(const file_facts& now, const file_facts& looked_up)
{
    return now.identity == looked_up.identity && now.size == looked_up.size && now.modified == looked_up.modified &&
           now.changed == looked_up.changed;
}

// Whether error tells of a want of the system's own resources (descriptors,
// memory, space), never of the file it came from.
inline bool is_a_want_of_resources(const int error)
{
#ifdef EDQUOT
    if (error == EDQUOT)
        return true;
#endif
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC;
}

// Makes descriptors 0, 1 and 2 open, on the null device where one is closed,
// so that no file the program opens takes the place of standard input,
// output or error; one put in place of standard output or error is open for
// reading alone, and one in place of standard input for writing alone, so
// that what is written or read there fails as it would have.
void open_standard_descriptors();

// False when standard output was closed at the start, or is open for reading alone.
bool standard_output_is_open();

// The largest file that the file system holding folder can hold, and its
// name, where it holds fewer bytes than a file's size can have (FAT:
// 4294967295); UINTMAX_MAX, and no name, where there is no such limit or
// it is not known.
std::uintmax_t largest_file_in(const std::string& folder, std::string& system);

// This program's own name, as it was started, without its folder (nor ".exe").
std::string this_program_name();

// The user this process runs as (POSIX; 0 on Windows), as file_facts::owner tells a file's.
std::uintmax_t this_user();

// This process's number, and whether the process of a number runs now (as
// far as can be known: a process of another user's counts too).
std::uintmax_t this_process_number();
bool process_runs(std::uintmax_t number);

// The number of processors that this process may run on.
std::size_t usable_processors();

// How many files this process may have open at once, having first asked for
// as many as the system lets it have.
std::size_t files_open_at_most();

// How many more bytes of memory this process may take before the system
// refuses it or ends it: within its address-space limit (RLIMIT_AS) and,
// on Linux, its cgroup's memory.max, each less what is taken now; on
// Windows, what may still be committed. UINTMAX_MAX where nothing limits it.
std::uintmax_t memory_to_be_had();

// Opens name for reading raw bytes, unbuffered (the copy loop reads in large
// blocks of its own), and tells what it opened. nullptr, with errno set, when
// it cannot be opened or is a directory.
std::FILE* open_input(const std::string& name, file_facts& facts);

// Closes an input that open_input gave (none where file is nullptr) as it
// goes out of scope; read-only, so nothing is lost if closing fails.
struct input_closer {
    std::FILE* file = nullptr;

    explicit input_closer(std::FILE* input)
        : file(input)
    {
    }
    input_closer(const input_closer&) = delete;
    input_closer(input_closer&&) = delete;
    input_closer& operator=(const input_closer&) = delete;
    input_closer& operator=(input_closer&&) = delete;
    ~input_closer()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

// Opens name for reading as open_input does, without waiting where it is a
// FIFO with no writer: what is no regular file is told by facts, unread.
std::FILE* open_input_without_waiting(const std::string& name, file_facts& facts);

// False if the open file cannot be looked at.
bool look_at(std::FILE* file, file_facts& facts);

// Makes input, a regular file as open_input gives it, stand at offset; false, with errno set, where it cannot.
bool seek_input(std::FILE* input, std::uintmax_t offset);

// A file open to be read at offsets and looked at, with no C stream around
// it: opening and closing a stream take a lock that the whole process
// shares, which threads summing many small files at once would wait on.
struct read_only_file {
    std::intptr_t handle = -1; // the system's own; -1 while none is open
};

// The file that stream is open on, to be read while the stream stays open;
// it is closed with the stream, never by close_read_only.
read_only_file file_of(std::FILE* stream);

// Closes what open_looked_up_for_reading opened; read-only, so nothing is lost.
void close_read_only(read_only_file file);

bool look_at(read_only_file file, file_facts& facts);

// What a piece's name led to when open_piece opened it.
enum piece_kind {
    new_piece,    // created just now: empty, and a file of its own
    own_piece,    // a regular file that was there, under this one name
    linked_piece, // a regular file that was there and may have other names: a symbolic link led to it, or it has
                  // several
    device_piece, // not a regular file (a device, a FIFO): nothing to cut, no piece's bytes to lose
};

// Opens name for writing raw bytes, unbuffered, creating it when it is
// missing; never truncates. What stands at the name is written into only
// where it is this user's own regular file under that one name, or a device;
// a symbolic link, a file of several names or of another user's, or a FIFO
// is replaced by a new file (POSIX). A name that reaches the input is
// refused. identity is filled unless kind is new_piece. nullptr when it
// cannot be had. A new file has mode (the input's) less the umask (POSIX).
std::FILE* open_piece(const std::string& name, const file_identity& input, std::uint32_t mode, piece_kind& kind,
                      file_identity& identity);

// Cuts a piece that open_piece found to length 0; a device has no length to cut.
bool empty_piece(std::FILE* piece, piece_kind kind);

// Removes the name name (not what a link leads to). True when it is gone,
// or was not there; false, with errno set, when it cannot be removed.
bool remove_name(const std::string& name);

// Removes name and creates it anew, exclusively, as a file of its own, of
// mode less the umask (POSIX).
std::FILE* replace_piece(const std::string& name, std::uint32_t mode);

// What name leads to, following symbolic links. False, with errno set, when
// it leads to nothing that can be looked at.
bool look_up(const std::string& name, file_facts& facts);

// True when name itself is there, as a file, a folder or a symbolic link,
// even one that leads to nothing.
bool name_exists(const std::string& name);

// A folder held open, so that the names in it are found from it: the way
// from the root or the working folder to it is walked once, not once a name.
// A copy holds the same folder; the last one to go closes it.
struct folder {
    std::shared_ptr<const std::intptr_t> handle; // none: names are walked whole
    std::size_t own_part = 0;                    // the length of the folder's part of a whole name in it
};

// The folder that holds the last part of the whole name name_in_it, held
// open; where it cannot be, or the system has no such calls, a folder that
// holds none, by which names are walked whole.
folder folder_of_name(const std::string& name_in_it);

// As look_up and name_exists, for a whole name in the folder in: one that
// starts with the folder's own part, as the name of every piece of a prefix
// starts with the prefix's.
bool look_up(const folder& in, const std::string& name, file_facts& facts);
bool name_exists(const folder& in, const std::string& name);

// Said in place of an errno when a name leads to another file than the one
// it was looked up as: one renamed over it, or a FIFO or device put there.
constexpr int not_as_looked_up = -2;

// Said in place of an errno when a name to be written into is a symbolic
// link, or one of several names of its file: a write there would reach a
// file that is not this name's alone.
constexpr int not_its_own = -3;

// Said in place of an errno when another program holds a file open to write it.
constexpr int being_written = -4;

// Said in place of EWOULDBLOCK when an open that does not wait meets another
// program's lease (or a mandatory lock) on the file.
constexpr int held_by_another = -5;

// Whether an open for reading also makes sure that no other program holds
// the file open to write it: on Linux a read lease (F_SETLEASE), which fails
// while a writer has it open, and which makes a writer that opens it
// meanwhile wait until it is closed; on Windows an open that denies writers.
// Where the system gives neither (a file of another user's, a network file
// system), nothing is known of writers, and the file is opened all the same.
enum class writers { allowed, refused };

// Whether this process can tell if another program holds name, in folder
// in, open to write it: false where no lease can be had there (a file of
// another user's, without CAP_LEASE; a network file system), and writers
// are neither refused nor known.
bool writers_can_be_told(const folder& in, const std::string& name);

// Opens name in folder in (folder{}: walked whole), which look_up told of as
// looked_up, for reading raw bytes, unbuffered: without waiting (a FIFO put
// in its place opens at once), and only while it is still that regular file,
// before a byte is read. nullptr, with errno set (not_as_looked_up where the
// name leads to another file, being_written where writers are refused and
// one has it open), when it cannot be had.
std::FILE* open_looked_up_input(const folder& in, const std::string& name, const file_facts& looked_up,
                                writers others = writers::allowed);

// The same, for read_at and look_at alone: handle -1, with errno set, when it
// cannot be had.
read_only_file open_looked_up_for_reading(const folder& in, const std::string& name, const file_facts& looked_up,
                                          writers others = writers::allowed);

// Opens name (walked whole), which look_up told of as looked_up, to be read
// and written in place at offsets (read_at and write_at), without waiting,
// and only while it is still that regular file and its name is its only one:
// never through a symbolic link or into a file with other names. nullptr,
// with errno set (not_as_looked_up where the name leads to another file,
// not_its_own where it is a link or one of several names), when it cannot be
// had.
std::FILE* open_to_patch(const std::string& name, const file_facts& looked_up);

// Gives the file name the name kept as well, where kept is not taken: a
// second link to it, or, where the file system has no links, its name moved
// to kept. False, with errno set (EEXIST where kept is taken), when neither
// can be done.
bool keep_under(const std::string& name, const std::string& kept);

// Gives the file named from the name to, which must not be taken; never
// replaces a file there. False, with errno set (EEXIST where to is taken),
// when it cannot.
bool move_name(const std::string& from, const std::string& to);

// What name itself is, a symbolic link not followed: false, with errno set,
// when it cannot be looked at. links is its count of names.
bool look_at_name(const folder& in, const std::string& name, file_facts& facts, std::uintmax_t& links);

// Writes size bytes to file at offset, without the C stream's buffer or place.
// False, with errno set, when they cannot all be written.
bool write_at(std::FILE* file, std::uintmax_t offset, const void* bytes, std::size_t size);

// Makes file size bytes long: cut, or grown by a hole. False, with errno set, when it cannot be.
bool set_size(std::FILE* file, std::uintmax_t size);

// Puts what was written to file on the disk. False, with errno set, when it fails.
bool sync_file(std::FILE* file);

// The names in folder in, which is the one that holds folder_name/x (its
// own part), without "." and ".."; where wanted is given, only those it
// wants, so that a large folder costs no memory for the rest. False, with
// errno set, when it cannot be read.
bool names_in(const folder& in, const std::string& folder_name, std::vector<std::string>& names,
              const std::function<bool(const std::string&)>& wanted = {});

// Reads up to size bytes of file from offset on, without moving where it
// stands, so that several threads may read one open file. got is what was
// read: fewer than size at its end. False, with errno set, when reading fails.
bool read_at(read_only_file file, std::uintmax_t offset, void* buffer, std::size_t size, std::size_t& got);

// A part of a file laid into this process's memory, to be read where it
// lies, with no copy into a buffer of the reader's own.
struct file_view {
    const unsigned char* bytes = nullptr; // nullptr where the system cannot: read_at reads it instead
    std::size_t size = 0;
};

// Lays size bytes of file from offset on (a multiple of view_alignment) into
// memory, for one pass from start to end. Only for a file that no other
// program can cut short: a byte past the end of the file stops the process
// where it is read.
file_view view_of(read_only_file file, std::uintmax_t offset, std::size_t size);
constexpr std::uintmax_t view_alignment = std::uintmax_t{1} << 16;

void close_view(file_view view);

// Whether file can be read (read_at) at one place while another thread
// writes it at another: pread leaves where it stands for its writes, but
// Windows moves it to after what was read, and FUSE file systems may fail a
// write that meets a read of the same file (fusefat does).
bool reads_leave_writes_in_place(std::FILE* file);

// True when the stream is a terminal.
bool is_terminal(std::FILE* stream);

// Standard output carries raw bytes from now on (Windows translates line feeds otherwise).
void write_raw_bytes_to_standard_output();

// Standard input, to be read as raw bytes and unbuffered, as open_input
// gives a file, and what it is into facts; nullptr, with errno set, where it
// cannot be looked at or was closed when the program started (EBADF).
std::FILE* raw_standard_input(file_facts& facts);

// The direct moves under the copy loop: what the system can do with the
// bytes of one input better than a copy through memory.
struct direct_moves {
    int kernel = 0;                // the platform's own: which move the kernel may still make of it
    bool holes_known = false;      // its holes can be looked for
    std::uintmax_t data_begin = 0; // [data_begin, data_end) of it is known to be data
    std::uintmax_t data_end = 0;
};

// Learns what the system can do with the bytes of input, which is about to be
// read from its start. The input must be unbuffered, as open_input gives it,
// so that where it stands is where the file's position is.
direct_moves start_direct_moves(std::FILE* input, const file_facts& facts);

// Of the next limit bytes of input, how many come before a hole that
// move_directly will keep; limit when no hole lies within them.
std::size_t data_ahead(direct_moves& moves, std::FILE* input, std::size_t limit);

// False when move_directly would move none of the next length bytes of the
// input that moves were started for.
bool may_move_directly(const direct_moves& moves, std::size_t length);

// Moves up to length bytes from where input stands to where output stands,
// without the caller's block: a hole of the input stays a hole of the output,
// and data is copied inside the kernel where that is fastest. moved is 0 when
// neither applies here; the caller's block then takes over, and finds the end
// of the input or a failure by itself. False if output could not be written.
bool move_directly(direct_moves& moves, std::FILE* output, std::FILE* input, std::size_t length, std::size_t& moved);

// On Linux: called, when set, right after every look for data in the input,
// with its descriptor; the tests grow the input there, as another process may.
extern void (*after_data_look)(int input);
