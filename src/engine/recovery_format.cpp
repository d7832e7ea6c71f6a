/*
 * Turns recovery headers and index records into bytes and back, refusing bytes whose parts
 * disagree. Writers and readers share their size arithmetic: a writer sizes its buffer from the
 * counts, and a reader accepts a claimed length only where the same counts give it. Each header or
 * record carries a digest of itself, taken while the digest's own 32 bytes are zero, so writers
 * fill it in last and readers blank it in a copy before comparing. A header is read in two steps:
 * header_size_of tells from the first bytes how much to load, then read_header takes exactly that
 * many. The offsets are bare numbers on both sides, so a change to a writer needs the same change
 * in its reader.
 */
#include "recovery_format.h"

#include "digest.h"
#include "erasure.h"
#include "stretch_sum.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The closing CR LF makes the comparison fail for a file whose line endings were converted on the
// way.
constexpr unsigned char magic[8] = {'P', 'V', 'X', 'R', 'E', 'C', '\r', '\n'};
// Version 1 has its first piece sum at 152, where later versions have the 8 bytes of the stretch,
// which is why theirs start at 160.
constexpr std::size_t first_fixed_size = 152; // of version 1
constexpr std::size_t fixed_size = 160;
constexpr std::size_t header_sum_at = 120;
constexpr std::size_t most_header = std::size_t{256} << 20; // 2^23 sums: 8 TiB of stretches of 1 MiB
constexpr std::size_t most_pieces = 65536;

// Sizes already a multiple of 4096 stay as they are: 4096 gives 4096, and 4097 gives 8192.
std::size_t rounded_up(const std::size_t size)
{
    return (size + recovery_header_start - 1) / recovery_header_start * recovery_header_start;
}

// The lowest byte goes first. Bytes of value beyond size are dropped without a word, so callers
// bound what they store in 4 bytes, and bytes must already reach at + size.
void put(std::vector<unsigned char>& bytes, const std::size_t at, const std::uint64_t value, const std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* bytes, const std::size_t at, const std::size_t size)
{
    std::uint64_t value = 0;
    // Widened before the shift: an unsigned char would be promoted to int, for which shifts of 32
    // and more are undefined.
    for (std::size_t i = 0; i < size; ++i)
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

void put_sum(std::vector<unsigned char>& bytes, const std::size_t at, const sha256_sum& sum)
{
    std::memcpy(bytes.data() + at, sum.data(), sum.size());
}

sha256_sum get_sum(const unsigned char* bytes, const std::size_t at)
{
    sha256_sum sum{};
    std::memcpy(sum.data(), bytes + at, sum.size());
    return sum;
}

} // namespace

// Only an index stores points outright. For earlier versions the point follows from the row
// number, and for versions 1 and 2 the count of pieces goes into it too, so sums must be filled in
// before this is called.
std::uint32_t point_of(const recovery_header& header)
{
    if (header.version == index_version)
        return header.point;
    return row_point(header.field, header.version == stream_version ? row_order::from_top : row_order::after_pieces,
                     header.sums.size(), header.row);
}

std::size_t header_size_for(const std::size_t pieces, const std::uint64_t stretches)
{
    // Held to what a header may hold before it is multiplied out.
    if (pieces == 0 || pieces > most_pieces || stretches == 0 || stretches > most_header / 32 / pieces)
        return 0;
    // One sum for each piece, one for each stretch of each piece, and one for each stretch of the
    // payload. For 100 pieces of 10 stretches that is 160 + 32 * 100 * 11 + 320 = 35680, rounded
    // up to 36864.
    const std::size_t size = rounded_up(fixed_size + 32 * pieces * (1 + stretches) + 32 * stretches);
    // The division above leaves out the fixed part and the sums that are not of the pieces'
    // stretches, so a size may still come out just past the limit.
    return size <= most_header ? size : 0;
}

std::uint64_t stretch_for(const std::uint64_t payload_size)
{
    // The result is a positive multiple of 4096, as header_size_of and fixed_holds demand of a
    // stretch: a payload of 5000 bytes gives 8192, an empty one 4096, and one of 2 MiB gives
    // made_stretch.
    const std::uint64_t whole =
        (payload_size + recovery_header_start - 1) / recovery_header_start * recovery_header_start;
    return std::min(made_stretch, std::max<std::uint64_t>(whole, recovery_header_start));
}

