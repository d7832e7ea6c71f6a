#include "rebuilt_files.h"

#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "parallel.h"
#include "piece_names.h"
#include "piece_set.h"
#include "progress.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Where a piece's new file is made and what it replaces: its name itself,
// never where a symbolic link there leads. False, having said why, where
// the name is no file that a piece can be rebuilt into.
bool target_of(const std::string& name, output_target& target, const reporter& out)
{
    if (!look_at_own_output(name, target)) {
        tell_error(out, name, errno);
        return false;
    }
    if (target.kind != output_new && target.kind != output_file) {
        tell_about(out, name, "not a file that a piece can be rebuilt into");
        return false;
    }
    return true;
}

// How one piece's rebuilt bytes are written: into the piece where it stands,
// or into a file made anew (the rebuild's own, or a copy of the piece with
// its stretches patched, where it cannot be patched in place).
struct written_piece {
    std::FILE* in_place = nullptr; // the piece, open to be patched
    bool kept_behind = false;      // what the patches replace is kept behind them in the scratch
    bool patched = false;          // the patches are written there, and synced
    new_file copy;                 // where it cannot be patched in place
    int error = 0;
    range_sum sum;         // of what was written, read back
    file_facts facts;      // of what was written, as it was summed: its last write's times
    file_facts patched_as; // in place: as the patches left it, which no other write may have changed
    bool changed = false;  // by another program, since this one's last write
};

// The file that holds piece index whole once written: made anew, or its copy.
new_file& whole_file(rebuilt_files& made, written_piece& piece, const std::size_t index)
{
    return piece.copy.stream != nullptr ? piece.copy : made.files[index];
}

// Writes the rebuilt stretches of piece index, which its scratch holds one
// after another, into the piece where they stand, keeping what they replace
// behind them in the scratch, so that it can be put back.
void patch_in_place(const std::size_t index, rebuilt_files& made, written_piece& piece,
                    std::vector<unsigned char>& buffer)
{
    std::FILE* scratch = made.files[index].stream;
    std::uintmax_t behind = 0;
    for (const auto& [offset, length] : made.patches[index])
        behind += length;
    piece.kept_behind = std::fflush(scratch) == 0;
    for (const auto& [offset, length] : made.patches[index]) {
        piece.kept_behind =
            piece.kept_behind && copy_range(file_of(piece.in_place), offset, scratch, behind, length, buffer);
        behind += length;
    }
    piece.patched = piece.kept_behind;
    std::uintmax_t at = 0;
    for (const auto& [offset, length] : made.patches[index]) {
        piece.patched = piece.patched && copy_range(file_of(scratch), at, piece.in_place, offset, length, buffer);
        at += length;
    }
    // Looked at before the sync, which may wait long: a write by another program in it is seen.
    piece.patched = piece.patched && look_at(piece.in_place, piece.patched_as) && sync_file(piece.in_place);
    piece.error = piece.patched ? 0 : errno;
}

// Fills the copy of piece index with what it holds now, then its rebuilt stretches where they stand.
void patch_a_copy(const Set& set, const std::size_t index, rebuilt_files& made, written_piece& piece,
                  const std::uintmax_t size, std::vector<unsigned char>& buffer)
{
    const Piece& old = set.pieces[index];
    const read_only_file file = open_looked_up_for_reading(set.pieces_folder, old.name, old.facts);
    if (file.handle == -1) {
        piece.error = errno;
        return;
    }
    const bool copied = copy_range(file, 0, piece.copy.stream, 0, std::min(size, old.facts.size), buffer);
    piece.error = copied ? 0 : errno;
    close_read_only(file);
    std::uintmax_t at = 0;
    for (const auto& [offset, length] : made.patches[index]) {
        if (piece.error == 0 &&
            !copy_range(file_of(made.files[index].stream), at, piece.copy.stream, offset, length, buffer))
            piece.error = errno;
        at += length;
    }
}

