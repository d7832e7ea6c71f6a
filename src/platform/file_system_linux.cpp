// Direct moves on Linux: holes found with SEEK_DATA and SEEK_HOLE are kept as
// holes; data is cloned (FICLONERANGE) where the file system shares extents
// (XFS, btrfs, bcachefs) and both positions are on a block edge, and copied
// with copy_file_range on the server of a network file system. Everywhere
// else the block is as fast or faster: measured on Linux 6.18 over an
// unaligned 100 MB range, block / copy_file_range was 0.96 on tmpfs, 0.94 on
// btrfs, 0.55 on ext4 and 0.37 on XFS, and an aligned kernel copy on ext4,
// which cannot clone, made a split 1.22x slower than the block. On Linux 7.3
// the block split 1 GiB on ext4 at 0.68 of GNU split's time, and joined its
// aligned pieces at 1.06 of the aligned kernel copy's, within that machine's
// noise of 10 per cent.
#include "file_system.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// A clone shares whole blocks, so it needs both positions on a block edge.
constexpr off_t clone_alignment = 4096;

// Shorter runs go through the splitter's block: a kernel copy costs up to
// three calls, and the block moves this much in two. Measured: with 10000-byte
// pieces the kernel copy was 4 to 7 per cent slower than the block.
constexpr std::size_t shortest_kernel_copy = std::size_t{256} * 1024;

// What the kernel may still do with the data of an input (direct_moves::kernel).
enum kernel_move { kernel_none, kernel_not_asked, kernel_clones, kernel_copies_on_the_server };

off_t data_begin(const direct_moves& moves) { return static_cast<off_t>(moves.data_begin); }
off_t data_end(const direct_moves& moves) { return static_cast<off_t>(moves.data_end); }

// Written where a hole of the input meets an output that cannot hold one, such as a device.
char zeros[65536];

// A network file system copies on its server, so the bytes do not cross the
// wire twice; that is what it is, not a speed measured once.
bool copies_on_the_server(const int fd)
{
    struct statfs system {};
    if (fstatfs(fd, &system) != 0)
        return false;
    switch (system.f_type) {
    case NFS_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC: return true;
    default: return false;
    }
}

// Clones up to length bytes from where in stands to where out stands, at
// positions on a block edge, and moves both past them (moved is how many);
// false where the file systems share no extents (EOPNOTSUPP, EXDEV, EINVAL),
// which the block then does. A run that does not reach the input's end is
// cloned in whole blocks.
bool clone(const int in, const off_t pos, const int out, const off_t at, std::size_t length, std::size_t& moved)
{
    struct stat status {};
    moved = 0;
    if (fstat(in, &status) != 0)
        return false;
    if (pos >= status.st_size)
        return true; // the end: the block finds it
    if (status.st_size - pos <= static_cast<off_t>(length))
        length = static_cast<std::size_t>(status.st_size - pos);
    else
        length -= length % clone_alignment;
    if (length == 0)
        return true;
    struct file_clone_range range {};
    range.src_fd = in;
    range.src_offset = static_cast<std::uint64_t>(pos);
    range.src_length = length;
    range.dest_offset = static_cast<std::uint64_t>(at);
    if (ioctl(out, FICLONERANGE, &range) != 0)
        return false;
    lseek(in, static_cast<off_t>(length), SEEK_CUR);
    lseek(out, static_cast<off_t>(length), SEEK_CUR);
    moved = length;
    return true;
}

// Puts the input back where the splitter left it, after SEEK_DATA or SEEK_HOLE
// moved it; on a regular file, seeking to a place it held cannot fail.
void return_to(const int fd, const off_t pos) { lseek(fd, pos, SEEK_SET); }

// Where the next data of the input lies from pos on, with after_data_look
// called right after the look; -1, with errno set, when there is none.
off_t look_for_data(const int fd, const off_t pos)
{
    const off_t data = lseek(fd, pos, SEEK_DATA);
    const int error = errno;
    if (after_data_look != nullptr)
        after_data_look(fd);
    errno = error;
    return data;
}

// Bytes of hole from pos on: 0 when pos is in data, at the end, or the file
// system cannot tell. Remembers the run of data that pos is in.
off_t hole_at(direct_moves& moves, const int fd, const off_t pos)
{
    if (!moves.holes_known || (pos >= data_begin(moves) && pos < data_end(moves)))
        return 0;
    off_t data = look_for_data(fd, pos);
    if (data < 0 && errno == ENXIO) {
        // No data from pos on: only what lay inside the file before a look
        // that finds none is a hole; what another process appends after it
        // is read, not taken for one. So: the size, then a second look.
        struct stat before {};
        if (fstat(fd, &before) != 0) {
            return_to(fd, pos);
            moves.holes_known = false;
            return 0;
        }
        data = look_for_data(fd, pos);
        if (data < 0 && errno == ENXIO) {
            return_to(fd, pos);
            return before.st_size > pos ? before.st_size - pos : 0; // a hole to that size, or the end itself
        }
    }
    if (data < 0) {
        return_to(fd, pos);
        moves.holes_known = false;
        return 0;
    }
    if (data > pos) {
        return_to(fd, pos); // data follows, so the hole is there whatever was appended
        return data - pos;
    }
    const off_t hole = lseek(fd, pos, SEEK_HOLE);
    return_to(fd, pos);
    if (hole <= pos) {
        moves.holes_known = false;
        return 0;
    }
    moves.data_begin = static_cast<std::uintmax_t>(pos);
    moves.data_end = static_cast<std::uintmax_t>(hole);
    return 0;
}

