// libFuzzer target: any bytes as an index of recovery pieces. The reader
// must not crash, and an index it takes must hold together as the rebuild
// relies on: its sums as many as its pieces, stretches and rows say, each
// row's tail the bytes past what its file holds, its identity that of its
// sums, and written again, the same index. Few inputs would pass the
// record's own SHA-256, so it is made here before the index is read.
#include "digest.h"
#include "recovery_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t record_size_at = 64;
constexpr std::size_t record_sum_at = 104;

void require(const bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Puts the SHA-256 of the record at the start of bytes, as long as it says, in its own place.
void seal(std::vector<unsigned char>& bytes)
{
    if (bytes.size() < record_sum_at + 32)
        return;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t{bytes[record_size_at + i]} << (8 * i);
    if (size < record_sum_at + 32 || size > bytes.size())
        return;
    std::memset(bytes.data() + record_sum_at, 0, 32);
    sha256_sum own{};
    require(sum_of_bytes(bytes.data(), static_cast<std::size_t>(size), own), "the digest");
    std::memcpy(bytes.data() + record_sum_at, own.data(), own.size());
}

bool same(const recovery_index& a, const recovery_index& b)
{
    bool rows_same = a.rows.size() == b.rows.size();
    for (std::size_t r = 0; rows_same && r < a.rows.size(); ++r)
        rows_same = a.rows[r].point == b.rows[r].point && a.rows[r].stretch_sums == b.rows[r].stretch_sums &&
                    a.rows[r].tail == b.rows[r].tail;
    const recovery_header& x = a.set;
    const recovery_header& y = b.set;
    return rows_same && x.field == y.field && x.piece_size == y.piece_size && x.set_size == y.set_size &&
           x.rows_made == y.rows_made && x.payload_size == y.payload_size && x.stored == y.stored &&
           x.stretch == y.stretch && x.identity == y.identity && x.sums == y.sums && x.stretch_sums == y.stretch_sums;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> bytes(data, data + size);
    seal(bytes);
    recovery_index index;
    index_copy first = index_copy::absent;
    index_copy second = index_copy::absent;
    std::string fault;
    if (!read_index(bytes, index, first, second, fault)) {
        require(!fault.empty(), "an index refused has its fault in words");
        return 0;
    }
    const recovery_header& set = index.set;
    const std::uint64_t stretches = stretches_of(set.payload_size, set.stretch);
    require(!set.sums.empty(), "an index is of one piece at least");
    require(set.stretch > 0, "a stretch is never empty");
    require(set.stored <= set.payload_size, "a row's file holds no more than its payload");
    require(set.stretch_sums.size() == set.sums.size() * stretches, "a sum for each stretch of each piece");
    require(index.rows.size() == set.rows_made, "an entry for each row");
    for (const index_row& row : index.rows) {
        require(row.stretch_sums.size() == stretches, "a sum for each stretch of each row");
        require(row.tail.size() == set.payload_size - set.stored, "a tail of the bytes past a row's file");
        require(row.point >= set.sums.size(), "a row's point above every piece's");
    }
    require(set.identity == identity_of(set.sums), "the identity is that of the sums");
    const std::vector<unsigned char> again = index_bytes(index);
    recovery_index read_again;
    require(!again.empty() && read_index(again, read_again, first, second, fault), "an index written again is read");
    require(first == index_copy::whole && second == index_copy::whole, "an index written again has two whole copies");
    require(same(index, read_again), "an index written again is the same index");
    return 0;
}
