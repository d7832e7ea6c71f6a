// The rebuild's decisions, which touch no file: what is known of every
// stretch of the pieces and of the recovery pieces, and the runs of
// stretches to rebuild, each from which recovery pieces.
#pragma once

#include "recovery_format.h"
#include "recovery_pieces.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where too few recovery pieces are whole: at stretch, bad pieces and whole rows.
struct shortfall {
    std::size_t stretch = 0;
    std::size_t bad = 0;
    std::size_t whole = 0;
};

// What is known of every stretch of the pieces and of the recovery pieces,
// each a row of flags, stretch after stretch.
struct stretch_state {
    std::size_t stretches = 1;
    std::vector<char> piece_bad;     // not as summed: rebuilt
    std::vector<char> piece_checked; // read and found as summed
    std::vector<char> row_bad;       // of a recovery piece's payload
    std::vector<char> row_checked;   // read and found as summed
    std::vector<char> made_whole;    // of each piece: missing or of another size, made anew whole
    std::vector<char> left_out;      // of each recovery piece: left out in turn after a wrong rebuild
    std::vector<std::size_t> holder; // of each piece, the piece whose file holds its bytes: itself, or one out of place
    std::vector<char> whole_as_listed; // of each piece: read whole and found as its SHA-256 gives it
};

// A run of stretches rebuilt from the same recovery pieces, or only read to be checked.
struct stretch_run {
    std::size_t first = 0;
    std::size_t end = 0;
    std::vector<std::size_t> lost; // pieces rebuilt there
    std::vector<std::size_t> rows; // the recovery pieces that rebuild them there
};

// The size that piece index of a set of these recovery pieces has.
std::uintmax_t size_of_piece(const recovery_header& header, std::size_t index);

// Of a piece of size bytes, how many lie from from on, up to (not with) to.
std::uintmax_t bytes_within(std::uintmax_t size, std::uintmax_t from, std::uintmax_t to);

// What is known before anything is read: nothing bad, each stretch checked
// or not; a recovery piece cut short is bad from the first stretch it lacks.
stretch_state fresh_state(std::size_t stretches, std::size_t pieces, const std::vector<const recovery_piece*>& recovery,
                          char checked);

// The runs of stretches that have a bad piece or one not yet checked, each
// with the first whole recovery pieces not left out, as many as its bad
// pieces; false, with where the worst such stretch (the most rows short,
// then the most bad pieces), when a stretch has more bad pieces than those.
bool plan_runs(const stretch_state& state, std::size_t pieces, std::size_t rows, std::vector<stretch_run>& runs,
               shortfall& where);

// The fewest whole recovery pieces at a stretch where a piece is bad; rows where none is.
std::size_t fewest_whole_where_bad(const stretch_state& state, std::size_t pieces, std::size_t rows);

// The recovery pieces whose every stretch the rebuild read and found as summed.
std::vector<std::string> rows_read_whole(const stretch_state& state,
                                         const std::vector<const recovery_piece*>& recovery);
