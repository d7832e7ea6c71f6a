#include "earlier_set.h"

#include "file_system.h"
#include "report.h"
#include "neighbours.h"
#include "new_file.h"
#include "piece_names.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The names in prefix's folder that may be of its set or of a set whose
// names its own share: in a folder of millions of other files, only those
// are kept. False, with errno set, where the folder cannot be read.
bool names_near(const std::string& prefix, std::vector<std::string>& names)
{
    const std::string base = file_name_of(prefix);
    return names_in(folder{}, folder_of(prefix), names,
                    [&base](const std::string& own_name) { return may_name_a_neighbour(base, own_name); });
}

// The owner of prefix's set, in its folder in: of its list, its first piece or its index, the first there; else this
// user.
std::uintmax_t owner_of_set(const folder& in, const std::string& prefix)
{
    file_facts facts;
    std::uintmax_t links = 0;
    for (const std::string& own : {list_name(prefix), name_of_piece(prefix, 1), recovery_name(prefix, 0)})
        if (look_at_name(in, own, facts, links) && facts.regular)
            return facts.owner;
    return this_user();
}

// Whether name, in the set's folder in, is a file the set's own run may
// have made: a regular file with one link, owned by owner.
bool of_the_sets_own(const folder& in, const std::string& name, const std::uintmax_t owner)
{
    file_facts facts;
    std::uintmax_t links = 0;
    return look_at_name(in, name, facts, links) && facts.regular && links == 1 && facts.owner == owner;
}

