#include "joiner.h"

#include "file_system.h"
#include "output.h"
#include "splitter.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

Options options;
Pieces pieces;

namespace {

const char* const program = "file-parvex-join";
const char* const version = "1.0.0";

const char* const usage = "usage: file-parvex-join [-v] [-f] [--no-sync] [-s SIZE] PREFIX OUTPUT\n"
                          "       file-parvex-join --check [-v] [-s SIZE] PREFIX\n"
                          "       file-parvex-join --help | --version\n";

const char* const help = "Joins PREFIX0001.pvx, PREFIX0002.pvx, ... as file-parvex wrote them into\n"
                         "OUTPUT (- for standard output), and refuses a set that is not whole.\n"
                         "\n"
                         "  -s SIZE   the piece size the set was split with; without it, the size\n"
                         "            of piece 1 (give it when piece 1 may be a short last piece)\n"
                         "  -f        replace OUTPUT if it exists; write over a block device\n"
                         "  --no-sync do not wait for OUTPUT to reach the disk: faster, but a\n"
                         "            crash soon after may leave it short or empty, and with -f\n"
                         "            may lose the file it replaced too\n"
                         "  -v        name each piece on standard error as it is joined\n"
                         "  --check   find the set, print its pieces, bytes and size, write nothing\n"
                         "\n"
                         "Pieces after the set, left over from an earlier split, are left out with a\n"
                         "note. Exit status: 0 joined or whole, 1 refused or failed, 2 usage error.\n";

void complain(const std::string& what) { std::fprintf(stderr, "%s: %s\n", program, what.c_str()); }

int usage_error(const std::string& what)
{
    complain(what);
    std::fputs(usage, stderr);
    return 2;
}

std::string piece(const std::int32_t number) { return name_of_piece(options.prefix, number); }

// A positive whole number of bytes; false otherwise.
bool read_size(const std::string& text, std::uintmax_t& size)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, size);
    return error == std::errc() && stop == end && size > 0;
}

// Said when piece 1 is missing and PREFIX ends like a piece's name
// (part0001.pvx), a common slip for the prefix (part); empty otherwise.
std::string prefix_hint()
{
    const std::string& prefix = options.prefix;
    const std::string extension = ".pvx";
    if (prefix.size() < extension.size() || prefix.compare(prefix.size() - extension.size(), extension.size(), extension) != 0)
        return "";
    const std::size_t number_end = prefix.size() - extension.size();
    std::size_t number_start = number_end;
    while (number_start > 0 && prefix[number_start - 1] >= '0' && prefix[number_start - 1] <= '9')
        --number_start;
    if (number_end - number_start >= 4)
        return "; PREFIX is the name before the number: try '" + prefix.substr(0, number_start) + "'";
    return "; PREFIX is the start of the names, before the number and .pvx";
}

// Looks piece number up: it must be there and be a regular file.
bool look_up_piece(const std::int32_t number, file_facts& facts)
{
    const std::string name = piece(number);
    if (!look_up(name, facts)) {
        const int error = errno;
        if (error == ENOENT && number == 1)
            complain(name + ": no such piece: the set has no first piece" + prefix_hint());
        else if (error == ENOENT)
            complain(name + ": missing after the full piece " + piece(number - 1) +
                     ": a piece of the set is lost");
        else
            complain(name + ": " + std::strerror(error));
        return false;
    }
    if (!facts.regular) {
        complain(name + ": not a regular file");
        return false;
    }
    if (facts.size > pieces.piece_size) {
        complain(name + ": " + std::to_string(facts.size) + " bytes, longer than the piece size " +
                 std::to_string(pieces.piece_size));
        return false;
    }
    pieces.seen.push_back(facts.identity);
    return true;
}

void add_to_set(const file_facts& facts)
{
    ++pieces.count;
    pieces.facts.push_back(facts);
    pieces.total += facts.size;
}

// Bytes done of the total, one line that a terminal shows in place.
void show_progress(const std::string& name, const std::uintmax_t done, const bool in_place)
{
    if (in_place)
        std::fprintf(stderr, "\r%s: %ju of %ju bytes\033[K", name.c_str(), done, pieces.total);
    else
        std::fprintf(stderr, "%s\n", name.c_str());
}