std::uint64_t stretches_of(const std::uint64_t payload_size, const std::uint64_t stretch)
{
    // A stretch of 0 counts as one stretch rather than dividing by zero, and an empty payload
    // still has one, so it has a sum too. A payload of 2.5 MiB in stretches of 1 MiB has 3, the
    // last one short.
    return stretch == 0 ? 1 : std::max<std::uint64_t>(1, (payload_size + stretch - 1) / stretch);
}

std::uint64_t payload_size_for(const code_field field, const std::uint64_t piece_size)
{
    const std::uint64_t stripe = stripe_of(field);
    // Rounded up to whole stripes, so a payload may be longer than its piece by less than one
    // stripe; a piece size of 0 stays 0. Were the stripe 64, a piece of 100 bytes would have a
    // payload of 128.
    return (piece_size + stripe - 1) / stripe * stripe;
}

// The digest of all the sums laid end to end, so the order of the pieces counts: the same pieces
// in another order are another set.
sha256_sum identity_of(const std::vector<sha256_sum>& sums)
{
    std::vector<unsigned char> bytes(32 * sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i)
        std::memcpy(bytes.data() + 32 * i, sums[i].data(), 32);
    sha256_sum identity{};
    sum_of_bytes(bytes.data(), bytes.size(), identity);
    return identity;
}

std::vector<unsigned char> header_bytes(const recovery_header& header)
{
    const std::uint64_t stretches = stretches_of(header.payload_size, header.stretch);
    const std::size_t pieces = header.sums.size();
    const std::size_t size = header_size_for(pieces, stretches);
    // The lists must have just the lengths that the size was worked out from, or the loop below
    // would write past the end of bytes or leave sums out. Version 1 is read but not written.
    if (size == 0 || (header.version != 2 && header.version != stream_version) ||
        header.stretch_sums.size() != pieces * stretches || header.payload_stretch_sums.size() != stretches)
        return {};
    std::vector<unsigned char> bytes(size);
    std::memcpy(bytes.data(), magic, sizeof magic);
    put(bytes, 8, header.version, 4);
    put(bytes, 12, static_cast<std::uint32_t>(header.field), 4);
    put(bytes, 16, header.piece_size, 8);
    put(bytes, 24, header.set_size, 8);
    put(bytes, 32, header.sums.size(), 4);
    put(bytes, 36, header.rows_made, 4);
    put(bytes, 40, header.row, 4);
    put(bytes, 44, bytes.size(), 4);
    put(bytes, 48, header.payload_size, 8);
    put_sum(bytes, 56, header.identity);
    put_sum(bytes, 88, header.payload_sum);
    put(bytes, 152, header.stretch, 8);
    std::size_t at = fixed_size;
    // This order is the layout: read_header takes the three lists back in the same one.
    for (const std::vector<sha256_sum>* sums : {&header.sums, &header.stretch_sums, &header.payload_stretch_sums})
        for (const sha256_sum& sum : *sums) {
            put_sum(bytes, at, sum);
            at += 32;
        }
    // The place of the header's own sum is still zero here, as the vector began, and so is the
    // padding up to the multiple of 4096, which the sum covers as well.
    sha256_sum own{};
    if (!sum_of_bytes(bytes.data(), bytes.size(), own))
        return {};
    put_sum(bytes, header_sum_at, own);
    return bytes;
}

