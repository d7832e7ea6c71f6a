/*
 * Turns the joiner's command line into an Options record, or into the exit status to end with. The
 * walk over the arguments fills in fields one option at a time and collects the operands. Only
 * afterwards are the combinations judged, so the order in which options are given does not matter
 * to those checks. Throughout, -1 means go on and a status of 0 or more means stop, both between
 * the walk and its callback and between read_options and its caller.
 */
#include "join_options.h"

#include "arguments.h"
#include "messages.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const version = "1.0.0";

// Printed alone after a usage error and in front of the help text, so it must end with a newline
// for the two to join cleanly.
const char* const usage =
    "usage: file-parvex-join [-q | -v] [-f] [--no-sync] [-s SIZE] [--count N] [--sums LIST] PREFIX OUTPUT\n"
    "       file-parvex-join --check [-q | -v] [-s SIZE] [--count N] [--sums LIST] PREFIX\n"
    "       file-parvex-join --make-sums [-q] [-f] [-s SIZE] [--count N] [--from INPUT] PREFIX\n"
    "       file-parvex-join --make-recovery N|N% [-q] [-f] [--no-sync] [-s SIZE] [--from INPUT] PREFIX\n"
    "       file-parvex-join --repair [-q] [--no-sync] [-s SIZE] PREFIX\n"
    "       file-parvex-join --help | --version\n";

const char* const help = "Joins PREFIX0001.pvx, PREFIX0002.pvx, ... as file-parvex wrote them into\n"
                         "OUTPUT (- for standard output), and refuses a set that is not whole.\n"
                         "\n"
                         "  -s SIZE      the piece size the set was split with; without it, the\n"
                         "               size of piece 1\n"
                         "  --count N    the set is pieces 1 to N; pieces after them are left out\n"
                         "  --sums LIST  the list of the pieces' SHA-256 sums; without it, the list\n"
                         "               beside the pieces (PREFIX.sha256), if there is one. With a\n"
                         "               list the set is what it lists, and every byte is checked;\n"
                         "               without one, only the pieces' sizes are\n"
                         "  --make-sums  find the set and write its list, PREFIX.sha256, beside it\n"
                         "  --from INPUT with --make-sums or --make-recovery: first check that the\n"
                         "               pieces hold INPUT's bytes, every one of them, and refuse a\n"
                         "               set that does not\n"
                         "  --make-recovery N|N%\n"
                         "               write N recovery pieces (or N per cent of the pieces,\n"
                         "               rounded up), PREFIX.r001.pvr, ..., beside a whole set:\n"
                         "               any N of its pieces lost or damaged can be rebuilt\n"
                         "  --repair     rebuild the pieces (and the list) that are lost or damaged\n"
                         "               from the whole recovery pieces there are\n"
                         "  -f           replace OUTPUT (or the list, or the recovery pieces) if it\n"
                         "               exists; write over a block device\n"
                         "  --no-sync    do not wait for OUTPUT to reach the disk: faster, but a\n"
                         "               crash soon after may leave it short or empty, and with -f\n"
                         "               may lose the file it replaced too\n"
                         "  -v           name each piece on standard error as it is joined\n"
                         "  -q           say nothing but errors; on a terminal, a join shows its\n"
                         "               progress unless -q or -v is given\n"
                         "  --check      find the set, print its pieces, bytes and size, write nothing;\n"
                         "               with a list, check every piece and name each that is not whole\n"
                         "\n"
                         "A piece after a short one is never left out on a guess: give the list, or\n"
                         "--count. Exit status: 0 joined or whole, 1 refused or failed, 2 usage error.\n";

// Returns the status as well as printing, so that a caller can report and stop in one return
// statement. Everything goes to standard error, which keeps the text out of a pipe fed from
// standard output.
int usage_error(const std::string& what)
{
    complain(what);
    std::fputs(usage, stderr);
    return 2;
}

// A count of pieces, from 1 to the most a set can have; false otherwise.
bool read_count(const std::string& text, std::int32_t& count)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    // All three tests are needed. "12x" parses as 12 but stops before the end, "2147483648" does
    // not fit 32 bits, and "0" and "-3" parse in full but are not above zero. Refusing 0 also
    // keeps it free to mean that no count was given. On failure count may already have been
    // changed, as with "12x".
    return error == std::errc() && stop == end && count > 0;
}

} // namespace

