/*
 * Writes lists of SHA-256 sums and reads them back, from sha256sum and from some Windows tools.
 * Reading is fed in blocks of whatever size: take_list_text for the blocks, then end_list_text
 * once, with all that must outlast a block kept in list_reading. The bytes pass from the choice of
 * encoding through UTF-16 decoding and the cutting into lines to take_line, which settles the
 * list's form at its first line that is not empty and adds to sums. The first fault ends the
 * reading, with line_number for its place and, where there is more to say, refused_as for its
 * reason.
 */
#include "sum_list.h"

#include "digest.h"

#include <array>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The value of every byte as a hex digit, -1 where it is none: looked up,
// not tested, as random digits defeat a branch's guess.
constexpr std::array<signed char, 256> hex_values = [] {
    // Filled at compile time, so a lookup costs one read: 'f' and 'F' both give 15, 'g' gives -1.
    // The elements are signed char because plain char may be unsigned and could not hold the -1.
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                              : -1);
    return values;
}();

// Without the cast a byte above 127 would be a negative index wherever char is signed.
int hex_value(const char c) { return hex_values[static_cast<unsigned char>(c)]; }

// A bad digit ends it halfway, with the first bytes of sum already overwritten, so sum means
// something only after true.
bool read_hex(const std::string_view text, sha256_sum& sum)
{
    // The exact length, 64 digits for 32 bytes, also keeps both lookups below within text.
    if (text.size() != 2 * sum.size())
        return false;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "a7" gives 10 * 16 + 7 = 167.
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
        // Steps onto the character after the backslash; a backslash that ends the text has none
        // and is refused.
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

// Must name the same three characters as escape and unescape: list_line marks a line as escaped by
// this answer alone, and the reader unescapes only marked lines.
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

// The name a Windows tool gives a file by, without its folder.
std::string without_folder(const std::string_view path)
{
    // The colon is among the separators for a drive without a slash: C:a.pvx and C:\set\a.pvx both
    // give a.pvx. A path that ends in a separator gives an empty name, which the callers refuse.
    const std::size_t separator = path.find_last_of("\\/:");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// The result is a view into the caller's characters and lasts no longer than they do. Text of
// blanks alone comes out empty, hence the test for empty before each look at an end.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool starts_with(const std::string_view text, const std::string_view start)
{
    // compare stops at the end of a shorter text, which then counts as unequal, so no length check
    // is needed first.
    return text.compare(0, start.size(), start) == 0;
}

// What a line that no form reads looks like, where it is of another tool's: in words, with a hint.
std::string seen_as(const std::string_view line)
{
    std::size_t digits = 0;
    while (digits < line.size() && hex_value(line[digits]) >= 0)
        ++digits;
    const std::string write = std::string(": ") + how_to_write_a_list;
    // Without a mark the list is read as UTF-8, and in UTF-16 an ASCII letter has a zero byte
    // beside it, which is what is found here.
    if (line.find('\0') != std::string_view::npos)
        return "a line with NUL bytes, as UTF-16 text without its byte-order mark has" + write;
    // The run of digits counts as a sum only when the line ends or a space follows. Lengths are
    // two digits a byte: 16 bytes of MD5 make 32, 20 of SHA-1 make 40, 64 of SHA-512 make 128.
    if (digits == line.size() || (digits < line.size() && line[digits] == ' ')) {
        const char* const of = digits == 32    ? "an MD5 sum"
                               : digits == 40  ? "a SHA-1 sum"
                               : digits == 128 ? "a SHA-512 sum"
                                               : nullptr;
        if (of != nullptr)
            return std::string(of) + " (" + std::to_string(digits) + " digits), not a SHA-256 sum (64)" + write;
    }
    if (starts_with(trimmed(line), "Algorithm") && line.find(':') != std::string_view::npos)
        return "PowerShell's Get-FileHash as a list (Format-List), which is not read (its table is)" + write;
    // Empty means that nothing was recognised; the refusal then stands without a reason in words.
    return "";
}

// A row of PowerShell's Get-FileHash table: SHA256, the sum and the path; false, with why, where it is none.
bool read_powershell_row(const std::string_view line, listed_sum& listed, std::string& why)
{
    const std::string_view text = trimmed(line);
    const std::size_t algorithm_end = text.find_first_of(" \t");
    if (algorithm_end == std::string_view::npos)
        return false;
    const std::string_view algorithm = text.substr(0, algorithm_end);
    const std::string_view rest = trimmed(text.substr(algorithm_end));
    // Where no blank follows the sum, find_first_of gives npos and min makes it the end of rest;
    // the path is then empty and the row is refused below.
    const std::size_t hash_end = std::min(rest.find_first_of(" \t"), rest.size());
    // All that follows the sum is the path, so a name with spaces in it stays whole.
    const std::string_view path = trimmed(rest.substr(hash_end));
    if (algorithm != "SHA256") {
        why = "a row of PowerShell's Get-FileHash table of " + std::string(algorithm) +
              " sums, not SHA256: Get-FileHash -Algorithm SHA256 gives them";
        return false;
    }
    // why is left as it was here, and the caller may still find a better reason by trying the line
    // in sha256sum's form.
    if (!read_hex(rest.substr(0, hash_end), listed.sum) || path.empty())
        return false;
    // Both marks are three bytes long, so one length serves for the two; the size test keeps the
    // subtraction from wrapping on a shorter path.
    if (path.size() >= 3 && (path.substr(path.size() - 3) == "..." || path.substr(path.size() - 3) == "\xe2\x80\xa6")) {
        why = "a row of PowerShell's Get-FileHash table whose path is cut short at the width of the console, so "
              "that the piece's name is lost: " +
              std::string(how_to_write_a_list);
        return false;
    }
    listed.name = without_folder(path);
    return !listed.name.empty();
}

// Takes line, whose line end is gone, in the list's form, which its first line that is not empty decides.
list_fault take_line(list_reading& reading, const std::string& line)
{
    const std::string_view text = trimmed(line);
    if (reading.form == list_form::undecided) {
        if (text.empty())
            return list_whole; // PowerShell writes empty lines before its table
        // The form holds for the rest of the list. A colon rules the table out, as Format-List
        // writes "Algorithm : SHA256". The table's header is used up here, while certutil's first
        // line goes on into the switch, since it carries the name.
        reading.form = starts_with(text, "Algorithm") && text.find("Hash") != std::string_view::npos &&
                               text.find(':') == std::string_view::npos
                           ? list_form::powershell_table
                       : starts_with(text, "SHA256 hash of ") && text.back() == ':' ? list_form::certutil
                                                                                    : list_form::sums;
        if (reading.form == list_form::powershell_table)
            return list_whole; // its header
    }
    listed_sum listed;
    switch (reading.form) {
    // The undecided label only completes the switch, as the form is settled above. A break leads
    // to the push_back at the end, so a line that lists nothing must return instead.
    case list_form::undecided:
    case list_form::sums:
        if (line.empty())
            return list_whole; // as sha256sum -c takes it: an empty line, the last one too, lists nothing
        if (read_list_line(line, listed))
            break;
        reading.refused_as = seen_as(line);
        return not_a_line;
    case list_form::powershell_table:
        if (text.empty() || text.find_first_not_of("- \t") == std::string_view::npos)
            return list_whole; // the lines around the table and under its header
        if (read_powershell_row(line, listed, reading.refused_as))
            break;
        // Tried only to word the refusal: the line is refused either way, and what was read into
        // listed is dropped.
        if (read_list_line(line, listed))
            reading.refused_as = std::string("a line of sha256sum's form under the header of PowerShell's "
                                             "Get-FileHash table: the list mixes two forms: ") +
                                 how_to_write_a_list;
        return not_a_line;
    case list_form::certutil:
        if (text.empty())
            return list_whole;
        // Two fields say what is awaited: with a name and no sum yet, the sum; with both, the
        // closing CertUtil: line; with no name, the next file's first line.
        if (!reading.certutil_name.empty() && !reading.certutil_sum) {
            std::string digits;
            for (const char c : text)
                if (c != ' ')
                    digits += c; // older Windows puts a blank between the bytes
            if (!read_hex(digits, listed.sum))
                return not_a_line; // no SHA-256 sum, in words that would guess at what it is
            listed.name = reading.certutil_name;
            reading.certutil_sum = true;
            break;
        }
        // Closing resets both fields, so the outputs of several certutil runs, one after another,
        // read as one list.
        if (reading.certutil_sum && starts_with(text, "CertUtil:")) {
            reading.certutil_name.clear();
            reading.certutil_sum = false;
            return list_whole;
        }
        if (reading.certutil_name.empty() && starts_with(text, "SHA256 hash of ") && text.back() == ':') {
            // 15 is the length of "SHA256 hash of ", and 16 adds the colon: "SHA256 hash of
            // a.pvx:" has 21 characters, which leaves 5 for a.pvx. The text is at least 16 long
            // here, as it has both the start and the colon, so the subtraction cannot wrap.
            reading.certutil_name = without_folder(text.substr(15, text.size() - 16));
            return reading.certutil_name.empty() ? not_a_line : list_whole;
        }
        reading.refused_as = "not a line of what certutil -hashfile NAME SHA256 writes";
        return not_a_line;
    }
    reading.sums.push_back(std::move(listed));
    return list_whole;
}

// Ends the line in reading.line: read into its sums, or refused.
list_fault end_line(list_reading& reading)
{
    std::string& line = reading.line;
    // Takes off what a CR LF line end leaves once the line feed is gone.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const list_fault fault = take_line(reading, line);
    // The clearing matters to take_lines, which knows by an empty line that a new one begins.
    // After a fault the refused line stays in place.
    if (fault == list_whole)
        line.clear();
    return fault;
}

// Takes text, decoded, a line at a time.
list_fault take_lines(list_reading& reading, const char* text, const std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        // A line carried over from the last block is not counted again: "ab" and then "c\n" is one
        // line.
        if (reading.line.empty())
            ++reading.line_number;
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const std::size_t taken = (end == nullptr ? size : static_cast<std::size_t>(end - text)) - at;
        // Tested before the append, so text without line feeds cannot make the stored line grow
        // past the limit.
        if (reading.line.size() + taken > longest_list_line)
            return line_too_long;
        reading.line.append(text + at, taken);
        at += taken;
        // The line has no end yet; it waits in reading.line for the next block or for
        // end_list_text.
        if (end == nullptr)
            break;
        ++at; // the line feed
        const list_fault fault = end_line(reading);
        if (fault != list_whole)
            return fault;
    }
    return list_whole;
}

// Appends code point as UTF-8.
void append_utf8(std::string& text, const std::uint32_t code)
{
    // The branches are the one, two, three and four byte forms, with six bits in each byte after
    // the first. U+00E9 takes the second: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 bytes, after what of a character the last block left, as UTF-8;
// false where they are no UTF-16 text (a surrogate out of its pair).
bool decode_utf16(list_reading& reading, const char* bytes, const std::size_t size, std::string& text)
{
    std::string& left = reading.undecoded;
    left.append(bytes, size);
    const bool little = reading.encoding == text_encoding::utf16_little_endian;
    // Joins two bytes in the list's order: 41 00 in little endian is 0x0041. The bytes go through
    // unsigned char, as a negative char would spill its sign into the upper bits.
    const auto unit = [&left, little](const std::size_t at) {
        const auto a = static_cast<unsigned char>(left[at]);
        const auto b = static_cast<unsigned char>(left[at + 1]);
        return static_cast<std::uint32_t>(little ? a | (b << 8) : (a << 8) | b);
    };
    std::size_t at = 0;
    while (at + 2 <= left.size()) {
        const std::uint32_t first = unit(at);
        // The second half of a pair cannot come first. Text decoded before this point is already
        // in text, and the caller uses it even after false.
        if (first >= 0xDC00 && first <= 0xDFFF)
            return false;
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(text, first);
            at += 2;
            continue;
        }
        if (at + 4 > left.size())
            break; // the pair's second half comes with the next block
        const std::uint32_t second = unit(at + 2);
        if (second < 0xDC00 || second > 0xDFFF)
            return false;
        // A pair carries ten bits in each half, above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        append_utf8(text, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        at += 4;
    }
    // At most three bytes stay for the next block: half a unit, or a pair's first half with
    // perhaps one byte more.
    left.erase(0, at);
    return true;
}

// Takes bytes of the list, decoded as its encoding asks.
list_fault take_bytes(list_reading& reading, const char* bytes, const std::size_t size)
{
    if (reading.encoding == text_encoding::utf8)
        return take_lines(reading, bytes, size);
    std::string text;
    const bool decoded = decode_utf16(reading, bytes, size, text);
    // The lines before a fault are taken first, so that it is told at its own line, however the bytes came.
    const list_fault fault = take_lines(reading, text.data(), text.size());
    if (fault != list_whole || decoded)
        return fault;
    reading.refused_as = "not UTF-16 text, though it starts as such: a surrogate out of its pair";
    // An empty line means that the fault lies at the start of a line take_lines has not counted
    // yet; within a line, the number is already right.
    reading.line_number += reading.line.empty() ? 1 : 0;
    return not_a_line;
}

// Settles the encoding from the first bytes (reading.start), once they tell it or the text ends; then takes them.
list_fault take_start(list_reading& reading)
{
    const std::string& start = reading.start;
    std::size_t mark = 0;
    // UTF-8 stands where no mark is found, so plain ASCII lists need none. At the text's end start
    // may hold fewer than three bytes, and compare then finds the longer mark unequal.
    reading.encoding = text_encoding::utf8;
    if (start.compare(0, 3, "\xef\xbb\xbf") == 0) {
        mark = 3;
    } else if (start.compare(0, 2, "\xff\xfe") == 0) {
        reading.encoding = text_encoding::utf16_little_endian;
        mark = 2;
    } else if (start.compare(0, 2, "\xfe\xff") == 0) {
        reading.encoding = text_encoding::utf16_big_endian;
        mark = 2;
    }
    // Copied before the clear, since start is a reference to the string being cleared.
    const std::string rest = start.substr(mark);
    reading.start.clear();
    return take_bytes(reading, rest.data(), rest.size());
}

} // namespace

