#include "piece_set.h"

#include "file_system.h"
#include "report.h"
#include "neighbours.h"
#include "piece_names.h"
#include "sum_list.h"
#include "parallel.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::int32_t most_pieces = std::numeric_limits<std::int32_t>::max();

std::string bytes(const std::uintmax_t size) { return std::to_string(size) + " bytes"; }

// Said when piece 1 is missing and PREFIX ends like a piece's name
// (part0001.pvx), a common slip for the prefix (part); empty otherwise.
std::string prefix_hint(const std::string& prefix)
{
    const std::string extension = ".pvx";
    if (prefix.size() < extension.size() ||
        prefix.compare(prefix.size() - extension.size(), extension.size(), extension) != 0)
        return "";
    const std::size_t number_end = prefix.size() - extension.size();
    std::size_t number_start = number_end;
    while (number_start > 0 && prefix[number_start - 1] >= '0' && prefix[number_start - 1] <= '9')
        --number_start;
    if (number_end - number_start >= 4)
        return "; PREFIX is the name before the number: try '" + shown(prefix.substr(0, number_start)) + "'";
    return "; PREFIX is the start of the names, before the number and .pvx";
}

// What a look for a piece found.
enum found { found_file, found_nothing, found_broken };

// Looks name up in the set's folder. found_nothing only when no such name is
// there at all: a symbolic link to nothing, or a loop of them, is a piece
// that is there and broken (errno tells how), never a missing one.
found find_piece(const Set& set, const std::string& name, file_facts& facts)
{
    if (look_up(set.pieces_folder, name, facts))
        return found_file;
    const int error = errno;
    if (error == ENOENT && !name_exists(set.pieces_folder, name))
        return found_nothing;
    errno = error;
    return found_broken;
}

// What find_piece found for one piece, and the errno it left.
struct piece_look {
    found look = found_nothing;
    file_facts facts;
    int error = 0;
};

// The name piece number of set is opened by: as the folder spells it.
std::string name_in_folder(const Set& set, const std::int32_t number)
{
    const auto spelled = set.spelled.find(number);
    return spelled != set.spelled.end() ? spelled->second : name_of_piece(set.prefix, number);
}

// Notes in set.spelled each piece of numbers 1 to last that names (the
// folder's) list in another letters' case alone, where the folder finds it
// by the set's name too: it folds case.
void note_spellings(Set& set, const std::vector<std::string>& names, const std::int32_t last)
{
    const std::string base = file_name_of(set.prefix);
    const std::string folder_part = set.prefix.substr(0, set.prefix.size() - base.size());
    std::vector<std::int32_t> own;
    std::vector<std::pair<std::int32_t, std::string>> other_case;
    for (const std::string& name : names) {
        if (const std::int32_t number = number_of_piece(base, name); number > 0)
            own.push_back(number);
        else if (const std::int32_t in_any_case = number_of_piece_in_any_case(base, name);
                 in_any_case > 0 && in_any_case <= last)
            other_case.emplace_back(in_any_case, name);
    }
    std::sort(own.begin(), own.end());
    file_facts facts;
    for (const auto& [number, name] : other_case)
        if (!std::binary_search(own.begin(), own.end(), number) &&
            look_up(set.pieces_folder, name_of_piece(set.prefix, number), facts))
            set.spelled.emplace(number, folder_part + name);
}

piece_look look_up_piece(const Set& set, const std::int32_t number)
{
    piece_look at;
    at.look = find_piece(set, name_in_folder(set, number), at.facts);
    at.error = errno;
    return at;
}

// Why name, which find_piece found broken, cannot be had.
set_refusal broken(const std::string& name, const int error)
{
    return {name, error == ENOENT ? "a symbolic link to nothing" : reason_of(error)};
}

// The ways out of a set that sizes cannot tell from an earlier split's
// left-overs, for a set that would end at piece last.
std::string remedies(const Set& set, const std::int32_t last)
{
    const std::string pieces =
        last == 1 ? name_of_piece(set.prefix, 1) + " alone" : "pieces 1 to " + std::to_string(last);
    return "which sizes alone cannot tell apart. Give the list of sums made where the pieces were made (--sums), "
           "or --count " +
           std::to_string(last) + " if the set is " + pieces + ", or remove the pieces after it";
}

void add_piece(Set& set, const std::string& name, const file_facts& facts, const bool missing)
{
    Piece piece;
    piece.name = name;
    piece.facts = facts;
    piece.missing = missing;
    set.pieces.push_back(std::move(piece));
    if (!missing) {
        set.total += facts.size;
        set.numbered_files.emplace_back(facts.identity, static_cast<std::int32_t>(set.pieces.size()));
    }
}

