/*
 * Scans a prefix's folder for the files of an earlier set and settles what a new split may do
 * about them. The scan yields one sorted vector, and the two other functions work from that
 * snapshot without reading the folder again. One refuses the split before anything is changed; the
 * other deletes by the names recorded in the scan.
 */
#include "earlier_set.h"

#include "file_system.h"
#include "messages.h"
#include "piece_names.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::vector<earlier_file> earlier_files_of(const std::string& prefix)
{
    std::vector<earlier_file> found;
    std::vector<std::string> names;
    const std::string folder_name = folder_of(prefix);
    if (!names_in(folder{}, folder_name, names))
        return found;
    const std::string base = file_name_of(prefix);
    const std::string list = file_name_of(list_name(prefix));
    for (const std::string& own_name : names) {
        earlier_file file;
        file.piece = number_of_piece(base, own_name);
        file.recovery = number_of_recovery(prefix, own_name);
        if (file.piece == 0 && file.recovery == 0 && own_name != list)
            continue;
        file.name = prefix.substr(0, prefix.size() - base.size()) + own_name; // in the prefix's own folder
        // A name that cannot be looked up is left out without a message, so later steps never see
        // it.
        if (look_up(file.name, file.facts))
            found.push_back(file);
    }
    // Named in the order a user reads a set: its pieces, its list, its recovery pieces.
    std::sort(found.begin(), found.end(), [](const earlier_file& a, const earlier_file& b) {
        const auto rank = [](const earlier_file& file) {
            // Pairs compare group first, then number: piece 2 is {0, 2}, the list {1, 0}, recovery
            // piece 1 {2, 1}. Numbers compare as integers, so 10 follows 9.
            return file.piece > 0      ? std::pair<int, std::int32_t>{0, file.piece}
                   : file.recovery > 0 ? std::pair<int, std::int32_t>{2, file.recovery}
                                       : std::pair<int, std::int32_t>{1, 0};
        };
        return rank(a) < rank(b);
    });
    return found;
}

bool may_split_beside(const std::vector<earlier_file>& earlier, const std::string& input_name, const file_facts& input,
                      const bool replace)
{
    for (const earlier_file& file : earlier) {
        // Compares identity, not name, so another path to the same file still matches. This comes
        // before the replace test: -f cannot override it.
        if (file.facts.identity == input.identity) {
            complain_about(input_name, "is " + shown(file.name) +
                                           ", which the split would write over: split it under another PREFIX");
            return false;
        }
    }
    if (!earlier.empty() && !replace) {
        complain_about(earlier.front().name, "exists: another set of this PREFIX is there (-f replaces it, and "
                                             "removes what is left of it)");
        return false;
    }
    return true;
}

bool remove_left_over(const std::vector<earlier_file>& earlier, const std::size_t pieces, const bool list,
                      const std::size_t rows)
{
    for (const earlier_file& file : earlier) {
        // With 3 pieces, piece 3 stays and piece 4 goes; with rows 0, every recovery piece goes.
        const bool replaced = file.piece > 0      ? static_cast<std::size_t>(file.piece) <= pieces
                              : file.recovery > 0 ? static_cast<std::size_t>(file.recovery) <= rows
                                                  : list;
        // A file already gone counts as removed. Any other failure ends the loop, leaving later
        // files in place.
        if (!replaced && !remove_name(file.name) && errno != ENOENT) {
            complain_of_error(file.name, errno);
            return false;
        }
    }
    return true;
}
