#include "stream_code.h"

#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "recovery_format.h"
#include "stretch_sum.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The stretches of a payload of payload_size bytes.
std::size_t stretch_count(const std::uint64_t payload_size)
{
    return static_cast<std::size_t>(stretches_of(payload_size, stretch_for(payload_size)));
}

// A piece shorter than this is summed whole on the thread that codes it:
// starting a thread would cost more than the sum.
constexpr std::uint64_t most_summed_inline = std::uint64_t{256} << 10;

// A piece's whole sum, made on a thread of its own from the stretches that
// the coding thread reads, in turn into one of two buffers: the piece is
// read once, and its sum takes no longer than its code.
struct whole_summing {
    digest_state* state = nullptr;
    std::vector<unsigned char>* buffers[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    std::size_t handed = 0; // stretches handed over
    std::size_t summed = 0; // of them, summed
    bool ending = false;
    bool failed = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread; // none where the piece is summed on the coding thread

    whole_summing() = default;
    whole_summing(const whole_summing&) = delete;
    whole_summing(whole_summing&&) = delete;
    whole_summing& operator=(const whole_summing&) = delete;
    whole_summing& operator=(whole_summing&&) = delete;
    ~whole_summing() { end(); }

    // Waits until every stretch handed over is summed, and ends the thread.
    void end()
    {
        if (!thread.joinable())
            return;
        {
            const std::lock_guard<std::mutex> locked(lock);
            ending = true;
        }
        changed.notify_all();
        thread.join();
    }
};

void sum_handed(whole_summing& whole)
{
    keep_stop_signals_from_this_thread();
    std::unique_lock<std::mutex> locked(whole.lock);
    for (;;) {
        whole.changed.wait(locked, [&whole] { return whole.ending || whole.handed > whole.summed; });
        if (whole.handed == whole.summed)
            return;
        const std::size_t at = whole.summed % 2;
        locked.unlock();
        const bool added = add_to_digest(whole.state, whole.buffers[at]->data(), whole.sizes[at]);
        locked.lock();
        whole.failed = whole.failed || !added;
        ++whole.summed;
        whole.changed.notify_all();
    }
}

// Adds the got bytes of a piece's stretch s (its bytes, with room past them
// to a whole stripe) to the rows, through tables, under the stretch's lock;
// at holds a pointer for each row.
void add_stretch(stream_code& code, const code_tables& tables, const std::size_t s, std::vector<unsigned char>& bytes,
                 const std::size_t got, std::vector<unsigned char*>& at)
{
    const std::size_t stripe = stripe_of(code_field::gf16);
    const std::size_t length = (got + stripe - 1) / stripe * stripe;
    std::memset(bytes.data() + got, 0, length - got); // past what the whole sum reads
    const std::uint64_t from = s * code.stretch;
    for (std::size_t row = 0; row < at.size(); ++row)
        at[row] = code.rows[row].get() + from;
    const std::lock_guard<std::mutex> locked(code.stretch_locks[s]);
    if (code.stretch_begun[s] == 0) {
        const unsigned char* source = bytes.data();
        apply_code(tables, 0, at.size(), length, &source, at.data());
        code.stretch_begun[s] = 1;
    } else {
        add_share(tables, length, bytes.data(), at.data());
    }
}

// Starts the whole sum's thread for a piece of size bytes, read through
// buffer and second in turn; none where the piece is summed on the coding thread.
void start_whole_sum(whole_summing& whole, const std::uint64_t size, const std::uint64_t stretch,
                     std::vector<unsigned char>& buffer, std::vector<unsigned char>& second)
{
    whole.state = start_digest();
    if (buffer.size() < stretch)
        buffer.resize(static_cast<std::size_t>(stretch));
    whole.buffers[0] = &buffer;
    whole.buffers[1] = &second;
    if (whole.state == nullptr || size < most_summed_inline)
        return;
    second.resize(static_cast<std::size_t>(stretch));
    try {
        whole.thread = std::thread(sum_handed, std::ref(whole));
    } catch (const std::system_error&) {
        // no thread to be had: summed here, stretch after stretch
    }
}

} // namespace