// The pieces after the set, up to the first number with no name, left out.
void leave_out_what_follows(Set& set)
{
    file_facts facts;
    for (auto number = static_cast<std::int32_t>(set.pieces.size());
         number < most_pieces && look_up(set.pieces_folder, name_of_piece(set.prefix, number + 1), facts); ++number) {
        ++set.left_over;
        set.numbered_files.emplace_back(facts.identity, number + 1);
    }
}

// A piece of the prefix found in its folder by its name.
struct named_piece {
    std::int32_t number = 0;
    piece_look at;
};

// Every piece of the prefix in the set's folder, by its name, in order of
// their numbers, each looked up (on every core: a set of many small pieces is
// mostly its look-ups); names is all the folder holds. False, having said
// why, where the folder cannot be read.
bool find_named_pieces(Set& set, std::vector<std::string>& names, std::vector<named_piece>& found, set_refusal& why)
{
    const std::string folder_name = folder_of(set.prefix);
    if (!names_in(set.pieces_folder, folder_name, names)) {
        why = {folder_name, reason_of(errno) + ": which pieces of " + shown(set.prefix) +
                                " it holds cannot be known, nor whether the set is whole"};
        return false;
    }
    const std::string base = file_name_of(set.prefix);
    std::vector<std::pair<std::int32_t, std::string>> other_case; // names of pieces in other letters' case
    for (const std::string& name : names) {
        if (const std::int32_t number = number_of_piece(base, name); number > 0)
            found.push_back({number, {}});
        else if (const std::int32_t in_any_case = number_of_piece_in_any_case(base, name); in_any_case > 0)
            other_case.emplace_back(in_any_case, name);
    }
    // A folder that folds case finds a piece by the set's name of it, which
    // it does not list; one that does not fold finds nothing there. (The same
    // file may have other numbers under other names on FUSE: no identity tells.)
    const std::string folder_part = set.prefix.substr(0, set.prefix.size() - base.size());
    for (const auto& [number, name] : other_case) {
        if (std::any_of(found.begin(), found.end(), [n = number](const named_piece& p) { return p.number == n; }))
            continue; // the set's own name is there too: another file, whose name differs in case
        file_facts as_the_set_names_it;
        if (look_up(set.pieces_folder, name_of_piece(set.prefix, number), as_the_set_names_it)) {
            found.push_back({number, {}});
            set.spelled.emplace(number, folder_part + name);
            continue;
        }
        why = {folder_part + name, "its name differs from " + shown(name_of_piece(set.prefix, number)) +
                                       "'s in case alone, which this folder tells apart. Give the pieces' names one "
                                       "case, and PREFIX in it, or give the list of sums (--sums)"};
        return false;
    }
    std::sort(found.begin(), found.end(),
              [](const named_piece& a, const named_piece& b) { return a.number < b.number; });
    look_ups_in_parallel(found.size(),
                         [&](const std::size_t index) { found[index].at = look_up_piece(set, found[index].number); });
    // A name gone since the folder was read is no piece.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const named_piece& piece) { return piece.at.look == found_nothing; }),
                found.end());
    return true;
}

// The look of piece number among found; nullptr where it is not there.
const piece_look* look_of(const std::vector<named_piece>& found, const std::int32_t number)
{
    const auto at = std::lower_bound(found.begin(), found.end(), number,
                                     [](const named_piece& piece, const std::int32_t n) { return piece.number < n; });
    return at != found.end() && at->number == number ? &at->at : nullptr;
}

// The pieces named, first to last: "A", or "A to B".
std::string run_of_pieces(const std::string& prefix, const std::int32_t first, const std::int32_t last)
{
    return shown_run(name_of_piece(prefix, first), name_of_piece(prefix, last));
}

// False, having said which pieces are missing and which follow them, where
// the numbers found leave a gap before the last of them.
bool has_no_gap(const Set& set, const std::vector<named_piece>& found, set_refusal& why)
{
    if (found.empty() || static_cast<std::size_t>(found.back().number) == found.size())
        return true;
    constexpr std::size_t runs_named_at_most = 4;
    std::string missing;
    std::size_t runs = 0;
    std::int32_t after_gap = 0; // the first piece found past the first gap
    std::int32_t before = 0;
    for (const named_piece& piece : found) {
        if (piece.number > before + 1) {
            after_gap = after_gap == 0 ? piece.number : after_gap;
            if (runs < runs_named_at_most)
                missing += (runs == 0 ? "" : ", ") + run_of_pieces(set.prefix, before + 1, piece.number - 1);
            ++runs;
        }
        before = piece.number;
    }
    if (runs > runs_named_at_most)
        missing += " and " + std::to_string(runs - runs_named_at_most) + " more runs";
    const bool one_follows = after_gap == found.back().number;
    why = {
        "",
        missing + ": missing, though " + run_of_pieces(set.prefix, after_gap, found.back().number) +
            (one_follows ? " follows" : " follow") +
            ": pieces of the set are lost, or pieces of an earlier split lie after a gap, which sizes alone cannot "
            "tell apart. Fetch the missing pieces, or give the list of sums made where the pieces were made (--sums)"};
    return false;
}

