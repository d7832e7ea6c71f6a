// Test helpers: a scratch folder per test, file contents, and a run of the program.
#pragma once

#include "digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Cuts the file name to its first size bytes.
void cut(const std::string& name, std::size_t size);

// The name of piece number of prefix, written apart from the programs' own naming.
std::string piece(int number, const std::string& prefix = "part");

// n bytes in which every byte value occurs, in no simple order.
std::string mixed_bytes(std::size_t n);

// The SHA-256 of text, by the programs' own digest library.
sha256_sum sum_of_text(const std::string& text);

// Every regular file below dir, by path relative to dir (with /), with its bytes.
std::map<std::string, std::string> files_in(const std::string& dir);

struct Outcome {
    std::string out; // standard output
    std::string err; // standard error
    int status = -1; // exit status, or -1 if it did not exit normally
};

constexpr std::uint64_t no_file_size_limit = std::numeric_limits<std::uint64_t>::max();

// Runs a program of the build in dir with the given arguments and /dev/null
// as standard input. file_size_limit, when set, is the child's RLIMIT_FSIZE,
// with SIGXFSZ at its default as a shell leaves it (POSIX only). With
// leave_after_first_line, standard output is read up to its first line feed
// and then closed, as `| head -1` does. On Windows the lines of standard
// output and error must end in CR LF, and out and err hold them with LF
// alone; raw_output leaves standard output as it came.
struct Run {
    std::vector<std::string> arguments;
    std::uint64_t file_size_limit = no_file_size_limit;
    bool leave_after_first_line = false;
    bool raw_output = false;
};
Outcome run_program(const std::string& program, const std::string& dir, const Run& run);

// The splitter, with a few arguments that it must ignore.
Outcome run_parvex(const std::string& dir, std::uint64_t file_size_limit = no_file_size_limit,
                   bool leave_after_first_line = false);

// The joiner, with the given arguments; standard output as raw bytes when it is OUTPUT.
Outcome run_join(const std::string& dir, const std::vector<std::string>& arguments,
                 std::uint64_t file_size_limit = no_file_size_limit);

// Ends a test that needs what only POSIX systems have, saying what.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(needs) GTEST_SKIP() << "needs " needs ", which Windows lacks"
#else
#define SKIP_ON_WINDOWS(needs) static_cast<void>(0)
#endif

// The path of the kept file name under tests/fixtures, wherever the tests run.
std::string fixture(const std::string& name);

// Checks that out starts with the banner and returns what follows it.
std::string after_banner(const std::string& out);

// A fresh empty folder, also the working directory, for each test.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;
    std::string previous_dir;
};