// Sums the size bytes of file as written, holding it to one look before and one after.
void sum_written(std::FILE* file, const std::uintmax_t size, written_piece& piece, std::vector<unsigned char>& buffer,
                 shared_progress& progress)
{
    file_facts before;
    if (!look_at(file, before)) {
        piece.error = errno;
        return;
    }
    piece.sum = sum_of_range(file_of(file), 0, size, buffer, &progress);
    piece.changed = !look_at(file, piece.facts) || !is_as_looked_up(piece.facts, before) || piece.facts.size != size ||
                    (piece.in_place != nullptr && !is_as_looked_up(before, piece.patched_as));
}

// Whether file, as it is now, is as written last by this program (now its
// facts): the same file, of its size, with no write since, whatever its
// names did to its change time (a link made and removed changes it).
bool as_last_written(const file_facts& now, const file_facts& written)
{
    return now.identity == written.identity && now.size == written.size && now.modified == written.modified;
}

// Whether piece index, patched in place, still holds the patches that this
// program wrote, and nothing else has written to it since: else what they
// replaced is not to be put back, which would undo another program's write.
bool holds_only_the_patches(rebuilt_files& made, const std::size_t index, const written_piece& piece)
{
    file_facts now;
    if (!look_at(piece.in_place, now) || !as_last_written(now, piece.patched_as))
        return false;
    std::vector<unsigned char> there(sum_buffer_size);
    std::vector<unsigned char> wrote(sum_buffer_size);
    std::uintmax_t at = 0; // in the scratch, where the patches stand one after another
    for (const auto& [offset, length] : made.patches[index]) {
        for (std::uintmax_t done = 0; done < length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(there.size(), length - done));
            std::size_t got_there = 0;
            std::size_t got_wrote = 0;
            if (!read_at(file_of(piece.in_place), offset + done, there.data(), want, got_there) ||
                !read_at(file_of(made.files[index].stream), at + done, wrote.data(), want, got_wrote) ||
                got_there != want || got_wrote != want || std::memcmp(there.data(), wrote.data(), want) != 0)
                return false;
            done += want;
        }
        at += length;
    }
    return true;
}

// Puts back what the rebuilt stretches of piece index replaced, from behind
// them in its scratch; false, with errno set, where it cannot.
bool put_back(rebuilt_files& made, const std::size_t index, const written_piece& piece)
{
    std::vector<unsigned char> buffer(sum_buffer_size);
    std::uintmax_t from = 0;
    for (const auto& [offset, length] : made.patches[index])
        from += length;
    bool back = true;
    for (const auto& [offset, length] : made.patches[index]) {
        back = back && copy_range(file_of(made.files[index].stream), from, piece.in_place, offset, length, buffer);
        from += length;
    }
    return back && sync_file(piece.in_place);
}

// Whether most of the bytes that piece index holds now are not the rebuilt
// ones where they stand: those of its new file, made anew, or, every stretch
// of it rebuilt, those its scratch holds. A piece cut short or damaged holds
// most of them; one of another split holds next to none.
bool mostly_unlike(const Set& set, const std::size_t index, const rebuilt_piece& wanted, rebuilt_files& made,
                   std::vector<unsigned char>& buffer)
{
    const Piece& piece = set.pieces[index];
    const read_only_file file = open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts);
    if (file.handle == -1)
        return false; // unread: rebuilt, as any damaged piece is
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>> ranges = made.patches[index]; // offset and length
    const bool made_anew = wanted.made_anew;
    if (made_anew)
        ranges = {{0, std::min(piece.facts.size, wanted.size)}};
    std::vector<unsigned char> rebuilt(buffer.size());
    std::uintmax_t at = 0; // in the file of the rebuilt bytes: as in the piece, or one patch after another
    std::uintmax_t differ = 0;
    std::uintmax_t total = 0;
    for (const auto& [offset, length] : ranges) {
        for (std::uintmax_t done = 0; done < length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), length - done));
            std::size_t old_got = 0;
            std::size_t new_got = 0;
            if (!read_at(file, offset + done, buffer.data(), want, old_got) ||
                !read_at(file_of(made.files[index].stream), (made_anew ? offset : at) + done, rebuilt.data(), want,
                         new_got) ||
                new_got != want)
                break;
            for (std::size_t i = 0; i < want; ++i)
                differ += i >= old_got || buffer[i] != rebuilt[i] ? 1 : 0;
            total += want;
            done += want;
        }
        at += length;
    }
    close_read_only(file);
    return total == 0 || 2 * differ > total;
}