// Where the piece size of a set by sizes comes from.
enum size_source {
    size_given,    // -s
    size_alone,    // a set of one piece: none to hold
    size_of_first, // a set of two: piece 1's
    size_agreed,   // the size two pieces next to each other share, 1 and 2, or 2 and 3
};

// The size the pieces agree on: pieces 1 and 2, or else 2 and 3, or 1 and 3,
// so that a piece 1 or 2 that grew is not taken for the size, nor the piece
// before it for one cut short, where others tell it; else piece 1's, as the
// splitter sets it.
size_source piece_size_of(const std::uintmax_t given, const std::vector<named_piece>& found, const std::int32_t end,
                          std::uintmax_t& size)
{
    const auto size_of = [&found](const std::int32_t number, std::uintmax_t& got) {
        const piece_look* at = look_of(found, number);
        got = at != nullptr && at->look == found_file ? at->facts.size : 0;
        return at != nullptr && at->look == found_file && at->facts.regular;
    };
    size = given;
    if (size > 0)
        return size_given;
    std::uintmax_t first = 0;
    std::uintmax_t second = 0;
    std::uintmax_t third = 0;
    const bool first_there = size_of(1, first); // where it is not, the walk names it first
    size = first;
    if (end == 1 || !first_there)
        return size_alone;
    if (!size_of(2, second))
        return size_of_first; // the walk names piece 2 for what it is
    if (first == second)
        return size_agreed;
    if (end == 2)
        return size_of_first;
    if (!size_of(3, third))
        return size_of_first;
    if (second == third) {
        size = second;
        return size_agreed;
    }
    return first == third ? size_agreed : size_of_first;
}

// Why piece number, of got bytes, is longer than size, the piece size that source gives.
set_refusal longer(const Set& set, const std::int32_t number, const std::uintmax_t got, const std::uintmax_t size,
                   const size_source source, const std::uintmax_t first_size)
{
    const std::string name = name_of_piece(set.prefix, number);
    const std::string first = shown(name_of_piece(set.prefix, 1));
    if (number == 1 && source == size_agreed) {
        return {name, bytes(got) + ", longer than " + shown(name_of_piece(set.prefix, 2)) + ", " + bytes(size) +
                          ": a piece that grew, or a set of one piece in front of an earlier split's, which "
                          "sizes alone cannot tell apart. Give the list of sums made where the pieces were made "
                          "(--sums), or fetch " +
                          first + " again"};
    }
    if (number == 2 && source == size_of_first) {
        return {name, bytes(got) + ", longer than " + first + ", " + bytes(first_size) +
                          ", which sets the piece size: " + first +
                          " cut short, or a set of one piece in front of an earlier split's, " + remedies(set, 1)};
    }
    return {name, bytes(got) + ", longer than the piece size " + std::to_string(size)};
}

// Notes the pieces found past the set's end: each is one that OUTPUT may not
// be, and those that follow it without a gap are left out.
void note_found_after(Set& set, const std::vector<named_piece>& found, const std::int32_t end)
{
    std::int32_t next = end + 1;
    for (const named_piece& piece : found) {
        if (piece.number <= end)
            continue;
        set.numbered_files.emplace_back(piece.at.facts.identity, piece.number);
        if (piece.number == next) {
            ++set.left_over;
            ++next;
        }
    }
}

// Whether the pieces found from number first on, read as another set's
// pieces 1, 2, ... (part10001.pvx on, as part1's), are a whole set by their
// sizes: each of the first one's size but the last, which is shorter, or
// one piece alone. Only the other set's names of four digits are ours in a
// run; past them it is not read.
bool whole_by_sizes_from(const std::vector<named_piece>& found, const std::int32_t first)
{
    const piece_look* one = look_of(found, first);
    if (one == nullptr || one->look != found_file)
        return false;
    for (std::int32_t next = first + 1; next < first + 9999; ++next) {
        const piece_look* at = look_of(found, next);
        if (at == nullptr)
            return next == first + 1; // one piece alone; else the last before was full: no end
        if (at->look != found_file || at->facts.size > one->facts.size)
            return false;
        if (at->facts.size < one->facts.size)
            return look_of(found, next + 1) == nullptr;
    }
    return false;
}

