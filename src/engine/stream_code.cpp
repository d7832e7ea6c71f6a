#include "stream_code.h"

#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "recovery_format.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The stretches of a payload of payload_size bytes.
std::size_t stretch_count(const std::uint64_t payload_size)
{
    return static_cast<std::size_t>(stretches_of(payload_size, stretch_for(payload_size)));
}

// A stretch shorter than this is summed whole on the thread that codes it:
// starting a thread would cost more than the sum.
constexpr std::size_t most_summed_inline = std::size_t{256} << 10;

} // namespace

bool fits_stream_code(const std::size_t rows, const std::uint64_t piece_size)
{
    const std::uint64_t payload = payload_size_for(code_field::gf16, piece_size);
    return payload > 0 && rows <= most_rows(1) && rows <= most_stream_code_bytes / payload;
}

bool start_stream_code(stream_code& code, const std::size_t rows, const std::uint64_t piece_size)
{
    code.payload_size = payload_size_for(code_field::gf16, piece_size);
    code.stretch = stretch_for(code.payload_size);
    for (std::size_t row = 0; row < rows; ++row) {
        code.points.push_back(row_point(code_field::gf16, row_order::from_top, 0, row));
        code.rows.emplace_back(
            static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(code.payload_size), 1)));
        if (code.rows.back() == nullptr)
            return false;
    }
    code.stretch_locks = std::make_unique<std::mutex[]>(stretch_count(code.payload_size));
    code.stretch_begun.assign(stretch_count(code.payload_size), 0);
    return true;
}

range_sum add_to_stream_code(stream_code& code, const std::size_t index, const read_only_file file,
                             const std::uint64_t size, std::vector<unsigned char>& buffer)
{
    range_sum result;
    if (buffer.size() < code.stretch)
        buffer.resize(static_cast<std::size_t>(code.stretch));
    // A row's point must stay above every piece's index: a set with more
    // pieces than that is refused at its end, as it cannot have so many rows.
    const bool coded = index < most_rows(code.rows.size());
    const code_tables tables = coded ? share_tables(code_field::gf16, index, code.points) : code_tables{};
    const std::size_t stretches = stretch_count(code.payload_size);
    std::vector<sha256_sum> stretch_sums(stretches);
    std::vector<unsigned char*> at(code.rows.size());
    digest_state* whole = start_digest();
    bool summed = whole != nullptr;
    // Each stretch's sum and share, from the bytes read once.
    const auto sum_and_code = [&](const std::size_t s, const std::size_t got) {
        digest_state* part = start_digest();
        bool part_summed = part != nullptr && add_to_digest(part, buffer.data(), got);
        part_summed = part != nullptr && finish_digest(part, stretch_sums[s]) && part_summed;
        if (!coded || got == 0)
            return part_summed;
        const std::size_t length =
            (got + stripe_of(code_field::gf16) - 1) / stripe_of(code_field::gf16) * stripe_of(code_field::gf16);
        std::memset(buffer.data() + got, 0, length - got);
        for (std::size_t row = 0; row < at.size(); ++row)
            at[row] = code.rows[row].get() + s * code.stretch;
        const std::lock_guard<std::mutex> locked(code.stretch_locks[s]);
        if (code.stretch_begun[s] == 0) {
            const unsigned char* source = buffer.data();
            apply_code(tables, 0, at.size(), length, &source, at.data());
            code.stretch_begun[s] = 1;
        } else {
            add_share(tables, length, buffer.data(), at.data());
        }
        return part_summed;
    };
    for (std::size_t s = 0; s < stretches; ++s) {
        const std::uint64_t from = s * code.stretch;
        const std::size_t wanted =
            from >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(code.stretch, size - from));
        std::size_t got = 0;
        if (!read_at(file, from, buffer.data(), wanted, got)) {
            result.error = errno != 0 ? errno : EIO;
            break;
        }
        result.got += got;
        // The whole sum beside the stretch's, on a thread of its own, where the stretch is long enough to pay for it.
        std::future<bool> added;
        if (summed && got >= most_summed_inline) {
            try {
                added = std::async(std::launch::async, [&] { return add_to_digest(whole, buffer.data(), got); });
            } catch (const std::system_error&) {
                // no thread to be had: summed here, after the stretch
            }
        }
        const bool part_summed = sum_and_code(s, got);
        const bool whole_added = !summed || (added.valid() ? added.get() : add_to_digest(whole, buffer.data(), got));
        summed = summed && part_summed && whole_added;
        if (got < wanted || got == 0)
            break; // the file ended early (the caller holds got against the size), or at its size
    }
    // Stretches past the piece's end sum nothing.
    for (std::size_t s = static_cast<std::size_t>((size + code.stretch - 1) / code.stretch); s < stretches; ++s) {
        digest_state* nothing = start_digest();
        summed = nothing != nullptr && finish_digest(nothing, stretch_sums[s]) && summed;
    }
    summed = whole != nullptr && finish_digest(whole, result.sum) && summed;
    if (!summed && result.error == 0)
        result.error = digest_failed;
    const std::lock_guard<std::mutex> locked(code.sums_lock);
    if (code.stretch_sums.size() <= index)
        code.stretch_sums.resize(index + 1);
    code.stretch_sums[index] = std::move(stretch_sums);
    return result;
}
