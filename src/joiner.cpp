/*
 * Turns the command line into the one global set of options and holds the program's texts for
 * usage, help and version. The scan writes each option into that global as it meets it, gathers
 * the operands apart, and checks how they go together only once every argument has been read. A
 * mistake goes through one helper that states it, prints the usage and yields the exit status.
 * Names of pieces are built from the prefix stored here, so they are right only after the command
 * line has been read.
 */
#include "joiner.h"

#include "piece_names.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const program = "file-parvex-join";
const char* const version = "1.0.0";

// Goes to standard error after a usage error, and to standard output ahead of the help text.
const char* const usage = "usage: file-parvex-join [-v] [-f] [--no-sync] [-s SIZE] [--sums LIST] PREFIX OUTPUT\n"
                          "       file-parvex-join --check [-v] [-s SIZE] [--sums LIST] PREFIX\n"
                          "       file-parvex-join --make-sums [-f] [-s SIZE] PREFIX\n"
                          "       file-parvex-join --help | --version\n";

const char* const help = "Joins PREFIX0001.pvx, PREFIX0002.pvx, ... as file-parvex wrote them into\n"
                         "OUTPUT (- for standard output), and refuses a set that is not whole.\n"
                         "\n"
                         "  -s SIZE      the piece size the set was split with; without it, the\n"
                         "               size of piece 1 (give it when piece 1 may be a short last piece)\n"
                         "  --sums LIST  the list of the pieces' SHA-256 sums; without it, the list\n"
                         "               beside the pieces (PREFIX.sha256), if there is one. With a\n"
                         "               list the set is what it lists, and every byte is checked\n"
                         "  --make-sums  find the set and write its list, PREFIX.sha256, beside it\n"
                         "  -f           replace OUTPUT (or the list) if it exists; write over a block device\n"
                         "  --no-sync    do not wait for OUTPUT to reach the disk: faster, but a\n"
                         "               crash soon after may leave it short or empty, and with -f\n"
                         "               may lose the file it replaced too\n"
                         "  -v           name each piece on standard error as it is joined\n"
                         "  --check      find the set, print its pieces, bytes and size, write nothing;\n"
                         "               with a list, check every piece and name each that is not whole\n"
                         "\n"
                         "Pieces after the set, left over from an earlier split, are left out with a\n"
                         "note. Exit status: 0 joined or whole, 1 refused or failed, 2 usage error.\n";

} // namespace

Options options;

std::string piece(const std::int32_t number) { return name_of_piece(options.prefix, number); }

void complain(const std::string& what) { std::fprintf(stderr, "%s: %s\n", program, what.c_str()); }

namespace {

// Returns the exit status, so that a caller can report and leave in one statement.
int usage_error(const std::string& what)
{
    complain(what);
    std::fputs(usage, stderr);
    return 2;
}

// A positive whole number of bytes; false otherwise.
bool read_size(const std::string& text, std::uintmax_t& size)
{
    // The whole text must be digits: "4096" is taken, while "64k" stops at the k, short of end,
    // and is refused. A sign, a space, an empty text or a number too large for the type fails as
    // well, and "0" parses but is turned down by the last test.
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, size);
    return error == std::errc() && stop == end && size > 0;
}

} // namespace

// Options may stand before, between or after the operands. On a usage error the options met so far
// stay set, so they are of use only after -1.
int read_options(const int argc, char** argv)
{
    std::vector<std::string> operands;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-" is an operand, which lets OUTPUT name standard output. After "--" even a name
        // such as "-v" is one.
        if (options_end || argument == "-" || argument.empty() || argument[0] != '-') {
            operands.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "--help") {
            std::fputs(usage, stdout);
            std::fputs(help, stdout);
            // The flush brings out a failed write while the status can still tell of it.
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (argument == "--version") {
            std::printf("%s %s\n", program, version);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--no-sync") {
            options.sync = false;
        } else if (argument == "--make-sums") {
            options.make_sums = true;
        } else if (argument == "--sums" || argument.compare(0, 7, "--sums=") == 0) {
            // Must come before the general test for "--" below, which would refuse it as unknown.
            if (argument == "--sums" && i + 1 >= argc)
                return usage_error("--sums takes the name of a list");
            // The next argument is taken whatever it looks like: "--sums -f" names a list called
            // "-f".
            options.sums = argument == "--sums" ? argv[++i] : argument.substr(7);
            // Empty already means that no list was named, so "--sums=" cannot be let through.
            if (options.sums.empty())
                return usage_error("--sums takes the name of a list");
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
                    // "-vfs4096" and "-vfs 4096" give the same size. With nothing left to take,
                    // size stays empty and read_size refuses it.
                    if (size.empty() && i + 1 < argc)
                        size = argv[++i];
                    if (!read_size(size, options.piece_size))
                        return usage_error("-s takes a positive number of bytes, not '" + size + "'");
                    // The rest of the argument was the size, not more letters.
                    break;
                } else {
                    return usage_error(std::string("unknown option -") + letter);
                }
            }
        }
    }
    // Checked after the scan, so the order of the two options does not matter.
    if (options.check && options.make_sums)
        return usage_error("--check and --make-sums go apart");
    if (options.make_sums && !options.sums.empty())
        return usage_error("--make-sums writes PREFIX.sha256 beside the pieces; --sums names a list to read");
    const bool one_operand = options.check || options.make_sums;
    if (operands.size() != (one_operand ? 1 : 2)) {
        if (one_operand)
            return usage_error(std::string(options.check ? "--check" : "--make-sums") + " takes one operand, PREFIX");
        return usage_error("two operands, PREFIX and OUTPUT, are needed");
    }
    options.prefix = operands[0];
    // With --check or --make-sums the output name stays empty.
    if (!one_operand)
        options.output = operands[1];
    return -1;
}
