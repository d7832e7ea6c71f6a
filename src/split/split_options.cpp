/*
 * Turns the command line into an Options in two passes. First read_command_line goes through the
 * arguments by the table command_line and calls take_option for the options it finds, where a
 * value is checked on its own. Then read_options checks what only the whole line can tell: options
 * that exclude each other, the number of operands and whether the prefix can name pieces. Both
 * passes share one convention, -1 to go on and another value as the exit status, and the option
 * names tie the table, the texts and take_option together.
 */
#include "split_options.h"

#include "arguments.h"
#include "command_line.h"
#include "messages.h"
#include "piece_names.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const usage =
    "usage: file-parvex-split -b SIZE | -n COUNT [--recovery N|N%] [--no-sums] [-f] [--no-sync] [-q | -v]\n"
    "                         INPUT [PREFIX]\n"
    "       file-parvex-split --help | --version\n";

const char* const help = "Splits INPUT (- for standard input) into PREFIX0001.pvx, PREFIX0002.pvx, ...,\n"
                         "every piece of one size but the last, which is shorter (empty where INPUT\n"
                         "ends on a piece's edge), and writes beside them the list of their SHA-256\n"
                         "sums, PREFIX.sha256, and with --recovery the recovery pieces that rebuild\n"
                         "lost or damaged ones. PREFIX is INPUT's own name where it is not given.\n"
                         "file-parvex-join joins, checks and repairs the set.\n"
                         "\n"
                         "  -b SIZE      pieces of SIZE bytes; K, M, G, T, P, E (or k, m, ..., KiB,\n"
                         "               MiB, ...) multiply by powers of 1024, KB, MB, ... by powers\n"
                         "               of 1000; fat32 is 4294967295, the largest file FAT32 holds\n"
                         "  -n COUNT     COUNT pieces of one size but the last (a file only)\n"
                         "  --recovery N|N%\n"
                         "               N recovery pieces (or N per cent of the pieces, rounded\n"
                         "               up), PREFIX.r001.pvr, ...: any N pieces lost or damaged can\n"
                         "               be rebuilt with file-parvex-join --repair. Each is no larger\n"
                         "               than a piece; their index, PREFIX.r000.pvr, holds their sums\n"
                         "  --no-sums    no list of sums (and so no certainty, only sizes, at a join)\n"
                         "  -f           replace an earlier set of PREFIX; what is left of it (pieces\n"
                         "               past the new last, its list, its recovery pieces) goes once\n"
                         "               the new set is whole\n"
                         "  --no-sync    do not wait until every file is on the disk\n"
                         "  -q           say nothing but errors\n"
                         "  -v           name each piece\n"
                         "  -h, --help   show this help;  --version  show the version\n"
                         "\n"
                         "Exit status: 0 done, 1 failed (nothing of this split is left), 2 usage.\n";

// A row is the long name, the short letter (0 for none) and whether a value follows. take_option
// compares these same names, and its last branch takes a name it does not list as verbose, so a
// new row needs its own case there. A flag sets its field to true, except no-sums and no-sync,
// whose fields start true and are turned off.
const command_line_rules command_line{{{"bytes", 'b', true},
                                       {"number", 'n', true},
                                       {"recovery", 0, true},
                                       {"no-sums", 0, false},
                                       {"force", 'f', false},
                                       {"no-sync", 0, false},
                                       {"quiet", 'q', false},
                                       {"verbose", 'v', false}},
                                      usage,
                                      help};

