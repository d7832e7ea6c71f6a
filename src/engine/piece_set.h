// Which pieces form the set, found once and passed down as a value. Without
// a list of sums, sizes alone decide, over every piece of the prefix in its
// folder: pieces 1 to n with no gap, every one at the piece size that the
// pieces agree on but the last, which holds less or nothing. With a list
// (the one beside the pieces, or --sums), the set is the pieces it lists,
// trusted only where they hold together as a split.
#pragma once

#include "digest.h"
#include "file_system.h"
#include "report.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What set to find.
struct set_request {
    std::string prefix;            // the pieces are name_of_piece(prefix, 1), (prefix, 2), ...
    std::string list;              // the list to take the set from; empty: the one beside the pieces, if any
    bool list_beside = true;       // false: a list beside the pieces is left unread (one is about to be written)
    std::uintmax_t piece_size = 0; // the size the set was split with; 0: as the pieces tell
    std::int32_t count = 0;        // the set is pieces 1 to count; 0: as the sizes or the list tell
};

struct Piece {
    std::string name;     // its file's name
    file_facts facts;     // as it was looked up
    bool missing = false; // listed, but not there (only with a list)
    sha256_sum listed{};  // its sum, as the list gives it (only with a list)
};

struct Set {
    std::string prefix;
    std::vector<Piece> pieces;     // pieces 1 to pieces.size(), in order
    std::uintmax_t piece_size = 0; // the size of every piece but the last
    std::uintmax_t total = 0;      // bytes in the pieces that are there
    std::int32_t left_over = 0;    // pieces after the set, left out
    std::vector<std::pair<file_identity, std::int32_t>>
        numbered_files;    // the file of every piece looked at, of the set or left over, and its number
    std::string list;      // the list the set is taken from; empty when there is none
    file_facts list_facts; // that list, as it was read
    folder pieces_folder;  // held open, so that each piece is found from it
    // Where the folder folds letters' case and lists a piece in another case
    // than the set's name of it (PART0007.PVX): that name, in the prefix's
    // folder, which the piece is opened by, as FUSE may keep a file of each
    // spelling apart.
    std::map<std::int32_t, std::string> spelled;
    // The recovery pieces beside it were made of its list (recovery_confirms_list):
    // where no piece is as the list gives it, the pieces are damaged, not the list.
    bool list_confirmed = false;
};

// Why no set was found: what it is about (a piece, the list, a line of it
// as LIST:N; empty where the reason names its pieces itself), and why, in words.
struct set_refusal {
    std::string about;
    std::string reason;
};

// What a look for a set found: the set, or why there is none.
struct set_finding {
    std::optional<Set> set;
    set_refusal refusal; // when there is no set
};

// Finds the set asked for: none, with the refusal, when it is not whole or
// in doubt.
set_finding find_set(const set_request& request);

// The set of the pieces of set.prefix that listed gives the sums of, 1 to
// listed.size(), by the list named set.list: as find_set makes it from a
// list. A piece_size other than 0 is the size each piece but the last must have.
set_finding set_of_listed(std::uintmax_t piece_size, Set set, const std::vector<sha256_sum>& listed);

// The set of the pieces of prefix that a split has just written, as each took
// its name (its sum as the listed one), with no look at the folder again.
Set set_of_written(const std::string& prefix, const std::vector<Piece>& written);

// The set found; where there is none, its refusal told to out.
std::optional<Set> said_if_refused(set_finding finding, const reporter& out);

// The folder that a file of path is made through: the set's own where path
// names a file in it (an OUTPUT beside the pieces), else none (its own).
folder folder_for(const Set& set, const std::string& path);

// The permission bits that the set's data shows itself under: those that
// every piece there has, 0666 at most. A file made of the set, its join,
// its list or its recovery pieces, is no wider.
std::uint32_t mode_of(const Set& set);

// The line that says which pieces after the set are left out, where any
// are; count is the one the set was asked for, or 0.
std::vector<report_line> left_over_note(const Set& set, std::int32_t count);

// The line that says, where this process cannot tell whether another
// program holds the set's pieces open to write them (no read lease can be
// had on its first piece there), that writers could not be ruled out.
std::vector<report_line> unknown_writers_note(const Set& set);

// The line that says, where the set has no list, that only the pieces'
// sizes were checked, not their bytes.
std::vector<report_line> no_list_note(const Set& set);
