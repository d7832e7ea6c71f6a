// Direct moves on Linux: holes found with SEEK_DATA and SEEK_HOLE are kept as
// holes, and data goes from file to file with copy_file_range, which clones
// shared extents on XFS, btrfs and bcachefs and copies on the server on NFS.
#include "file_system.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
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

bool kernel_copy = false;            // copy_file_range may still serve this input
bool copies_unaligned = false;       // the kernel copies faster than the block even where it cannot clone
bool copies_unaligned_known = false; // copies_unaligned has been found out for this input
bool holes_known = false;            // SEEK_DATA and SEEK_HOLE answer for this input
off_t data_begin = 0;                // [data_begin, data_end) of the input is known to be data
off_t data_end = 0;

// Written where a hole of the input meets an output that cannot hold one, such as a device.
char zeros[65536];

// Measured: on tmpfs and btrfs the kernel copy beats the block at any offset;
// on network file systems it copies on the server instead of over the wire.
// On ext4 and XFS it is slower than the block unless it can clone.
bool copies_faster_anywhere(const int fd)
{
    struct statfs system {};
    if (fstatfs(fd, &system) != 0)
        return false;
    switch (system.f_type) {
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC: return true;
    default: return false;
    }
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
off_t hole_at(const int fd, const off_t pos)
{
    if (!holes_known || (pos >= data_begin && pos < data_end))
        return 0;
    off_t data = look_for_data(fd, pos);
    if (data < 0 && errno == ENXIO) {
        // No data from pos on: only what lay inside the file before a look
        // that finds none is a hole; what another process appends after it
        // is read, not taken for one. So: the size, then a second look.
        struct stat before {};
        if (fstat(fd, &before) != 0) {
            return_to(fd, pos);
            holes_known = false;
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
        holes_known = false;
        return 0;
    }
    if (data > pos) {
        return_to(fd, pos); // data follows, so the hole is there whatever was appended
        return data - pos;
    }
    const off_t hole = lseek(fd, pos, SEEK_HOLE);
    return_to(fd, pos);
    if (hole <= pos) {
        holes_known = false;
        return 0;
    }
    data_begin = pos;
    data_end = hole;
    return 0;
}

// At most limit: where pos lies in the known run of data, no further than its end.
std::size_t within_data(const off_t pos, const std::size_t limit)
{
    if (pos >= data_begin && pos < data_end && static_cast<std::size_t>(data_end - pos) < limit)
        return static_cast<std::size_t>(data_end - pos);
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

void start_direct_moves(std::FILE* /*input*/, const file_facts& facts)
{
    kernel_copy = facts.regular;
    // A file with a block for every byte has no hole worth the looks; should
    // it gain one, its zeros are read as data, which gives the same bytes.
    holes_known = facts.regular && facts.sparse;
    copies_unaligned_known = false;
    data_begin = data_end = 0;
}

std::size_t data_ahead(std::FILE* input, const std::size_t limit)
{
    if (!holes_known)
        return limit;
    const int fd = fileno(input);
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return limit;
    return hole_at(fd, pos) > 0 ? 0 : within_data(pos, limit);
}

bool move_directly(std::FILE* output, std::FILE* input, const std::size_t length, std::size_t& moved)
{
    moved = 0;
    // Without holes to keep, only a run the kernel may copy is worth a look.
    if (!holes_known && (!kernel_copy || length < shortest_kernel_copy))
        return true;
    const int in = fileno(input);
    const off_t pos = lseek(in, 0, SEEK_CUR);
    if (pos < 0)
        return true;
    const off_t hole = hole_at(in, pos);
    if (hole > 0)
        return skip_hole(output, in, static_cast<std::size_t>(hole) < length ? static_cast<std::size_t>(hole) : length,
                         moved);
    if (!kernel_copy)
        return true;
    const std::size_t wanted = within_data(pos, length); // the hole after the data is skipped, not copied
    if (wanted < shortest_kernel_copy)
        return true;
    if (!copies_unaligned_known) {
        copies_unaligned = copies_faster_anywhere(in); // asked only of inputs that the kernel may copy
        copies_unaligned_known = true;
    }
    if (!copies_unaligned) {
        const off_t at = lseek(fileno(output), 0, SEEK_CUR);
        if (at < 0 || pos % clone_alignment != 0 || at % clone_alignment != 0)
            return true;
    }
    const ssize_t copied = copy_file_range(in, nullptr, fileno(output), nullptr, wanted, 0);
    if (copied > 0) {
        moved = static_cast<std::size_t>(copied);
        return true;
    }
    // Not possible here (EXDEV, EINVAL, EOPNOTSUPP, ...), a real failure, or a
    // zero that a pseudo-file gives although it has bytes: the block takes over
    // from this very byte, and its reads and writes tell which it was.
    kernel_copy = false;
    return true;
}