// The first name beside name that is free, to keep what it held under: NAME.1, NAME.2, ...
bool keep_beside(const std::string& name, std::string& kept)
{
    for (int number = 1; number < 1000; ++number) {
        kept = name + "." + std::to_string(number);
        if (keep_under(name, kept))
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// Why piece, written, is not its listed bytes; empty where it is.
std::string fault_of_written(const written_piece& piece, const sha256_sum& listed)
{
    if (piece.error == not_as_looked_up || piece.changed)
        return "changed during the repair";
    if (piece.error != 0)
        return reason_of(piece.error);
    if (piece.sum.error != 0)
        return "rebuilt, but it cannot be read back: " + reason_of(piece.sum.error);
    // A file that reads short of what was written to it is the file system's fault, not the rebuild's.
    if (piece.sum.got != piece.facts.size)
        return "rebuilt, but it cannot be read back: " + reason_of(EIO) + ", " + std::to_string(piece.sum.got) +
               " of its " + std::to_string(piece.facts.size) + " bytes read";
    return piece.sum.sum == listed ? "" : "rebuilt, but not as listed";
}

} // namespace

bool open_rebuilt(const Set& set, const std::size_t index, rebuilt_files& made, const bool scratch, const reporter& out)
{
    const std::string& name = set.pieces[index].name;
    output_target& target = made.targets[index];
    if (!target_of(name, target, out))
        return false;
    target.mode = mode_of(set);
    made.files[index] = open_output(target, set.pieces_folder);
    const int error = errno;
    // A scratch is never named: where the folder takes no new file, the
    // system's temporary folder holds it, and the piece may still be patched in place.
    if (made.files[index].stream == nullptr && scratch && (error == EACCES || error == EPERM || error == EROFS))
        made.files[index].stream = std::tmpfile();
    if (made.files[index].stream == nullptr) {
        out(cannot_open(name, target, error));
        return false;
    }
    return true;
}

bool copy_range(const read_only_file source, const std::uintmax_t from, std::FILE* target, const std::uintmax_t to,
                const std::uintmax_t length, std::vector<unsigned char>& buffer)
{
    for (std::uintmax_t done = 0; done < length;) {
        std::size_t got = 0;
        const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), length - done));
        if (!read_at(source, from + done, buffer.data(), want, got) || got != want ||
            !write_at(target, to + done, buffer.data(), got)) {
            if (errno == 0 || got != want)
                errno = not_as_looked_up; // cut short while it was read
            return false;
        }
        done += got;
    }
    return true;
}

