#include "recovery_pieces.h"

#include "code_pass.h"
#include "digest.h"
#include "file_system.h"
#include "report.h"
#include "piece_names.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "stretch_sum.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// What a file of payload bytes holds of them, where it is not all: used where its stretches are whole.
std::string short_of(const std::uintmax_t size, const std::uint64_t payload)
{
    return size < payload ? "cut short" : size > payload ? "longer than it was made" : "";
}

// The header of the recovery piece name, looked up as facts, from file; its fault in words where it has none.
recovery_piece read_recovery(const std::string& name, const file_facts& facts, const read_only_file file)
{
    recovery_piece piece;
    piece.name = name;
    piece.facts = facts;
    std::vector<unsigned char> bytes(recovery_header_start);
    std::size_t got = 0;
    if (!read_at(file, 0, bytes.data(), bytes.size(), got)) {
        piece.fault = reason_of(errno);
    } else if (const std::size_t size = header_size_of(bytes.data(), got, piece.fault); size > facts.size) {
        piece.fault = "cut short in its header"; // what the header claims is held to the file before memory is had
    } else if (size > 0) {
        bytes.resize(size);
        if (size > got && !read_at(file, got, bytes.data() + got, size - got, got))
            piece.fault = reason_of(errno);
        else if (read_header(bytes, piece.header, piece.fault))
            piece.short_of = short_of(facts.size - size, piece.header.payload_size);
    }
    piece.header.stored = piece.header.payload_size;
    return piece;
}

// Opens the recovery file name, looked up as facts, to read; its fault in words where it cannot be.
read_only_file open_recovery(const std::string& name, const file_facts& facts, std::string& fault)
{
    if (!facts.regular) {
        fault = "not a regular file"; // never opened: a FIFO would wait for a writer
        return {};
    }
    const read_only_file file = open_looked_up_for_reading(folder{}, name, facts);
    if (file.handle == -1)
        fault = reason_of(errno);
    return file;
}

// The index of prefix, read whole: an entry of its own, and one for each of
// its rows (a recovery piece whose file holds no header of versions 1 to 3),
// added to found; numbers then holds the rows' numbers.
void read_index_of(const std::string& prefix, std::vector<recovery_piece>& found, std::vector<std::int32_t>& numbers)
{
    recovery_piece index;
    index.name = recovery_name(prefix, 0);
    index.is_index = true;
    if (!look_up(index.name, index.facts)) {
        if (errno != ENOENT && name_exists(index.name)) {
            index.fault = reason_of(errno);
            found.push_back(index);
        }
        return;
    }
    const read_only_file file = open_recovery(index.name, index.facts, index.fault);
    std::vector<unsigned char> bytes;
    if (file.handle != -1) {
        // Memory is had only for what an index may be: one longer is not this program's.
        const std::uintmax_t size = std::min<std::uintmax_t>(index.facts.size, most_index_file);
        bytes.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        if (!read_at(file, 0, bytes.data(), bytes.size(), got))
            index.fault = reason_of(errno);
        bytes.resize(got);
        close_read_only(file);
    }
    recovery_index read;
    index_copy first = index_copy::absent;
    index_copy second = index_copy::absent;
    if (index.fault.empty() && read_index(bytes, read, first, second, index.fault)) {
        if (first != index_copy::whole || second != index_copy::whole)
            index.index_fault = std::string("damaged in its ") + (first == index_copy::whole ? "second" : "first") +
                                " copy of the index";
        index.header = read.set;
        index.index = std::make_shared<const recovery_header>(std::move(read.set));
    }
    found.push_back(index);
    if (index.index == nullptr)
        return;
    for (std::size_t r = 0; r < read.rows.size(); ++r) {
        recovery_piece row;
        row.name = recovery_name(prefix, static_cast<std::int32_t>(r + 1));
        row.index = index.index;
        row.header = *index.index;
        row.header.sums.clear(); // the index's, which every row shares
        row.header.stretch_sums.clear();
        row.header.row = static_cast<std::uint32_t>(r);
        row.header.point = read.rows[r].point;
        row.header.payload_stretch_sums = std::move(read.rows[r].stretch_sums);
        row.header.tail = std::move(read.rows[r].tail);
        if (!look_up(row.name, row.facts)) {
            row.fault = errno == ENOENT || !name_exists(row.name) ? "missing" : reason_of(errno);
        } else if (const read_only_file held = open_recovery(row.name, row.facts, row.fault); held.handle != -1) {
            // A file that holds a whole header of an earlier version is that, whatever its number.
            recovery_piece earlier = read_recovery(row.name, row.facts, held);
            close_read_only(held);
            if (earlier.fault.empty())
                row = std::move(earlier);
            else
                row.short_of = short_of(row.facts.size, row.header.stored);
        }
        numbers.push_back(static_cast<std::int32_t>(r + 1));
        found.push_back(std::move(row));
    }
}