std::string list_line(const sha256_sum& sum, const std::string& name)
{
    static const char digits[] = "0123456789abcdef";
    const bool escaped = needs_escape(name);
    // The leading backslash tells a reader that the name is escaped. A name with a line feed would
    // otherwise break its line in two.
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

// Reads "SUM  NAME" and the tagged "SHA256 (NAME) = SUM", either with a leading backslash for an
// escaped name. listed may be partly changed when the answer is false.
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
        // The length comes first, as the subtractions after it would wrap on a shorter text.
        if (text.size() < tag.size() + tag_end.size() + digits ||
            text.compare(text.size() - digits - tag_end.size(), tag_end.size(), tag_end) != 0 ||
            !read_hex(text.substr(text.size() - digits), listed.sum))
            return false;
        // Measured from the end, as the sum has a fixed length, so a name may itself hold ") = ".
        // For a.pvx the text has 81 characters, and 81 - 64 - 4 - 8 = 5.
        name = text.substr(tag.size(), text.size() - digits - tag_end.size() - tag.size());
    } else {
        // At least 67 characters: 64 digits, a space, the mode (a space for text, * for binary)
        // and one of the name.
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
    // A name that was only "./" is empty by now and lists no file.
    return !listed.name.empty();
}

const char* const how_to_write_a_list =
    "file-parvex-join --make-sums PREFIX writes the list in sha256sum's form where the pieces are, and in PowerShell "
    "so does Get-FileHash PREFIX*.pvx | ForEach-Object { $_.Hash.ToLower() + '  ' + (Split-Path -Leaf $_.Path) } | "
    "Set-Content -Encoding ascii PREFIX.sha256";