namespace {

// How each rebuilt piece is written, settled before a byte of the set is:
// patched in place where it is its name's alone, else copied; keep tells of
// each whether what it holds is kept beside it. False, having said why,
// where one cannot be opened.
bool choose_ways(const Set& set, const std::vector<rebuilt_piece>& wanted, rebuilt_files& made,
                 const std::vector<std::size_t>& which, const std::vector<char>& keep,
                 std::vector<written_piece>& pieces, const reporter& out)
{
    for (std::size_t at = 0; at < which.size(); ++at) {
        const std::size_t j = which[at];
        if (wanted[j].made_anew)
            continue;
        const Piece& piece = set.pieces[j];
        if (keep[at] == 0 && (pieces[at].in_place = open_to_patch(piece.name, piece.facts)) != nullptr)
            continue;
        if (keep[at] == 0 && errno != not_its_own) {
            tell_about(out, piece.name, errno == not_as_looked_up ? "changed during the repair" : reason_of(errno));
            return false;
        }
        output_target target;
        if (!target_of(piece.name, target, out))
            return false;
        target.mode = mode_of(set);
        made.targets[j] = target;
        pieces[at].copy = open_output(target, set.pieces_folder);
        if (pieces[at].copy.stream == nullptr) {
            out(cannot_open(piece.name, target, errno));
            return false;
        }
    }
    return true;
}

// Writes each piece's rebuilt bytes as chosen, on every core, and sums what was written.
void write_and_sum(const Set& set, const std::vector<rebuilt_piece>& wanted, rebuilt_files& made,
                   const std::vector<std::size_t>& which, std::vector<written_piece>& pieces, shared_progress& progress)
{
    in_parallel(which.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
        const std::size_t j = which[at];
        written_piece& piece = pieces[at];
        const std::uintmax_t size = wanted[j].size;
        if (piece.in_place != nullptr) {
            patch_in_place(j, made, piece, buffer);
            if (piece.patched)
                sum_written(piece.in_place, size, piece, buffer, progress);
            return;
        }
        if (piece.copy.stream != nullptr)
            patch_a_copy(set, j, made, piece, size, buffer);
        if (piece.error != 0)
            return;
        // A piece made anew may end in holes that no write reached: its length is set here.
        if (piece.copy.stream == nullptr && wanted[j].made_anew && !set_size(made.files[j].stream, size)) {
            piece.error = errno;
            return;
        }
        if (piece.copy.stream == nullptr && made.summed_whole[j] != 0) {
            piece.sum = made.whole_sums[j]; // summed as the code wrote it, into a file no one else has
            if (std::fflush(made.files[j].stream) != 0 || !look_at(made.files[j].stream, piece.facts))
                piece.error = errno;
            else if (piece.facts.size != size)
                piece.changed = true;
            return;
        }
        sum_written(whole_file(made, piece, j).stream, size, piece, buffer, progress);
    });
    end_progress(progress.meter);
}

// Whether each piece written is as listed, naming each that is not; where
// one is not, the pieces patched in place are put back, and named changes
// where one could not be. The files not named are closed or abandoned.
bool all_as_listed(const Set& set, rebuilt_files& made, const std::vector<std::size_t>& which,
                   std::vector<written_piece>& pieces, named_pieces& named, const reporter& out)
{
    bool whole = true;
    for (std::size_t at = 0; at < which.size(); ++at) {
        written_piece& piece = pieces[at];
        // Patches that another program wrote over are its doing, not the rebuild's.
        if (piece.in_place != nullptr && piece.kept_behind && piece.sum.sum != set.pieces[which[at]].listed &&
            !holds_only_the_patches(made, which[at], piece))
            piece.changed = true;
        const std::string fault = fault_of_written(piece, set.pieces[which[at]].listed);
        if (!fault.empty()) {
            tell_about(out, set.pieces[which[at]].name, fault);
            whole = false;
        }
    }
    if (!whole) {
        for (std::size_t at = 0; at < which.size(); ++at) {
            written_piece& piece = pieces[at];
            if (piece.in_place == nullptr || !piece.kept_behind)
                continue;
            if (piece.changed || !holds_only_the_patches(made, which[at], piece)) {
                tell_about(out, set.pieces[which[at]].name,
                           "written by another program during the repair: left as that program left it");
                named.changed = true;
            } else if (!put_back(made, which[at], piece)) {
                tell_about(out, set.pieces[which[at]].name,
                           "its bytes as they were could not be put back: " + reason_of(errno));
                named.changed = true;
            }
        }
        if (!named.changed)
            tell(out, "nothing is changed");
    }
    for (written_piece& piece : pieces) {
        if (piece.in_place != nullptr)
            std::fclose(piece.in_place); // synced, or put back: nothing left to lose
        piece.in_place = nullptr;
        if (!whole && piece.copy.stream != nullptr)
            abandon_output(piece.copy);
    }
    return whole;
}

