// The naming of pieces and of the list of their sums, the same in both programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The name of piece number of prefix: the prefix as it is, the number in at
// least four digits, ".pvx".
std::string name_of_piece(const std::string& prefix, std::int32_t number);

// The number of the piece of prefix that name is, as name_of_piece writes it;
// 0 when name is no piece of prefix.
std::int32_t number_of_piece(const std::string& prefix, const std::string& name);

// A name read as a piece of a prefix: which prefix, and its number there.
struct piece_reading {
    std::string prefix;
    std::int32_t number = 0;
};

// The other ways to read name, a piece of prefix, as a piece: past 9999 a
// number takes five digits or more, so part10001.pvx is piece 1 of part1 as
// well as piece 10001 of part. Shorter and longer prefixes alike, each with
// its number there.
std::vector<piece_reading> other_readings(const std::string& prefix, const std::string& name);

// The other prefixes whose pieces may bear the names of pieces 1 to last of
// prefix: shorter ones, where prefix ends in digits (every piece of part1 is
// one of part too: part10001.pvx is its piece 10001), and longer ones
// (part10001.pvx is piece 1 of part1). Each with the number of the first
// piece of prefix that is also one of its.
std::vector<piece_reading> prefixes_sharing_names(const std::string& prefix, std::int32_t last);

// What one read of a prefix's folder tells of another set there, by names
// alone: whether a name (without its folder) is in it, and whether the
// prefix's own piece of a number is there at its piece size.
struct folder_evidence {
    std::function<bool(const std::string& own_name)> holds;
    std::function<bool(std::int32_t number)> full_piece;
};

// Whether the folder shows a set of other, a prefix that shares names with
// prefix, to be there: by its list, or by its piece 1 under a name that
// cannot be prefix's own. A longer prefix's piece 1 is a piece of prefix too
// (part10001.pvx of part, as piece 1 of part1), so it counts only where
// prefix's piece before it is not a full one: a set is cut into full pieces
// but the last, so a full piece is followed by the same set's next. shown_by
// is the name that shows it, without its folder.
bool set_there(const std::string& prefix, const std::string& other, const folder_evidence& folder,
               std::string& shown_by);

// The number of the piece of prefix that name is when letters' case is not
// told apart (PART0001.PVX of part, as a folder that folds case finds it); 0
// when it is none.
std::int32_t number_of_piece_in_any_case(const std::string& prefix, const std::string& name);

// Whether own_name, a name without its folder, may be a file of the set of
// base (a prefix without its folder), of a set whose pieces' names its own
// share (base less the digits that end it, then anything), or one of theirs
// kept aside behind a dot, letters' case not told apart: what a look at a
// large folder need keep of it.
bool may_name_a_neighbour(const std::string& base, const std::string& own_name);

// The list beside the pieces of prefix: PREFIX.sha256; where the prefix names
// no file of its own (it is empty, or ends in a folder separator), pvx.sha256
// in its folder.
std::string list_name(const std::string& prefix);

// Recovery piece number (from 1) of the set of prefix, beside its list:
// PREFIX.r001.pvr, or pvx.r001.pvr where the list is pvx.sha256; no glob of
// the pieces takes it for one.
std::string recovery_name(const std::string& prefix, std::int32_t number);

// The number of the recovery piece of prefix that own_name, a name without
// its folder, is, as recovery_name writes it; 0 when it is none.
std::int32_t number_of_recovery(const std::string& prefix, const std::string& own_name);

// Whether own_name is the name of the index of prefix's recovery pieces, recovery_name(prefix, 0), in its folder.
bool is_recovery_index(const std::string& prefix, const std::string& own_name);

// The name of a file without its folder: what a list names it by.
std::string file_name_of(const std::string& path);

// The folder that path names a file in, "." when it names none.
std::string folder_of(const std::string& path);
