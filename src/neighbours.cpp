/*
 * Decides whether a name that a piece of one prefix bears belongs to another set in the same
 * folder. neighbours_of makes a sorted snapshot of the folder's telling names; claimed_by_another
 * then asks about a single name, and first_claimed about a whole run of pieces. Both go by the
 * other set's list where there is one, and turn to set_there only where there is none. Lists read
 * on the way are kept in neighbour_sets, which is why both take it unlocked by const.
 */
#include "neighbours.h"

#include "file_system.h"
#include "piece_names.h"
#include "sum_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Knows only the names neighbours_of kept: asked for part0002.pvx it says false even where that
// piece exists.
bool folder_holds(const neighbour_sets& sets, const std::string& own_name)
{
    return std::binary_search(sets.names.begin(), sets.names.end(), own_name);
}

// The own names that the list of other lists, read once; false where it cannot be read.
const std::vector<std::string>* listed_by(neighbour_sets& sets, const std::string& other)
{
    const std::string list = list_name(other);
    if (const auto known = sets.listed.find(list); known != sets.listed.end())
        return &known->second;
    // A failure is remembered too, so a bad list is not opened again for the next name.
    if (sets.unreadable.count(list) != 0)
        return nullptr;
    file_facts facts;
    std::FILE* file = open_input_without_waiting(list, facts);
    list_reading reading;
    list_fault fault = file != nullptr && facts.regular ? list_whole : not_a_line;
    char block[65536];
    for (std::size_t n = 0; fault == list_whole && (n = std::fread(block, 1, sizeof block, file)) > 0;)
        fault = take_list_text(reading, block, n);
    // fread gives 0 at the end and on an error alike, so ferror is asked before the text is judged
    // complete.
    if (fault == list_whole && (std::ferror(file) != 0 || (fault = end_list_text(reading)) != list_whole))
        fault = not_a_line;
    if (file != nullptr)
        std::fclose(file); // read-only: nothing to lose if closing fails
    if (fault != list_whole) {
        sets.unreadable[list] = true;
        return nullptr;
    }
    // The entry is made only once the list has been read whole, so no half-read list is ever found
    // here. Map entries stay where they are, so the pointer returned holds while further lists are
    // added.
    std::vector<std::string>& names = sets.listed[list];
    for (const listed_sum& line : reading.sums)
        names.push_back(file_name_of(line.name));
    std::sort(names.begin(), names.end());
    return &names;
}

bool lists(const std::vector<std::string>* listed, const std::string& own_name)
{
    return listed == nullptr || std::binary_search(listed->begin(), listed->end(), own_name);
}

// The function returned refers to sets, so the evidence must not outlive it.
folder_evidence evidence_of(const neighbour_sets& sets)
{
    return {[&sets](const std::string& own_name) { return folder_holds(sets, own_name); }, sets.full_piece};
}

} // namespace

neighbour_sets neighbours_of(const std::string& prefix, std::vector<std::string> names,
                             std::function<bool(std::int32_t)> full_piece)
{
    neighbour_sets sets;
    sets.prefix = prefix;
    // Only lists and first pieces tell that a set is there: the others are left out, unsorted.
    const auto tells = [](const std::string& name) {
        // The length is compared first, as the subtraction would wrap round for a name shorter
        // than the ending.
        const auto ends = [&name](const std::string& end) {
            return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
        };
        return ends(".sha256") || ends("0001.pvx");
    };
    names.erase(std::remove_if(names.begin(), names.end(), [&tells](const std::string& name) { return !tells(name); }),
                names.end());
    sets.names = std::move(names);
    std::sort(sets.names.begin(), sets.names.end());
    sets.full_piece = std::move(full_piece);
    return sets;
}

std::optional<claim> claimed_by_another(neighbour_sets& sets, const std::string& name, const bool own_list)
{
    const std::string own_name = file_name_of(name);
    for (const piece_reading& reading : other_readings(sets.prefix, name)) {
        const std::string list = file_name_of(list_name(reading.prefix));
        if (folder_holds(sets, list)) {
            if (lists(listed_by(sets, reading.prefix), own_name)) // an unreadable list claims every name
                return claim{reading.prefix, reading.number, list};
            continue; // a list decides which names are its set's
        }
        std::string shown_by;
        if (!set_there(sets.prefix, reading.prefix, evidence_of(sets), shown_by))
            continue;
        // Null must be ruled out before lists is asked, as lists says true for it: without that,
        // an own list that cannot be read would win every name for this prefix.
        if (own_list && folder_holds(sets, file_name_of(list_name(sets.prefix))) &&
            listed_by(sets, sets.prefix) != nullptr && lists(listed_by(sets, sets.prefix), own_name))
            continue;
        return claim{reading.prefix, reading.number, shown_by};
    }
    return std::nullopt;
}

std::optional<std::pair<std::int32_t, claim>> first_claimed(neighbour_sets& sets, const std::int32_t last)
{
    std::optional<std::pair<std::int32_t, claim>> first;
    // Keeps the lowest number, whatever order the sets come in; on a tie the first claim found
    // stays.
    const auto take = [&first](const std::int32_t number, claim by) {
        if (!first || number < first->first)
            first = std::make_pair(number, std::move(by));
    };
    const std::string base = file_name_of(sets.prefix);
    for (const piece_reading& other : prefixes_sharing_names(sets.prefix, last)) {
        const std::string list = file_name_of(list_name(other.prefix));
        if (folder_holds(sets, list)) {
            const std::vector<std::string>* listed = listed_by(sets, other.prefix);
            if (listed == nullptr) {
                // other.number counts in this prefix, the claim's number in the other set: for
                // part beside part1, 10001 gives part10001.pvx, which is piece 1 there.
                take(other.number,
                     {other.prefix, number_of_piece(other.prefix, name_of_piece(sets.prefix, other.number)), list});
                continue;
            }
            // A list may name pieces in any order, so all its lines are gone through, and names
            // that are no piece of this prefix up to last are passed over.
            for (const std::string& own_name : *listed)
                if (const std::int32_t number = number_of_piece(base, own_name); number > 0 && number <= last)
                    take(number, {other.prefix, number_of_piece(file_name_of(other.prefix), own_name), list});
            continue;
        }
        std::string shown_by;
        if (set_there(sets.prefix, other.prefix, evidence_of(sets), shown_by))
            take(other.number,
                 {other.prefix, number_of_piece(other.prefix, name_of_piece(sets.prefix, other.number)), shown_by});
    }
    return first;
}

std::string claim_words(const claim& by, const std::function<std::string(const std::string&)>& shown)
{
    // A prefix may be empty or end in a slash, and then has no name of its own to show.
    const std::string other = file_name_of(by.prefix);
    return "piece " + std::to_string(by.number) + " of " + (other.empty() ? "the empty prefix" : shown(other)) +
           ", whose " + shown(by.shown_by) + " is there";
}