// Gives each piece written its name, in order, keeping beside it what it
// held where keep says so; once one has, the set is changed. False, having
// said why, where one cannot be.
bool take_names(const Set& set, rebuilt_files& made, const std::vector<std::size_t>& which,
                const std::vector<char>& keep, const bool sync, std::vector<written_piece>& pieces, named_pieces& named,
                const reporter& out)
{
    for (std::size_t at = 0; at < which.size(); ++at) {
        const std::size_t j = which[at];
        written_piece& piece = pieces[at];
        const std::string& name = set.pieces[j].name;
        if (piece.patched) {
            abandon_output(made.files[j]); // the scratch of a piece patched in place
            named.rebuilt.push_back(j);
            named.changed = true;
            continue;
        }
        // Kept where the name is its file's only one: a link's target, or the file's other names, keep it anyway.
        file_facts facts;
        std::uintmax_t links = 0;
        const bool alone = look_at_name(set.pieces_folder, name, facts, links) && facts.regular && links == 1;
        std::string kept;
        if (keep[at] != 0 && alone && !keep_beside(name, kept)) {
            tell_about(out, name,
                       "what it holds, which shares no stretch with the piece it should be, cannot be kept "
                       "beside it: " +
                           reason_of(errno));
            return false;
        }
        if (!kept.empty())
            named.kept.emplace_back(j, kept);
        const bool copied = piece.copy.stream != nullptr;
        if (!finish_output(whole_file(made, piece, j), made.targets[j].kind == output_file, sync)) {
            tell_error(out, name, errno);
            return false;
        }
        if (copied)
            abandon_output(made.files[j]); // the scratch that the copy was patched from
        named.rebuilt.push_back(j);
        named.changed = true;
    }
    std::sort(named.rebuilt.begin(), named.rebuilt.end());
    return true;
}

// Whether every name, looked at again after the last write, its sync and
// its naming, is the file written, at its size, its only name, and written
// no later than this program last wrote it.
bool still_as_written(const Set& set, const std::vector<rebuilt_piece>& wanted, const std::vector<std::size_t>& which,
                      const std::vector<written_piece>& pieces, const reporter& out)
{
    for (std::size_t at = 0; at < which.size(); ++at) {
        const std::size_t j = which[at];
        file_facts now;
        std::uintmax_t links = 0;
        if (!look_at_name(set.pieces_folder, set.pieces[j].name, now, links) || !now.regular || links != 1 ||
            !as_last_written(now, pieces[at].facts) || now.size != wanted[j].size) {
            tell_about(out, set.pieces[j].name, "changed during the repair");
            return false;
        }
    }
    return true;
}

} // namespace

named_pieces name_rebuilt(const Set& set, const std::vector<rebuilt_piece>& wanted, rebuilt_files& made,
                          const bool sync, shared_progress& progress, const reporter& out)
{
    named_pieces named;
    std::vector<std::size_t> which;
    for (std::size_t j = 0; j < set.pieces.size(); ++j)
        if (made.files[j].stream != nullptr)
            which.push_back(j);
    // What a piece holds is kept where it shares nothing with what it should
    // be: by its size and stretches, or, where every stretch is rebuilt, by
    // its bytes (a piece of one stretch is as damaged by one byte).
    std::vector<char> keep(which.size());
    in_parallel(which.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
        const std::size_t j = which[at];
        keep[at] = wanted[j].unlike && mostly_unlike(set, j, wanted[j], made, buffer);
    });
    std::vector<written_piece> pieces(which.size());
    if (!choose_ways(set, wanted, made, which, keep, pieces, out))
        return named;
    write_and_sum(set, wanted, made, which, pieces, progress);
    // Each whole before any takes its name.
    if (!all_as_listed(set, made, which, pieces, named, out) ||
        !take_names(set, made, which, keep, sync, pieces, named, out))
        return named;
    named.done = still_as_written(set, wanted, which, pieces, out);
    return named;
}
