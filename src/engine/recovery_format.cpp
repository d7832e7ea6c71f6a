/*
 * Turns a recovery_header into the bytes at the front of a recovery piece and back, and works out
 * the sizes that both ways rest on. Writing is one call, header_bytes. Reading takes two:
 * header_size_of judges the first bytes and gives the length, then read_header takes exactly that
 * many bytes, checks their sum and fills the struct. For versions 2 and 3 both ways get the length
 * from header_size_for and stretches_of, so a change to either changes which existing pieces can
 * be read.
 */
#include "recovery_format.h"

#include "digest.h"
#include "erasure.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned char magic[8] = {'P', 'V', 'X', 'R', 'E', 'C', '\r', '\n'};
// The sums of version 1 begin at 152, where later versions keep the stretch, so offset 152 means
// nothing until the version is known.
constexpr std::size_t first_fixed_size = 152; // of version 1
constexpr std::size_t fixed_size = 160;
constexpr std::size_t header_sum_at = 120;
constexpr std::size_t most_header = std::size_t{256} << 20; // 65536 pieces of 3 GiB each, or 2^23 stretches
constexpr std::size_t most_pieces = 65536;

// Gives the next multiple of 4096: 1 becomes 4096, 4096 stays, 4097 becomes 8192.
std::size_t rounded_up(const std::size_t size)
{
    return (size + recovery_header_start - 1) / recovery_header_start * recovery_header_start;
}

// Shifts give the same order on any host: 0x1234 in 2 bytes is written 34 12. Bits above size
// bytes are dropped, and the caller must have made bytes long enough.
void put(std::vector<unsigned char>& bytes, const std::size_t at, const std::uint64_t value, const std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* bytes, const std::size_t at, const std::size_t size)
{
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before its shift, which goes up to 56 and would not fit an
    // int.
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

// By the format, 10 pieces and row 2 give point 12 in version 2; in version 3 over GF(2^8) they
// give 255 - 2 = 253, whatever the count of pieces.
std::uint32_t point_of(const recovery_header& header)
{
    return row_point(header.field, header.version == stream_version ? row_order::from_top : row_order::after_pieces,
                     header.sums.size(), header.row);
}

std::size_t header_size_for(const std::size_t pieces, const std::uint64_t stretches)
{
    // Held to what a header may hold before it is multiplied out.
    if (pieces == 0 || pieces > most_pieces || stretches == 0 || stretches > most_header / 32 / pieces)
        return 0;
    // One whole sum and m stretch sums for each piece, then m sums for the payload. 10 pieces of 3
    // stretches need 160 + 32 * 10 * 4 + 32 * 3 = 1536 bytes, rounded up to 4096.
    const std::size_t size = rounded_up(fixed_size + 32 * pieces * (1 + stretches) + 32 * stretches);
    return size <= most_header ? size : 0;
}

// A payload of 10000 bytes gets 12288, one of 5 MiB gets 1 MiB, an empty one 4096. The result is
// thus a multiple of 4096 above zero, which header_size_of demands.
std::uint64_t stretch_for(const std::uint64_t payload_size)
{
    const std::uint64_t whole =
        (payload_size + recovery_header_start - 1) / recovery_header_start * recovery_header_start;
    return std::min(made_stretch, std::max<std::uint64_t>(whole, recovery_header_start));
}

// Rounds up, so 2.5 MiB in stretches of 1 MiB are 3, the last one short. An empty payload still
// counts as one, and a stretch of 0 is answered before the division.
std::uint64_t stretches_of(const std::uint64_t payload_size, const std::uint64_t stretch)
{
    return stretch == 0 ? 1 : std::max<std::uint64_t>(1, (payload_size + stretch - 1) / stretch);
}

std::uint64_t payload_size_for(const code_field field, const std::uint64_t piece_size)
{
    const std::uint64_t stripe = stripe_of(field);
    return (piece_size + stripe - 1) / stripe * stripe;
}

// The order of the sums counts: the same pieces listed in another order are another set.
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
    // Also empty when the counts of sums do not fit the sizes, since the reader finds each list by
    // those counts alone.
    if (size == 0 || (header.version != 2 && header.version != stream_version) ||
        header.stretch_sums.size() != pieces * stretches || header.payload_stretch_sums.size() != stretches)
        return {};
    // Starts as zeros, which the padding and the place of the header's own sum rely on.
    std::vector<unsigned char> bytes(size);
    std::memcpy(bytes.data(), magic, sizeof magic);
    put(bytes, 8, header.version, 4);
    put(bytes, 12, static_cast<std::uint32_t>(header.field), 4);
    put(bytes, 16, header.piece_size, 8);
    put(bytes, 24, header.set_size, 8);
    put(bytes, 32, header.sums.size(), 4);
    put(bytes, 36, header.rows_made, 4);
    put(bytes, 40, header.row, 4);
    // The length just worked out is written; header.header_size is not consulted.
    put(bytes, 44, bytes.size(), 4);
    put(bytes, 48, header.payload_size, 8);
    put_sum(bytes, 56, header.identity);
    put_sum(bytes, 88, header.payload_sum);
    put(bytes, 152, header.stretch, 8);
    std::size_t at = fixed_size;
    // The three lists follow one another with no marks between them, so this order must match that
    // of the take calls in read_header.
    for (const std::vector<sha256_sum>* sums : {&header.sums, &header.stretch_sums, &header.payload_stretch_sums})
        for (const sha256_sum& sum : *sums) {
            put_sum(bytes, at, sum);
            at += 32;
        }
    // Must come after every other field is in place, while the 32 bytes at 120 are still zero, as
    // read_header makes them again before it compares.
    sha256_sum own{};
    if (!sum_of_bytes(bytes.data(), bytes.size(), own))
        return {};
    put_sum(bytes, header_sum_at, own);
    return bytes;
}

