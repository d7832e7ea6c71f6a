/*
 * Reads and writes lists of SHA-256 sums, and makes such sums on several threads. A list is loaded
 * whole, cut into lines and parsed line by line down to the hex digits, and the first line that
 * fits no form ends the reading. Summing goes block by block through a buffer the caller lends,
 * which may be the one each thread of in_parallel owns. No state is kept between calls; failures
 * travel by return value, with the reason in an error string or errno.
 */
#include "sums.h"

#include "digest.h"
#include "file_system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread reads through a block of this size.
constexpr std::size_t block_size = std::size_t{1} << 20;

int hex_value(const char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// On false, sum may already hold the first bytes, so it counts only after true. The digit pair a7
// gives 10 * 16 + 7 = 167.
bool read_hex(const std::string& text, sha256_sum& sum)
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

// One line of a list, its line end gone; false when it is none of the forms.
bool read_line(const std::string& line, listed_sum& listed)
{
    const std::string tag = "SHA256 (";
    const std::string tag_end = ") = ";
    if (line.compare(0, tag.size(), tag) == 0) {
        // The last ") = " ends the name, so a name that holds the same characters stays whole:
        // SHA256 (a) = b) = HEX names "a) = b".
        const std::size_t end = line.rfind(tag_end);
        if (end == std::string::npos || end < tag.size())
            return false;
        listed.name = line.substr(tag.size(), end - tag.size());
        if (!read_hex(line.substr(end + tag_end.size()), listed.sum))
            return false;
    } else {
        const std::size_t digits = 2 * listed.sum.size();
        // The length is tested first, which keeps both separator lookups in range: 64 digits, two
        // separators and at least one character of name make 67.
        if (line.size() < digits + 3 || line[digits] != ' ' || (line[digits + 1] != ' ' && line[digits + 1] != '*') ||
            !read_hex(line.substr(0, digits), listed.sum))
            return false;
        listed.name = line.substr(digits + 2);
    }
    // Only one leading ./ goes, so ./part0001.pvx becomes part0001.pvx; a name of ./ alone ends up
    // empty and is refused.
    if (listed.name.compare(0, 2, "./") == 0)
        listed.name.erase(0, 2);
    return !listed.name.empty();
}

} // namespace

std::string list_name(const std::string& prefix)
{
    if (prefix.empty() || prefix.back() == '/' || prefix.back() == '\\' || prefix.back() == ':')
        return prefix + "pvx.sha256";
    return prefix + ".sha256";
}

std::string file_name_of(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// On false, lines may still hold what was read before the bad line.
bool read_list(const std::string& name, std::vector<listed_sum>& lines, std::string& error)
{
    lines.clear();
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        error = name + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file); // read-only: nothing to lose if closing fails
    if (failed) {
        error = name + ": " + std::strerror(errno);
        return false;
    }
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Stepping past the line feed ends the loop after a final one without counting an extra
        // line; a last line with no line feed is still read. A blank line elsewhere is refused.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        listed_sum listed;
        if (!read_line(line, listed)) {
            error = name + ":" + std::to_string(number) + ": not a line of a list of SHA-256 sums";
            return false;
        }
        lines.push_back(listed);
    }
    if (lines.empty()) {
        error = name + ": lists no piece";
        return false;
    }
    return true;
}

std::string list_line(const sha256_sum& sum, const std::string& name)
{
    static const char digits[] = "0123456789abcdef";
    std::string line;
    line.reserve(2 * sum.size() + 3 + name.size());
    for (const unsigned char byte : sum) {
        line.push_back(digits[byte >> 4]);
        line.push_back(digits[byte & 15]);
    }
    return line + "  " + name + "\n";
}

// The buffer must not be empty, or the loop would never advance. A length of 0 reads nothing and
// gives the sum of no bytes.
bool sum_of_range(std::FILE* file, const std::uintmax_t offset, const std::uintmax_t length,
                  std::vector<unsigned char>& buffer, sha256_sum& sum, std::uintmax_t& got)
{
    got = 0;
    digest_state* state = start_digest();
    if (state == nullptr) {
        errno = 0;
        return false;
    }
    bool summed = true;
    while (got < length) {
        const std::uintmax_t left = length - got;
        // With a buffer of 1000 bytes and a length of 2500, the reads are 1000, 1000 and 500.
        const std::size_t wanted = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        std::size_t n = 0;
        if (!read_at(file, offset + got, buffer.data(), wanted, n)) {
            summed = false;
            break;
        }
        if (!add_to_digest(state, buffer.data(), n)) {
            errno = 0;
            summed = false;
            break;
        }
        got += n;
        if (n < wanted)
            break; // the end of the file
    }
    // Finishing the digest may change errno, so a read error is put aside first and restored after
    // it.
    const int error = errno;
    const bool finished = finish_digest(state, sum);
    errno = finished ? error : 0;
    return summed && finished;
}

void in_parallel(const std::size_t count, const std::function<void(std::size_t, std::vector<unsigned char>&)>& sum_one)
{
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(cores, count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<unsigned char> buffer(block_size);
        // The atomic counter gives each index to one thread only, in no fixed order between
        // threads, so sum_one must bear being called for different indexes at once.
        for (std::size_t index; (index = next++) < count;)
            sum_one(index, buffer);
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread works too: 8 cores and 3 indexes make two helpers.
    for (std::size_t i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    // The helpers use this call's locals by reference, so they must end before it returns.
    for (std::thread& helper : helpers)
        helper.join();
}
