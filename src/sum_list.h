// The text of a list of SHA-256 sums, in the forms that sha256sum writes and
// reads: no files here, only lines.
#pragma once

#include "digest.h"

#include <cstddef>
#include <string>
#include <vector>

struct listed_sum {
    std::string name; // as the line gives it, unescaped, without its leading ./ (one or more)
    sha256_sum sum{};
};

// No line of a list is longer: an escaped form, the --tag form's words, 64
// digits and a name of the longest a system allows (4096 bytes), each byte
// escaped.
constexpr std::size_t longest_list_line = 1 + 8 + 2 * 4096 + 4 + 64 + 1;

// A line as sha256sum writes it: 64 lower-case hex digits, two blanks, the
// name, a line feed; a name with a backslash, a line feed or a carriage
// return has them escaped (\\, \n, \r) on a line that starts with a backslash.
std::string list_line(const sha256_sum& sum, const std::string& name);

// The whole text of a list, a line for each sum in order, as sha256sum writes it.
std::string list_text(const std::vector<listed_sum>& sums);

// Reads one line, its line end gone: 64 hex digits (either case), two blanks
// or a blank and *, and a name; or SHA256 (NAME) = HEX, as sha256sum --tag
// writes it; either one escaped. False when it is none of these.
bool read_list_line(const std::string& line, listed_sum& listed);

// The forms a list is read in, found at its first line that is not empty:
// sha256sum's lines; PowerShell's Get-FileHash as a table (its header, its
// rows of SHA256, the sum and the path); or what certutil -hashfile NAME
// SHA256 says, once for each piece (the line "SHA256 hash of NAME:", the sum,
// and the "CertUtil:" line). Of the last two, a name is taken without its
// folder, as the name of a piece in the set's folder.
enum class list_form { undecided, sums, powershell_table, certutil };

// How the bytes of a list are text: UTF-8 (a byte-order mark before it is
// left out), or UTF-16 of either byte order, as its byte-order mark tells.
enum class text_encoding { undecided, utf8, utf16_little_endian, utf16_big_endian };

// Reading a list a block at a time, so that memory grows with the lines
// taken, not with a line's length.
struct list_reading {
    std::string line;             // the start of a line whose end has not come yet
    std::size_t line_number = 0;  // of the last line begun
    std::vector<listed_sum> sums; // one for each line read
    text_encoding encoding = text_encoding::undecided;
    std::string start;     // the first bytes, until they tell the encoding
    std::string undecoded; // of UTF-16: what of a character the last block ended in
    list_form form = list_form::undecided;
    std::string certutil_name; // the name whose sum certutil's next line gives
    bool certutil_sum = false; // and that sum was read: its "CertUtil:" line ends it
    std::string refused_as;    // a line refused, where it is of a form known: what it is, in words
};

// Why a list is refused, by its line: not_a_line, a line of none of the
// forms; line_too_long, longer than any of them can be.
enum list_fault { list_whole, not_a_line, line_too_long };

// Takes the next size bytes of the list's text. Stops at the first line that
// is refused; reading.line_number is then that line's.
list_fault take_list_text(list_reading& reading, const char* text, std::size_t size);

// Takes the end of the list's text: its last line, where no line end closes it.
list_fault end_list_text(list_reading& reading);

// How a list in sha256sum's form is made where the pieces are, on Windows and
// elsewhere, for a message that refuses another form.
extern const char* const how_to_write_a_list;
