/*
 * Finds the recovery pieces beside a set and sorts out which can be used together. find_recovery
 * takes the numbers from recovery_numbers, looks each name up and reads its header; a piece that
 * fails stays in the result with its fault in words. pieces_of_set and commonest_identity then
 * pass over those with a fault. Only headers are read here: the payload is held to its length, not
 * to its sum.
 */
#include "recovery_pieces.h"

#include "digest.h"
#include "file_system.h"
#include "messages.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The header of the recovery piece name, looked up as facts; its fault in words where it has none.
recovery_piece read_recovery(const std::string& name, const file_facts& facts)
{
    recovery_piece piece;
    piece.name = name;
    piece.facts = facts;
    if (!facts.regular) {
        piece.fault = "not a regular file"; // never opened: a FIFO would wait for a writer
        return piece;
    }
    const read_only_file file = open_looked_up_for_reading(folder{}, name, facts);
    if (file.handle == -1) {
        piece.fault = reason_of(errno);
        return piece;
    }
    // Enough for all the fixed fields, and often the whole header; a shorter file leaves got
    // smaller, and header_size_of is told so.
    std::vector<unsigned char> bytes(recovery_header_start);
    std::size_t got = 0;
    if (!read_at(file, 0, bytes.data(), bytes.size(), got)) {
        piece.fault = reason_of(errno);
    } else if (const std::size_t size = header_size_of(bytes.data(), got, piece.fault); size > facts.size) {
        piece.fault = "cut short"; // what the header claims is held to the file before memory is had for it
    } else if (size > 0) {
        bytes.resize(size);
        // Only the part not yet read is fetched. The resize kept the first bytes, as no header is
        // shorter than 4096.
        if (size > got && !read_at(file, got, bytes.data() + got, size - got, got))
            piece.fault = reason_of(errno);
        else if (read_header(bytes, piece.header, piece.fault) && facts.size != size + piece.header.payload_size)
            piece.fault =
                facts.size < size + piece.header.payload_size ? "cut short" : "damaged: longer than it was made";
    }
    // Every path after a successful open comes through here, so a return added above would leave
    // the file open.
    close_read_only(file);
    return piece;
}

} // namespace

std::vector<std::int32_t> recovery_numbers(const std::string& prefix)
{
    std::vector<std::string> names;
    std::vector<std::int32_t> numbers;
    if (names_in(folder{}, folder_of(prefix), names))
        for (const std::string& own_name : names)
            if (const std::int32_t number = number_of_recovery(prefix, own_name); number > 0)
                numbers.push_back(number);
    // A folder gives names in no promised order; find_recovery stops at the first number too high,
    // and so needs them sorted.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::vector<recovery_piece> find_recovery(const std::string& prefix)
{
    std::vector<recovery_piece> found;
    for (const std::int32_t number : recovery_numbers(prefix)) {
        if (number > recovery_numbers_at_most)
            break;
        const std::string name = recovery_name(prefix, number);
        file_facts facts;
        if (!look_up(name, facts)) {
            // Kept at once, since name_exists may set errno anew.
            const int error = errno;
            // A piece that went away after the folder was read is passed over; one that is there
            // but cannot be looked up is reported.
            if (error != ENOENT && name_exists(name)) {
                recovery_piece unreadable;
                unreadable.name = name;
                unreadable.fault = reason_of(error);
                found.push_back(unreadable);
            }
            continue;
        }
        found.push_back(read_recovery(name, facts));
    }
    return found;
}

// The pointers lead into found, which must outlive them and not be changed meanwhile.
std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity)
{
    std::vector<const recovery_piece*> pieces;
    // Filled by the last test of the condition below, so a damaged piece or one of another set
    // never takes the place of a good copy.
    std::set<std::pair<code_field, std::uint32_t>> rows; // a copy of a row (of a point) rebuilds nothing more
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && piece.header.identity == identity &&
            rows.emplace(piece.header.field, point_of(piece.header)).second)
            pieces.push_back(&piece);
    // One code can use only those of one field: the field most of them have.
    const auto wide = std::count_if(pieces.begin(), pieces.end(), [](const recovery_piece* piece) {
        return piece->header.field == code_field::gf16;
    });
    // Needs more than half: 3 of 5 choose gf16, while 2 of 4 are a tie and choose gf8.
    const code_field field = 2 * static_cast<std::size_t>(wide) > pieces.size() ? code_field::gf16 : code_field::gf8;
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [field](const recovery_piece* piece) { return piece->header.field != field; }),
                 pieces.end());
    return pieces;
}

bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity)
{
    std::map<sha256_sum, std::size_t> counts;
    std::size_t most = 0;
    for (const recovery_piece& piece : found) {
        if (!piece.fault.empty())
            continue;
        const std::size_t count = ++counts[piece.header.identity];
        // Only a higher count replaces the choice, so in a tie the identity that got there first
        // stays: of A, B, B, A it is B. With no whole piece, identity is left as it was.
        if (count > most) {
            most = count;
            identity = piece.header.identity;
        }
    }
    return most > 0;
}

// The order must stay that of the set, because identity_of sums these one after another and the
// result is compared with the identity in the headers.
std::vector<sha256_sum> listed_of(const Set& set)
{
    std::vector<sha256_sum> sums;
    for (const Piece& piece : set.pieces)
        sums.push_back(piece.listed);
    return sums;
}
