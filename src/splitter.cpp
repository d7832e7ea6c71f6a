#include "splitter.h"

#include "copy_loop.h"
#include "file_system.h"
#include "neighbours.h"
#include "piece_names.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

std::int32_t piece_number = 0;
std::string piece_name;

namespace {

// Set once a piece's name is found to be a link: from then on the pieces of
// this run are remembered, so that no name leads a piece onto an earlier one.
// Until then every piece was a file of its own, and nothing is kept.
bool links_met = false;
std::set<file_identity> earlier_pieces;

// Starts remembering, with the pieces before this one: each had a name of its
// own, so it is where that name leads.
void remember_earlier_pieces()
{
    links_met = true;
    for (std::int32_t number = 1; number < piece_number; ++number) {
        file_facts facts;
        if (look_up(name_of_piece(settings.output_prefix, number), facts) && facts.regular)
            earlier_pieces.insert(facts.identity);
    }
}

// The sets around the prefix, as its folder holds them before the first
// piece is written, where a piece's name may be another set's too: the prefix
// ends in a digit, or the input may reach piece 10000 (a file that long, or a
// stream). None otherwise, or where the folder cannot be read.
std::optional<neighbour_sets> sets_around(const file_facts& input)
{
    const std::string& prefix = settings.output_prefix;
    const bool ends_in_digit = !prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9';
    const auto length = static_cast<std::uintmax_t>(settings.max_length);
    if (!ends_in_digit && input.regular && input.size / length + 1 < 10000)
        return std::nullopt;
    std::vector<std::string> names;
    if (!names_in(folder{}, folder_of(prefix), names))
        return std::nullopt;
    // The sizes that tell a full piece, as they were: piece 1's, and those whose next starts a longer prefix's set.
    std::map<std::int32_t, std::uintmax_t> sizes;
    for (const std::string& own_name : names) {
        const std::int32_t number = number_of_piece(file_name_of(prefix), own_name);
        file_facts facts;
        if ((number == 1 || (number > 0 && number % 10000 == 0)) && look_up(name_of_piece(prefix, number), facts) &&
            facts.regular)
            sizes.emplace(number, facts.size);
    }
    return neighbours_of(prefix, std::move(names), [sizes](const std::int32_t number) {
        const auto first = sizes.find(1);
        const auto piece = sizes.find(number);
        return first != sizes.end() && piece != sizes.end() && piece->second == first->second;
    });
}

// Opens piece_name empty, never as the input, as an earlier piece of this
// run, or as another set's piece that the name may be (around tells); nullptr
// when it cannot be had.
std::FILE* create_piece(const file_facts& input, std::optional<neighbour_sets>& around)
{
    piece_kind kind = new_piece;
    file_identity identity;
    // A new piece has the input's mode: it shows its bytes to no one whom the input did not.
    std::FILE* piece = open_piece(piece_name, input.identity, input.mode, kind, identity);
    if (piece == nullptr)
        return nullptr;
    if (kind != new_piece && around && claimed_by_another(*around, piece_name, true)) {
        std::fclose(piece); // nothing written to it yet
        return nullptr;
    }
    if (kind == linked_piece && !links_met)
        remember_earlier_pieces();
    if (links_met && kind != device_piece) {
        if (kind != new_piece && earlier_pieces.count(identity) != 0) {
            // Truncating would empty that earlier piece: this name gets a file
            // of its own, unless it is the only name that earlier piece has
            // (its own name was a symbolic link to this one).
            std::fclose(piece); // nothing written to it yet
            if (kind == own_piece)
                return nullptr;
            piece = replace_piece(piece_name, input.mode);
            kind = new_piece;
            if (piece == nullptr)
                return nullptr;
        }
        file_facts facts;
        if (kind == new_piece) {
            if (!look_at(piece, facts)) {
                std::fclose(piece);
                return nullptr;
            }
            identity = facts.identity;
        }
        earlier_pieces.insert(identity);
    }
    if (!empty_piece(piece, kind)) {
        std::fclose(piece);
        return nullptr;
    }
    return piece;
}

} // namespace

bool next_piece_name()
{
    if (piece_number == std::numeric_limits<std::int32_t>::max())
        return false;
    ++piece_number;
    piece_name = name_of_piece(settings.output_prefix, piece_number);
    std::printf("output file:%s\n", piece_name.c_str());
    return true;
}

void split_input(std::FILE* input)
{
    std::puts("start.");
    std::fflush(stdout);
    links_met = false;
    earlier_pieces.clear();
    file_facts input_facts;
    if (!look_at(input, input_facts)) {
        std::fputs("can't read.", stdout);
        return;
    }
    std::optional<neighbour_sets> around = sets_around(input_facts);
    copy_state loop;
    start_copy(loop, input, input_facts);
    const auto piece_length = static_cast<std::uintmax_t>(settings.max_length);
    for (;;) {
        if (!next_piece_name()) {
            std::fputs("too many pieces.", stdout);
            return;
        }
        std::FILE* piece = create_piece(input_facts, around);
        if (piece == nullptr) {
            std::printf("can't open %s.", piece_name.c_str());
            return;
        }
        std::uintmax_t copied = 0;
        const copy_result filled = copy_bytes(loop, piece, input, piece_length, copied);
        const bool closed = std::fclose(piece) == 0; // a piece is complete only if this holds too
        if (filled == read_failed) {
            std::fputs("can't read.", stdout);
            return;
        }
        if (filled == write_failed || !closed) {
            std::printf("can't write %s.", piece_name.c_str());
            return;
        }
        if (filled == input_ended) {
            std::fputs("ok.\n", stdout);
            return;
        }
    }
}
