// Words of a command line read as values, for both programs' front ends:
// the values alone, never the options they belong to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A positive whole number of bytes; false otherwise.
bool read_size(const std::string& text, std::uintmax_t& size);

// A size in bytes with the suffixes that GNU split takes: K, M, G, T for
// powers of 1024 (k too, and KiB, MiB, GiB, TiB), KB, MB, GB, TB for powers
// of 1000; at least 1, and no more than a uintmax_t holds. False otherwise.
bool read_size_with_suffix(const std::string& text, std::uintmax_t& size);

// A count of recovery pieces, N, or a share of the pieces, N%, from 1; false otherwise.
bool read_recovery(const std::string& text, std::uint32_t& count, bool& share);

// Whether argument is the long option name, alone or as name=VALUE.
bool is_long_option(const std::string& argument, const std::string& name);

// The value of the long option name that argv[i] is, as --name VALUE
// (the next word, i then moved to it) or --name=VALUE; false when there is none.
bool long_value(const std::string& name, int argc, char** argv, int& i, std::string& value);

// The value of the short option at argument[at]: the rest of the word, or
// the next one (i then moved to it).
std::string short_value(const std::string& argument, std::size_t at, int argc, char** argv, int& i);

// Walks the command line: operands ("-" among them, and every word after
// "--") into operands; --help and --version print help_text or
// version_text on standard output and end the walk; every other option goes
// to option(argument, i), which reads it (moving i past a value it takes).
// -1 where the walk went through; else the status to exit with (that of
// option where it returned one other than -1).
int walk_arguments(int argc, char** argv, const std::string& help_text, const std::string& version_text,
                   std::vector<std::string>& operands, const std::function<int(const std::string&, int&)>& option);