// Copies the set into output; the pieces must still be as find_set saw them.
bool join_into(std::FILE* output, const std::string& output_name)
{
    const bool in_place = options.verbose && is_terminal(stderr);
    std::uintmax_t done = 0;
    for (std::int32_t number = 1; number <= pieces.count; ++number) {
        const std::string name = piece(number);
        // As it was looked up: should it have changed since, the count of its bytes tells.
        const file_facts& facts = pieces.facts[static_cast<std::size_t>(number - 1)];
        const std::uintmax_t size = facts.size;
        std::FILE* input = open_looked_up_input(name);
        if (input == nullptr) {
            complain(name + ": " + std::strerror(errno));
            return false;
        }
        start_copy(input, facts);
        std::uintmax_t copied = 0;
        // One byte more than it should hold, so a piece that has grown is found.
        const copy_result result = copy_bytes(output, input, size + 1, copied);
        const int error = errno;
        std::fclose(input); // read-only: nothing to lose if closing fails
        if (result == write_failed) {
            complain(output_name + ": " + std::strerror(error));
            return false;
        }
        if (result == read_failed) {
            complain(name + ": " + std::strerror(error));
            return false;
        }
        if (result == copied_all || copied != size) {
            complain(name + ": changed during the join");
            return false;
        }
        done += size;
        if (options.verbose)
            show_progress(name, done, in_place);
    }
    if (in_place)
        std::fputc('\n', stderr);
    return true;
}

} // namespace

int read_options(const int argc, char** argv)
{
    std::vector<std::string> operands;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options_end || argument == "-" || argument.empty() || argument[0] != '-') {
            operands.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "--help") {
            std::fputs(usage, stdout);
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (argument == "--version") {
            std::printf("%s %s\n", program, version);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--no-sync") {
            options.sync = false;
        } else if (argument.compare(0, 2, "--") == 0) {
            return usage_error("unknown option " + argument);
        } else {
            // Short options, alone or together; -s takes the rest or the next argument.
            for (std::size_t at = 1; at < argument.size(); ++at) {
                const char letter = argument[at];
                if (letter == 'v') {
                    options.verbose = true;
                } else if (letter == 'f') {
                    options.force = true;
                } else if (letter == 's') {
                    std::string size = argument.substr(at + 1);
                    if (size.empty() && i + 1 < argc)
                        size = argv[++i];
                    if (!read_size(size, options.piece_size))
                        return usage_error("-s takes a positive number of bytes, not '" + size + "'");
                    break;
                } else {
                    return usage_error(std::string("unknown option -") + letter);
                }
            }
        }
    }
    const std::size_t wanted = options.check ? 1 : 2;
    if (operands.size() != wanted)
        return usage_error(options.check ? "--check takes one operand, PREFIX" : "two operands, PREFIX and OUTPUT, are needed");
    options.prefix = operands[0];
    if (!options.check)
        options.output = operands[1];
    return -1;
}

bool find_set()
{
    // Piece 1 sets the size unless -s does; then every piece of that size is
    // followed by another, and the first shorter one is the last.
    file_facts facts;
    // Without -s, no size bounds piece 1 until it sets one.
    pieces.piece_size = options.piece_size > 0 ? options.piece_size : std::numeric_limits<std::uintmax_t>::max();
    if (!look_up_piece(1, facts))
        return false;
    add_to_set(facts);
    std::uintmax_t last_size = facts.size;
    if (options.piece_size == 0) {
        pieces.piece_size = facts.size;
        // Piece 1 alone: an empty input, or a short input split in front of
        // older pieces, whose piece 2 is then longer than it.
        // A piece 2 that is lost while piece 3 is there is no such case.
        file_facts second;
        file_facts third;
        const bool no_second = !look_up(piece(2), second) && !look_up(piece(3), third);
        if (facts.size == 0 || no_second || (second.regular && second.size > facts.size))
            last_size = 0;
    }
    while (last_size == pieces.piece_size && last_size > 0) {
        if (pieces.count == std::numeric_limits<std::int32_t>::max()) {
            complain(piece(pieces.count) + ": the last number a piece can have is full");
            return false;
        }
        if (!look_up_piece(pieces.count + 1, facts))
            return false;
        add_to_set(facts);
        last_size = facts.size;
    }
    // What follows is from an earlier split, up to the first missing number.
    for (std::int32_t number = pieces.count + 1; number > 0 && look_up(piece(number), facts); ++number) {
        ++pieces.left_over;
        pieces.seen.push_back(facts.identity);
        if (number == std::numeric_limits<std::int32_t>::max())
            break;
    }
    return true;
}

