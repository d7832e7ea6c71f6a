// Recovery pieces found beside a set: the numbers its folder names, their
// headers read, and which of them are the set's.
#pragma once

#include "code_pass.h"
#include "digest.h"
#include "file_system.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "stretch_sum.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// No code has more rows than this, so no recovery piece a higher number.
constexpr std::int32_t recovery_numbers_at_most = 65536;

// The numbers of the recovery pieces of prefix that its folder names, in
// order; none where the folder cannot be read (the set's own look at it
// says why).
std::vector<std::int32_t> recovery_numbers(const std::string& prefix);

// A recovery piece found beside a set, and what its header or its index
// says; or the index itself.
struct recovery_piece {
    std::string name;
    file_facts facts;
    // Its row's, and of the set as much as says whose it is; of version 4,
    // the sums of the set's pieces are the index's alone.
    recovery_header header;
    std::shared_ptr<const recovery_header> index; // of version 4: the set's part of the index, sums and all
    bool is_index = false;                        // the index file, no row
    std::string fault;       // what keeps it from being used, in words; empty when its header is whole
    std::string short_of;    // used but where its stretches are whole: "cut short", or "longer than it was made"
    std::string index_fault; // of an index used: what is wrong with one of its two copies
};

// The part of the header that is the set's, with its sums.
const recovery_header& set_header_of(const recovery_piece& piece);

// Every recovery piece of prefix that its folder names, up to number
// recovery_numbers_at_most, in order of their numbers: the index first,
// where there is one, and then each of its rows, there or missing (their
// fault "missing").
std::vector<recovery_piece> find_recovery(const std::string& prefix);

// The numbers of the rows that recovery pieces whole by their headers say
// were made with them (1 to N of each) that none of found is.
std::vector<std::int32_t> rows_missing(const std::vector<recovery_piece>& found, const sha256_sum& identity);

// Of the pieces found, those of the set whose identity is given, each whole
// by its header, and of one code: of one field, payload and stretch, those
// that most of them share, the rows of version 4 first; of several copies
// of one row, the first. Where given, others holds those of another code.
std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity,
                                                 std::vector<const recovery_piece*>* others = nullptr);

// The identity most whole recovery pieces found share; false when none is whole.
bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity);

// The set of prefix that the recovery pieces of header were made of, by its sums: found as from a list.
set_finding set_of_recovery(const std::string& prefix, const recovery_header& header);

// The bytes from to to of the payload of row, where they are: in its file
// after its header, and those past what its file holds, in its index.
code_source row_source(const recovery_piece& row, std::uintmax_t from, std::uintmax_t to);

// How many of row's stretches, from the first, its file holds whole: a file
// cut short is used for those.
std::size_t stretches_held(const recovery_piece& row, std::size_t stretches);

// The stretch sums of the payload of row, from file, in its own kind; empty where it cannot be read.
std::vector<stretch_sum> row_stretch_sums_of(read_only_file file, const recovery_piece& row, std::size_t stretches,
                                             std::vector<unsigned char>& buffer);

// The listed sums of the pieces of set, in order.
std::vector<sha256_sum> listed_of(const Set& set);

// Whether whole recovery pieces beside set were made of its list, the sums it gives.
bool recovery_confirms_list(const Set& set);