// Looks only at the fixed part, so the first 4096 bytes are enough. The size returned may be more
// than the size given, and the caller must hold it to the file's before loading. On success fault
// is left as it was.
std::size_t header_size_of(const unsigned char* start, const std::size_t size, std::string& fault)
{
    if (size < fixed_size || std::memcmp(start, magic, sizeof magic) != 0) {
        fault = "no recovery piece: it does not start as one";
        return 0;
    }
    const std::uint64_t version_of = get(start, 8, 4);
    if (version_of < 1 || version_of > stream_version) {
        fault = "a recovery piece of version " + std::to_string(version_of) + ", which this program cannot read";
        return 0;
    }
    const std::uint64_t header_size = get(start, 44, 4);
    const std::uint64_t pieces = get(start, 32, 4);
    // In version 1 these bytes belong to the first piece's sum, so the value is used for later
    // versions only.
    const std::uint64_t stretch = get(start, 152, 8);
    const bool stretch_holds = version_of == 1 || (stretch > 0 && stretch % recovery_header_start == 0);
    // The length is worked out anew from the counts, and the stored one must equal it. A damaged
    // count or length is thus refused before memory is had for it, and what passes is no more than
    // most_header.
    const std::size_t expected =
        version_of == 1 ? (pieces == 0 || pieces > most_pieces ? 0 : rounded_up(first_fixed_size + 32 * pieces))
        : stretch_holds ? header_size_for(pieces, stretches_of(get(start, 48, 8), stretch))
                        : 0;
    if (expected == 0 || header_size != expected) {
        fault = "damaged: its header does not hold together";
        return 0;
    }
    return static_cast<std::size_t>(header_size);
}

bool read_header(const std::vector<unsigned char>& bytes, recovery_header& header, std::string& fault)
{
    // An empty fault here means that the start read well but tells another length than bytes has.
    // That relies on the caller passing fault in empty.
    if (header_size_of(bytes.data(), bytes.size(), fault) != bytes.size()) {
        fault = fault.empty() ? "damaged: cut short in its header" : fault;
        return false;
    }
    // The sum was made with its own 32 bytes zero, so they are blanked in a copy; the original
    // still holds the sum to compare with.
    std::vector<unsigned char> zeroed(bytes);
    std::memset(zeroed.data() + header_sum_at, 0, 32);
    sha256_sum own{};
    if (!sum_of_bytes(zeroed.data(), zeroed.size(), own) || own != get_sum(bytes.data(), header_sum_at)) {
        fault = "damaged: its header is not as it was made";
        return false;
    }
    // From here header is filled in before the last checks are done, so after a false return its
    // contents are not to be used. Its stored and kind are not set here; read_recovery sets stored
    // itself.
    const unsigned char* at = bytes.data();
    const std::uint64_t field = get(at, 12, 4);
    const std::uint64_t pieces = get(at, 32, 4);
    header.version = static_cast<std::uint32_t>(get(at, 8, 4));
    header.header_size = bytes.size();
    // Any number but 16 becomes gf8 for now; row_holds below tests the number itself and refuses
    // all but 8 and 16.
    header.field = field == 16 ? code_field::gf16 : code_field::gf8;
    header.piece_size = get(at, 16, 8);
    header.set_size = get(at, 24, 8);
    header.rows_made = static_cast<std::uint32_t>(get(at, 36, 4));
    header.row = static_cast<std::uint32_t>(get(at, 40, 4));
    header.payload_size = get(at, 48, 8);
    header.identity = get_sum(at, 56);
    header.payload_sum = get_sum(at, 88);
    // Version 1 is read as one stretch as long as the payload, whose sums are the whole ones.
    const bool first = header.version == 1;
    header.stretch = first ? std::max<std::uint64_t>(header.payload_size, 1) : get(at, 152, 8);
    const std::size_t stretches = static_cast<std::size_t>(stretches_of(header.payload_size, header.stretch));
    std::size_t sum_at = first ? first_fixed_size : fixed_size;
    // Each call goes on where the last one ended, so the calls must follow the layout. The sums
    // cannot run past bytes, whose length header_size_of has matched to these counts.
    const auto take = [&](std::vector<sha256_sum>& sums, const std::size_t count) {
        sums.resize(count);
        for (sha256_sum& sum : sums) {
            sum = get_sum(at, sum_at);
            sum_at += 32;
        }
    };
    take(header.sums, static_cast<std::size_t>(pieces));
    if (first) {
        header.stretch_sums = header.sums;
        header.payload_stretch_sums.assign(1, header.payload_sum);
    } else {
        take(header.stretch_sums, static_cast<std::size_t>(pieces) * stretches);
        take(header.payload_stretch_sums, stretches);
    }
    // Written whole by another program, it must still make sense to this one.
    // Every piece but the last holds the piece size, and the last no more.
    const std::uint64_t size = header.piece_size;
    // With 3 pieces of size 100, a set of 200 to 300 bytes holds: 199 fails the first comparison
    // and 301 the second. The first also keeps the product and the subtraction from wrapping, so
    // it must come first. pieces is at least 1, as header_size_of refuses 0.
    const bool sizes_hold =
        (size == 0 ? header.set_size == 0
                   : pieces - 1 <= header.set_size / size && header.set_size - size * (pieces - 1) <= size) &&
        header.payload_size == payload_size_for(header.field, size);
    // Pieces and row together must stay within the field: in field 8, 200 pieces allow row 55 but
    // not row 56.
    const bool row_holds = (field == 8 && pieces + header.row < 256) || (field == 16 && pieces + header.row < 65536);
    if (!sizes_hold || !row_holds || header.identity != identity_of(header.sums)) {
        fault = "damaged: its header does not hold together";
        return false;
    }
    fault.clear();
    return true;
}