// Why the set, whose folder holds names, is refused where another set there
// may bear the names of its pieces (part10001.pvx is piece 1 of part1 and
// piece 10001 of part); false where none may.
bool shares_names(const Set& set, std::vector<std::string>& names, const std::vector<named_piece>& found,
                  const bool counted, set_refusal& why)
{
    const auto last = static_cast<std::int32_t>(set.pieces.size());
    if (prefixes_sharing_names(set.prefix, last).empty())
        return false;
    // A full piece is followed by its own set's next, unless the pieces from
    // that next on are a whole set by their sizes too: then sizes alone
    // cannot tell which set they are of, but --count can, which says where
    // this set ends.
    neighbour_sets around = neighbours_of(set.prefix, std::move(names), [&](const std::int32_t number) {
        const piece_look* at = look_of(found, number);
        return at != nullptr && at->look == found_file && at->facts.size == set.piece_size &&
               (counted || !whole_by_sizes_from(found, number + 1));
    });
    const auto claimed = first_claimed(around, last);
    if (!claimed)
        return false;
    const std::string name = name_of_piece(set.prefix, claimed->first);
    // Where a longer prefix's set may start among this one's pieces, by sizes
    // alone, --count can say where this one ends; its list, never.
    const std::string& shown_by = claimed->second.shown_by;
    const bool by_a_list = shown_by.size() > 7 && shown_by.compare(shown_by.size() - 7, 7, ".sha256") == 0;
    const bool longer = claimed->second.prefix.size() > set.prefix.size() && !by_a_list;
    const std::string count_hint = longer
                                       ? ", --count " + std::to_string(last) + " if the set is " +
                                             shown(file_name_of(set.prefix)) + "'s pieces 1 to " + std::to_string(last)
                                       : "";
    why = {name, "piece " + std::to_string(claimed->first) + " of " + shown(file_name_of(set.prefix)) + ", and " +
                     claim_words(claimed->second, shown) +
                     ": which set it is of, names alone cannot tell. Give the list of sums made where the pieces "
                     "were made (--sums)" +
                     count_hint + ", or keep each set in a folder of its own"};
    return true;
}

// By the splitter's rule, over every piece of the prefix in its folder: no
// gap in their numbers; every piece at the piece size (-s, or what the
// pieces agree on) but the last, which is shorter; nothing after it. With
// --count, the set is pieces 1 to count, and those after it are left out.
// Whether piece number of set, named name, as at tells of it, is a piece
// at all: there, a regular file, and looked up. False, with why, where not.
bool is_a_piece(const Set& set, const std::string& name, const piece_look* at, const std::int32_t number,
                set_refusal& why)
{
    if (at == nullptr && number == 1)
        why = {name, "no such piece: the set has no first piece" + prefix_hint(set.prefix)};
    else if (at == nullptr)
        why = {name, "missing after the full piece " + shown(set.pieces.back().name) + ": a piece of the set is lost"};
    else if (at->look == found_broken)
        why = broken(name, at->error);
    else if (!at->facts.regular)
        why = {name, "not a regular file"};
    else
        return true;
    return false;
}

// Why piece number of set, of got bytes, short of the piece size, is no
// last piece: another follows it, or --count (count, where not 0) says the set goes on.
set_refusal short_before_its_end(const Set& set, const std::int32_t number, const std::uintmax_t got,
                                 const std::uintmax_t size, const std::int32_t count)
{
    const std::string name = name_of_piece(set.prefix, number);
    const std::string why_last =
        got == 0 ? "empty, so the last piece"
                 : bytes(got) + ", short of the piece size " + std::to_string(size) + ", so the last piece";
    if (count > 0)
        return {name, why_last + "; but --count " + std::to_string(count) + " says the set goes on to " +
                          shown(name_of_piece(set.prefix, count))};
    return {name, why_last + "; but " + shown(name_of_piece(set.prefix, number + 1)) +
                      " follows: a piece cut short, or pieces of an earlier split after the set, " +
                      remedies(set, number)};
}

// Where a set by sizes is refused though another set there may bear names
// among its pieces (part1's, from part10001.pvx on), the refusal names both
// readings instead: the other set is what sizes alone cannot rule out.
void name_both_readings(const Set& set, std::vector<std::string>& names, const std::vector<named_piece>& found,
                        const bool counted, set_refusal& why)
{
    Set all_found; // the pieces as far as they are found, at piece 1's size
    all_found.prefix = set.prefix;
    const piece_look* first = look_of(found, 1);
    all_found.piece_size = first != nullptr ? first->facts.size : 0;
    all_found.pieces.resize(static_cast<std::size_t>(found.back().number));
    set_refusal claimed;
    if (shares_names(all_found, names, found, counted, claimed))
        why = claimed;
}

std::optional<Set> walk_by_sizes(const set_request& request, Set set, std::vector<std::string>& names,
                                 const std::vector<named_piece>& found, set_refusal& why);

