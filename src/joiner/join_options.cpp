/*
 * Turns the command line into one Options value, or into the status to exit with.
 * read_command_line walks argv by the rules in command_line and hands the options to take_option,
 * which reads a value and stores it; read_options then judges the line as a whole and gives the
 * operands their places. All of these share one convention: -1 means go on, and anything from 0 up
 * ends the program. Checks that involve two options wait until the whole line is read, so the
 * order in which options are given does not matter to them.
 */
#include "join_options.h"

#include "arguments.h"
#include "command_line.h"
#include "messages.h"
#include "piece_names.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

// This text and help below both go into command_line, usage first. A new option needs its words in
// both, an entry in that table and a branch in take_option.
const char* const usage =
    "usage: file-parvex-join [-q | -v] [-f] [--no-sync] [-s SIZE] [--count N] [--sums LIST] PREFIX [OUTPUT]\n"
    "       file-parvex-join --check [-q | -v] [-s SIZE] [--count N] [--sums LIST] PREFIX\n"
    "       file-parvex-join --make-sums [-q] [-f] [-s SIZE] [--count N] [--from INPUT] PREFIX\n"
    "       file-parvex-join --make-recovery N|N% [-q] [-f] [--no-sync] [-s SIZE] [--from INPUT] PREFIX\n"
    "       file-parvex-join --repair [-q] [--no-sync] [-s SIZE] PREFIX\n"
    "       file-parvex-join --help | --version\n";

const char* const help = "Joins PREFIX0001.pvx, PREFIX0002.pvx, ... as file-parvex wrote them into\n"
                         "OUTPUT (- for standard output; PREFIX itself where it is not given, the\n"
                         "input's name as file-parvex-split names the pieces), and refuses a set\n"
                         "that is not whole.\n"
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

// An entry is the long name, the short letter (0 where there is none) and whether a value follows.
// take_option compares against the long names as spelled here, and returns -1 for a name it has no
// branch for, so an entry added without one would be accepted and do nothing.
const command_line_rules command_line{{{"size", 's', true},
                                       {"count", 0, true},
                                       {"sums", 0, true},
                                       {"from", 0, true},
                                       {"make-sums", 0, false},
                                       {"make-recovery", 0, true},
                                       {"repair", 0, false},
                                       {"check", 0, false},
                                       {"force", 'f', false},
                                       {"no-sync", 0, false},
                                       {"verbose", 'v', false},
                                       {"quiet", 'q', false}},
                                      usage,
                                      help};

// A count of pieces, from 1 to the most a set can have; false otherwise.
bool read_count(const std::string& text, std::int32_t& count)
{
    // from_chars skips no blanks and takes no plus sign, and stops at the first character that is
    // not a digit: for "12x" it reads 12, but stop is not end, so the text is refused.
    // "3000000000" does not fit 32 bits and comes back as an error.
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    // "0" and "-5" do parse, and only the last test refuses them. It must stay, as a count of 0 in
    // Options means that --count was not given.
    return error == std::errc() && stop == end && count > 0;
}

// Takes one option of the command line into options: -1, or the status of a usage error.
int take_option(Options& options, const std::string& name, const std::string& value, const std::string& as_given)
{
    // The message opens with the option as as_given has it, so the texts passed in start with a
    // space.
    const auto refused = [&as_given](const std::string& what) { return usage_error(as_given + what); };
    // The name is compared first, so a reader runs only for its own option. The three readers
    // store the value themselves, which is why size, count and make-recovery have no branch in the
    // chain further down.
    if (name == "size" && read_size(value, options.piece_size) != size_reading::read)
        return refused(" takes a positive number of bytes, not '" + value + "'");
    if (name == "count" && !read_count(value, options.count))
        return refused(" takes a number of pieces from 1, not '" + value + "'");
    // Fills two fields: "10" is ten pieces, "10%" sets recovery_share as well. No flag records
    // that --make-recovery was given; a recovery above 0 is the only sign of it.
    if (name == "make-recovery" && !read_recovery(value, options.recovery, options.recovery_share))
        return refused(" takes a number of recovery pieces from 1, or a share from 1% to 100%, not '" + value + "'");
    // An empty value for --sums or --from later counts as the option not given, since only
    // emptiness is tested. --no-sync is the one option that clears a flag, as sync starts out
    // true.
    if (name == "sums")
        options.sums = value;
    else if (name == "from")
        options.from = value;
    else if (name == "make-sums")
        options.make_sums = true;
    else if (name == "repair")
        options.repair = true;
    else if (name == "check")
        options.check = true;
    else if (name == "force")
        options.force = true;
    else if (name == "no-sync")
        options.sync = false;
    else if (name == "verbose")
        options.verbose = true;
    else if (name == "quiet")
        options.quiet = true;
    return -1;
}

} // namespace

