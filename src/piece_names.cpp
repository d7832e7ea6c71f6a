/*
 * Builds and recognises the names of a set by string work alone, without looking at the disk. The
 * two readers parse a number and then have the matching writer build the name again, so a name
 * counts only when the writer would give exactly that text. Recovery names are derived from the
 * list's name, so a change to list_name's ending or to a digit width must be carried through to
 * the functions that cut or parse it.
 */
#include "piece_names.h"

#include <charconv>
#include <cstdint>
#include <string>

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
    // The length test comes first: it keeps start and end from overlapping and the subtraction
    // below from wrapping.
    if (name.size() < start.size() + digits + end.size() || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const char* first = name.data() + start.size();
    const char* last = name.data() + name.size() - end.size();
    std::int32_t number = 0;
    const auto [stop, error] = std::from_chars(first, last, number);
    // Overflow sets error, trailing characters leave stop short of last, and "0000" or "-001"
    // fails the test for 1 or more.
    return error == std::errc() && stop == last && number >= 1 ? number : 0;
}

} // namespace

std::string name_of_piece(const std::string& prefix, const std::int32_t number)
{
    const std::string digits = std::to_string(number);
    std::string name = prefix;
    if (digits.size() < 4)
        name.append(4 - digits.size(), '0');
    return name + digits + ".pvx";
}

std::int32_t number_of_piece(const std::string& prefix, const std::string& name)
{
    const std::int32_t number = number_between(name, prefix, ".pvx", 4);
    // Too much padding parses but does not survive the rebuild: part00012.pvx gives 12, whose name
    // is part0012.pvx, so the result is 0.
    return number > 0 && name_of_piece(prefix, number) == name ? number : 0;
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
    const std::string list = list_name(prefix);
    // For prefix "part" and number 7, part.sha256 loses its ending and becomes part.r007.pvr.
    return list.substr(0, list.size() - std::string(".sha256").size()) + ".r" + digits + ".pvr";
}

std::int32_t number_of_recovery(const std::string& prefix, const std::string& own_name)
{
    const std::string first = file_name_of(recovery_name(prefix, 1));
    // Cutting "001.pvr" off part.r001.pvr leaves "part.r", the text before the digits.
    const std::string start = first.substr(0, first.size() - std::string("001.pvr").size());
    const std::int32_t number = number_between(own_name, start, ".pvr", 3);
    return number > 0 && file_name_of(recovery_name(prefix, number)) == own_name ? number : 0;
}

std::string file_name_of(const std::string& path) { return path.substr(name_start(path)); }

std::string folder_of(const std::string& path)
{
    const std::size_t start = name_start(path);
    // Tested before start - 1 is used as an index below, which would wrap at 0.
    if (start == 0)
        return ".";
    if (start == 1)
        return path.substr(0, 1); // the root, or a drive's own folder
    return path.substr(0, path[start - 1] == ':' ? start : start - 1);
}
