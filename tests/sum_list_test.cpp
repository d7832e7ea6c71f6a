// The list's text read and written in the forms sha256sum has: each accepted
// form, each refused line by its number, and lines split across blocks.
#include "sum_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// The list reader is fed whole texts in blocks of several sizes and held to the names, sums and
// refused line each case expects; the writer is then checked by reading its own lines back. The
// table-driven cases share these 64 digits, which make 32 bytes starting with 0x01 and ending with
// 0xef, so one pair of byte checks serves every accepted line. Small helpers recast the digits
// into upper case, UTF-16 and certutil's layout. A reading carries state from one block to the
// next, so blocks must go in order and the end be told last.
const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One text and what reading it must give. The text is a std::string, not a C string, because the
// UTF-16 cases hold NUL bytes. A case that leaves refused_as empty also demands that the reader
// gives no words for its refusal.
struct ListCase {
    const char* name;
    std::string text;
    list_fault fault;                 // list_whole when the text is a list
    std::size_t line = 0;             // the refused line
    std::vector<std::string> names{}; // the names of a list, in order
    std::string refused_as{};         // how a refused line of another tool's is told: its first words
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages,
// instead of dumping the bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Reads text a block of block bytes at a time.
list_fault read_in_blocks(const std::string& text, const std::size_t block, list_reading& reading)
{
    // The last block is cut to what is left of the text. An empty text makes no call here at all
    // and is judged by end_list_text alone.
    for (std::size_t at = 0; at < text.size(); at += block) {
        const list_fault fault = take_list_text(reading, text.data() + at, std::min(block, text.size() - at));
        if (fault != list_whole)
            return fault;
    }
    // Some verdicts can only fall at the end: a last line without a line feed still has to be
    // taken, and a certutil name line is a fault only once it is sure that no sum follows. After
    // an earlier fault this is not reached, so the reading keeps the line number of the first
    // refusal.
    return end_list_text(reading);
}

// Carries no state of its own; it exists so that the two tables, Forms and Lines, run through the
// same test body.
class ListTextTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTextTest, ReadsWhatSha256sumWritesAndNamesTheFirstLineItRefuses)
{
    const ListCase& c = GetParam();
    // Blocks of 1 split every CR LF pair, byte-order mark and UTF-16 unit. Blocks of 7, an odd
    // length, let the cuts fall at shifting places within lines and units. 65536 hands over a text
    // up to that size in a single call. The result must not depend on which is used.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        // A new reading for each block size, since sums and the line count gather in it.
        list_reading reading;
        EXPECT_EQ(read_in_blocks(c.text, block, reading), c.fault) << "blocks of " << block;
        if (c.fault != list_whole) {
            EXPECT_EQ(reading.line_number, c.line) << "blocks of " << block;
            // Only the opening words are compared, so the rest of the message may change freely.
            // With an empty expectation this compares two empty strings and passes whatever was
            // said, which is why the next check on emptiness is needed.
            EXPECT_EQ(reading.refused_as.substr(0, c.refused_as.size()), c.refused_as) << "blocks of " << block;
            EXPECT_EQ(reading.refused_as.empty(), c.refused_as.empty()) << reading.refused_as;
            continue;
        }
        std::vector<std::string> names;
        for (const listed_sum& listed : reading.sums) {
            names.push_back(listed.name);
            // The first and last bytes show that the digits were decoded from end to end and in
            // order, in upper case or with blanks between the pairs too.
            EXPECT_EQ(listed.sum[0], 0x01) << listed.name;
            EXPECT_EQ(listed.sum[31], 0xef) << listed.name;
        }
        EXPECT_EQ(names, c.names) << "blocks of " << block;
    }
}