std::optional<Set> find_set_by_sizes(const set_request& request, Set set, set_refusal& why)
{
    std::vector<std::string> names;
    std::vector<named_piece> found;
    if (!find_named_pieces(set, names, found, why))
        return std::nullopt;
    if (found.empty()) {
        why = {name_of_piece(set.prefix, 1), "no such piece: the set has no first piece" + prefix_hint(set.prefix)};
        return std::nullopt;
    }
    std::optional<Set> walked = walk_by_sizes(request, set, names, found, why);
    if (!walked && !names.empty())
        name_both_readings(set, names, found, request.count > 0, why);
    return walked;
}

// By the splitter's rule, over the pieces found: see find_set_by_sizes.
std::optional<Set> walk_by_sizes(const set_request& request, Set set, std::vector<std::string>& names,
                                 const std::vector<named_piece>& found, set_refusal& why)
{
    const bool counted = request.count > 0;
    if (!counted && !has_no_gap(set, found, why))
        return std::nullopt;
    const std::int32_t end = counted ? request.count : found.back().number;
    std::uintmax_t size = 0;
    const size_source source = piece_size_of(request.piece_size, found, end, size);
    std::uintmax_t first_size = 0;
    for (std::int32_t number = 1;; ++number) {
        const std::string name = name_in_folder(set, number);
        const piece_look* at = look_of(found, number);
        if (!is_a_piece(set, name, at, number, why))
            return std::nullopt;
        const std::uintmax_t got = at->facts.size;
        first_size = number == 1 ? got : first_size;
        if (source == size_alone) { // one piece, whatever its size
            add_piece(set, name, at->facts, false);
            break;
        }
        if (got > size) {
            why = longer(set, number, got, size, source, first_size);
            return std::nullopt;
        }
        add_piece(set, name, at->facts, false);
        const bool full = got == size && size > 0;
        if (full && number < end)
            continue;
        if (full && counted) {
            why = {name, "a full piece of " + bytes(size) + ", but a split's last piece is shorter: --count " +
                             std::to_string(end) + " leaves out the set's last piece"};
            return std::nullopt;
        }
        if (full && number == most_pieces) {
            why = {name, "the last number a piece can have is full"};
            return std::nullopt;
        }
        if (full) {
            why = {name_of_piece(set.prefix, number + 1),
                   "missing after the full piece " + shown(name) + ": a piece of the set is lost"};
            return std::nullopt;
        }
        if (number == end)
            break;
        why = short_before_its_end(set, number, got, size, counted ? end : 0);
        return std::nullopt;
    }
    set.piece_size = source == size_alone ? set.pieces.front().facts.size : size;
    if (shares_names(set, names, found, counted, why))
        return std::nullopt;
    note_found_after(set, found, static_cast<std::int32_t>(set.pieces.size()));
    return set;
}

// Reads the list into reading: from a file, a pipe, or standard input (-),
// as sha256sum -c reads it, a block at a time, stopping at the first line
// that is refused; the list beside the pieces, which no one named, from a
// regular file alone. False, having said why, when it cannot be read or is
// refused.
bool read_list(const std::string& list, const bool beside, list_reading& reading, file_facts& facts, set_refusal& why)
{
    const bool standard_input = list == "-";
    // A FIFO with no writer is read at once, as empty: never waited for.
    std::FILE* file = standard_input ? raw_standard_input(facts) : open_input_without_waiting(list, facts);
    if (file == nullptr) {
        why = {standard_input ? "standard input" : list, reason_of(errno)};
        return false;
    }
    const input_closer closing{standard_input ? nullptr : file};
    // The list found beside the pieces is a file: a FIFO put there would hold the command for as long as its writer.
    if (beside && !facts.regular) {
        why = {list, "not a regular file"};
        return false;
    }
    char block[65536];
    list_fault fault = list_whole;
    std::size_t n = 0;
    while (fault == list_whole && (n = std::fread(block, 1, sizeof block, file)) > 0)
        fault = take_list_text(reading, block, n);
    if (fault == list_whole && std::ferror(file) != 0) {
        why = {list, reason_of(errno)};
        return false;
    }
    if (fault == list_whole)
        fault = end_list_text(reading);
    const std::string line = (standard_input ? "standard input" : list) + ":" + std::to_string(reading.line_number);
    if (fault == not_a_line) {
        why = {line, reading.refused_as.empty() ? "not a line of a list of SHA-256 sums" : reading.refused_as};
        return false;
    }
    if (fault == line_too_long) {
        why = {line, "longer than any line of a list of SHA-256 sums"};
        return false;
    }
    if (reading.sums.empty()) {
        why = {list, "lists no piece"};
        return false;
    }
    return true;
}

// What the folder parts of a list's names were found to be: the pieces'
// folder or not, each looked at once, and that folder only once one is.
struct folder_parts {
    std::optional<file_identity> pieces_folder;
    std::map<std::string, bool> leads_there;
};

