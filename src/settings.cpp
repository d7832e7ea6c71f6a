#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

Settings settings;

namespace {

// At most this many characters of a line are taken for one field.
constexpr std::size_t field_limit = 256;

constexpr int end_of_text = 26; // Ctrl-Z, written by some editors after the last line

const char* const whitespace = " \t\n\v\f\r";

// The next character as text mode sees it on every platform: carriage returns
// are dropped and Ctrl-Z ends the text. EOF at the end or on a read error.
int next_char(std::FILE* file)
{
    for (;;) {
        const int c = std::getc(file);
        if (c == '\r')
            continue;
        if (c == end_of_text) {
            std::ungetc(c, file); // so every later read ends here too
            return EOF;
        }
        return c;
    }
}

// Takes the line text of one field: up to the line feed (left unread), the end
// of the text, or field_limit characters.
std::string take_line_text(std::FILE* file)
{
    std::string text;
    while (text.size() < field_limit) {
        const int c = next_char(file);
        if (c == EOF)
            break;
        if (c == '\n') {
            std::ungetc(c, file);
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    // What follows a NUL byte is not seen by the conversion.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The first whitespace-delimited token; the field keeps its value if there is none.
void convert_token(const std::string& text, std::string& field)
{
    const std::size_t start = text.find_first_not_of(whitespace);
    if (start == std::string::npos)
        return;
    field = text.substr(start, text.find_first_of(whitespace, start) - start);
}

// An optional sign and decimal digits after leading whitespace; the field keeps
// its value if no digit stands there. Values past the 32-bit range are clamped.
void convert_number(const std::string& text, std::int32_t& field)
{
    std::size_t at = text.find_first_not_of(whitespace);
    if (at == std::string::npos)
        return;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+')
        ++at;
    const std::int64_t top = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    const std::size_t first_digit = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        if (magnitude < top) // stop growing once past the range, so it never overflows
            magnitude = magnitude * 10 + (text[at] - '0');
    if (at == first_digit)
        return;
    if (magnitude > top)
        magnitude = top;
    const std::int64_t value = negative ? -magnitude : magnitude;
    field = static_cast<std::int32_t>(
        value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : value);
}

void echo_line(const char* label, const std::string& value)
{
    std::printf("%s%s:\n", label, value.c_str());
    std::fflush(stdout);
}

// Editors on Windows start a UTF-8 file with a byte order mark, which no name means.
void skip_byte_order_mark(std::FILE* file)
{
    const unsigned char mark[3] = {0xEF, 0xBB, 0xBF};
    unsigned char start[3] = {};
    if (std::fread(start, 1, 3, file) != 3 || std::memcmp(start, mark, 3) != 0)
        std::rewind(file);
}

} // namespace

void read_settings()
{
    // Opened as bytes; next_char does the text-mode translation the same way everywhere.
    if (std::FILE* file = std::fopen("parvex.txt", "rb")) {
        skip_byte_order_mark(file);
        convert_token(take_line_text(file), settings.input_name);
        next_char(file); // the line feed that ended the line, or the 257th character
        convert_number(take_line_text(file), settings.max_length);
        next_char(file);
        convert_token(take_line_text(file), settings.output_prefix);
        std::fclose(file); // read-only: nothing to lose if closing fails
    }
    echo_line("input:", settings.input_name);
    echo_line("max length:", std::to_string(settings.max_length));
    echo_line("output:", settings.output_prefix);
}