namespace {

constexpr unsigned char index_magic[8] = {'P', 'V', 'X', 'I', 'D', 'X', '\r', '\n'};
constexpr std::size_t index_fixed_size = 136;
constexpr std::size_t index_sum_at = 104;
constexpr std::size_t xxh3_size = 16;

// What the fixed part of a record gives, before its sums are read.
struct index_fixed {
    std::uint64_t field, piece_size, set_size, pieces, rows, payload_size, stored, stretch, record_size;
};

// Filled by position, so the order here must be that of the members of index_fixed; as all have
// one type, a swap would compile. Reads up to byte 72, which callers must have checked are there.
index_fixed fixed_of(const unsigned char* at)
{
    return {get(at, 12, 4), get(at, 16, 8), get(at, 24, 8), get(at, 32, 4), get(at, 36, 4),
            get(at, 40, 8), get(at, 48, 8), get(at, 56, 8), get(at, 64, 8)};
}

// Whether the fixed part holds together: a record of its own size, which
// these fields make, and no more than an index may be.
bool fixed_holds(const index_fixed& fixed)
{
    const bool field_holds = fixed.field == 8 || fixed.field == 16;
    const code_field field = fixed.field == 16 ? code_field::gf16 : code_field::gf8;
    // stored is held to the payload size before it is subtracted, or the difference would wrap.
    // What is left for the index must be less than a stripe, since rounding a piece up adds no
    // more.
    if (!field_holds || fixed.stretch == 0 || fixed.stretch % recovery_header_start != 0 ||
        fixed.payload_size != payload_size_for(field, fixed.piece_size) || fixed.stored > fixed.payload_size ||
        fixed.payload_size - fixed.stored >= stripe_of(field))
        return false;
    const std::uint64_t expected =
        index_record_size(static_cast<std::size_t>(fixed.pieces), stretches_of(fixed.payload_size, fixed.stretch),
                          static_cast<std::size_t>(fixed.rows), fixed.payload_size - fixed.stored);
    return expected != 0 && expected == fixed.record_size;
}

// Reads the record at the start of bytes (size of them); how it read.
index_copy read_record(const unsigned char* bytes, const std::size_t size, recovery_index& index)
{
    // Absent means that no record starts here at all; once the magic matches, whatever fails is
    // damaged. read_index words its fault by that difference.
    if (size < index_fixed_size || std::memcmp(bytes, index_magic, sizeof index_magic) != 0)
        return index_copy::absent;
    const index_fixed fixed = fixed_of(bytes);
    // The record may be shorter than the bytes given, as a second copy can follow, but never
    // longer: the copy made below reads record_size bytes.
    if (get(bytes, 8, 4) != index_version || !fixed_holds(fixed) || fixed.record_size > size)
        return index_copy::damaged;
    const auto record_size = static_cast<std::size_t>(fixed.record_size);
    std::vector<unsigned char> zeroed(bytes, bytes + record_size);
    std::memset(zeroed.data() + index_sum_at, 0, 32);
    sha256_sum own{};
    if (!sum_of_bytes(zeroed.data(), zeroed.size(), own) || own != get_sum(bytes, index_sum_at))
        return index_copy::damaged;
    // The index is written to before the last checks, so a copy found damaged may leave it filled.
    // read_index then replaces it with a whole second copy, or returns false.
    recovery_header& set = index.set;
    set = recovery_header{};
    set.version = index_version;
    set.kind = stretch_kind::xxh3;
    set.field = fixed.field == 16 ? code_field::gf16 : code_field::gf8;
    set.piece_size = fixed.piece_size;
    set.set_size = fixed.set_size;
    set.rows_made = static_cast<std::uint32_t>(fixed.rows);
    set.payload_size = fixed.payload_size;
    set.stored = fixed.stored;
    set.stretch = fixed.stretch;
    set.identity = get_sum(bytes, 72);
    const auto pieces = static_cast<std::size_t>(fixed.pieces);
    const auto stretches = static_cast<std::size_t>(stretches_of(set.payload_size, set.stretch));
    const auto tail = static_cast<std::size_t>(set.payload_size - set.stored);
    // The piece sums come first, then the stretch sums piece after piece, then for each row its
    // point, stretch sums and tail. fixed_holds has matched record_size to these counts, so at
    // ends within the record.
    std::size_t at = index_fixed_size;
    const auto take_xxh3 = [&](std::vector<stretch_sum>& sums, const std::size_t count) {
        sums.assign(count, stretch_sum{});
        for (stretch_sum& sum : sums) {
            std::memcpy(sum.data(), bytes + at, xxh3_size);
            at += xxh3_size;
        }
    };
    for (std::size_t i = 0; i < pieces; ++i, at += 32)
        set.sums.push_back(get_sum(bytes, at));
    take_xxh3(set.stretch_sums, pieces * stretches);
    index.rows.assign(set.rows_made, index_row{});
    for (index_row& row : index.rows) {
        row.point = static_cast<std::uint32_t>(get(bytes, at, 4));
        at += 4;
        take_xxh3(row.stretch_sums, stretches);
        row.tail.assign(bytes + at, bytes + at + tail);
        at += tail;
    }
    // Written whole by another program, it must still make sense to this
    // one: sizes as in a header, and points distinct, above the pieces'.
    const std::uint64_t piece_size = set.piece_size;
    // As in read_header, the first comparison guards the subtraction after it. A piece size of 0
    // needs no test of stored, since fixed_holds has then already held the payload, and with it
    // stored, to 0.
    const bool sizes_hold = piece_size == 0 ? set.set_size == 0
                                            : pieces - 1 <= set.set_size / piece_size &&
                                                  set.set_size - piece_size * (pieces - 1) <= piece_size &&
                                                  set.stored == std::min(set.payload_size, piece_size);
    std::vector<std::uint32_t> points;
    for (const index_row& row : index.rows)
        points.push_back(row.point);
    // Sorting puts equal points side by side for adjacent_find, and the lowest and highest at the
    // ends for the range. With 10 pieces in gf8, points 10 to 255 are accepted. It sorts a copy,
    // as the order of index.rows gives the rows their file numbers.
    std::sort(points.begin(), points.end());
    const std::uint64_t top = set.field == code_field::gf16 ? 65535 : 255;
    const bool points_hold = std::adjacent_find(points.begin(), points.end()) == points.end() &&
                             (points.empty() || (points.front() >= pieces && points.back() <= top));
    return sizes_hold && points_hold && set.identity == identity_of(set.sums) ? index_copy::whole : index_copy::damaged;
}

} // namespace

