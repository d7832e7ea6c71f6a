#include "command_line.h"

#include "messages.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

// The long options whose names start with given, for the words of an ambiguous one.
std::vector<std::string> starting_with(const std::vector<option_rule>& options, const std::string& given)
{
    std::vector<std::string> names;
    for (const option_rule& option : options)
        if (std::strncmp(option.name, given.c_str(), given.size()) == 0)
            names.push_back(std::string("--") + option.name);
    return names;
}

} // namespace

int usage_error(const std::string& what)
{
    complain(what);
    // One line that tells where the rest is, as GNU's tools end a usage error.
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name);
    return 2;
}

int read_command_line(const int argc, char** argv, const command_line_rules& rules, std::vector<std::string>& operands,
                      const std::function<int(const std::string&, const std::string&, const std::string&)>& take)
{
    std::vector<option_rule> options = rules.options;
    options.push_back({"help", 'h', false});
    options.push_back({"version", 0, false});
    // ':' first: a missing value is told apart from an unknown option.
    std::string letters = ":";
    std::vector<struct option> longs;
    // Each its own value, so that getopt_long takes no two for the same option and tells an ambiguous start.
    constexpr int first_value = 256;
    for (const option_rule& option : options) {
        const int value = first_value + static_cast<int>(longs.size());
        longs.push_back({option.name, option.takes_value ? required_argument : no_argument, nullptr, value});
        if (option.letter != 0)
            letters += std::string(1, option.letter) + (option.takes_value ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 1;
    for (;;) {
        int long_index = -1;
        const int got = getopt_long(argc, argv, letters.c_str(), longs.data(), &long_index);
        if (got == -1)
            break;
        if (got == '?' || got == ':') {
            // A letter by itself; a long option as its word gave it, up to its =.
            const std::string word = optind - 1 < argc ? argv[optind - 1] : "";
            const std::string given =
                optopt >= first_value ? std::string("--") + options[static_cast<std::size_t>(optopt - first_value)].name
                : optopt != 0         ? std::string("-") + static_cast<char>(optopt)
                                      : word.substr(0, word.find('='));
            if (got == ':')
                return usage_error(given + " needs a value");
            const std::vector<std::string> names = optopt == 0 && given.compare(0, 2, "--") == 0
                                                       ? starting_with(options, given.substr(2))
                                                       : std::vector<std::string>{};
            if (names.size() > 1) {
                std::string them;
                for (std::size_t i = 0; i < names.size(); ++i)
                    them += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
                return usage_error("ambiguous option " + given + ": " + them);
            }
            return usage_error("unknown option " + given);
        }
        const option_rule* taken = nullptr;
        if (got >= first_value)
            taken = &options[static_cast<std::size_t>(got - first_value)];
        for (const option_rule& option : options)
            if (taken == nullptr && option.letter == got)
                taken = &option;
        if (taken == nullptr) // getopt_long gives back only what the table holds
            return usage_error(std::string("unknown option -") + static_cast<char>(got));
        const std::string name = taken->name;
        if (name == "help" || name == "version")
            return say(name == "help" ? rules.usage + rules.help
                                      : std::string(program_name) + " " + FILE_PARVEX_VERSION + "\n")
                       ? 0
                       : 1;
        const std::string shown_as = got >= first_value ? "--" + name : std::string("-") + taken->letter;
        if (const int status = take(name, optarg != nullptr ? optarg : "", shown_as); status >= 0)
            return status;
    }
    for (int i = optind; i < argc; ++i)
        operands.push_back(argv[i]);
    return -1;
}
