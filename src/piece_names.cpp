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
    const std::string extension = ".pvx";
    if (name.size() < prefix.size() + 4 + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return 0;
    const char* digits = name.data() + prefix.size();
    const char* digits_end = name.data() + name.size() - extension.size();
    std::int32_t number = 0;
    const auto [stop, error] = std::from_chars(digits, digits_end, number);
    if (error != std::errc() || stop != digits_end || number < 1 || name_of_piece(prefix, number) != name)
        return 0;
    return number;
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
    return list.substr(0, list.size() - std::string(".sha256").size()) + ".r" + digits + ".pvr";
}

std::int32_t number_of_recovery(const std::string& prefix, const std::string& own_name)
{
    const std::string first = file_name_of(recovery_name(prefix, 1));
    const std::string start = first.substr(0, first.size() - std::string("001.pvr").size());
    const std::string extension = ".pvr";
    if (own_name.size() < start.size() + 3 + extension.size() || own_name.compare(0, start.size(), start) != 0 ||
        own_name.compare(own_name.size() - extension.size(), extension.size(), extension) != 0)
        return 0;
    const char* digits = own_name.data() + start.size();
    const char* digits_end = own_name.data() + own_name.size() - extension.size();
    std::int32_t number = 0;
    const auto [stop, error] = std::from_chars(digits, digits_end, number);
    const bool named = error == std::errc() && stop == digits_end && number >= 1 &&
                       file_name_of(recovery_name(prefix, number)) == own_name;
    return named ? number : 0;
}

std::string file_name_of(const std::string& path) { return path.substr(name_start(path)); }

std::string folder_of(const std::string& path)
{
    const std::size_t start = name_start(path);
    if (start == 0)
        return ".";
    if (start == 1)
        return path.substr(0, 1); // the root, or a drive's own folder
    return path.substr(0, path[start - 1] == ':' ? start : start - 1);
}