// Whether folder_name, as a line gives it, leads to the set's folder: from
// the working folder, as sha256sum -c reads it, or from the list's own folder.
bool leads_to(const Set& set, const std::string& folder_name, folder_parts& parts)
{
    file_facts facts;
    if (!parts.pieces_folder)
        parts.pieces_folder = look_up(folder_of(set.prefix), facts) ? facts.identity : file_identity{};
    if (look_up(folder_name, facts) && facts.identity == *parts.pieces_folder)
        return true;
    return std::filesystem::path(folder_name).is_relative() &&
           look_up(folder_of(set.list) + "/" + folder_name, facts) && facts.identity == *parts.pieces_folder;
}

// The number of the piece of the set that a line's name is: a bare name of
// one, as a list beside the pieces gives it, or one with a folder part that
// leads to the pieces' folder (the file, not the text, decides); 0 when it is
// none.
std::int32_t number_named(const Set& set, const std::string& name, folder_parts& parts)
{
    const std::string own_name = file_name_of(name);
    const std::int32_t number = number_of_piece(file_name_of(set.prefix), own_name);
    if (number == 0 || own_name == name)
        return number;
    const auto [at, fresh] = parts.leads_there.emplace(folder_of(name), false);
    if (fresh)
        at->second = leads_to(set, at->first, parts);
    return at->second ? number : 0;
}

// The number of the piece that each line names; nothing, having said why,
// unless the lines name pieces 1 to n of the prefix, each once, in any order.
std::optional<std::vector<std::int32_t>> numbers_of_lines(const Set& set, const std::vector<listed_sum>& sums,
                                                          set_refusal& why)
{
    const std::string list = set.list;
    folder_parts parts;
    if (sums.size() >= static_cast<std::size_t>(most_pieces)) {
        why = {list, "lists more pieces than a set can have"};
        return std::nullopt;
    }
    std::vector<std::int32_t> numbers(sums.size());
    std::vector<std::size_t> line_of(sums.size() + 1); // of each number from 1 to n; 0 while no line names it
    std::size_t beyond = 0;                            // the first line that names a number past n, if any
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const std::string at = list + ":" + std::to_string(i + 1);
        const std::int32_t number = number_named(set, sums[i].name, parts);
        if (number == 0) {
            why = {at, "names " + shown(sums[i].name) + ", which is no piece of " +
                           shown(set.prefix.empty() ? "the empty prefix" : set.prefix) + ": a list of another set?"};
            return std::nullopt;
        }
        numbers[i] = number;
        if (static_cast<std::size_t>(number) > sums.size()) {
            beyond = beyond == 0 ? i + 1 : beyond;
            continue;
        }
        std::size_t& first = line_of[static_cast<std::size_t>(number)];
        if (first != 0) {
            why = {at, "names " + shown(sums[i].name) + " again, as line " + std::to_string(first) + " does"};
            return std::nullopt;
        }
        first = i + 1;
    }
    if (beyond != 0) {
        std::size_t unnamed = 1;
        while (line_of[unnamed] != 0)
            ++unnamed;
        why = {list + ":" + std::to_string(beyond),
               "names " + shown(sums[beyond - 1].name) + ", but no line names " +
                   shown(name_of_piece(set.prefix, static_cast<std::int32_t>(unnamed))) +
                   ": a list with lines lost, or of another set"};
        return std::nullopt;
    }
    return numbers;
}

// Whether piece's bytes, as they are now, sum to its listed sum; false too
// where they cannot be read, which the check of every piece then tells.
bool is_as_listed(const Set& set, const Piece& piece)
{
    std::vector<unsigned char> buffer(sum_buffer_size);
    const file_sum now = sum_of_file(set.pieces_folder, piece.name, piece.facts, buffer);
    return now.summed.error == 0 && !now.changed && now.summed.sum == piece.listed;
}