std::string upper(std::string text)
{
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char can hold. Decimal digits pass through unchanged.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// text as UTF-16 of either byte order, after its byte-order mark; ASCII alone.
std::string utf16(const std::string& text, const bool little)
{
    // The mark is U+FEFF in the chosen byte order, and it is what tells the reader which order
    // follows.
    std::string bytes = little ? "\xff\xfe" : "\xfe\xff";
    for (const char c : text) {
        // Each ASCII character becomes a unit whose high byte is zero: 'S', 0x53, is written 53 00
        // in little-endian order and 00 53 in big-endian.
        bytes += little ? c : '\0';
        bytes += little ? '\0' : c;
    }
    return bytes;
}

// PowerShell's Get-FileHash table of two pieces, as its console writes it.
const std::string powershell_table =
    "\r\nAlgorithm       Hash                                                                   Path\r\n"
    "---------       ----                                                                   ----\r\n"
    "SHA256          " +
    upper(hex) +
    "       C:\\Users\\me\\a0001.pvx\r\n"
    "SHA256          " +
    upper(hex) + "       C:\\Users\\me\\a0002.pvx\r\n\r\n\r\n";

// What certutil -hashfile says of one file, with the blanks older Windows puts between the bytes, or without.
std::string certutil(const std::string& name, const bool blanks)
{
    std::string digits;
    // The blank goes between pairs only: the last pair starts at i = 62, where i + 2 is 64 and the
    // test fails. That gives 32 pairs and 31 blanks, 95 characters, against 64 without blanks.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        digits += hex.substr(i, 2) + (blanks && i + 2 < hex.size() ? " " : "");
    return "SHA256 hash of " + name + ":\r\n" + digits + "\r\nCertUtil: -hashfile command completed successfully.\r\n";
}

// Output of other tools, accepted or refused in words. Paths are cut to their last component, so
// C:\Users\me\a0001.pvx lists a0001.pvx. The MD5 row carries 64 digits and is still refused, by
// its algorithm's name. The surrogate case passes a length of 2 because its bytes begin with NUL,
// which would otherwise end the string at once. Case names become part of the test names, so they
// must be unique within the table and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, ListTextTest,
    ::testing::Values(
        ListCase{"ByteOrderMark", "\xef\xbb\xbf" + hex + "  a0001.pvx\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"Utf16LittleEndian",
                 utf16(hex + "  a0001.pvx\r\n" + hex + "  a0002.pvx\r\n", true),
                 list_whole,
                 0,
                 {"a0001.pvx", "a0002.pvx"}},
        ListCase{"Utf16BigEndian", utf16(hex + "  a0001.pvx\n", false), list_whole, 0, {"a0001.pvx"}},
        ListCase{"PowerShellTable", powershell_table, list_whole, 0, {"a0001.pvx", "a0002.pvx"}},
        ListCase{"PowerShellTableRedirected", utf16(powershell_table, true), list_whole, 0, {"a0001.pvx", "a0002.pvx"}},
        ListCase{"Certutil",
                 certutil("a0001.pvx", false) + certutil(".\\a0002.pvx", false),
                 list_whole,
                 0,
                 {"a0001.pvx", "a0002.pvx"}},
        ListCase{"CertutilOfOlderWindows", certutil("a0001.pvx", true), list_whole, 0, {"a0001.pvx"}},
        // refused, each with what it is in words
        ListCase{"PowerShellPathCutShort",
                 "Algorithm       Hash   Path\n---------       ----   ----\nSHA256 " + hex + " C:\\Users\\me\\a00...\n",
                 not_a_line,
                 3,
                 {},
                 "a row of PowerShell's Get-FileHash table whose path is cut short"},
        ListCase{"PowerShellOfAnotherSum",
                 "Algorithm       Hash   Path\nMD5 " + hex + " C:\\a0001.pvx\n",
                 not_a_line,
                 2,
                 {},
                 "a row of PowerShell's Get-FileHash table of MD5 sums"},
        ListCase{"PowerShellHeaderOverSha256sumLines",
                 "Algorithm       Hash   Path\n---------       ----   ----\n" + hex + "  a0001.pvx\n",
                 not_a_line,
                 3,
                 {},
                 "a line of sha256sum's form under the header of PowerShell's Get-FileHash table: the list mixes"},
        ListCase{"PowerShellList",
                 "Algorithm : SHA256\nHash      : " + hex + "\n",
                 not_a_line,
                 1,
                 {},
                 "PowerShell's Get-FileHash as a list (Format-List), which is not read"},
        ListCase{"Md5Sums", hex.substr(0, 32) + "  a0001.pvx\n", not_a_line, 1, {}, "an MD5 sum (32 digits)"},
        ListCase{"CertutilWithoutItsSum",
                 "SHA256 hash of a0001.pvx:\r\n",
                 not_a_line,
                 1,
                 {},
                 "certutil's line of a name, with no sum after it"},
        ListCase{"CertutilWithAnotherLine", "SHA256 hash of a0001.pvx:\r\nnot a sum\r\n", not_a_line, 2},
        ListCase{"Utf16CutWithinACharacter",
                 utf16(hex + "  a0001.pvx\n", true) + "x",
                 not_a_line,
                 2,
                 {},
                 "UTF-16 text that ends within a character"},
        // told at its own line, after the lines before it in the same block
        ListCase{"Utf16SurrogateOutOfItsPair",
                 utf16(hex + "  a0001.pvx\n", true) + std::string("\x00\xdc", 2),
                 not_a_line,
                 2,
                 {},
                 "not UTF-16 text, though it starts as such: a surrogate out of its pair"},
        ListCase{"Utf16WithoutItsMark",
                 utf16(hex + "  a0001.pvx\n", true).substr(2),
                 not_a_line,
                 1,
                 {},
                 "a line with NUL bytes"}),
    [](const ::testing::TestParamInfo<ListCase>& param_info) { return std::string(param_info.param.name); });