std::uint64_t index_record_size(const std::size_t pieces, const std::uint64_t stretches, const std::size_t rows,
                                const std::uint64_t tail)
{
    // Held to what an index may hold before it is multiplied out.
    const std::uint64_t most = most_index_file / 2;
    // pieces is known not to be 0 before it serves as a divisor. With these bounds, none of the
    // products below can overflow 64 bits.
    if (pieces == 0 || pieces > most_pieces || rows > most_pieces || stretches == 0 || tail >= 4096 ||
        stretches > most / xxh3_size / (pieces + rows))
        return 0;
    // For 10 pieces and 2 rows of 3 stretches, with tails of 10 bytes: 136 + 320 + 16 * 3 * 12 +
    // 14 * 2 = 1060.
    const std::uint64_t size = index_fixed_size + 32 * std::uint64_t{pieces} + xxh3_size * stretches * (pieces + rows) +
                               (4 + tail) * std::uint64_t{rows};
    return size <= most ? size : 0;
}

bool starts_an_index(const unsigned char* bytes, const std::size_t size)
{
    // The length is tested first, so a shorter file is not read past its end. A match says nothing
    // of the version or of whether the record is whole.
    return size >= sizeof index_magic && std::memcmp(bytes, index_magic, sizeof index_magic) == 0;
}