// The files of prefix's set that an interrupted split kept aside, by the
// names in its folder: only those that the set's owner's run made.
std::vector<std::string> kept_among(const std::string& prefix, const std::vector<std::string>& names)
{
    std::vector<std::string> kept;
    const std::string base = file_name_of(prefix);
    const std::string folder_part = prefix.substr(0, prefix.size() - base.size());
    const std::string end = ".earlier";
    folder in; // the folder and its owner, looked at only where a kept file is named
    std::uintmax_t owner = 0;
    bool owner_known = false;
    for (const std::string& own_name : names) {
        if (own_name.size() <= 1 + end.size() || own_name[0] != '.' ||
            own_name.compare(own_name.size() - end.size(), end.size(), end) != 0)
            continue;
        const std::string name = own_name.substr(1, own_name.size() - 1 - end.size());
        if (!(number_of_piece(base, name) > 0 || number_of_recovery(prefix, name) > 0 ||
              is_recovery_index(prefix, name) || name == file_name_of(list_name(prefix))))
            continue;
        if (!owner_known) {
            in = folder_of_name(prefix);
            owner = owner_of_set(in, prefix);
            owner_known = true;
        }
        // One that another user planted, or a link, is no file of an interrupted split's: never taken as one.
        if (of_the_sets_own(in, folder_part + own_name, owner))
            kept.push_back(folder_part + name);
    }
    // In the order a user reads a set: its pieces, its list, its recovery pieces.
    const auto rank = [&prefix, &base](const std::string& name) {
        const std::int32_t piece = number_of_piece(base, file_name_of(name));
        const std::int32_t recovery = number_of_recovery(prefix, file_name_of(name));
        const bool of_recovery = recovery > 0 || is_recovery_index(prefix, file_name_of(name));
        return piece > 0 ? std::pair<int, std::int32_t>{0, piece}
                         : std::pair<int, std::int32_t>{of_recovery ? 2 : 1, recovery};
    };
    std::sort(kept.begin(), kept.end(),
              [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return kept;
}

// Removes, among the names in prefix's folder, the hidden new files that a
// killed run left of the set's names (see tidy_left_overs); the lines that
// name those left alone.
std::vector<report_line> remove_left_by_killed_runs(const std::string& prefix, const std::vector<std::string>& names)
{
    std::vector<report_line> left_alone;
    const std::string base = file_name_of(prefix);
    const std::string folder_part = prefix.substr(0, prefix.size() - base.size());
    folder in; // the folder and its owner, looked at only where such a file is named
    std::uintmax_t owner = 0;
    bool owner_known = false;
    file_facts facts;
    std::uintmax_t links = 0;
    for (const std::string& own_name : names) {
        std::uintmax_t process = 0;
        const std::string whose = hidden_for_whom(own_name, process);
        if (whose.empty() || process_runs(process) ||
            !(number_of_piece(base, whose) > 0 || whose == file_name_of(list_name(prefix)) ||
              number_of_recovery(prefix, whose) > 0 || is_recovery_index(prefix, whose)))
            continue;
        if (!owner_known) {
            in = folder_of_name(prefix);
            owner = owner_of_set(in, prefix);
            owner_known = true;
        }
        const std::string name = folder_part + own_name;
        if (!look_at_name(in, name, facts, links))
            continue;
        if (facts.regular && links == 1 && facts.owner == owner && remove_name(name))
            continue;
        left_alone.push_back(message_about(
            name, "named as a new file of " + shown(folder_part + whose) +
                      " that a killed run left, but not a regular file of one link and of the set's owner, nor "
                      "removed: left alone"));
    }
    return left_alone;
}

} // namespace

earlier_set earlier_set_of(const std::string& prefix)
{
    earlier_set earlier;
    std::vector<earlier_file>& found = earlier.files;
    std::vector<std::string> names;
    if (!names_near(prefix, names))
        return earlier;
    const std::string base = file_name_of(prefix);
    const std::string list = file_name_of(list_name(prefix));
    const std::string folder_part = prefix.substr(0, prefix.size() - base.size());
    for (const std::string& own_name : names) {
        earlier_file file;
        file.piece = number_of_piece(base, own_name);
        const std::int32_t row = number_of_recovery(prefix, own_name);
        file.recovery = is_recovery_index(prefix, own_name) ? 0 : row > 0 ? row : -1;
        file.name = folder_part + own_name; // in the prefix's own folder
        if (file.piece == 0 && file.recovery < 0 && own_name != list) {
            // A piece in another letters' case, where the folder finds it by the set's name too: it folds case.
            const std::int32_t number = number_of_piece_in_any_case(base, own_name);
            const std::string as_the_set_names_it = number > 0 ? name_of_piece(base, number) : "";
            if (number == 0 || std::find(names.begin(), names.end(), as_the_set_names_it) != names.end() ||
                !name_exists(folder_part + as_the_set_names_it))
                continue;
            file.piece = number;
            file.name = folder_part + as_the_set_names_it;
        }
        // A symbolic link that leads nowhere is the set's name all the same: -f replaces it.
        if (look_up(file.name, file.facts) || name_exists(file.name))
            found.push_back(file);
    }
    earlier.kept = kept_among(prefix, names);
    earlier.left_alone = remove_left_by_killed_runs(prefix, names);
    // Named in the order a user reads a set: its pieces, its list, its recovery pieces.
    std::sort(found.begin(), found.end(), [](const earlier_file& a, const earlier_file& b) {
        const auto rank = [](const earlier_file& file) {
            return file.piece > 0       ? std::pair<int, std::int32_t>{0, file.piece}
                   : file.recovery >= 0 ? std::pair<int, std::int32_t>{2, file.recovery}
                                        : std::pair<int, std::int32_t>{1, 0};
        };
        return rank(a) < rank(b);
    });
    // Pieces whose names may be another set's too: that set's where it claims them.
    const auto may_share = [&prefix](const earlier_file& file) {
        return file.piece > 0 && !other_readings(prefix, file.name).empty();
    };
    if (std::none_of(found.begin(), found.end(), may_share))
        return earlier;
    std::map<std::int32_t, std::uintmax_t> sizes; // of the pieces there
    for (const earlier_file& file : found)
        if (file.piece > 0)
            sizes.emplace(file.piece, file.facts.size);
    neighbour_sets around = neighbours_of(prefix, std::move(names), [&sizes](const std::int32_t number) {
        const auto first = sizes.find(1);
        const auto piece = sizes.find(number);
        return first != sizes.end() && piece != sizes.end() && piece->second == first->second;
    });
    std::vector<earlier_file> own;
    for (const earlier_file& file : found) {
        std::optional<claim> by = may_share(file) ? claimed_by_another(around, file.name, true) : std::nullopt;
        if (by)
            earlier.others.emplace_back(file, std::move(*by));
        else
            own.push_back(file);
    }
    found = std::move(own);
    return earlier;
}

std::string claimed_piece(const earlier_set& earlier, const std::int32_t number)
{
    for (const auto& [file, by] : earlier.others)
        if (file.piece == number)
            return claim_words(by, shown) + ": the split would write over it; split under another PREFIX, or into "
                                            "another folder";
    return "";
}

std::optional<report_line> split_refusal(const earlier_set& earlier, const std::string& input_name,
                                         const file_facts& input, const std::size_t pieces, const bool replace)
{
    for (const earlier_file& file : earlier.files)
        if (file.facts.identity == input.identity)
            return message_about(input_name, "is " + shown(file.name) +
                                                 ", which the split would write over: split it under another PREFIX");
    for (const auto& [file, by] : earlier.others)
        if (file.facts.identity == input.identity || (pieces > 0 && static_cast<std::size_t>(file.piece) <= pieces))
            return message_about(file.name, claimed_piece(earlier, file.piece));
    if (!earlier.kept.empty() && !replace)
        return message_about(kept_name_of(earlier.kept.front()),
                             "kept by a split over an earlier set of this PREFIX, which did not finish: -f splits "
                             "again, and removes the earlier set once the new one is whole");
    if (!earlier.files.empty() && !replace)
        return message_about(earlier.files.front().name, "exists: another set of this PREFIX is there (-f replaces "
                                                         "it, and removes what is left of it)");
    return std::nullopt;
}

std::string kept_name_of(const std::string& name)
{
    const std::string base = file_name_of(name);
    return name.substr(0, name.size() - base.size()) + "." + base + ".earlier";
}

left_overs tidy_left_overs(const std::string& prefix)
{
    left_overs left;
    std::vector<std::string> names;
    if (names_near(prefix, names)) {
        left.kept = kept_among(prefix, names);
        left.left_alone = remove_left_by_killed_runs(prefix, names);
    }
    return left;
}

earlier_kept::~earlier_kept()
{
    if (forgotten)
        return;
    // In the order they went, from the last: a name the new set still holds is not taken.
    for (auto at = moved.rbegin(); at != moved.rend(); ++at)
        if (!move_name(at->second, at->first) && out)
            tell_about(out, at->second,
                       "kept of the earlier set, and cannot be given its name " + shown(at->first) +
                           " again: " + reason_of(errno));
}

std::optional<report_line> keep_aside(const earlier_set& earlier, earlier_kept& kept)
{
    for (const std::string& name : earlier.kept)
        kept.moved.emplace_back(name, kept_name_of(name));
    for (const earlier_file& file : earlier.files) {
        const std::string aside = kept_name_of(file.name);
        if (std::find(earlier.kept.begin(), earlier.kept.end(), file.name) != earlier.kept.end()) {
            if (!remove_name(file.name)) // the interrupted split's own, which it did not finish
                return error_about(file.name, errno);
            continue;
        }
        if (!move_name(file.name, aside))
            return message_about(file.name, "cannot be kept aside as " + shown(aside) +
                                                " until the new set is whole: " + reason_of(errno));
        kept.moved.emplace_back(file.name, aside);
    }
    return std::nullopt;
}

std::optional<report_line> forget_kept(earlier_kept& kept)
{
    kept.forgotten = true;
    for (const auto& [name, aside] : kept.moved)
        if (!remove_name(aside))
            return error_about(aside, errno);
    return std::nullopt;
}
