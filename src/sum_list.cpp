#include "sum_list.h"

#include "digest.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The value of every byte as a hex digit, -1 where it is none: looked up,
// not tested, as random digits defeat a branch's guess.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                              : -1);
    return values;
}();

int hex_value(const char c) { return hex_values[static_cast<unsigned char>(c)]; }

bool read_hex(const std::string_view text, sha256_sum& sum)
{
    if (text.size() != 2 * sum.size())
        return false;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        sum[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// A name as an escaped line gives it; false at an escape sha256sum never writes.
bool unescape(const std::string_view text, std::string& name)
{
    name.clear();
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            name += text[at];
            continue;
        }
        if (++at == text.size())
            return false;
        switch (text[at]) {
        case '\\': name += '\\'; break;
        case 'n': name += '\n'; break;
        case 'r': name += '\r'; break;
        default: return false;
        }
    }
    return true;
}

bool needs_escape(const std::string& name) { return name.find_first_of("\\\n\r") != std::string::npos; }

std::string escape(const std::string& name)
{
    std::string text;
    for (const char c : name) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text += c;
    }
    return text;
}

// Ends the line in reading.line: read into its sums, or refused.
list_fault end_line(list_reading& reading)
{
    std::string& line = reading.line;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    listed_sum listed;
    if (!read_list_line(line, listed))
        return not_a_line;
    reading.sums.push_back(std::move(listed));
    line.clear();
    return list_whole;
}

} // namespace

std::string list_line(const sha256_sum& sum, const std::string& name)
{
    static const char digits[] = "0123456789abcdef";
    const bool escaped = needs_escape(name);
    std::string line = escaped ? "\\" : "";
    for (const unsigned char byte : sum) {
        line.push_back(digits[byte >> 4]);
        line.push_back(digits[byte & 15]);
    }
    return line + "  " + (escaped ? escape(name) : name) + "\n";
}

std::string list_text(const std::vector<listed_sum>& sums)
{
    std::string text;
    for (const listed_sum& listed : sums)
        text += list_line(listed.sum, listed.name);
    return text;
}

bool read_list_line(const std::string& line, listed_sum& listed)
{
    // Views into the line, as a list of many pieces is many lines.
    const bool escaped = !line.empty() && line[0] == '\\';
    const std::string_view text = std::string_view(line).substr(escaped ? 1 : 0);
    const std::string_view tag = "SHA256 (";
    const std::string_view tag_end = ") = ";
    const std::size_t digits = 2 * listed.sum.size();
    std::string_view name;
    if (text.compare(0, tag.size(), tag) == 0) {
        if (text.size() < tag.size() + tag_end.size() + digits ||
            text.compare(text.size() - digits - tag_end.size(), tag_end.size(), tag_end) != 0 ||
            !read_hex(text.substr(text.size() - digits), listed.sum))
            return false;
        name = text.substr(tag.size(), text.size() - digits - tag_end.size() - tag.size());
    } else {
        if (text.size() < digits + 3 || text[digits] != ' ' || (text[digits + 1] != ' ' && text[digits + 1] != '*') ||
            !read_hex(text.substr(0, digits), listed.sum))
            return false;
        name = text.substr(digits + 2);
    }
    if (!escaped)
        listed.name = name;
    else if (!unescape(name, listed.name))
        return false;
    while (listed.name.compare(0, 2, "./") == 0) // ././x is x, as it is to the system
        listed.name.erase(0, 2);
    return !listed.name.empty();
}

list_fault take_list_text(list_reading& reading, const char* text, const std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        if (reading.line.empty())
            ++reading.line_number;
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const std::size_t taken = (end == nullptr ? size : static_cast<std::size_t>(end - text)) - at;
        if (reading.line.size() + taken > longest_list_line)
            return line_too_long;
        reading.line.append(text + at, taken);
        at += taken;
        if (end == nullptr)
            break;
        ++at; // the line feed
        const list_fault fault = end_line(reading);
        if (fault != list_whole)
            return fault;
    }
    return list_whole;
}

list_fault end_list_text(list_reading& reading)
{
    if (reading.line.empty())
        return list_whole;
    return end_line(reading);
}