list_fault take_list_text(list_reading& reading, const char* text, const std::size_t size)
{
    if (reading.encoding != text_encoding::undecided)
        return take_bytes(reading, text, size);
    // Three bytes are the longest mark, and they may come in separate blocks. While the encoding
    // is undecided start holds fewer than three, so the subtraction cannot wrap.
    const std::size_t taken = std::min(size, 3 - reading.start.size());
    reading.start.append(text, taken);
    if (reading.start.size() < 3)
        return list_whole;
    const list_fault fault = take_start(reading);
    // take_start has used up the collected bytes, so only what lies past taken is still to be
    // read.
    return fault != list_whole ? fault : take_bytes(reading, text + taken, size - taken);
}

list_fault end_list_text(list_reading& reading)
{
    // Reached by a text of fewer than three bytes, an empty one included, which ends as a whole
    // list with no sums.
    if (reading.encoding == text_encoding::undecided) {
        const list_fault fault = take_start(reading);
        if (fault != list_whole)
            return fault;
    }
    // Checked before the last line is ended, so that a cut character is told as such and the line
    // it breaks is not judged.
    if (!reading.undecoded.empty()) {
        reading.refused_as = "UTF-16 text that ends within a character";
        reading.line_number += reading.line.empty() ? 1 : 0;
        return not_a_line;
    }
    // The last line may lack its line feed, and is then still waiting here.
    if (!reading.line.empty()) {
        const list_fault fault = end_line(reading);
        if (fault != list_whole)
            return fault;
    }
    // Only the end of the text shows that the awaited sum is not coming; without this the file
    // would drop out of the list unnoticed.
    if (reading.form == list_form::certutil && !reading.certutil_name.empty() && !reading.certutil_sum) {
        reading.refused_as = "certutil's line of a name, with no sum after it";
        return not_a_line;
    }
    return list_whole;
}