bool fits_stream_code(const std::size_t rows, const std::uint64_t piece_size, std::string& fault)
{
    const std::uint64_t payload = payload_size_for(code_field::gf16, piece_size);
    if (payload == 0 || rows > most_rows(1) || rows > most_stream_code_bytes / payload)
        return false;
    // Beside the rows: each thread's stack and buffers, and the copy's.
    const std::uint64_t rest = (std::uint64_t{128} << 20) + (std::uint64_t{16} << 20) * usable_processors();
    const std::uint64_t wanted = rows * payload + rest;
    const std::uintmax_t room = memory_to_be_had();
    if (wanted <= room)
        return true;
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    fault =
        "the recovery pieces are made once the stream ends, from its pieces read back: coded as it goes by, their " +
        std::to_string((rows * payload + mib - 1) / mib) + " MiB with the split's own " + std::to_string(rest / mib) +
        " would pass the " + std::to_string(room / mib) + " MiB this process may take more";
    return false;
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
    // A row's point must stay above every piece's index: a set with more
    // pieces than that is refused at its end, as it cannot have so many rows.
    const bool coded = index < most_rows(code.rows.size());
    const code_tables tables = coded ? share_tables(code_field::gf16, index, code.points) : code_tables{};
    const std::size_t stretches = stretch_count(code.payload_size);
    std::vector<stretch_sum> stretch_sums(stretches);
    std::vector<unsigned char*> at(code.rows.size());
    whole_summing whole;
    std::vector<unsigned char> second;
    start_whole_sum(whole, size, code.stretch, buffer, second);
    const bool beside = whole.thread.joinable();
    bool summed = whole.state != nullptr;
    for (std::size_t s = 0; s < stretches; ++s) {
        const std::uint64_t from = s * code.stretch;
        const std::size_t wanted =
            from >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(code.stretch, size - from));
        std::vector<unsigned char>& bytes = *whole.buffers[beside ? s % 2 : 0];
        if (beside) { // its buffer is free once the stretch two before is summed whole
            std::unique_lock<std::mutex> locked(whole.lock);
            whole.changed.wait(locked, [&whole, s] { return whole.summed + 1 >= s; });
        }
        std::size_t got = 0;
        if (!read_at(file, from, bytes.data(), wanted, got)) {
            result.error = errno != 0 ? errno : EIO;
            break;
        }
        result.got += got;
        if (beside) {
            {
                const std::lock_guard<std::mutex> locked(whole.lock);
                whole.sizes[s % 2] = got;
                ++whole.handed;
            }
            whole.changed.notify_all();
        } else if (summed) {
            summed = add_to_digest(whole.state, bytes.data(), got);
        }
        summed = stretch_sum_of(stretch_kind::xxh3, bytes.data(), got, stretch_sums[s]) && summed;
        if (got < wanted || got == 0)
            break; // the file ended early (the caller holds got against the size), or at its size
        if (coded)
            add_stretch(code, tables, s, bytes, got, at);
    }
    whole.end();
    summed = summed && !whole.failed;
    // Stretches past the piece's end sum nothing.
    for (std::size_t s = static_cast<std::size_t>((size + code.stretch - 1) / code.stretch); s < stretches; ++s)
        summed = stretch_sum_of(stretch_kind::xxh3, nullptr, 0, stretch_sums[s]) && summed;
    summed = whole.state != nullptr && finish_digest(whole.state, result.sum) && summed;
    if (!summed && result.error == 0)
        result.error = digest_failed;
    const std::lock_guard<std::mutex> locked(code.sums_lock);
    if (code.stretch_sums.size() <= index)
        code.stretch_sums.resize(index + 1);
    code.stretch_sums[index] = std::move(stretch_sums);
    return result;
}
