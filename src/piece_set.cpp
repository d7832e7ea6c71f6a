#include "piece_set.h"

#include "digest.h"
#include "file_system.h"
#include "join_output.h"
#include "joiner.h"
#include "output.h"
#include "sums.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

Pieces pieces;

namespace {

// Said when piece 1 is missing and PREFIX ends like a piece's name
// (part0001.pvx), a common slip for the prefix (part); empty otherwise.
std::string prefix_hint()
{
    const std::string& prefix = options.prefix;
    const std::string extension = ".pvx";
    if (prefix.size() < extension.size() || prefix.compare(prefix.size() - extension.size(), extension.size(), extension) != 0)
        return "";
    const std::size_t number_end = prefix.size() - extension.size();
    std::size_t number_start = number_end;
    while (number_start > 0 && prefix[number_start - 1] >= '0' && prefix[number_start - 1] <= '9')
        --number_start;
    if (number_end - number_start >= 4)
        return "; PREFIX is the name before the number: try '" + prefix.substr(0, number_start) + "'";
    return "; PREFIX is the start of the names, before the number and .pvx";
}

// Looks piece number up. False when it cannot be had; absent is then true
// only when no such name is there at all: a symbolic link to nothing, or a
// loop of them, is a piece that is there and broken, never a missing one.
bool find_piece(const std::int32_t number, file_facts& facts, bool& absent)
{
    const std::string name = piece(number);
    absent = false;
    if (look_up(name, facts))
        return true;
    const int error = errno;
    absent = error == ENOENT && !name_exists(name);
    errno = error;
    return false;
}

// Why piece number, which find_piece could not have, is not there.
std::string why_not(const std::int32_t number)
{
    if (errno == ENOENT)
        return piece(number) + ": a symbolic link to nothing";
    return piece(number) + ": " + std::strerror(errno);
}

// Looks piece number of the set up: it must be there, a regular file, and
// no longer than the piece size.
bool look_up_piece(const std::int32_t number, file_facts& facts)
{
    const std::string name = piece(number);
    bool absent = false;
    if (!find_piece(number, facts, absent)) {
        if (absent && number == 1)
            complain(name + ": no such piece: the set has no first piece" + prefix_hint());
        else if (absent)
            complain(name + ": missing after the full piece " + piece(number - 1) + ": a piece of the set is lost");
        else
            complain(why_not(number));
        return false;
    }
    if (!facts.regular) {
        complain(name + ": not a regular file");
        return false;
    }
    if (facts.size > pieces.piece_size) {
        complain(name + ": " + std::to_string(facts.size) + " bytes, longer than the piece size " +
                 std::to_string(pieces.piece_size));
        return false;
    }
    pieces.seen.push_back(facts.identity);
    return true;
}

void add_to_set(const file_facts& facts)
{
    ++pieces.count;
    pieces.facts.push_back(facts);
    pieces.missing.push_back(0);
    pieces.total += facts.size;
}

// The pieces after the set, up to the first number with no name: an earlier
// split's, which are left out, only where each is older than every piece of
// the set and they end in a shorter piece, as a split does. Anything else is
// refused: a piece cut short in the middle, a wrong -s, or pieces out of
// place, which only a list can tell apart.
bool find_left_over()
{
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const file_facts& facts : pieces.facts)
        oldest = std::min(oldest, facts.modified);
    const std::string last = piece(pieces.count);
    const std::string remedies = "give the list of the pieces' sums (--sums), or -s with the size the set was split "
                                 "with, or remove the pieces of an older split";
    std::uintmax_t longest = 0;   // of the pieces after the set
    std::uintmax_t last_size = 0; // of the last of them
    for (std::int32_t number = pieces.count + 1; number > 0; ++number) {
        file_facts facts;
        bool absent = false;
        if (!find_piece(number, facts, absent)) {
            if (absent)
                break;
            std::string what = why_not(number);
            what += ", after the last piece of the set, " + last + "; ";
            what += remedies;
            complain(what);
            return false;
        }
        if (facts.modified >= oldest) {
            const std::uintmax_t size = pieces.facts.back().size;
            std::string why_last = "empty, so the last piece";
            if (size >= pieces.piece_size && size > 0)
                why_last = "the only piece of the set, as " + piece(2) + " is longer";
            else if (size > 0)
                why_last = std::to_string(size) + " bytes, short of the piece size " + std::to_string(pieces.piece_size) +
                           ", so the last piece";
            std::string what = last;
            what += ": " + why_last + "; but " + piece(number);
            what += " follows and is not older than the set: a piece cut short or out of place, a wrong -s, or a "
                    "newer split over an older one; ";
            what += remedies;
            complain(what);
            return false;
        }
        ++pieces.left_over;
        pieces.seen.push_back(facts.identity);
        longest = std::max(longest, facts.size);
        last_size = facts.size;
        if (number == std::numeric_limits<std::int32_t>::max())
            break;
    }
    // An earlier split ends as every split does, in a piece shorter than its
    // others (or empty); pieces that do not are the set's, out of place.
    if (pieces.left_over > 1 && last_size >= longest) {
        std::string what = piece(pieces.count + 1);
        what += " to " + piece(pieces.count + pieces.left_over);
        what += ": older than the set, but they do not end in a shorter piece, as an earlier split's pieces do: "
                "pieces out of place? ";
        what += remedies;
        complain(what);
        return false;
    }
    return true;
}