// Why a row of version 4 has no index to be read by, in words: the index
// there is whole and lists no such row, cannot be read, or is not there.
std::string no_index_of_its(const std::vector<recovery_piece>& found, const std::string& prefix)
{
    const std::string index = shown(recovery_name(prefix, 0));
    for (const recovery_piece& piece : found)
        if (piece.is_index)
            return piece.index != nullptr ? "no row that the index there (" + index + ") lists"
                                          : "the index there (" + index + ") cannot be read";
    return "of no index there (" + index + ")";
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

const recovery_header& set_header_of(const recovery_piece& piece)
{
    return piece.index != nullptr ? *piece.index : piece.header;
}

std::vector<recovery_piece> find_recovery(const std::string& prefix)
{
    std::vector<recovery_piece> found;
    std::vector<std::int32_t> of_index;
    read_index_of(prefix, found, of_index);
    for (const std::int32_t number : recovery_numbers(prefix)) {
        if (number > recovery_numbers_at_most)
            break;
        if (std::binary_search(of_index.begin(), of_index.end(), number))
            continue;
        const std::string name = recovery_name(prefix, number);
        file_facts facts;
        if (!look_up(name, facts)) {
            const int error = errno;
            if (error != ENOENT && name_exists(name)) {
                recovery_piece unreadable;
                unreadable.name = name;
                unreadable.fault = reason_of(error);
                found.push_back(unreadable);
            }
            continue;
        }
        recovery_piece piece;
        if (const read_only_file file = open_recovery(name, facts, piece.fault); file.handle != -1) {
            piece = read_recovery(name, facts, file);
            close_read_only(file);
        }
        piece.name = name;
        piece.facts = facts;
        // A row of this version, its index gone or not this one's, has no header to tell it by.
        if (piece.fault == "no recovery piece: it does not start as one")
            piece.fault = "not of an earlier version, and " + no_index_of_its(found, prefix);
        found.push_back(std::move(piece));
    }
    return found;
}

std::vector<std::int32_t> rows_missing(const std::vector<recovery_piece>& found, const sha256_sum& identity)
{
    std::set<std::int32_t> made;
    std::set<std::int32_t> there;
    for (const recovery_piece& piece : found) {
        if (piece.is_index || piece.header.identity != identity || (!piece.fault.empty() && piece.fault != "missing"))
            continue;
        if (piece.fault.empty())
            there.insert(static_cast<std::int32_t>(piece.header.row + 1));
        if (piece.index == nullptr) // of versions 1 to 3, the rows were numbered from 1 in one making
            for (std::uint32_t r = 1; r <= piece.header.rows_made; ++r)
                made.insert(static_cast<std::int32_t>(r));
        else
            made.insert(static_cast<std::int32_t>(piece.header.row + 1));
    }
    std::vector<std::int32_t> missing;
    for (const std::int32_t number : made)
        if (there.count(number) == 0)
            missing.push_back(number);
    return missing;
}

std::vector<const recovery_piece*> pieces_of_set(const std::vector<recovery_piece>& found, const sha256_sum& identity,
                                                 std::vector<const recovery_piece*>* others)
{
    using code_of = std::tuple<code_field, std::uint64_t, std::uint64_t>;
    const auto code_of_piece = [](const recovery_piece* piece) {
        return code_of{piece->header.field, piece->header.payload_size, piece->header.stretch};
    };
    std::vector<const recovery_piece*> pieces;
    std::set<std::pair<code_field, std::uint32_t>> rows; // a copy of a row (of a point) rebuilds nothing more
    std::map<code_of, std::size_t> counts;
    for (const recovery_piece& piece : found)
        if (piece.fault.empty() && !piece.is_index && piece.header.identity == identity &&
            rows.emplace(piece.header.field, point_of(piece.header)).second) {
            pieces.push_back(&piece);
            ++counts[code_of_piece(&piece)];
        }
    // One code can use only the rows of one field and length: those most of them have.
    code_of commonest{};
    std::size_t most = 0;
    for (const auto& [code, count] : counts)
        if (count > most || (count == most && std::get<0>(code) == code_field::gf16)) {
            commonest = code;
            most = count;
        }
    std::vector<const recovery_piece*> used;
    for (const recovery_piece* piece : pieces) {
        if (code_of_piece(piece) == commonest)
            used.push_back(piece);
        else if (others != nullptr)
            others->push_back(piece);
    }
    std::stable_partition(used.begin(), used.end(),
                          [](const recovery_piece* piece) { return piece->header.version == index_version; });
    return used;
}

bool commonest_identity(const std::vector<recovery_piece>& found, sha256_sum& identity)
{
    std::map<sha256_sum, std::size_t> counts;
    std::size_t most = 0;
    for (const recovery_piece& piece : found) {
        if (!piece.fault.empty() || piece.is_index)
            continue;
        const std::size_t count = ++counts[piece.header.identity];
        if (count > most) {
            most = count;
            identity = piece.header.identity;
        }
    }
    return most > 0;
}

set_finding set_of_recovery(const std::string& prefix, const recovery_header& header)
{
    Set listed;
    listed.prefix = prefix;
    listed.pieces_folder = folder_of_name(prefix);
    listed.list = list_name(prefix);
    set_finding finding = set_of_listed(0, listed, header.sums);
    if (finding.set)
        finding.set->piece_size = header.piece_size;
    return finding;
}

// The bytes from to to of the payload of row, where they are: in its file
// after its header, and those past what its file holds, in its index.
code_source row_source(const recovery_piece& row, const std::uintmax_t from, const std::uintmax_t to)
{
    code_source source{row.name, row.facts, row.header.header_size + from, to - from, {}, row.header.kind};
    const std::uint64_t stored = row.header.stored;
    if (stored < to) {
        source.tail = row.header.tail.data() + (from > stored ? from - stored : 0);
        source.tail_at = stored > from ? stored - from : 0;
    }
    return source;
}

// How many of row's stretches, from the first, its file holds whole: a file
// cut short is used for those.
std::size_t stretches_held(const recovery_piece& row, const std::size_t stretches)
{
    const recovery_header& header = row.header;
    std::size_t held = 0;
    while (held < stretches) {
        const std::uintmax_t end = std::min<std::uintmax_t>((held + 1) * header.stretch, header.stored);
        if (row.facts.size < header.header_size + end)
            break;
        ++held;
    }
    return held;
}

// The stretch sums of the payload of row, from file, in its own kind; empty where it cannot be read.
std::vector<stretch_sum> row_stretch_sums_of(const read_only_file file, const recovery_piece& row,
                                             const std::size_t stretches, std::vector<unsigned char>& buffer)
{
    const recovery_header& header = row.header;
    std::vector<stretch_sum> sums(stretches);
    for (std::size_t s = 0; s < stretches; ++s) {
        const std::uintmax_t from = std::uintmax_t{s} * header.stretch;
        const code_source where = row_source(row, from, std::min(from + header.stretch, header.payload_size));
        const range_sum summed =
            stretch_sum_of_range(file, where.offset, where.length, header.kind, buffer, where.tail, where.tail_at);
        if (summed.error != 0)
            return {};
        sums[s] = summed.sum;
    }
    return sums;
}

bool recovery_confirms_list(const Set& set)
{
    return !set.list.empty() && !pieces_of_set(find_recovery(set.prefix), identity_of(listed_of(set))).empty();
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
