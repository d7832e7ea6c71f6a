#include "join_output.h"

#include "file_system.h"
#include "joiner.h"
#include "output.h"
#include "piece_set.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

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
        const file_facts& facts = pieces.facts[static_cast<std::size_t>(number - 1)];
        const std::uintmax_t size = facts.size;
        std::FILE* input = open_looked_up_input(name);
        if (input == nullptr) {
            complain(name + ": " + std::strerror(errno));
            return false;
        }
        start_copy(input, facts);
        stop_copy_at(size); // its end is known; a piece that grew is told by the look below
        std::uintmax_t copied = 0;
        const copy_result result = copy_bytes(output, input, size, copied);
        const int error = errno;
        // What was read is the file that was looked up, unchanged.
        file_facts after;
        const bool still_same = look_at(input, after) && is_as_looked_up(after, facts);
        std::fclose(input); // read-only: nothing to lose if closing fails
        if (result == write_failed) {
            complain(output_name + ": " + std::strerror(error));
            return false;
        }
        if (result == read_failed) {
            complain(name + ": " + std::strerror(error));
            return false;
        }
        if (!still_same || copied != size) {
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

// The piece that identity is, by its name or a link; empty when it is none.
std::string piece_that_is(const file_identity& identity)
{
    for (std::size_t i = 0; i < pieces.seen.size(); ++i)
        if (pieces.seen[i] == identity)
            return piece(static_cast<std::int32_t>(i) + 1);
    return "";
}

} // namespace

bool output_is_allowed(const std::string& name, output_target& target)
{
    if (name == "-") {
        if (is_terminal(stdout)) {
            complain("standard output is a terminal: give OUTPUT a file's name, or redirect it");
            return false;
        }
        file_facts facts;
        const std::string is_piece = look_at(stdout, facts) ? piece_that_is(facts.identity) : "";
        if (!is_piece.empty()) {
            complain("standard output is the piece " + is_piece + "; the pieces are never replaced");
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
    const bool in_place = options.output == "-" || target.kind == output_stream || target.kind == output_block_device;
    const bool listed = !pieces.list.empty();
    bool missing = false;
    for (const char piece_missing : pieces.missing)
        missing = missing || piece_missing != 0;
    // What is written in place cannot be taken back, so its pieces are
    // checked against the list first; so are those of a set that lacks a
    // listed piece, so that every piece to fetch again is named at once.
    if (listed && (in_place || missing) && !check_pieces())
        return false;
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
    // A file takes its name only once the bytes it holds are the listed ones.
    if (!join_into(output, options.output) || (listed && !in_place && !check_output(output))) {
        abandon_output(output);
        return false;
    }
    if (!finish_output(output, options.force, options.sync)) {
        complain(options.output + ": " + std::strerror(errno));
        return false;
    }
    return true;
}
