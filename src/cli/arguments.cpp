/*
 * Turns the text of sizes and counts into numbers with std::from_chars, which takes no plus sign
 * or leading space. The two size readers tell a size too large from text that is no size, and
 * write size only when they return read. The recovery reader answers yes or no, and may have
 * changed its outputs even on no.
 */
#include "arguments.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

size_reading read_size(const std::string& text, std::uintmax_t& size)
{
    const char* end = text.data() + text.size();
    std::uintmax_t number = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (stop != end || stop == text.data())
        return size_reading::not_a_size;
    // On overflow from_chars still moves stop past all the digits but leaves number at 0, so the
    // range error must be looked at before the zero: 99999999999999999999 is too_large, 0 is
    // not_a_size.
    if (error == std::errc::result_out_of_range)
        return size_reading::too_large;
    if (error != std::errc() || number == 0)
        return size_reading::not_a_size;
    size = number;
    return size_reading::read;
}

size_reading read_size_with_suffix(const std::string& text, std::uintmax_t& size)
{
    if (text == "fat32") {
        size = fat32_largest;
        return size_reading::read;
    }
    const char* end = text.data() + text.size();
    std::uintmax_t number = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (stop == text.data())
        return size_reading::not_a_size;
    const std::string suffix(stop, end);
    constexpr std::uintmax_t kibi = std::uintmax_t{1} << 10;
    constexpr std::uintmax_t kilo = 1000;
    static const std::pair<const char*, std::uintmax_t> units[] = {
        {"", 1},
        {"K", kibi},
        {"k", kibi},
        {"KiB", kibi},
        {"M", kibi * kibi},
        {"m", kibi * kibi},
        {"MiB", kibi * kibi},
        {"G", kibi * kibi * kibi},
        {"g", kibi * kibi * kibi},
        {"GiB", kibi * kibi * kibi},
        {"T", kibi * kibi * kibi * kibi},
        {"t", kibi * kibi * kibi * kibi},
        {"TiB", kibi * kibi * kibi * kibi},
        {"P", kibi * kibi * kibi * kibi * kibi},
        {"p", kibi * kibi * kibi * kibi * kibi},
        {"PiB", kibi * kibi * kibi * kibi * kibi},
        {"E", kibi * kibi * kibi * kibi * kibi * kibi},
        {"e", kibi * kibi * kibi * kibi * kibi * kibi},
        {"EiB", kibi * kibi * kibi * kibi * kibi * kibi},
        {"KB", kilo},
        {"kB", kilo},
        {"MB", kilo * kilo},
        {"GB", kilo * kilo * kilo},
        {"TB", kilo * kilo * kilo * kilo},
        {"PB", kilo * kilo * kilo * kilo * kilo},
        {"EB", kilo * kilo * kilo * kilo * kilo * kilo},
    };
    // Zetta and past: every size but 0 is beyond what a uintmax_t holds.
    static const char* const beyond[] = {"Z", "z", "ZiB", "ZB", "Y", "y", "YiB", "YB",
                                         "R", "r", "RiB", "RB", "Q", "q", "QiB", "QB"};
    for (const char* name : beyond)
        if (suffix == name)
            return error == std::errc::result_out_of_range || (error == std::errc() && number > 0)
                       ? size_reading::too_large
                       : size_reading::not_a_size;
    // Names match whole and by case: 1k is 1024, 1kB is 1000, and 1kb matches nothing.
    for (const auto& [name, unit] : units) {
        if (suffix != name)
            continue;
        // Dividing the limit keeps the product from wrapping: in 64 bits the limit over 2^60 is
        // 15, so 15E is read and 16E is too_large.
        if (error == std::errc::result_out_of_range || number > std::numeric_limits<std::uintmax_t>::max() / unit)
            return size_reading::too_large;
        if (error != std::errc() || number == 0)
            return size_reading::not_a_size;
        size = number * unit;
        return size_reading::read;
    }
    return size_reading::not_a_size;
}

bool read_recovery(const std::string& text, std::uint32_t& count, bool& share)
{
    // share comes first, as it decides whether the last character is left out of the digits: 10%
    // gives a count of 10, a lone % has no digits and fails, and 150% fails with count already
    // 150.
    share = !text.empty() && text.back() == '%';
    const char* end = text.data() + text.size() - (share ? 1 : 0);
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    return error == std::errc() && stop == end && count > 0 && (!share || count <= 100);
}
