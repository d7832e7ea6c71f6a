#include "join.h"

#include "digest.h"
#include "file_system.h"
#include "join_options.h"
#include "messages.h"
#include "new_file.h"
#include "piece_set.h"
#include "set_check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Bytes done of the total, one line that a terminal shows in place.
void show_progress(const std::string& name, const std::uintmax_t done, const std::uintmax_t total, const bool in_place)
{
    if (in_place)
        std::fprintf(stderr, "\r%s: %ju of %ju bytes\033[K", shown(name).c_str(), done, total);
    else
        std::fprintf(stderr, "%s\n", shown(name).c_str());
}

// Copies piece into output, named output_name; with summed, its bytes are
// summed on their way and must be the listed ones. The piece must still be as
// the set saw it.
bool copy_piece(const Set& set, const std::size_t index, std::FILE* output, const std::string& output_name,
                const bool summed)
{
    const Piece& piece = set.pieces[index];
    std::FILE* input = open_looked_up_input(piece.name);
    if (input == nullptr) {
        complain_of_error(piece.name, errno);
        return false;
    }
    digest_state* digest = summed ? start_digest() : nullptr;
    bool digest_failed = summed && digest == nullptr;
    copy_watch watch;
    if (digest != nullptr)
        watch = [&digest_failed, digest](const char* bytes, const std::size_t size) {
            digest_failed = digest_failed || !add_to_digest(digest, bytes, size);
        };
    start_copy(input, piece.facts, watch);
    stop_copy_at(piece.facts.size); // its end is known; a piece that grew is told by the look below
    std::uintmax_t copied = 0;
    const copy_result result = copy_bytes(output, input, piece.facts.size, copied);
    const int error = errno;
    // What was read is the file that was looked up, unchanged.
    file_facts after;
    const bool still_same = look_at(input, after) && is_as_looked_up(after, piece.facts);
    std::fclose(input); // read-only: nothing to lose if closing fails
    sha256_sum sum{};
    if (digest != nullptr && !finish_digest(digest, sum))
        digest_failed = true;
    if (result == write_failed) {
        complain_of_error(output_name, error);
        return false;
    }
    if (result == read_failed) {
        complain_of_error(piece.name, error);
        return false;
    }
    if (!still_same || copied != piece.facts.size) {
        complain_about(piece.name, "changed during the join");
        return false;
    }
    if (digest_failed) {
        complain_about(piece.name, "the digest library failed");
        return false;
    }
    const std::string fault = summed && sum != piece.listed ? fault_of(set, sums_of(set), index, sum, copied) : "";
    if (!fault.empty()) {
        complain(fault);
        complain_about(output_name, "the join stopped at " + shown(piece.name) +
                                        ", whose bytes have gone out with those before it: what was written is not "
                                        "the set");
        return false;
    }
    return true;
}

// Copies the set into output, named output_name; summed as for copy_piece.
bool join_into(const Set& set, const Options& options, std::FILE* output, const std::string& output_name,
               const bool summed)
{
    const bool in_place = options.verbose && is_terminal(stderr);
    std::uintmax_t done = 0;
    for (std::size_t index = 0; index < set.pieces.size(); ++index) {
        if (!copy_piece(set, index, output, output_name, summed))
            return false;
        done += set.pieces[index].facts.size;
        if (options.verbose)
            show_progress(set.pieces[index].name, done, set.total, in_place);
    }
    if (in_place)
        std::fputc('\n', stderr);
    return true;
}

} // namespace

bool join(const Set& set, const Options& options, const output_target& target)
{
    const bool to_standard_output = options.output == "-";
    const bool in_place = to_standard_output || target.kind == output_stream || target.kind == output_block_device;
    const bool listed = !set.list.empty();
    bool missing = false;
    for (const Piece& piece : set.pieces)
        missing = missing || piece.missing;
    // A set that lacks a listed piece is checked whole first, so that every
    // piece to fetch again is named at once.
    if (listed && missing) {
        check_pieces(set);
        return false;
    }
    // What is written in place cannot be taken back, so its pieces are summed
    // as they go out; a file takes its name only once the bytes it holds are
    // the listed ones.
    if (to_standard_output) {
        write_raw_bytes_to_standard_output();
        if (!join_into(set, options, stdout, "standard output", listed))
            return false;
        if (std::fflush(stdout) != 0) {
            complain_of_error("standard output", errno);
            return false;
        }
        return true;
    }
    std::FILE* output = open_output(target);
    if (output == nullptr) {
        complain_of_error(options.output, errno);
        return false;
    }
    if (in_place && target.descriptor < 0) {
        // Written where it is, so it must be what was looked at, where the
        // system tells a device's identity (Windows does not, of NUL).
        file_facts facts;
        if (look_at(output, facts) && facts.identity != target.identity) {
            complain_about(options.output, "changed since it was looked at");
            abandon_output(output);
            return false;
        }
    }
    if (!join_into(set, options, output, options.output, listed && in_place) ||
        (listed && !in_place && !check_output(set, output, options.output))) {
        abandon_output(output);
        return false;
    }
    if (!finish_output(output, options.force, options.sync)) {
        complain_of_error(options.output, errno);
        return false;
    }
    return true;
}