void note_left_over()
{
    if (pieces.left_over == 0)
        return;
    const std::string first = piece(pieces.count + 1);
    if (pieces.left_over == 1)
        complain("left out 1 piece after the set, from an earlier split: " + first);
    else
        complain("left out " + std::to_string(pieces.left_over) + " pieces after the set, from an earlier split: " +
                 first + " to " + piece(pieces.count + pieces.left_over));
}

bool print_summary()
{
    if (options.verbose)
        for (std::int32_t number = 1; number <= pieces.count; ++number)
            std::fprintf(stderr, "%s: %ju bytes\n", piece(number).c_str(), pieces.facts[static_cast<std::size_t>(number - 1)].size);
    std::printf("%d piece%s, %ju bytes, piece size %ju\n", pieces.count, pieces.count == 1 ? "" : "s", pieces.total,
                pieces.piece_size);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain(std::string("standard output: ") + std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The piece that identity is, by its name or a link; empty when it is none.
std::string piece_that_is(const file_identity& identity)
{
    for (std::size_t i = 0; i < pieces.seen.size(); ++i)
        if (pieces.seen[i] == identity)
            return piece(static_cast<std::int32_t>(i) + 1);
    return "";
}

} // namespace

bool output_is_allowed(output_target& target)
{
    const std::string& name = options.output;
    if (name == "-") {
        if (is_terminal(stdout)) {
            complain("standard output is a terminal: give OUTPUT a file's name, or redirect it");
            return false;
        }
        file_facts facts;
        if (look_at(stdout, facts) && !piece_that_is(facts.identity).empty()) {
            complain("standard output is the piece " + piece_that_is(facts.identity) + "; the pieces are never replaced");
            return false;
        }
        return true;
    }
    if (name.empty()) {
        complain("OUTPUT is an empty name: give a file's name, or - for standard output");
        return false;
    }
    if (!look_at_output(name, target)) {
        complain(name + ": " + std::strerror(errno));
        return false;
    }
    switch (target.kind) {
    case output_new:
    case output_stream:
        return true;
    case output_folder:
        complain(name + ": is a folder: give the name of a file to make in it");
        return false;
    case output_dangling_link:
        complain(name + ": a symbolic link to nothing: give its target's name, or remove the link");
        return false;
    case output_missing_folder:
        complain(name + ": no such folder: " + target.folder);
        return false;
    case output_block_device:
        if (!options.force) {
            complain(name + ": a block device (-f writes over what it holds)");
            return false;
        }
        return true;
    case output_file:
        break;
    }
    const std::string is_piece = piece_that_is(target.identity);
    if (!is_piece.empty()) {
        complain(name + ": is the piece " + is_piece + " (by its name or a link); the pieces are never replaced");
        return false;
    }
    if (!options.force) {
        complain(name + ": exists (-f replaces it)");
        return false;
    }
    return true;
}

bool write_output(const output_target& target)
{
    if (options.output == "-") {
        write_raw_bytes_to_standard_output();
        if (!join_into(stdout, "standard output"))
            return false;
        if (std::fflush(stdout) != 0) {
            complain(std::string("standard output: ") + std::strerror(errno));
            return false;
        }
        return true;
    }
    std::FILE* output = open_output(target);
    if (output == nullptr) {
        complain(options.output + ": " + std::strerror(errno));
        return false;
    }
    if (target.kind == output_stream || target.kind == output_block_device) {
        // Written where it is, so it must be what was looked at, where the
        // system tells a device's identity (Windows does not, of NUL).
        file_facts facts;
        if (look_at(output, facts) && facts.identity != target.identity) {
            complain(options.output + ": changed since it was looked at");
            abandon_output(output);
            return false;
        }
    }
    if (!join_into(output, options.output)) {
        abandon_output(output);
        return false;
    }
    if (!finish_output(output, options.force, options.sync)) {
        complain(options.output + ": " + std::strerror(errno));
        return false;
    }
    return true;
}