// Whether the listed pieces of set hold together as a split, each at its
// size: piece_size where given (not 0), or the one most of them before the
// last hold, which set.piece_size then is; size_known tells whether it is
// known for certain. False, with why, where they do not.
bool sizes_hold(const std::uintmax_t piece_size, Set& set, bool& size_known, set_refusal& why)
{
    // A size given must be the listed pieces' own: every one but the last
    // holds it, and the last no more.
    for (std::size_t i = 0; piece_size > 0 && i < set.pieces.size(); ++i) {
        const Piece& piece = set.pieces[i];
        const bool last = i + 1 == set.pieces.size();
        if (!piece.missing && (last ? piece.facts.size > piece_size : piece.facts.size != piece_size)) {
            why = {piece.name, bytes(piece.facts.size) + ", not the " + std::to_string(piece_size) +
                                   " that -s gives; " + shown(set.list) +
                                   " lists the set as it was split: leave -s out, or give the size it was "
                                   "split with"};
            return false;
        }
    }
    // The size is -s, or the one most of the pieces before the last hold;
    // it is known for certain only so, and then the last piece must be shorter.
    std::map<std::uintmax_t, std::size_t> sizes;
    for (std::size_t i = 0; i + 1 < set.pieces.size(); ++i)
        if (!set.pieces[i].missing)
            ++sizes[set.pieces[i].facts.size];
    size_known = piece_size > 0 || !sizes.empty();
    set.piece_size = piece_size;
    std::size_t most = 0;
    for (const auto& [size, pieces] : sizes) {
        if (piece_size == 0 && pieces >= most) {
            set.piece_size = size;
            most = pieces;
        }
    }
    if (!size_known && !set.pieces.back().missing)
        set.piece_size = set.pieces.back().facts.size; // one piece: its own size
    // The pieces as listed hold together as a split: a piece at another size
    // is a damaged one, or the list is of no one split (made by hand over the
    // pieces of two); its bytes tell which.
    for (std::size_t i = 0; size_known && i + 1 < set.pieces.size(); ++i) {
        const Piece& piece = set.pieces[i];
        if (!piece.missing && piece.facts.size != set.piece_size && is_as_listed(set, piece)) {
            why = {set.list, "lists " + shown(piece.name) + ", " + bytes(piece.facts.size) +
                                 (piece.facts.size < set.piece_size ? ", short of" : ", longer than") +
                                 " the piece size " + std::to_string(set.piece_size) +
                                 ", with pieces after it, which no split makes: a list of the pieces of "
                                 "more than one split; --make-sums -f where the pieces were made writes a "
                                 "new one"};
            return false;
        }
    }
    return true;
}

// Whether the last listed piece of set is short of the piece size, as a
// split's last piece always is (or, where no size is known, of the piece
// after it beside the set). False, with why, where it is not.
bool last_is_short(const Set& set, const bool size_known, set_refusal& why)
{
    // A full last piece is a damaged one, or the list has lost its last lines:
    // its bytes tell which. Where the list gives no size (one line), the piece
    // after it beside the set does: a last piece as long as it is full.
    const Piece& last = set.pieces.back();
    file_facts next;
    const std::string next_name = name_of_piece(set.prefix, static_cast<std::int32_t>(set.pieces.size() + 1));
    const bool next_there =
        !size_known && look_up(set.pieces_folder, next_name, next) && next.regular && next.size <= last.facts.size;
    if (!last.missing && (next_there || (size_known && set.piece_size > 0 && last.facts.size >= set.piece_size)) &&
        is_as_listed(set, last)) {
        const std::string full_because =
            next_there ? ", is as long as " + shown(next_name) + " beside it, " + bytes(next.size) +
                             (next.size < last.facts.size ? ", or longer" : "") + ", so a full one"
            : last.facts.size == set.piece_size
                ? ", is a full one of " + bytes(set.piece_size)
                : ", " + bytes(last.facts.size) + ", is longer than the piece size " + std::to_string(set.piece_size);
        why = {set.list, "its last piece, " + shown(last.name) + full_because +
                             ", which a split's last piece never is: the list has lost its last lines, or is "
                             "another set's"};
        return false;
    }
    return true;
}

// The set of the pieces that listed gives the sums of, as set_of_listed makes it.
std::optional<Set> listed_set(const std::uintmax_t piece_size, Set set, const std::vector<sha256_sum>& listed,
                              set_refusal& why)
{
    // A folder that folds case may list a piece in another case: it is opened as listed.
    std::vector<std::string> names;
    const std::string base = file_name_of(set.prefix);
    if (names_in(set.pieces_folder, folder_of(set.prefix), names,
                 [&base](const std::string& own_name) { return may_name_a_neighbour(base, own_name); }))
        note_spellings(set, names, static_cast<std::int32_t>(listed.size()));
    // Looked up on every core, as a set of many small pieces is mostly its look-ups.
    std::vector<piece_look> looks(listed.size());
    look_ups_in_parallel(listed.size(), [&](const std::size_t index) {
        looks[index] = look_up_piece(set, static_cast<std::int32_t>(index + 1));
    });
    set.pieces.reserve(listed.size());
    set.numbered_files.reserve(listed.size());
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const std::string name = name_in_folder(set, static_cast<std::int32_t>(index + 1));
        const piece_look& at = looks[index];
        if (at.look == found_broken) {
            why = broken(name, at.error);
            return std::nullopt;
        }
        if (at.look == found_file && !at.facts.regular) {
            why = {name, "not a regular file"};
            return std::nullopt;
        }
        add_piece(set, name, at.facts, at.look == found_nothing);
        set.pieces.back().listed = listed[index];
    }
    bool size_known = false;
    if (!sizes_hold(piece_size, set, size_known, why) || !last_is_short(set, size_known, why))
        return std::nullopt;
    leave_out_what_follows(set);
    return set;
}