// Expects options to hold its defaults on entry: the checks after the walk read fields that no
// argument may have set. When a status is returned, the fields set before the error keep their new
// values.
int read_options(const int argc, char** argv, Options& options)
{
    std::vector<std::string> operands;
    // The callback gets i by reference and hands it on to the value readers, since an option's
    // value may be the argument after it.
    const int walked = walk_arguments(
        argc, argv, std::string(usage) + help, std::string(program_name) + " " + version + "\n", operands,
        [&](const std::string& argument, int& i) {
            if (argument == "--quiet") {
                options.quiet = true;
            } else if (argument == "--check") {
                options.check = true;
            } else if (argument == "--no-sync") {
                options.sync = false;
            } else if (argument == "--make-sums") {
                options.make_sums = true;
            } else if (argument == "--repair") {
                options.repair = true;
            } else if (is_long_option(argument, "--make-recovery")) {
                std::string count;
                // One option fills two fields: the number, and whether it is a share in per cent.
                // The text is kept in a local string so that the error can quote it.
                if (!long_value("--make-recovery", argc, argv, i, count) ||
                    !read_recovery(count, options.recovery, options.recovery_share))
                    return usage_error(
                        "--make-recovery takes a number of recovery pieces from 1, or a share from 1% to "
                        "100%, not '" +
                        count + "'");
            } else if (is_long_option(argument, "--sums")) {
                if (!long_value("--sums", argc, argv, i, options.sums))
                    return usage_error("--sums takes the name of a list");
            } else if (is_long_option(argument, "--from")) {
                if (!long_value("--from", argc, argv, i, options.from))
                    return usage_error("--from takes the name of the input the pieces were split from");
            } else if (is_long_option(argument, "--count")) {
                std::string count;
                if (!long_value("--count", argc, argv, i, count) || !read_count(count, options.count))
                    return usage_error("--count takes a number of pieces from 1, not '" + count + "'");
            } else if (argument.compare(0, 2, "--") == 0) {
                // Must come after every known long option and before the short ones, or the loop
                // below would take the second dash of a mistyped long option for a letter.
                return usage_error("unknown option " + argument);
            } else {
                // Short options, alone or together; -s takes the rest or the next argument.
                for (std::size_t at = 1; at < argument.size(); ++at) {
                    const char letter = argument[at];
                    if (letter == 'v') {
                        options.verbose = true;
                    } else if (letter == 'q') {
                        options.quiet = true;
                    } else if (letter == 'f') {
                        options.force = true;
                    } else if (letter == 's') {
                        const std::string size = short_value(argument, at, argc, argv, i);
                        // In "-qs4096" the loop sets quiet at q, then reads "4096" as the size at
                        // s.
                        if (!read_size(size, options.piece_size))
                            return usage_error("-s takes a positive number of bytes, not '" + size + "'");
                        // The rest of the argument, if any, was the size; going on would read its
                        // digits as option letters.
                        break;
                    } else {
                        return usage_error(std::string("unknown option -") + letter);
                    }
                }
            }
            return -1;
        });
    // Zero counts as a stop too, so that a command that has done its work in the walk ends with
    // success.
    if (walked >= 0)
        return walked;
    if (options.quiet && options.verbose)
        return usage_error("-q and -v go apart");
    // Counts the commands given: 0 is a plain join, 1 is that command, and "--check --repair"
    // makes 2 and is refused. The recovery number doubles as the sign that --make-recovery was
    // given.
    const int commands = int{options.check} + int{options.make_sums} + int{options.recovery > 0} + int{options.repair};
    if (commands > 1)
        return usage_error("--check, --make-sums, --make-recovery and --repair go apart");
    // A count above 0 can only have come from --count, as read_count refuses 0.
    if (options.repair && (!options.sums.empty() || options.count > 0))
        return usage_error("--repair takes the set from PREFIX.sha256, or from the recovery pieces");
    if (options.make_sums && !options.sums.empty())
        return usage_error("--make-sums writes PREFIX.sha256 beside the pieces; --sums names a list to read");
    // This also refuses --from with --check, with --repair and with a plain join.
    if (!options.make_sums && options.recovery == 0 && !options.from.empty())
        return usage_error("--from goes with --make-sums or --make-recovery");
    const bool one_operand = commands > 0;
    if (operands.size() != (one_operand ? 1 : 2)) {
        // The chain names the right command only because at most one is set by now; what is left
        // at its end must be --make-recovery.
        if (one_operand)
            return usage_error(std::string(options.check       ? "--check"
                                           : options.make_sums ? "--make-sums"
                                           : options.repair    ? "--repair"
                                                               : "--make-recovery") +
                               " takes one operand, PREFIX");
        return usage_error("two operands, PREFIX and OUTPUT, are needed");
    }
    // The operand count was checked above, so these indexes exist.
    options.prefix = operands[0];
    // For the commands that take PREFIX alone, output is left as it was.
    if (!one_operand)
        options.output = operands[1];
    return -1;
}