std::vector<unsigned char> index_bytes(const recovery_index& index)
{
    const recovery_header& set = index.set;
    const std::size_t pieces = set.sums.size();
    const std::uint64_t stretches = stretches_of(set.payload_size, set.stretch);
    // Where stored is more than the payload size this wraps round; sums_fit tests for that case,
    // so nothing is then written.
    const std::uint64_t tail = set.payload_size - set.stored;
    const std::uint64_t size = index_record_size(pieces, stretches, index.rows.size(), tail);
    // The loops below write whatever the lists hold into a buffer sized from the counts, so each
    // list, and each row's tail, must have the very length counted.
    const bool sums_fit = set.stretch_sums.size() == pieces * stretches && set.stored <= set.payload_size &&
                          std::all_of(index.rows.begin(), index.rows.end(), [&](const index_row& row) {
                              return row.stretch_sums.size() == stretches && row.tail.size() == tail;
                          });
    if (size == 0 || !sums_fit)
        return {};
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::memcpy(bytes.data(), index_magic, sizeof index_magic);
    put(bytes, 8, index_version, 4);
    put(bytes, 12, static_cast<std::uint32_t>(set.field), 4);
    put(bytes, 16, set.piece_size, 8);
    put(bytes, 24, set.set_size, 8);
    put(bytes, 32, pieces, 4);
    put(bytes, 36, index.rows.size(), 4);
    put(bytes, 40, set.payload_size, 8);
    put(bytes, 48, set.stored, 8);
    put(bytes, 56, set.stretch, 8);
    put(bytes, 64, size, 8);
    put_sum(bytes, 72, set.identity);
    std::size_t at = index_fixed_size;
    const auto put_xxh3 = [&](const std::vector<stretch_sum>& sums) {
        for (const stretch_sum& sum : sums) {
            std::memcpy(bytes.data() + at, sum.data(), xxh3_size);
            at += xxh3_size;
        }
    };
    for (const sha256_sum& sum : set.sums) {
        put_sum(bytes, at, sum);
        at += 32;
    }
    put_xxh3(set.stretch_sums);
    for (const index_row& row : index.rows) {
        put(bytes, at, row.point, 4);
        at += 4;
        put_xxh3(row.stretch_sums);
        std::copy(row.tail.begin(), row.tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        at += row.tail.size();
    }
    // Taken while the 32 bytes at index_sum_at are still zero, as read_record blanks them before
    // it compares.
    sha256_sum own{};
    if (!sum_of_bytes(bytes.data(), bytes.size(), own))
        return {};
    put_sum(bytes, index_sum_at, own);
    bytes.insert(bytes.end(), bytes.begin(), bytes.end());
    return bytes;
}

bool read_index(const std::vector<unsigned char>& bytes, recovery_index& index, index_copy& first, index_copy& second,
                std::string& fault)
{
    first = read_record(bytes.data(), bytes.size(), index);
    // The second copy starts where the first's own size says, or, where the
    // first is damaged, half-way through a file of two.
    std::size_t second_at = bytes.size() / 2;
    // A whole first copy places the second even where more bytes follow the two: with records of
    // 1060 bytes in a file of 2200, the second is found at 1060, not at 1100.
    if (first == index_copy::whole)
        second_at = static_cast<std::size_t>(fixed_of(bytes.data()).record_size);
    recovery_index other;
    // A file that ends with its first copy has second_at equal to its size, and one of no bytes or
    // a single byte has 0; either way the second is absent.
    second = second_at > 0 && second_at < bytes.size()
                 ? read_record(bytes.data() + second_at, bytes.size() - second_at, other)
                 : index_copy::absent;
    // Where both copies are whole the first is kept, and the two are not compared with each other.
    if (first != index_copy::whole && second == index_copy::whole)
        index = std::move(other);
    if (first == index_copy::whole || second == index_copy::whole) {
        fault.clear();
        return true;
    }
    fault = first == index_copy::absent && second == index_copy::absent ? "damaged: no index of recovery pieces in it"
                                                                        : "damaged: its index is not as it was made";
    return false;
}