// Takes one option of the command line into options: -1, or the status of a usage error.
int take_option(Options& options, const std::string& name, const std::string& value, const std::string& as_given)
{
    if (name == "bytes") {
        const size_reading read = read_size_with_suffix(value, options.piece_size);
        // Told apart from other refusals so that the message can give the bound: 16E is 16 * 2^60
        // = 2^64, one more than a 64-bit uintmax_t holds.
        if (read == size_reading::too_large)
            return usage_error(as_given + " takes a size of " + std::to_string(UINTMAX_MAX) +
                               " bytes at most (16E less one), not '" + value + "'");
        if (read != size_reading::read)
            return usage_error(as_given +
                               " takes a size of 1 byte or more, such as 4096, 100M, 4GiB or fat32, "
                               "not '" +
                               value + "'");
    } else if (name == "number") {
        // Only the count is kept here, as the piece size it leads to needs the input's size: run
        // later cuts 10 bytes into 3 pieces by 10 / 3 + 1 = 4, giving 4, 4 and 2.
        const size_reading read = read_size(value, options.count);
        if (read == size_reading::too_large)
            return usage_error(as_given + " takes a number of pieces of " + std::to_string(UINTMAX_MAX) +
                               " at most, not '" + value + "'");
        if (read != size_reading::read)
            return usage_error(as_given + " takes a number of pieces from 1, not '" + value + "'");
    } else if (name == "recovery") {
        // The two fields are read together: 10 with recovery_share set is 10 per cent of the
        // pieces, without it 10 pieces.
        if (!read_recovery(value, options.recovery, options.recovery_share))
            return usage_error(as_given +
                               " takes a number of recovery pieces from 1, or a share from 1% to "
                               "100%, not '" +
                               value + "'");
    } else {
        (name == "no-sums"   ? options.sums
         : name == "force"   ? options.force
         : name == "no-sync" ? options.sync
         : name == "quiet"   ? options.quiet
                             : options.verbose) = name != "no-sums" && name != "no-sync";
    }
    return -1;
}

} // namespace

// The first check that fails decides the status, so one mistake is told at a time. By then options
// may be partly filled; it is fit for use only after -1.
int read_options(const int argc, char** argv, Options& options)
{
    std::vector<std::string> operands;
    const int read =
        read_command_line(argc, argv, command_line, operands,
                          [&options](const std::string& name, const std::string& value, const std::string& as_given) {
                              return take_option(options, name, value, as_given);
                          });
    if (read >= 0)
        return read;
    const auto usage_error_of = [](const std::string& what) { return usage_error(what); };
    // Above 0 stands for given, as both fields start at 0. Equal answers mean that neither option
    // was given or that both were, and one message serves for the two cases.
    if ((options.piece_size > 0) == (options.count > 0))
        return usage_error_of("give the size of the pieces (-b SIZE) or their count (-n COUNT), one of them");
    if (options.quiet && options.verbose)
        return usage_error_of("-q and -v go apart");
    if (operands.empty() || operands.size() > 2)
        return usage_error_of("one or two operands, INPUT and PREFIX, are needed");
    options.input = operands[0];
    // Without PREFIX the folder of INPUT is dropped too, so the pieces go to the working directory
    // and not beside the input.
    options.prefix = operands.size() == 2 ? operands[1] : file_name_of(options.input);
    // Tested by the number of operands, since prefix already holds "-" here and would pass the
    // checks for an empty or folder name below.
    if (operands.size() == 1 && options.input == "-")
        return usage_error_of("standard input has no name to give the pieces: give PREFIX");
    // Refused before anything is opened; run makes the wider check, for a named input that is not
    // a regular file.
    if (options.input == "-" && options.count > 0)
        return usage_error_of("-: -n needs the input's size: a file, not standard input");
    if (options.prefix.empty())
        return usage_error_of("PREFIX is empty");
    // . would make hidden .0001.pvx and ..sha256, sub/ 0001.pvx: a name for the pieces is wanted.
    const std::string base = file_name_of(options.prefix);
    // The hint keeps what was typed: an empty base means that the prefix ends at its folder, so
    // sub/ becomes sub/NAME, while sub/.. needs a slash and becomes sub/../NAME.
    if (base.empty() || base == "." || base == "..")
        return usage_error_of("PREFIX " + shown(options.prefix) +
                              " names a folder, not the pieces: give their name in it, " +
                              (base.empty() ? options.prefix : options.prefix + "/") + "NAME for NAME0001.pvx, ...");
    return -1;
}
