/*
 * Turns the command line of file-parvex-split into Options and holds the texts it shows the user.
 * The arguments are walked once: a callback handles each option and writes its value straight into
 * Options, while the operands are collected apart. Rules that involve several options or the
 * operands are checked only after the walk, so the order in which they were typed does not matter.
 * An error goes through one helper whose result doubles as the exit status, which is why -1 has to
 * stay reserved for going on.
 */
#include "split_options.h"

#include "arguments.h"
#include "messages.h"
#include "piece_names.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const version = "1.0.0";

// Shown alone after a usage error and again at the head of the --help text, so an option added
// here needs its explanation only in help.
const char* const usage =
    "usage: file-parvex-split -b SIZE | -n COUNT [--recovery N|N%] [--no-sums] [-f] [--no-sync] [-q | -v]\n"
    "                         INPUT [PREFIX]\n"
    "       file-parvex-split --help | --version\n";

// Follows usage directly when --help is asked for, so it does not repeat the synopsis. The exit
// statuses in its last line have to agree with usage_error here and with what run returns.
const char* const help = "Splits INPUT (- for standard input) into PREFIX0001.pvx, PREFIX0002.pvx, ...,\n"
                         "every piece of one size but the last, which is shorter (empty where INPUT\n"
                         "ends on a piece's edge), and writes beside them the list of their SHA-256\n"
                         "sums, PREFIX.sha256, and with --recovery the recovery pieces that rebuild\n"
                         "lost or damaged ones. PREFIX is INPUT's own name where it is not given.\n"
                         "file-parvex-join joins, checks and repairs the set.\n"
                         "\n"
                         "  -b SIZE      pieces of SIZE bytes; K, M, G, T (or KiB, ...) multiply by\n"
                         "               powers of 1024, KB, MB, GB, TB by powers of 1000\n"
                         "  -n COUNT     COUNT pieces of one size but the last (a file only)\n"
                         "  --recovery N|N%\n"
                         "               N recovery pieces (or N per cent of the pieces, rounded\n"
                         "               up), PREFIX.r001.pvr, ...: any N pieces lost or damaged can\n"
                         "               be rebuilt with file-parvex-join --repair\n"
                         "  --no-sums    no list of sums (and so no certainty, only sizes, at a join)\n"
                         "  -f           replace an earlier set of PREFIX; what is left of it (pieces\n"
                         "               past the new last, its list, its recovery pieces) goes once\n"
                         "               the new set is whole\n"
                         "  --no-sync    do not wait until every file is on the disk\n"
                         "  -q           say nothing but errors\n"
                         "  -v           name each piece\n"
                         "  --help       show this help;  --version  show the version\n"
                         "\n"
                         "Exit status: 0 done, 1 failed (nothing of this split is left), 2 usage.\n";

// Returns the status as well as printing, so that a caller can refuse in a single return
// statement, both inside the callback and after the walk. The synopsis goes to standard error,
// which keeps it out of redirected output.
int usage_error(const std::string& what)
{
    complain(what);
    std::fputs(usage, stderr);
    return 2;
}

} // namespace

int read_options(const int argc, char** argv, Options& options)
{
    std::vector<std::string> operands;
    const int walked = walk_arguments(
        argc, argv, std::string(usage) + help, std::string(program_name) + " " + version + "\n", operands,
        [&](const std::string& argument, int& i) {
            // Drops only the list: with --recovery, run still has the pieces summed, because the
            // recovery pieces are made from a set that carries those sums.
            if (argument == "--no-sums") {
                options.sums = false;
            } else if (argument == "--no-sync") {
                options.sync = false;
            } else if (argument == "--force") {
                options.force = true;
            } else if (argument == "--quiet") {
                options.quiet = true;
            } else if (argument == "--verbose") {
                options.verbose = true;
            } else if (is_long_option(argument, "--recovery")) {
                // Declared outside the condition so that the message can quote what was given. A
                // share stays in per cent here, since the number of pieces is not known yet: run
                // turns it into a count later, 25% of 10 pieces becoming 3.
                std::string count;
                if (!long_value("--recovery", argc, argv, i, count) ||
                    !read_recovery(count, options.recovery, options.recovery_share))
                    return usage_error("--recovery takes a number of recovery pieces from 1, or a share from 1% to "
                                       "100%, not '" +
                                       count + "'");
            } else if (is_long_option(argument, "--bytes") || is_long_option(argument, "--number")) {
                // Both options share this branch but not their reader: only a size in bytes may
                // carry a suffix such as K or MB, a count of pieces may not.
                const bool bytes = is_long_option(argument, "--bytes");
                std::string value;
                if (!long_value(bytes ? "--bytes" : "--number", argc, argv, i, value) ||
                    !(bytes ? read_size_with_suffix(value, options.piece_size) : read_size(value, options.count)))
                    return usage_error(bytes ? "-b takes a size of 1 byte or more, such as 4096, 100M or 4GiB, not '" +
                                                   value + "'"
                                             : "-n takes a number of pieces from 1, not '" + value + "'");
            } else if (argument.compare(0, 2, "--") == 0) {
                return usage_error("unknown option " + argument);
            } else {
                // Short options, alone or together; -b and -n take the rest or the next argument.
                for (std::size_t at = 1; at < argument.size(); ++at) {
                    const char letter = argument[at];
                    if (letter == 'f') {
                        options.force = true;
                    } else if (letter == 'q') {
                        options.quiet = true;
                    } else if (letter == 'v') {
                        options.verbose = true;
                    } else if (letter == 'b' || letter == 'n') {
                        const std::string value = short_value(argument, at, argc, argv, i);
                        if (letter == 'b' && !read_size_with_suffix(value, options.piece_size))
                            return usage_error("-b takes a size of 1 byte or more, such as 4096, 100M or 4GiB, not '" +
                                               value + "'");
                        if (letter == 'n' && !read_size(value, options.count))
                            return usage_error("-n takes a number of pieces from 1, not '" + value + "'");
                        // The value used up the rest of this argument or the next one, so no
                        // letters are left to read: in -fb100M, f is a flag, b takes 100M, and the
                        // loop must not go on to 1.
                        break;
                    } else {
                        return usage_error(std::string("unknown option -") + letter);
                    }
                }
            }
            return -1;
        });
    // Zero counts as an end too: --help and --version stop here with success, before the checks
    // below could complain of missing operands.
    if (walked >= 0)
        return walked;
    // Zero stands for not given, so the two sides are equal both when neither option was given and
    // when both were.
    if ((options.piece_size > 0) == (options.count > 0))
        return usage_error("give the size of the pieces (-b SIZE) or their count (-n COUNT), one of them");
    if (options.quiet && options.verbose)
        return usage_error("-q and -v go apart");
    // Must come before operands[0] is read below, which needs at least one operand.
    if (operands.empty() || operands.size() > 2)
        return usage_error("one or two operands, INPUT and PREFIX, are needed");
    options.input = operands[0];
    options.prefix = operands.size() == 2 ? operands[1] : file_name_of(options.input);
    if (operands.size() == 1 && options.input == "-")
        return usage_error("standard input has no name to give the pieces: give PREFIX");
    // Catches only the operand -. A pipe or device given by name passes here and is refused by
    // run, with status 1, once it has looked at the input.
    if (options.input == "-" && options.count > 0)
        return usage_error("-n needs the input's size: a file, not standard input");
    if (options.prefix.empty())
        return usage_error("PREFIX is empty");
    return -1;
}