// The forms of sha256sum itself. In a tag line the last ") = " ends the name, so "(a) = b) = "
// names "a) = b". A leading backslash marks an escaped name, in which only the backslash, \n and
// \r forms are accepted; \t is refused. An empty line is skipped yet counted, while a line of
// blanks is refused. The length cases are one character past longest_list_line, and the second has
// no line feed, so the limit must hold before a line is complete.
INSTANTIATE_TEST_SUITE_P(
    Lines, ListTextTest,
    ::testing::Values(
        ListCase{"TwoBlanks", hex + "  a0001.pvx\n" + hex + "  a0002.pvx\n", list_whole, 0, {"a0001.pvx", "a0002.pvx"}},
        ListCase{"BinaryMarker", hex + " *a0001.pvx\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"Tag", "SHA256 (a0001.pvx) = " + hex + "\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"TagWithParenthesesInTheName", "SHA256 (a) = b) = " + hex + "\n", list_whole, 0, {"a) = b"}},
        ListCase{"UpperCase", upper(hex) + "  a0001.pvx\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"CrLf", hex + "  a0001.pvx\r\n" + hex + "  a0002.pvx\r\n", list_whole, 0, {"a0001.pvx", "a0002.pvx"}},
        ListCase{"DotSlash", hex + "  ./a0001.pvx\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"NoLastLineFeed", hex + "  a0001.pvx", list_whole, 0, {"a0001.pvx"}},
        ListCase{"BlankInTheName", hex + "  a b0001.pvx\n", list_whole, 0, {"a b0001.pvx"}},
        ListCase{"EscapedBackslash", "\\" + hex + "  a\\\\b0001.pvx\n", list_whole, 0, {"a\\b0001.pvx"}},
        ListCase{"EscapedLineEnds", "\\" + hex + "  a\\nb\\r0001.pvx\n", list_whole, 0, {"a\nb\r0001.pvx"}},
        ListCase{"EscapedTag", "\\SHA256 (a\\\\b0001.pvx) = " + hex + "\n", list_whole, 0, {"a\\b0001.pvx"}},
        ListCase{"Empty", "", list_whole, 0, {}},
        // refused, by the number of the first line that is no line of a list
        ListCase{"NoSeparator", hex + "x a0001.pvx\n", not_a_line, 1},
        ListCase{"OneBlankOnly", hex + " a0001.pvx\n", not_a_line, 1}, ListCase{"NoName", hex + "  \n", not_a_line, 1},
        ListCase{"ShortSum", hex.substr(1) + "  a0001.pvx\n", not_a_line, 1},
        ListCase{"NotHex", "g" + hex.substr(1) + "  a0001.pvx\n", not_a_line, 1},
        // as sha256sum -c reads them: an empty line lists nothing, and blanks after a name are the name's
        ListCase{"EmptyLineInTheMiddle",
                 hex + "  a0001.pvx\n\n" + hex + "  a0002.pvx\n",
                 list_whole,
                 0,
                 {"a0001.pvx", "a0002.pvx"}},
        ListCase{"EmptyLastLines", hex + "  a0001.pvx\n\n\r\n", list_whole, 0, {"a0001.pvx"}},
        ListCase{"BlanksAfterTheName", hex + "  a0001.pvx  \n", list_whole, 0, {"a0001.pvx  "}},
        ListCase{"LineOfBlanks", hex + "  a0001.pvx\n  \n", not_a_line, 2},
        ListCase{"TagWithoutItsEnd", "SHA256 (a0001.pvx) " + hex + "\n", not_a_line, 1},
        ListCase{"TagWithAShortSum", "SHA256 (a0001.pvx) = " + hex.substr(2) + "\n", not_a_line, 1},
        ListCase{"EscapeSha256sumNeverWrites", "\\" + hex + "  a\\t0001.pvx\n", not_a_line, 1},
        ListCase{"EscapeAtTheEnd", "\\" + hex + "  a0001.pvx\\\n", not_a_line, 1},
        ListCase{"ThirdLineBad", hex + "  a0001.pvx\n" + hex + "  a0002.pvx\nnot a sum\n", not_a_line, 3},
        ListCase{"LongerThanAnyLine", std::string(longest_list_line + 1, 'x') + "\n", line_too_long, 1},
        ListCase{"LongLineWithoutAnEnd", hex + "  a0001.pvx\n" + std::string(longest_list_line + 1, '0'), line_too_long,
                 2}),
    [](const ::testing::TestParamInfo<ListCase>& param_info) { return std::string(param_info.param.name); });

// What list_line writes, read_list_line reads back as it was, for every name
// a prefix can give, the escaped ones included.
TEST(ListText, EveryNameReadsBackAsItWasWritten)
{
    sha256_sum sum{};
    // As 37 is odd, the 32 bytes all differ modulo 256 (1, 38, 75 and so on, wrapping to 4 at i =
    // 7), so a swapped or repeated byte would show.
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] = static_cast<unsigned char>(i * 37 + 1);
    // Besides names that need escaping, these are names that could be misread as syntax: one like
    // a tag line, one with a leading blank that could merge with the separator, and one whose star
    // could pass for the binary marker.
    for (const std::string name : {"part0001.pvx", "a\\b0001.pvx", "new\nline0001.pvx", "cr\r0001.pvx", "\\\\0001.pvx",
                                   "SHA256 (x) = y0001.pvx", " lead0001.pvx", "*star0001.pvx"}) {
        const std::string line = list_line(sum, name);
        ASSERT_EQ(line.back(), '\n') << name;
        // The first line feed must be the last character, so one inside a name has to be written
        // escaped or it would break the list into two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << name << ": one line";
        // The leading backslash appears exactly when the name holds a backslash, line feed or
        // carriage return; other names keep the plain form.
        EXPECT_EQ(line[0] == '\\', name.find_first_of("\\\n\r") != std::string::npos) << name;
        listed_sum listed;
        // read_list_line is given the line without its line feed, hence the length less one.
        ASSERT_TRUE(read_list_line(line.substr(0, line.size() - 1), listed)) << name;
        EXPECT_EQ(listed.name, name);
        EXPECT_EQ(listed.sum, sum) << name;
    }
}

// A whole list as list_text writes it, read back a few bytes at a time, is
// its lines in order.
TEST(ListText, WholeListReadsBackInOrder)
{
    std::vector<listed_sum> written;
    for (int i = 0; i < 5; ++i) {
        listed_sum line;
        // The fourth name holds a backslash, odd\name4.pvx, so an escaped line sits between plain
        // ones and its escaping must not carry over to part5.pvx.
        line.name = (i == 3 ? "odd\\name" : "part") + std::to_string(i + 1) + ".pvx";
        // Each line gets its own fill byte, 7, 58, 109, 160 and 211, so a sum paired with the
        // wrong name is noticed.
        line.sum.fill(static_cast<unsigned char>(i * 51 + 7));
        written.push_back(line);
    }
    const std::string text = list_text(written);
    list_reading reading;
    // Seven bytes are far fewer than the 64 digits of a sum, so every line is pieced together over
    // many calls. The template argument is spelled out because 7 is an int and the remainder a
    // size_t.
    for (std::size_t at = 0; at < text.size(); at += 7)
        ASSERT_EQ(take_list_text(reading, text.data() + at, std::min<std::size_t>(7, text.size() - at)), list_whole);
    ASSERT_EQ(end_list_text(reading), list_whole);
    // Stops the test on a wrong count, since the loop below indexes reading.sums by the length of
    // written.
    ASSERT_EQ(reading.sums.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(reading.sums[i].name, written[i].name);
        EXPECT_EQ(reading.sums[i].sum, written[i].sum) << written[i].name;
    }
}

} // namespace