// By the list: the pieces it names, 1 to n, each there or missing.
std::optional<Set> find_set_by_list(const set_request& request, Set set, set_refusal& why)
{
    list_reading reading;
    if (!read_list(set.list, request.list.empty(), reading, set.list_facts, why))
        return std::nullopt;
    const std::optional<std::vector<std::int32_t>> numbers = numbers_of_lines(set, reading.sums, why);
    if (!numbers)
        return std::nullopt;
    const auto count = static_cast<std::int32_t>(reading.sums.size());
    if (request.count > 0 && request.count != count) {
        why = {set.list, "lists " + std::to_string(count) + " pieces, not the " + std::to_string(request.count) +
                             " that --count gives"};
        return std::nullopt;
    }
    std::vector<sha256_sum> listed(reading.sums.size());
    for (std::size_t i = 0; i < numbers->size(); ++i)
        listed[static_cast<std::size_t>((*numbers)[i] - 1)] = reading.sums[i].sum;
    return listed_set(request.piece_size, std::move(set), listed, why);
}

} // namespace

set_finding set_of_listed(const std::uintmax_t piece_size, Set set, const std::vector<sha256_sum>& listed)
{
    set_finding finding;
    finding.set = listed_set(piece_size, std::move(set), listed, finding.refusal);
    return finding;
}

set_finding find_set(const set_request& request)
{
    Set set;
    set.prefix = request.prefix;
    set.pieces_folder = folder_of_name(request.prefix);
    set.list = request.list;
    if (set.list.empty() && request.list_beside && name_exists(list_name(request.prefix)))
        set.list = list_name(request.prefix);
    set_finding finding;
    finding.set = set.list.empty() ? find_set_by_sizes(request, set, finding.refusal)
                                   : find_set_by_list(request, set, finding.refusal);
    return finding;
}

Set set_of_written(const std::string& prefix, const std::vector<Piece>& written)
{
    Set set;
    set.prefix = prefix;
    set.pieces_folder = folder_of_name(prefix);
    for (const Piece& piece : written) {
        add_piece(set, piece.name, piece.facts, false);
        set.pieces.back().listed = piece.listed;
    }
    // Every piece but the last holds the size it was cut with; one piece, its own.
    set.piece_size = set.pieces.empty() ? 0 : set.pieces.front().facts.size;
    return set;
}

std::optional<Set> said_if_refused(set_finding finding, const reporter& out)
{
    if (!finding.set) {
        const set_refusal& refusal = finding.refusal;
        if (refusal.about.empty())
            tell(out, refusal.reason);
        else
            tell_about(out, refusal.about, refusal.reason);
    }
    return std::move(finding.set);
}

std::vector<report_line> left_over_note(const Set& set, const std::int32_t count)
{
    if (set.left_over == 0)
        return {};
    const std::string first = shown(name_of_piece(set.prefix, static_cast<std::int32_t>(set.pieces.size() + 1)));
    const std::string last =
        shown(name_of_piece(set.prefix, static_cast<std::int32_t>(set.pieces.size()) + set.left_over));
    const std::string from = !set.list.empty() ? "not in " + shown(set.list)
                             : count > 0       ? "after --count " + std::to_string(count)
                                               : "from an earlier split";
    if (set.left_over == 1)
        return {message_about("", "left out 1 piece after the set, " + from + ": " + first)};
    return {message_about("", "left out " + std::to_string(set.left_over) + " pieces after the set, " + from + ": " +
                                  first + " to " + last)};
}

folder folder_for(const Set& set, const std::string& path)
{
    return folder_of(path) == folder_of(set.prefix) ? set.pieces_folder : folder{};
}

std::uint32_t mode_of(const Set& set)
{
    std::uint32_t mode = 0666;
    for (const Piece& piece : set.pieces)
        if (!piece.missing)
            mode &= piece.facts.mode;
    return mode;
}

std::vector<report_line> unknown_writers_note(const Set& set)
{
    for (const Piece& piece : set.pieces) {
        if (piece.missing)
            continue;
        if (writers_can_be_told(set.pieces_folder, piece.name))
            return {};
        return {message_about("", "writers could not be ruled out: no read lease can be had on " + shown(piece.name) +
                                      " (this user is not its owner, and has no CAP_LEASE, or its file system "
                                      "has none), so another program may be writing the pieces as they are read")};
    }
    return {};
}

std::vector<report_line> no_list_note(const Set& set)
{
    if (!set.list.empty())
        return {};
    return {message_about("", "no list of sums (" + shown(list_name(set.prefix)) +
                                  ") was found: the pieces' sizes were checked, not their bytes")};
}
