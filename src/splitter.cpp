#include "splitter.h"

#include "copy_loop.h"
#include "file_system.h"
#include "piece_names.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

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

// Opens piece_name empty, never as the input or as an earlier piece of this
// run; nullptr when it cannot be had.
std::FILE* create_piece(const file_identity& input)
{
    piece_kind kind = new_piece;
    file_identity identity;
    std::FILE* piece = open_piece(piece_name, input, kind, identity);
    if (piece == nullptr)
        return nullptr;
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
            piece = replace_piece(piece_name);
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
    const file_identity& input_identity = input_facts.identity;
    copy_state loop;
    start_copy(loop, input, input_facts);
    const auto piece_length = static_cast<std::uintmax_t>(settings.max_length);
    for (;;) {
        if (!next_piece_name()) {
            std::fputs("too many pieces.", stdout);
            return;
        }
        std::FILE* piece = create_piece(input_identity);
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