// By the splitter's rule: piece 1 sets the size unless -s does; then every
// piece of that size is followed by another, and the first shorter one is
// the last.
bool find_set_by_sizes()
{
    file_facts facts;
    // Without -s, no size bounds piece 1 until it sets one.
    pieces.piece_size = options.piece_size > 0 ? options.piece_size : std::numeric_limits<std::uintmax_t>::max();
    if (!look_up_piece(1, facts))
        return false;
    add_to_set(facts);
    std::uintmax_t last_size = facts.size;
    if (options.piece_size == 0) {
        pieces.piece_size = facts.size;
        // Piece 1 alone: an empty input, or a short input split in front of
        // older pieces, whose piece 2 is then longer than it.
        // A piece 2 that is lost while piece 3 is there is no such case.
        file_facts second;
        bool second_absent = false;
        const bool has_second = find_piece(2, second, second_absent);
        if (!has_second && !second_absent) {
            complain(why_not(2));
            return false;
        }
        const bool no_second = second_absent && !name_exists(piece(3));
        if (facts.size == 0 || no_second || (has_second && second.regular && second.size > facts.size))
            last_size = 0;
    }
    while (last_size == pieces.piece_size && last_size > 0) {
        if (pieces.count == std::numeric_limits<std::int32_t>::max()) {
            complain(piece(pieces.count) + ": the last number a piece can have is full");
            return false;
        }
        if (!look_up_piece(pieces.count + 1, facts))
            return false;
        add_to_set(facts);
        last_size = facts.size;
    }
    // Pieces of one split are written in order, so a piece of the set older
    // than piece 1 is an older split's, behind a newer piece 1 that no size
    // tells apart (shorter than its size, yet longer than the old piece 2).
    if (options.piece_size == 0) {
        for (std::int32_t number = 2; number <= pieces.count; ++number) {
            if (pieces.facts[static_cast<std::size_t>(number - 1)].modified < pieces.facts[0].modified) {
                complain(piece(number) + ": older than " + piece(1) +
                         ", which may be a newer split in front of an older set; give -s with the size the set was "
                         "split with, or the list of the pieces' sums (--sums)");
                return false;
            }
        }
    }
    return find_left_over();
}

