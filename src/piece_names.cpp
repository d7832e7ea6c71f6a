/*
 * Turns prefixes and numbers into file names and reads such names back, by string work alone: no
 * file is opened and no state is kept. Reading is strict because a parsed number is written out
 * again by the matching name builder and must give the same text, so a name has at most one number
 * under a given prefix. The searches for rival prefixes rest on that check, and what a folder
 * holds reaches this code only through the callbacks in folder_evidence.
 */
#include "piece_names.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Where a path's file name starts: after its last folder separator, or a
// drive's colon on Windows.
std::size_t name_start(const std::string& path)
{
#ifdef _WIN32
    const std::size_t separator = path.find_last_of("/\\:");
#else
    const std::size_t separator = path.find_last_of('/');
#endif
    return separator == std::string::npos ? 0 : separator + 1;
}

// The number from 1 up that name holds between start and end, in at least
// digits digits; 0 where it holds none there.
std::int32_t number_between(const std::string& name, const std::string& start, const std::string& end,
                            const std::size_t digits)
{
    // The length test comes first: it keeps start and end from overlapping in a short name, and
    // keeps the subtraction in the last comparison from wrapping below zero.
    if (name.size() < start.size() + digits + end.size() || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const char* first = name.data() + start.size();
    const char* last = name.data() + name.size() - end.size();
    std::int32_t number = 0;
    const auto [stop, error] = std::from_chars(first, last, number);
    // from_chars takes a minus sign and stops quietly at the first non-digit, so the whole span
    // must be used up and the number be 1 or more; a number too large for 32 bits comes back as an
    // error and gives 0 too.
    return error == std::errc() && stop == last && number >= 1 ? number : 0;
}

} // namespace

std::string name_of_piece(const std::string& prefix, const std::int32_t number)
{
    // 37 becomes 0037, while 10001 is already past four digits and goes in unpadded.
    const std::string digits = std::to_string(number);
    std::string name = prefix;
    if (digits.size() < 4)
        name.append(4 - digits.size(), '0');
    return name + digits + ".pvx";
}

std::int32_t number_of_piece(const std::string& prefix, const std::string& name)
{
    const std::int32_t number = number_between(name, prefix, ".pvx", 4);
    // Writing the number again refuses extra leading zeros: part00012.pvx parses as 12, but piece
    // 12 of part is part0012.pvx.
    return number > 0 && name_of_piece(prefix, number) == name ? number : 0;
}

