/*
 * Turns command-line text into checked values. walk_arguments sorts arguments into operands and
 * options, and passes each option other than the ones it answers itself to the caller's callback
 * with the loop index by reference. long_value and short_value advance such an index when they
 * take the next argument as a value, so the walk does not see it again.
 */
#include "arguments.h"

#include "messages.h"

#include <charconv>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

bool read_size(const std::string& text, std::uintmax_t& size)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, size);
    // Text must be digits to its end: "12x" stops at x and is refused, though size already holds
    // 12.
    return error == std::errc() && stop == end && size > 0;
}

bool read_size_with_suffix(const std::string& text, std::uintmax_t& size)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, size);
    if (error != std::errc() || stop == text.data() || size == 0)
        return false;
    const std::string suffix(stop, end);
    static const std::pair<const char*, std::uintmax_t> units[] = {
        {"", 1},
        {"K", std::uintmax_t{1} << 10},
        {"k", std::uintmax_t{1} << 10},
        {"KiB", std::uintmax_t{1} << 10},
        {"M", std::uintmax_t{1} << 20},
        {"MiB", std::uintmax_t{1} << 20},
        {"G", std::uintmax_t{1} << 30},
        {"GiB", std::uintmax_t{1} << 30},
        {"T", std::uintmax_t{1} << 40},
        {"TiB", std::uintmax_t{1} << 40},
        {"KB", 1000},
        {"kB", 1000},
        {"MB", 1000 * 1000},
        {"GB", 1000 * 1000 * 1000},
        {"TB", std::uintmax_t{1000} * 1000 * 1000 * 1000},
    };
    for (const auto& [name, unit] : units) {
        if (suffix != name)
            continue;
        // Dividing first keeps the product from wrapping: with 64 bits, 16777215T passes, but
        // 16777216T would be 2^64.
        if (size > std::numeric_limits<std::uintmax_t>::max() / unit)
            return false;
        size *= unit;
        return true;
    }
    return false;
}

bool read_recovery(const std::string& text, std::uint32_t& count, bool& share)
{
    share = !text.empty() && text.back() == '%';
    // The percent sign stays out of the number, so "10%" reads 10, and "%" alone has no digits and
    // fails.
    const char* end = text.data() + text.size() - (share ? 1 : 0);
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    return error == std::errc() && stop == end && count > 0 && (!share || count <= 100);
}

bool is_long_option(const std::string& argument, const std::string& name)
{
    // Comparing one character past the name takes "--size=5" for "--size" but not "--sizes".
    return argument == name || argument.compare(0, name.size() + 1, name + "=") == 0;
}

bool long_value(const std::string& name, const int argc, char** argv, int& i, std::string& value)
{
    const std::string argument = argv[i];
    if (argument == name) {
        if (i + 1 >= argc)
            return false;
        value = argv[++i];
    } else {
        // Needs an argument that is_long_option matched, as substr throws when it starts past the
        // end.
        value = argument.substr(name.size() + 1);
    }
    return !value.empty();
}

std::string short_value(const std::string& argument, const std::size_t at, const int argc, char** argv, int& i)
{
    // With at on the option's letter, "-n5" gives "5"; a bare "-n" takes the next argument, or
    // stays empty when none is left.
    std::string value = argument.substr(at + 1);
    if (value.empty() && i + 1 < argc)
        value = argv[++i];
    return value;
}

int walk_arguments(const int argc, char** argv, const std::string& help_text, const std::string& version_text,
                   std::vector<std::string>& operands, const std::function<int(const std::string&, int&)>& option)
{
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options_end || argument == "-" || argument.empty() || argument[0] != '-') {
            operands.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "--help" || argument == "--version") {
            return say(argument == "--help" ? help_text : version_text) ? 0 : 1;
        } else if (const int status = option(argument, i); status >= 0) {
            // A negative status means carry on; zero or more ends the walk at once, leaving later
            // arguments unread.
            return status;
        }
    }
    return -1;
}