// By the list: line k names piece k, and every piece it names must be there.
bool find_set_by_list()
{
    std::vector<listed_sum> lines;
    std::string error;
    if (!read_list(pieces.list, lines, error)) {
        complain(error);
        return false;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 1)) {
            complain(pieces.list + ": lists more pieces than a set can have");
            return false;
        }
        const auto number = static_cast<std::int32_t>(i + 1);
        const std::string expected = file_name_of(piece(number));
        if (lines[i].name != expected) {
            complain(pieces.list + ":" + std::to_string(number) + ": names " + lines[i].name + " where piece " +
                     std::to_string(number) + ", " + expected + ", belongs: a list of another set, or out of order");
            return false;
        }
        pieces.sums.push_back(lines[i].sum);
    }
    for (std::int32_t number = 1; number <= static_cast<std::int32_t>(lines.size()); ++number) {
        file_facts facts;
        bool absent = false;
        if (!find_piece(number, facts, absent) && !absent) {
            complain(why_not(number));
            return false;
        }
        if (!absent && !facts.regular) {
            complain(piece(number) + ": not a regular file");
            return false;
        }
        add_to_set(facts);
        pieces.missing.back() = absent ? 1 : 0;
        if (!absent)
            pieces.seen.push_back(facts.identity);
    }
    // A size given must be the listed pieces' own: every one but the last
    // holds it, and the last no more.
    for (std::size_t i = 0; options.piece_size > 0 && i < pieces.facts.size(); ++i) {
        const std::uintmax_t size = pieces.facts[i].size;
        const bool last = i + 1 == pieces.facts.size();
        if (pieces.missing[i] == 0 && (last ? size > options.piece_size : size != options.piece_size)) {
            complain(piece(static_cast<std::int32_t>(i + 1)) + ": " + std::to_string(size) + " bytes, not the " +
                     std::to_string(options.piece_size) + " that -s gives; " + pieces.list +
                     " lists the set as it was split: leave -s out, or give the size it was split with");
            return false;
        }
    }
    // The size is piece 1's, or where that is missing, the longest there.
    pieces.piece_size = options.piece_size;
    if (pieces.piece_size == 0 && pieces.missing[0] == 0)
        pieces.piece_size = pieces.facts[0].size;
    for (std::size_t i = 0; pieces.piece_size == 0 && i < pieces.facts.size(); ++i)
        pieces.piece_size = std::max(pieces.piece_size, pieces.facts[i].size);
    // What follows the listed pieces is no part of the set, whatever its times.
    file_facts facts;
    for (std::int32_t number = pieces.count + 1; number > 0 && look_up(piece(number), facts); ++number) {
        ++pieces.left_over;
        pieces.seen.push_back(facts.identity);
        if (number == std::numeric_limits<std::int32_t>::max())
            break;
    }
    return true;
}

// Sums piece index (from 0) of the set through buffer, as it is now; the
// reason it could not, or that it changed while it was read, in fault.
void sum_piece(const std::size_t index, std::vector<unsigned char>& buffer, sha256_sum& sum, std::string& fault)
{
    const std::string name = piece(static_cast<std::int32_t>(index + 1));
    const file_facts& looked_up = pieces.facts[index];
    std::FILE* input = open_looked_up_input(name);
    if (input == nullptr) {
        fault = name + ": " + std::strerror(errno);
        return;
    }
    std::uintmax_t got = 0;
    const bool summed = sum_of_range(input, 0, looked_up.size, buffer, sum, got);
    const int error = errno;
    // What was read is the piece looked up, unchanged, as in a join.
    file_facts after;
    const bool unchanged = summed && look_at(input, after) && is_as_looked_up(after, looked_up) && got == looked_up.size;
    std::fclose(input); // read-only: nothing to lose if closing fails
    if (!summed)
        fault = name + ": " + (error != 0 ? std::strerror(error) : "the digest library failed");
    else if (!unchanged)
        fault = name + ": changed while it was read";
}

// What is wrong with piece index (from 0), whose bytes sum to sum and number
// size, by the list; empty when it is what the list says.
std::string fault_of(const std::size_t index, const sha256_sum& sum, const std::uintmax_t size,
                     const std::map<sha256_sum, std::size_t>& listed)
{
    if (sum == pieces.sums[index])
        return "";
    const std::string name = piece(static_cast<std::int32_t>(index + 1));
    const auto other = listed.find(sum);
    if (other != listed.end())
        return name + ": holds the bytes of " + piece(static_cast<std::int32_t>(other->second + 1)) + ": out of place";
    const bool last = index + 1 == pieces.sums.size();
    if (!last && size < pieces.piece_size)
        return name + ": cut short: " + std::to_string(size) + " of " + std::to_string(pieces.piece_size) + " bytes";
    if (size > pieces.piece_size)
        return name + ": damaged: " + std::to_string(size) + " bytes, longer than the piece size " +
               std::to_string(pieces.piece_size);
    return name + ": damaged: its bytes are not the listed ones";
}

// Names each fault, and how many pieces need fetching again. False when there is any.
bool report(const std::vector<std::string>& faults)
{
    std::size_t bad = 0;
    for (const std::string& fault : faults) {
        if (fault.empty())
            continue;
        complain(fault);
        ++bad;
    }
    if (bad == 0)
        return true;
    complain(std::to_string(bad) + " of " + std::to_string(faults.size()) + " pieces are not as " + pieces.list +
             " lists them: fetch those again; the others are whole");
    return false;
}