std::int32_t number_of_piece_in_any_case(const std::string& prefix, const std::string& name)
{
    const std::string extension = ".pvx";
    const auto same = [](const char* a, const char* b, const std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    if (name.size() < prefix.size() + 4 + extension.size() || !same(name.data(), prefix.data(), prefix.size()) ||
        !same(name.data() + name.size() - extension.size(), extension.data(), extension.size()))
        return 0;
    // Only the prefix and extension are put back in their own case; the digits between go on
    // untouched, so the strict reading still judges them.
    const std::string as_written = prefix + name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    return number_of_piece(prefix, as_written + extension);
}

bool may_name_a_neighbour(const std::string& base, const std::string& own_name)
{
    // For base part12 the stem is part, 4 characters long. A base that is empty or all digits
    // leaves a stem of 0, which lets every name through.
    std::size_t stem = base.size();
    while (stem > 0 && base[stem - 1] >= '0' && base[stem - 1] <= '9')
        --stem;
    const auto starts_at = [&](const std::size_t from) {
        if (own_name.size() < from + stem)
            return false;
        for (std::size_t i = 0; i < stem; ++i)
            if (std::tolower(static_cast<unsigned char>(own_name[from + i])) !=
                std::tolower(static_cast<unsigned char>(base[i])))
                return false;
        return true;
    };
    return starts_at(0) || (!own_name.empty() && own_name[0] == '.' && starts_at(1));
}

std::vector<piece_reading> other_readings(const std::string& prefix, const std::string& name)
{
    std::vector<piece_reading> readings;
    const std::size_t extension = std::string(".pvx").size();
    const std::size_t base = name_start(prefix);
    const bool ends_in_digit = prefix.size() > base && prefix.back() >= '0' && prefix.back() <= '9';
    // After a prefix that does not end in a digit, another cut needs at least five digits, so
    // ordinary four-digit names leave here early.
    if ((!ends_in_digit && name.size() < prefix.size() + 5 + extension) || number_of_piece(prefix, name) == 0)
        return readings;
    // The digits that end the prefix and the piece's own, read as one run: each
    // cut of it with four digits or more after it is a prefix and a number.
    std::size_t run_start = prefix.size();
    while (run_start > base && prefix[run_start - 1] >= '0' && prefix[run_start - 1] <= '9')
        --run_start;
    // With prefix part1 and part10001.pvx the run is 10001: the cut before it gives part and
    // 10001, and the next is the prefix itself. Cuts that leave 0000 or a needless leading zero
    // are dropped by number_of_piece.
    const std::size_t run_end = name.size() - extension;
    for (std::size_t cut = run_start; cut + 4 <= run_end; ++cut) {
        if (cut == prefix.size())
            continue; // the reading asked about
        const std::string other = name.substr(0, cut);
        if (const std::int32_t number = number_of_piece(other, name); number > 0)
            readings.push_back({other, number});
    }
    return readings;
}

// For part12 the shorter prefixes are part1 and part, both sharing from piece 1. For part with
// last 25000 the longer ones are part1 from piece 10001 and part2 from 20001. The products are
// 64-bit because least * 10000 can pass the 32-bit range before the loop ends.
std::vector<piece_reading> prefixes_sharing_names(const std::string& prefix, const std::int32_t last)
{
    std::vector<piece_reading> sharing;
    // Shorter: the prefix less digits that end it, where the first left is
    // no 0 (part01's pieces read as part's with a leading zero, which no name has).
    for (std::size_t end = prefix.size(); end > name_start(prefix) && prefix[end - 1] >= '0' && prefix[end - 1] <= '9';
         --end)
        if (prefix[end - 1] != '0' && last >= 1)
            sharing.push_back({prefix.substr(0, end - 1), 1});
    // Longer: the prefix and digits d, whose piece 1 is prefix's piece d0001.
    for (std::int64_t digits = 1, least = 1; least * 10000 + 1 <= last; ++digits, least *= 10)
        for (std::int64_t d = least; d < least * 10 && d * 10000 + 1 <= last; ++d)
            sharing.push_back({prefix + std::to_string(d), static_cast<std::int32_t>(d * 10000 + 1)});
    return sharing;
}

bool set_there(const std::string& prefix, const std::string& other, const folder_evidence& folder,
               std::string& shown_by)
{
    const std::string list = file_name_of(list_name(other));
    const std::string first = name_of_piece(other, 1);
    // A list settles it at once, before any piece is weighed.
    if (folder.holds(list)) {
        shown_by = list;
        return true;
    }
    if (!folder.holds(file_name_of(first)))
        return false;
    // For prefix part and other part1 this is 10001, so a full piece 10000 of part claims the file
    // as its own next piece.
    const std::int32_t first_here = number_of_piece(prefix, first); // 0: no name of prefix's own
    if (first_here != 0 && folder.full_piece(first_here - 1))
        return false;
    shown_by = file_name_of(first);
    return true;
}

std::string list_name(const std::string& prefix)
{
    if (name_start(prefix) == prefix.size())
        return prefix + "pvx.sha256";
    return prefix + ".sha256";
}

std::string recovery_name(const std::string& prefix, const std::int32_t number)
{
    std::string digits = std::to_string(number);
    if (digits.size() < 3)
        digits.insert(0, 3 - digits.size(), '0');
    // Cutting the ending off the list's name carries its pvx fallback over to recovery names.
    const std::string list = list_name(prefix);
    return list.substr(0, list.size() - std::string(".sha256").size()) + ".r" + digits + ".pvr";
}

std::int32_t number_of_recovery(const std::string& prefix, const std::string& own_name)
{
    const std::string first = file_name_of(recovery_name(prefix, 1));
    // Taken from a built name, so that the start, such as part.r, follows recovery_name if that
    // changes.
    const std::string start = first.substr(0, first.size() - std::string("001.pvr").size());
    const std::int32_t number = number_between(own_name, start, ".pvr", 3);
    return number > 0 && file_name_of(recovery_name(prefix, number)) == own_name ? number : 0;
}

bool is_recovery_index(const std::string& prefix, const std::string& own_name)
{
    // number_of_recovery gives 0 for the index as for any stranger, so the index needs this
    // comparison of its own.
    return own_name == file_name_of(recovery_name(prefix, 0));
}

std::string file_name_of(const std::string& path) { return path.substr(name_start(path)); }

std::string folder_of(const std::string& path)
{
    const std::size_t start = name_start(path);
    if (start == 0)
        return ".";
    if (start == 1)
        return path.substr(0, 1); // the root, or a drive's own folder
    // The separator is dropped, dir/part giving dir, but a drive's colon is kept, since C: without
    // it would name an ordinary folder.
    return path.substr(0, path[start - 1] == ':' ? start : start - 1);
}