// Nothing is proved by a sum yet, so the length is not believed but worked out again from the
// other fields. A caller can therefore make room for what is returned, at most most_header bytes.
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
    const std::uint64_t stretch = get(start, 152, 8);
    // In version 1 these bytes belong to the first piece's sum, so they are not tested as a
    // stretch.
    const bool stretch_holds = version_of == 1 || (stretch > 0 && stretch % recovery_header_start == 0);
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

// Fields are filled in before the last checks, so after false the header may hold values that must
// not be used.
bool read_header(const std::vector<unsigned char>& bytes, recovery_header& header, std::string& fault)
{
    if (header_size_of(bytes.data(), bytes.size(), fault) != bytes.size()) {
        // An empty fault here means that the start was sound but the bytes given are not as many
        // as it claims.
        fault = fault.empty() ? "damaged: cut short in its header" : fault;
        return false;
    }
    std::vector<unsigned char> zeroed(bytes);
    std::memset(zeroed.data() + header_sum_at, 0, 32);
    sha256_sum own{};
    if (!sum_of_bytes(zeroed.data(), zeroed.size(), own) || own != get_sum(bytes.data(), header_sum_at)) {
        fault = "damaged: its header is not as it was made";
        return false;
    }
    const unsigned char* at = bytes.data();
    const std::uint64_t field = get(at, 12, 4);
    const std::uint64_t pieces = get(at, 32, 4);
    header.version = static_cast<std::uint32_t>(get(at, 8, 4));
    header.header_size = bytes.size();
    // Any number but 16 becomes gf8 here; row_holds below tests the raw number, so only 8 and 16
    // get through.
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
    // At least 1, so that an empty payload of version 1 does not get a stretch of 0.
    header.stretch = first ? std::max<std::uint64_t>(header.payload_size, 1) : get(at, 152, 8);
    const std::size_t stretches = static_cast<std::size_t>(stretches_of(header.payload_size, header.stretch));
    std::size_t sum_at = first ? first_fixed_size : fixed_size;
    // Each call goes on where the last one stopped, so the calls must keep the order of the
    // layout.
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
    // Dividing avoids a product that could overflow, and comes first so that the subtraction
    // cannot go below zero. With pieces of 100 and a set of 250, 3 pieces pass (2 <= 2, and 50 are
    // left), while 4 fail (3 > 2).
    const bool sizes_hold =
        (size == 0 ? header.set_size == 0
                   : pieces - 1 <= header.set_size / size && header.set_size - size * (pieces - 1) <= size) &&
        header.payload_size == payload_size_for(header.field, size);
    // Keeps k + r inside the field, and the points counted from the top from falling below k. In
    // GF(2^8), 200 pieces allow row 55 (point 255) but not row 56.
    const bool row_holds = (field == 8 && pieces + header.row < 256) || (field == 16 && pieces + header.row < 65536);
    if (!sizes_hold || !row_holds || header.identity != identity_of(header.sums)) {
        fault = "damaged: its header does not hold together";
        return false;
    }
    fault.clear();
    return true;
}
