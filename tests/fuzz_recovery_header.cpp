// libFuzzer target: any bytes as the start of a recovery piece. The header
// reader must not crash, and a header it takes must hold together as the
// rebuild relies on: its sums as many as its pieces and stretches say, its
// identity that of its sums, and written again, the same header. Few inputs
// would pass the header's own SHA-256, so it is made here before the header
// is read, and what lies behind it is tried too.
#include "digest.h"
#include "recovery_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t header_sum_at = 120;
constexpr std::size_t longest_tried = std::size_t{4} << 20; // each run stays quick

void require(const bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Puts the SHA-256 of bytes, with its own place zero, in that place.
void seal(std::vector<unsigned char>& bytes)
{
    std::memset(bytes.data() + header_sum_at, 0, 32);
    digest_state* state = start_digest();
    sha256_sum own{};
    require(state != nullptr && add_to_digest(state, bytes.data(), bytes.size()) && finish_digest(state, own),
            "the digest");
    std::memcpy(bytes.data() + header_sum_at, own.data(), own.size());
}

bool same(const recovery_header& a, const recovery_header& b)
{
    return a.field == b.field && a.piece_size == b.piece_size && a.set_size == b.set_size &&
           a.rows_made == b.rows_made && a.row == b.row && a.payload_size == b.payload_size &&
           a.identity == b.identity && a.payload_sum == b.payload_sum && a.sums == b.sums && a.stretch == b.stretch &&
           a.stretch_sums == b.stretch_sums && a.payload_stretch_sums == b.payload_stretch_sums &&
           a.header_size == b.header_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string fault;
    const std::size_t header_size = header_size_of(data, size, fault);
    require(header_size > 0 || !fault.empty(), "a header refused has its fault in words");
    if (header_size == 0 || header_size > longest_tried)
        return 0;
    require(header_size % recovery_header_start == 0, "a header is a whole number of blocks");
    std::vector<unsigned char> bytes(data, data + std::min(size, header_size));
    bytes.resize(header_size);
    seal(bytes);
    recovery_header header;
    if (!read_header(bytes, header, fault)) {
        require(!fault.empty(), "a header refused has its fault in words");
        return 0;
    }
    const std::uint64_t stretches = stretches_of(header.payload_size, header.stretch);
    require(!header.sums.empty(), "a header is of one piece at least");
    require(header.stretch > 0, "a stretch is never empty");
    require(header.stretch_sums.size() == header.sums.size() * stretches, "a sum for each stretch of each piece");
    require(header.payload_stretch_sums.size() == stretches, "a sum for each stretch of the payload");
    require(header.identity == identity_of(header.sums), "the identity is that of the sums");
    require(header.header_size == header_size, "the header is as long as it says");
    if (header.version == 1)
        return 0; // written again, it is of version 2, with its one stretch
    const std::vector<unsigned char> again = header_bytes(header);
    recovery_header read_again;
    require(!again.empty() && read_header(again, read_again, fault), "a header written again is read");
    require(same(header, read_again), "a header written again is the same header");
    return 0;
}