// At most limit: where pos lies in the known run of data, no further than its end.
std::size_t within_data(const direct_moves& moves, const off_t pos, const std::size_t limit)
{
    if (pos >= data_begin(moves) && pos < data_end(moves) && static_cast<std::size_t>(data_end(moves) - pos) < limit)
        return static_cast<std::size_t>(data_end(moves) - pos);
    return limit;
}

// A hole is certain only in a regular file that ends where it stands and
// that is not appended to: a file opened to append (>>) or at an offset
// inside it (1<>), as standard output may be, gets written zeros instead.
bool hole_fits(const int out, const off_t at)
{
    const int flags = fcntl(out, F_GETFL);
    struct stat status {};
    return at >= 0 && flags >= 0 && (flags & O_APPEND) == 0 && fstat(out, &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size <= at;
}

// The output gets its full length at once, so an output that ends in a hole
// is as long as it should be.
bool skip_hole(std::FILE* output, const int in, const std::size_t length, std::size_t& moved)
{
    const int out = fileno(output);
    const off_t at = lseek(out, 0, SEEK_CUR);
    const auto hole = static_cast<off_t>(length);
    if (hole_fits(out, at) && ftruncate(out, at + hole) == 0 && lseek(out, hole, SEEK_CUR) >= 0) {
        moved = length;
    } else {
        // No hole here (a device, a full file size limit): zeros, whose write
        // tells which it was.
        moved = length < sizeof zeros ? length : sizeof zeros;
        if (std::fwrite(zeros, 1, moved, output) != moved) {
            moved = 0;
            return false;
        }
    }
    lseek(in, static_cast<off_t>(moved), SEEK_CUR);
    return true;
}

} // namespace

void (*after_data_look)(int input) = nullptr;

direct_moves start_direct_moves(std::FILE* /*input*/, const file_facts& facts)
{
    direct_moves moves;
    moves.kernel = facts.regular ? kernel_not_asked : kernel_none;
    // A file with a block for every byte has no hole worth the looks; should
    // it gain one, its zeros are read as data, which gives the same bytes.
    moves.holes_known = facts.regular && facts.sparse;
    return moves;
}

std::size_t data_ahead(direct_moves& moves, std::FILE* input, const std::size_t limit)
{
    if (!moves.holes_known)
        return limit;
    const int fd = fileno(input);
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return limit;
    return hole_at(moves, fd, pos) > 0 ? 0 : within_data(moves, pos, limit);
}

// Without holes to keep, only a run the kernel may move is worth a look.
bool may_move_directly(const direct_moves& moves, const std::size_t length)
{
    return moves.holes_known || (moves.kernel != kernel_none && length >= shortest_kernel_copy);
}

bool move_directly(direct_moves& moves, std::FILE* output, std::FILE* input, const std::size_t length,
                   std::size_t& moved)
{
    moved = 0;
    if (!may_move_directly(moves, length))
        return true;
    const int in = fileno(input);
    const off_t pos = lseek(in, 0, SEEK_CUR);
    if (pos < 0)
        return true;
    const off_t hole = hole_at(moves, in, pos);
    if (hole > 0)
        return skip_hole(output, in, static_cast<std::size_t>(hole) < length ? static_cast<std::size_t>(hole) : length,
                         moved);
    if (moves.kernel == kernel_none)
        return true;
    const std::size_t wanted = within_data(moves, pos, length); // the hole after the data is skipped, not copied
    if (wanted < shortest_kernel_copy)
        return true;
    if (moves.kernel == kernel_not_asked) // asked once an input
        moves.kernel = copies_on_the_server(in) ? kernel_copies_on_the_server : kernel_clones;
    const int out = fileno(output);
    if (moves.kernel == kernel_clones) {
        const off_t at = lseek(out, 0, SEEK_CUR);
        if (at < 0 || pos % clone_alignment != 0 || at % clone_alignment != 0)
            return true;
        if (!clone(in, pos, out, at, wanted, moved))
            moves.kernel = kernel_none; // no sharing here: the block takes over from this very byte
        return true;
    }
    const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, wanted, 0);
    if (copied > 0) {
        moved = static_cast<std::size_t>(copied);
        return true;
    }
    // Not possible here (EXDEV, EINVAL, EOPNOTSUPP, ...), a real failure, or a
    // zero that a pseudo-file gives although it has bytes: the block takes over
    // from this very byte, and its reads and writes tell which it was.
    moves.kernel = kernel_none;
    return true;
}