// Expects options with its defaults in place: only what the command line names is written. After
// any return but -1 it may be half filled and is not to be acted on.
int read_options(const int argc, char** argv, Options& options)
{
    std::vector<std::string> operands;
    const int read =
        read_command_line(argc, argv, command_line, operands,
                          [&options](const std::string& name, const std::string& value, const std::string& as_given) {
                              return take_option(options, name, value, as_given);
                          });
    // 0 has to end the run as well: it is the status after --help or --version.
    if (read >= 0)
        return read;
    const auto usage_error_of = [](const std::string& what) { return usage_error(what); };
    if (options.quiet && options.verbose)
        return usage_error_of("-q and -v go apart");
    // Each command counts as 1, so --check --repair makes 2 and is refused. Past this test the sum
    // is 0, a join, or 1, and the checks below build on that.
    const int commands = int{options.check} + int{options.make_sums} + int{options.recovery > 0} + int{options.repair};
    if (commands > 1)
        return usage_error_of("--check, --make-sums, --make-recovery and --repair go apart");
    // A count of 0 can stand for "not given" here because read_count never accepts 0. -s stays
    // allowed with --repair.
    if (options.repair && (!options.sums.empty() || options.count > 0))
        return usage_error_of("--repair takes the set from PREFIX.sha256, or from the recovery pieces");
    if (options.make_sums && !options.sums.empty())
        return usage_error_of("--make-sums writes PREFIX.sha256 beside the pieces; --sums names a list to read");
    if (!options.make_sums && options.recovery == 0 && !options.from.empty())
        return usage_error_of("--from goes with --make-sums or --make-recovery");
    const bool one_operand = commands > 0;
    // Exactly one command is set here, so the order of these tests does not matter, and
    // --make-recovery is what remains when the other three are ruled out.
    if (one_operand && operands.size() != 1)
        return usage_error_of(std::string(options.check       ? "--check"
                                          : options.make_sums ? "--make-sums"
                                          : options.repair    ? "--repair"
                                                              : "--make-recovery") +
                              " takes one operand, PREFIX");
    // A command has passed with its one operand by now, so this refuses only a join with none, or
    // with three or more.
    if (operands.empty() || operands.size() > 2)
        return usage_error_of("PREFIX, and OUTPUT, are needed: OUTPUT is PREFIX where it is a file's name");
    options.prefix = operands[0];
    if (!one_operand) {
        // The name file-parvex-split gives the pieces by default is the input's: the file to join them into.
        options.output_is_the_prefix = operands.size() == 1;
        // "photo.iso" alone gives the output photo.iso; "part out.bin" joins the pieces of part
        // into out.bin. For the other commands output stays empty, by which run_command knows that
        // their outcome goes to standard output.
        options.output = operands.size() == 2 ? operands[1] : options.prefix;
        // Pieces may well lie under a prefix such as "backup/", but it leaves no file name to join
        // into. With OUTPUT given, the same prefix is accepted.
        if (options.output_is_the_prefix && file_name_of(options.prefix).empty())
            return usage_error_of("PREFIX " + shown(options.prefix) +
                                  " names a folder, not a file to join the pieces into: give OUTPUT");
    }
    return -1;
}
