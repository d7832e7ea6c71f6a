// Other sets in a prefix's folder whose pieces' names its own pieces may
// bear: past 9999 a number takes five digits, so part10001.pvx is piece 1 of
// part1 and piece 10001 of part. What the folder shows decides: a set's list
// claims the names it lists; a set with no list claims its names where its
// piece 1 is there (as set_there tells).
#pragma once

#include "piece_names.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A set that claims a name, and what shows it there.
struct claim {
    std::string prefix;      // of the other set
    std::int32_t number = 0; // the name's number there
    std::string shown_by;    // its list, or its piece 1, without the folder
};

// What one read of a prefix's folder shows of the sets around it; their lists are read once each, when first asked.
struct neighbour_sets {
    std::string prefix;
    std::vector<std::string> names;                         // the folder's lists and first pieces, sorted
    std::function<bool(std::int32_t number)> full_piece;    // prefix's piece number is there at its piece size
    std::map<std::string, std::vector<std::string>> listed; // of each list read: the names it lists, without folders
    std::map<std::string, bool> unreadable;                 // lists that could not be read: they claim every name
};

// The neighbours of prefix from the names its folder holds (in any order).
neighbour_sets neighbours_of(const std::string& prefix, std::vector<std::string> names,
                             std::function<bool(std::int32_t)> full_piece);

// The first other set there that claims name, a piece of prefix; none where
// no other may. With own_list, prefix's own list decides against a set that
// shows itself by its piece 1 alone, where it lists the name.
std::optional<claim> claimed_by_another(neighbour_sets& sets, const std::string& name, bool own_list = false);

// The first of pieces 1 to last of prefix that another set there claims, with that claim.
std::optional<std::pair<std::int32_t, claim>> first_claimed(neighbour_sets& sets, std::int32_t last);

// How a claim reads in a message: "piece 10001 of part, whose part0001.pvx is there".
std::string claim_words(const claim& by, const std::function<std::string(const std::string&)>& shown);