std::map<sha256_sum, std::size_t> listed_sums()
{
    std::map<sha256_sum, std::size_t> listed;
    for (std::size_t i = 0; i < pieces.sums.size(); ++i)
        listed.emplace(pieces.sums[i], i);
    return listed;
}

} // namespace

bool is_as_looked_up(const file_facts& now, const file_facts& looked_up)
{
    return now.identity == looked_up.identity && now.size == looked_up.size && now.modified == looked_up.modified;
}

bool find_set()
{
    pieces.list = options.sums;
    if (pieces.list.empty() && !options.make_sums && name_exists(list_name(options.prefix)))
        pieces.list = list_name(options.prefix);
    return pieces.list.empty() ? find_set_by_sizes() : find_set_by_list();
}

void note_left_over()
{
    if (pieces.left_over == 0)
        return;
    const std::string first = piece(pieces.count + 1);
    const std::string from = pieces.list.empty() ? "from an earlier split" : "not in " + pieces.list;
    if (pieces.left_over == 1)
        complain("left out 1 piece after the set, " + from + ": " + first);
    else
        complain("left out " + std::to_string(pieces.left_over) + " pieces after the set, " + from + ": " + first +
                 " to " + piece(pieces.count + pieces.left_over));
}

bool print_summary()
{
    if (options.verbose)
        for (std::int32_t number = 1; number <= pieces.count; ++number)
            std::fprintf(stderr, "%s: %ju bytes\n", piece(number).c_str(), pieces.facts[static_cast<std::size_t>(number - 1)].size);
    std::printf("%d piece%s, %ju bytes, piece size %ju%s\n", pieces.count, pieces.count == 1 ? "" : "s", pieces.total,
                pieces.piece_size, pieces.list.empty() ? "" : (", each as " + pieces.list + " lists it").c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain(std::string("standard output: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool check_pieces()
{
    const std::map<sha256_sum, std::size_t> listed = listed_sums();
    std::vector<std::string> faults(pieces.sums.size());
    in_parallel(faults.size(), [&](const std::size_t index, std::vector<unsigned char>& buffer) {
        if (pieces.missing[index] != 0) {
            faults[index] = piece(static_cast<std::int32_t>(index + 1)) + ": missing";
            return;
        }
        sha256_sum sum{};
        sum_piece(index, buffer, sum, faults[index]);
        if (faults[index].empty())
            faults[index] = fault_of(index, sum, pieces.facts[index].size, listed);
    });
    return report(faults);
}

bool check_output(std::FILE* output)
{
    const std::map<sha256_sum, std::size_t> listed = listed_sums();
    std::vector<std::uintmax_t> offsets(pieces.facts.size());
    for (std::size_t i = 1; i < offsets.size(); ++i)
        offsets[i] = offsets[i - 1] + pieces.facts[i - 1].size;
    std::vector<std::string> faults(offsets.size());
    in_parallel(faults.size(), [&](const std::size_t index, std::vector<unsigned char>& buffer) {
        sha256_sum sum{};
        std::uintmax_t got = 0;
        const std::uintmax_t size = pieces.facts[index].size;
        if (!sum_of_range(output, offsets[index], size, buffer, sum, got) || got != size)
            faults[index] = options.output + ": cannot be read back: " + (errno != 0 ? std::strerror(errno) : "short");
        else
            faults[index] = fault_of(index, sum, size, listed);
    });
    return report(faults);
}

bool make_sums()
{
    const std::string name = list_name(options.prefix);
    output_target target;
    if (!output_is_allowed(name, target))
        return false;
    std::vector<sha256_sum> sums(pieces.facts.size());
    std::vector<std::string> faults(sums.size());
    in_parallel(sums.size(), [&](const std::size_t index, std::vector<unsigned char>& buffer) {
        sum_piece(index, buffer, sums[index], faults[index]);
    });
    for (const std::string& fault : faults) {
        if (!fault.empty()) {
            complain(fault);
            return false;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < sums.size(); ++i)
        text += list_line(sums[i], file_name_of(piece(static_cast<std::int32_t>(i + 1))));
    std::FILE* list = open_output(target);
    if (list == nullptr) {
        complain(name + ": " + std::strerror(errno));
        return false;
    }
    if (std::fwrite(text.data(), 1, text.size(), list) != text.size()) {
        complain(name + ": " + std::strerror(errno));
        abandon_output(list);
        return false;
    }
    if (!finish_output(list, options.force, options.sync)) {
        complain(name + ": " + std::strerror(errno));
        return false;
    }
    return true;
}
