/*
 * Turns a recovery piece's header into bytes and back, with numbers stored lowest byte first at
 * fixed offsets and one sum per piece of the set after them. The header carries a digest of
 * itself, taken while that digest's own 32 bytes are zero, so writing fills them last and reading
 * blanks them in a copy before comparing. A reader with only the start of a piece can learn the
 * full header length from it, then hand exactly that many bytes over for the complete check.
 * Writer and reader must agree on every offset.
 */
#include "recovery_format.h"

#include "digest.h"
#include "erasure.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned char magic[8] = {'P', 'V', 'X', 'R', 'E', 'C', '\r', '\n'};
constexpr std::uint32_t version = 1;
constexpr std::size_t fixed_size = 152;
constexpr std::size_t header_sum_at = 120;
constexpr std::size_t most_header = std::size_t{64} << 20; // far more than 65536 sums

// Keeps only the low size bytes of value: 0x0102 put in 4 bytes becomes 02 01 00 00. The caller
// must have sized bytes already, as nothing here grows it.
void put(std::vector<unsigned char>& bytes, const std::size_t at, const std::uint64_t value, const std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* bytes, const std::size_t at, const std::size_t size)
{
    std::uint64_t value = 0;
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

bool sum_of(const unsigned char* bytes, const std::size_t size, sha256_sum& sum)
{
    digest_state* state = start_digest();
    if (state == nullptr)
        return false;
    const bool added = add_to_digest(state, bytes, size);
    // Finishing comes first in the condition so that the state is finished even when adding
    // failed.
    return finish_digest(state, sum) && added;
}

} // namespace

std::size_t header_size_for(const std::size_t pieces)
{
    // Rounds up to a multiple of recovery_header_start; 10 pieces need 152 + 320 = 472 bytes
    // before rounding.
    return (fixed_size + 32 * pieces + recovery_header_start - 1) / recovery_header_start * recovery_header_start;
}

std::uint64_t payload_size_for(const code_field field, const std::uint64_t piece_size)
{
    const std::uint64_t stripe = stripe_of(field);
    // Rounds up to whole stripes: with a stripe of 64, a piece of 100 bytes gives 163 / 64 = 2
    // stripes, 128 bytes. A size of 0 stays 0.
    return (piece_size + stripe - 1) / stripe * stripe;
}

// The sums are joined in piece order, so the same pieces in another order have another identity.
sha256_sum identity_of(const std::vector<sha256_sum>& sums)
{
    std::vector<unsigned char> bytes(32 * sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i)
        std::memcpy(bytes.data() + 32 * i, sums[i].data(), 32);
    sha256_sum identity{};
    sum_of(bytes.data(), bytes.size(), identity);
    return identity;
}

std::vector<unsigned char> header_bytes(const recovery_header& header)
{
    std::vector<unsigned char> bytes(header_size_for(header.sums.size()));
    std::memcpy(bytes.data(), magic, sizeof magic);
    put(bytes, 8, version, 4);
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
    for (std::size_t i = 0; i < header.sums.size(); ++i)
        put_sum(bytes, fixed_size + 32 * i, header.sums[i]);
    sha256_sum own{};
    // The vector started zeroed and the place at header_sum_at is still untouched, which is the
    // state read_header recreates. An empty result means the digest failed.
    if (!sum_of(bytes.data(), bytes.size(), own))
        return {};
    put_sum(bytes, header_sum_at, own);
    return bytes;
}

std::size_t header_size_of(const unsigned char* start, const std::size_t size, std::string& fault)
{
    if (size < fixed_size || std::memcmp(start, magic, sizeof magic) != 0) {
        fault = "no recovery piece: it does not start as one";
        return 0;
    }
    if (get(start, 8, 4) != version) {
        fault = "a recovery piece of version " + std::to_string(get(start, 8, 4)) + ", which this program cannot read";
        return 0;
    }
    const std::uint64_t header_size = get(start, 44, 4);
    const std::uint64_t pieces = get(start, 32, 4);
    // Refusing zero pieces here also keeps pieces - 1 in read_header from wrapping round.
    if (pieces == 0 || header_size != header_size_for(pieces) || header_size > most_header) {
        fault = "damaged: its header does not hold together";
        return 0;
    }
    return static_cast<std::size_t>(header_size);
}

bool read_header(const std::vector<unsigned char>& bytes, recovery_header& header, std::string& fault)
{
    if (header_size_of(bytes.data(), bytes.size(), fault) != bytes.size()) {
        // A fault still empty means the start was good and only the length differs, so fault must
        // come in empty.
        fault = fault.empty() ? "damaged: cut short in its header" : fault;
        return false;
    }
    std::vector<unsigned char> zeroed(bytes);
    std::memset(zeroed.data() + header_sum_at, 0, 32);
    sha256_sum own{};
    if (!sum_of(zeroed.data(), zeroed.size(), own) || own != get_sum(bytes.data(), header_sum_at)) {
        fault = "damaged: its header is not as it was made";
        return false;
    }
    const unsigned char* at = bytes.data();
    const std::uint64_t field = get(at, 12, 4);
    const std::uint64_t pieces = get(at, 32, 4);
    // Any number but 16 becomes gf8 for now; row_holds tests the raw number and refuses all but 8
    // and 16.
    header.field = field == 16 ? code_field::gf16 : code_field::gf8;
    header.piece_size = get(at, 16, 8);
    header.set_size = get(at, 24, 8);
    header.rows_made = static_cast<std::uint32_t>(get(at, 36, 4));
    header.row = static_cast<std::uint32_t>(get(at, 40, 4));
    header.payload_size = get(at, 48, 8);
    header.identity = get_sum(at, 56);
    header.payload_sum = get_sum(at, 88);
    header.sums.resize(static_cast<std::size_t>(pieces));
    for (std::size_t i = 0; i < header.sums.size(); ++i)
        header.sums[i] = get_sum(at, fixed_size + 32 * i);
    // Written whole by another program, it must still make sense to this one.
    // Every piece but the last holds the piece size, and the last no more.
    const std::uint64_t size = header.piece_size;
    // The division is tested first so that the product cannot overflow nor the subtraction wrap.
    // With size 100 and set_size 250, 3 pieces pass (2 <= 2, last 50), 2 fail (last 150), and 4
    // fail at 3 <= 2.
    const bool sizes_hold =
        (size == 0 ? header.set_size == 0
                   : pieces - 1 <= header.set_size / size && header.set_size - size * (pieces - 1) <= size) &&
        header.payload_size == payload_size_for(header.field, size);
    // Pieces and rows share the field's values: in the field of 8, 200 pieces leave rows 0 to 55.
    const bool row_holds = (field == 8 && pieces + header.row < 256) || (field == 16 && pieces + header.row < 65536);
    if (!sizes_hold || !row_holds || header.identity != identity_of(header.sums)) {
        fault = "damaged: its header does not hold together";
        return false;
    }
    fault.clear();
    return true;
}
