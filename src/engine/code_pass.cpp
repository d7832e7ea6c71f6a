#include "code_pass.h"

#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "parallel.h"
#include "summing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The windows of all sources and outputs together take about twice this much
// memory: small enough that a window stays in the caches while it is summed
// and coded. Measured on Linux 7.3, a repair of one piece of 200 took 145 ms
// with 8 MiB, 212 ms with 32 MiB, and more again with 4 MiB, as steps multiply.
constexpr std::size_t memory_for_windows = std::size_t{8} << 20;
constexpr std::size_t largest_window = std::size_t{1} << 20;
constexpr std::size_t smallest_window = 4096; // a whole number of every field's stripes

// Lets threads go on only together; the last to come runs the step between.
struct barrier {
    std::mutex lock;
    std::condition_variable passed;
    std::size_t threads = 1;
    std::size_t waiting = 0;
    std::size_t round = 0;
};

void wait_together(barrier& together, const std::function<void()>& between)
{
    std::unique_lock<std::mutex> locked(together.lock);
    const std::size_t this_round = together.round;
    if (++together.waiting == together.threads) {
        between();
        together.waiting = 0;
        ++together.round;
        together.passed.notify_all();
        return;
    }
    together.passed.wait(locked, [&] { return together.round != this_round; });
}

// The sums of one file's stretches, made as its bytes come by in order.
struct stretch_summing {
    digest_state* state = nullptr; // of the stretch being summed, or none
    std::vector<sha256_sum> sums;  // of the stretches ended
    bool failed = false;
};

// Adds size bytes that stand at offset at of the pass, right after those added before.
void add_to_stretches(stretch_summing& summing, const std::uint64_t stretch, std::uint64_t at,
                      const unsigned char* bytes, std::size_t size)
{
    while (size > 0 && !summing.failed) {
        if (summing.state == nullptr && (summing.state = start_digest()) == nullptr) {
            summing.failed = true;
            return;
        }
        const std::uint64_t end = (at / stretch + 1) * stretch;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
        summing.failed = !add_to_digest(summing.state, bytes, n);
        at += n;
        bytes += n;
        size -= n;
        if (at == end) {
            summing.sums.emplace_back();
            summing.failed = !finish_digest(summing.state, summing.sums.back()) || summing.failed;
            summing.state = nullptr;
        }
    }
}

// Ends the sums at count stretches, those with no bytes summing nothing; empty where a digest failed.
std::vector<sha256_sum> finish_stretches(stretch_summing& summing, const std::size_t count, const sha256_sum& nothing)
{
    if (summing.state != nullptr) {
        summing.sums.emplace_back();
        summing.failed = !finish_digest(summing.state, summing.sums.back()) || summing.failed;
        summing.state = nullptr;
    }
    if (summing.failed)
        return {};
    summing.sums.resize(std::max(count, summing.sums.size()), nothing);
    return summing.sums;
}

struct pass {
    const std::vector<code_source>* sources = nullptr;
    const code_tables* tables = nullptr;
    const std::vector<code_output>* outputs = nullptr;
    std::size_t window = 0;
    std::size_t windows = 0;
    std::size_t slice = 0;  // of a window, coded by one thread
    std::size_t slices = 0; // in a window
    std::size_t parts = 1;  // of the outputs, each coded by one thread over a slice
    bool keep_open = true;
    std::vector<read_only_file> files;
    // Two of each, for windows in turn: one is read into or written out while the other is coded.
    std::vector<std::vector<unsigned char>> source_bytes[2], output_bytes[2];
    std::vector<digest_state*> source_states, output_states;
    // A digest that failed, kept apart from the reads' and writes' own errors, which other threads set meanwhile.
    std::vector<char> source_digest_failed, output_digest_failed;
    std::uint64_t stretch = 0; // 0: no stretches summed
    bool whole_source_sums = true;
    bool whole_sums_apart = true; // in tasks of their own, else each beside its read
    std::vector<stretch_summing> source_stretching, output_stretching;
    std::vector<char> source_ended;         // read short: zeros from then on
    std::vector<std::size_t> source_got[2]; // of each source, the bytes its window in turn holds
    pass_result result;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> write_failed{false};
    bool stopping = false; // seen by every thread alike, between windows
    shared_progress* progress = nullptr;
    const std::function<bool()>* go_on = nullptr;
    barrier together;
};

void add(digest_state* state, char& failed, const unsigned char* bytes, const std::size_t size)
{
    if (state == nullptr || (size > 0 && !add_to_digest(state, bytes, size)))
        failed = 1;
}

// Reads source index's part of window number into its bytes, zeros after its end.
void read_window(pass& work, const std::size_t index, const std::size_t number)
{
    const code_source& source = (*work.sources)[index];
    range_sum& sum = work.result.sources[index];
    std::vector<unsigned char>& bytes = work.source_bytes[number % 2][index];
    const std::uintmax_t at = std::uintmax_t{number} * work.window;
    std::size_t real =
        at < source.length ? static_cast<std::size_t>(std::min<std::uintmax_t>(work.window, source.length - at)) : 0;
    std::size_t got = 0;
    if (real > 0 && work.source_ended[index] == 0 && sum.error == 0) {
        const bool opened_here = !work.keep_open && source.held.handle == -1;
        const read_only_file file = work.keep_open ? work.files[index]
                                    : opened_here  ? open_looked_up_for_reading(folder{}, source.name, source.facts)
                                                   : source.held;
        if (file.handle == -1) {
            sum.error = errno;
        } else {
            std::size_t read = 0;
            while (got < real) {
                if (!read_at(file, source.offset + at + got, bytes.data() + got, real - got, read)) {
                    sum.error = errno != 0 ? errno : EIO;
                    break;
                }
                if (read == 0)
                    break;
                got += read;
            }
            if (opened_here)
                close_read_only(file);
        }
        if (got < real)
            work.source_ended[index] = 1;
        sum.got += got;
        if (work.whole_source_sums && !work.whole_sums_apart)
            add(work.source_states[index], work.source_digest_failed[index], bytes.data(), got);
    }
    work.source_got[number % 2][index] = got;
    add_progress(work.progress, got);
    std::memset(bytes.data() + got, 0, work.window - got);
}

// Adds source index's part of window number, read in the step before, to
// its whole sum: apart from the read, so that no task of a step is much
// longer than the others, and the threads wait less for the last.
void sum_source_whole(pass& work, const std::size_t index, const std::size_t number)
{
    add(work.source_states[index], work.source_digest_failed[index], work.source_bytes[number % 2][index].data(),
        work.source_got[number % 2][index]);
}

// Sums the stretches of source index's part of window number, read in the
// step before: on another thread than its whole sum, which it would double.
void sum_source_stretches(pass& work, const std::size_t index, const std::size_t number)
{
    add_to_stretches(work.source_stretching[index], work.stretch, std::uintmax_t{number} * work.window,
                     work.source_bytes[number % 2][index].data(), work.source_got[number % 2][index]);
}

// The bytes of output index in window number: none past its length.
std::size_t output_size(const pass& work, const std::size_t index, const std::size_t number)
{
    const std::uintmax_t at = std::uintmax_t{number} * work.window;
    const std::uintmax_t length = (*work.outputs)[index].length;
    return at >= length ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(work.window, length - at));
}

// Adds output index's part of window number to its whole sum, beside its write.
void sum_output_whole(pass& work, const std::size_t index, const std::size_t number)
{
    add(work.output_states[index], work.output_digest_failed[index], work.output_bytes[number % 2][index].data(),
        output_size(work, index, number));
}

// Sums the stretches of output index's part of window number, beside its write.
void sum_output_stretches(pass& work, const std::size_t index, const std::size_t number)
{
    add_to_stretches(work.output_stretching[index], work.stretch, std::uintmax_t{number} * work.window,
                     work.output_bytes[number % 2][index].data(), output_size(work, index, number));
}

// Codes one part of the outputs over one slice of window number: item index of slices * parts.
void code_slice(pass& work, const std::size_t index, const std::size_t number)
{
    const std::size_t from = index / work.parts * work.slice;
    const std::size_t size = std::min(work.slice, work.window - from);
    const std::size_t part = index % work.parts;
    const std::size_t first = part * work.outputs->size() / work.parts;
    const std::size_t count = (part + 1) * work.outputs->size() / work.parts - first;
    std::vector<const unsigned char*> sources(work.sources->size());
    std::vector<unsigned char*> outputs(count);
    for (std::size_t i = 0; i < sources.size(); ++i)
        sources[i] = work.source_bytes[number % 2][i].data() + from;
    for (std::size_t i = 0; i < count; ++i)
        outputs[i] = work.output_bytes[number % 2][first + i].data() + from;
    apply_code(*work.tables, first, count, size, sources.data(), outputs.data());
}

void write_window(pass& work, const std::size_t index, const std::size_t number)
{
    const code_output& output = (*work.outputs)[index];
    const std::size_t size = output_size(work, index, number);
    if (size == 0)
        return;
    const unsigned char* bytes = work.output_bytes[number % 2][index].data();
    work.result.outputs[index].got += size;
    errno = 0;
    if (!write_at(output.file, output.at + std::uintmax_t{number} * work.window, bytes, size) &&
        !work.write_failed.exchange(true)) {
        work.result.write_error = errno != 0 ? errno : EIO;
        work.result.failed_output = index;
    }
}

// What each thread does: the windows one after another, three at once in
// steps that the threads share: the sources of a window are read while the
// one before is summed and coded and the outputs of the one before that are
// summed and written. The codes, the longest tasks where there are many
// sources, come first, then the sums; so the threads end a step close together.
void take_part(pass& work)
{
    const auto share = [&work](const std::size_t count, const std::function<void(std::size_t)>& each) {
        for (std::size_t index; (index = work.next.fetch_add(1)) < count;)
            each(index);
        wait_together(work.together, [&work] {
            work.next = 0;
            if (!work.stopping && work.go_on != nullptr && *work.go_on && !(*work.go_on)())
                work.result.stopped = work.stopping = true;
            work.stopping = work.stopping || work.write_failed.load();
        });
    };
    const std::size_t coded = work.outputs->empty() ? 0 : work.slices * work.parts;
    const std::size_t stretches = work.stretch > 0 ? 1 : 0;
    const std::size_t wholes = work.whole_source_sums && work.whole_sums_apart ? 1 : 0;
    for (std::size_t number = 0; number < work.windows + 2 && !work.stopping; ++number) {
        const bool writing = number >= 2;
        const bool coding = number >= 1 && number <= work.windows;
        const std::size_t outputs = writing ? work.outputs->size() : 0;
        const std::size_t sources = coding ? work.sources->size() : 0;
        const std::size_t written_sums = outputs * (1 + stretches);
        const std::size_t read_sums = sources * (wholes + stretches);
        const std::size_t codes = coding ? coded : 0;
        const std::size_t reads = number < work.windows ? work.sources->size() : 0;
        share(codes + written_sums + read_sums + outputs + reads, [&](std::size_t index) {
            if (index < codes)
                return code_slice(work, index, number - 1);
            if ((index -= codes) < written_sums)
                return index < outputs ? sum_output_whole(work, index, number - 2)
                                       : sum_output_stretches(work, index - outputs, number - 2);
            if ((index -= written_sums) < read_sums)
                return index < sources * wholes ? sum_source_whole(work, index, number - 1)
                                                : sum_source_stretches(work, index - sources * wholes, number - 1);
            if ((index -= read_sums) < outputs)
                return write_window(work, index, number - 2);
            read_window(work, index - outputs, number);
        });
    }
}

} // namespace

pass_result run_code_pass(const std::vector<code_source>& sources, const code_tables& tables,
                          const std::vector<code_output>& outputs, const std::uintmax_t length,
                          const std::uint64_t stretch, const source_sums sums, const std::size_t files_held,
                          shared_progress* progress, const std::function<bool()>& go_on,
                          const std::size_t threads_given)
{
    pass work;
    work.progress = progress;
    work.go_on = &go_on;
    work.stretch = stretch;
    work.whole_source_sums = sums == source_sums::whole;
    work.source_stretching.resize(stretch > 0 ? sources.size() : 0);
    work.output_stretching.resize(stretch > 0 ? outputs.size() : 0);
    work.sources = &sources;
    work.tables = &tables;
    work.outputs = &outputs;
    work.result.sources.resize(sources.size());
    work.result.outputs.resize(outputs.size());
    // Each thread may hold a source open while it reads it, beside the
    // outputs, each a new file that holds its folder open too.
    std::size_t threads = threads_for_files(2 * outputs.size() + files_held);
    const std::size_t processors = std::max(threads, usable_processors());
    if (threads_given > 0)
        threads = std::min(threads, threads_given);
    const std::size_t memory = threads_given > 0 ? memory_for_windows * threads / processors : memory_for_windows;
    const std::size_t files = sources.size() + outputs.size();
    std::size_t window = memory / std::max<std::size_t>(1, files);
    window = std::clamp(window / smallest_window * smallest_window, smallest_window, largest_window);
    const std::uintmax_t whole_length = (length + smallest_window - 1) / smallest_window * smallest_window;
    work.window = static_cast<std::size_t>(std::min<std::uintmax_t>(window, whole_length));
    work.windows = work.window == 0 ? 0 : static_cast<std::size_t>((length + work.window - 1) / work.window);
    // A source's whole sum is a task of its own where the sources are too few
    // to keep the threads busy; else it stays beside its read, on bytes still
    // in that core's cache. Measured on Linux 7.3, 15 cores, --make-recovery
    // 10% (medians): 11 pieces took 0.31 s apart, 0.34 beside; 200, 0.32 apart, 0.31 beside.
    work.whole_sums_apart = sources.size() < 2 * threads;
    work.slice =
        std::max(smallest_window, (work.window / threads + smallest_window - 1) / smallest_window * smallest_window);
    work.slices = work.window == 0 ? 0 : (work.window + work.slice - 1) / work.slice;
    // Where the window has fewer slices than there are threads (many sources), the outputs are shared out too.
    if (work.slices > 0)
        work.parts = std::clamp<std::size_t>((threads + work.slices - 1) / work.slices, 1,
                                             std::max<std::size_t>(1, outputs.size()));
    // Past what may be open at once, each source is opened for each window it gives.
    work.keep_open = files + 64 <= files_open_at_most();
    work.files.assign(sources.size(), read_only_file{});
    work.source_ended.assign(sources.size(), 0);
    for (std::vector<std::size_t>& got : work.source_got)
        got.assign(sources.size(), 0);
    for (std::size_t turn = 0; turn < 2; ++turn) {
        work.source_bytes[turn].assign(sources.size(), std::vector<unsigned char>(work.window));
        work.output_bytes[turn].assign(outputs.size(), std::vector<unsigned char>(work.window));
    }
    work.source_digest_failed.assign(sources.size(), 0);
    work.output_digest_failed.assign(outputs.size(), 0);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        work.source_states.push_back(work.whole_source_sums ? start_digest() : nullptr);
        if (work.keep_open && sources[i].length > 0 && sources[i].held.handle == -1) {
            work.files[i] = open_looked_up_for_reading(folder{}, sources[i].name, sources[i].facts);
            if (work.files[i].handle == -1)
                work.result.sources[i].error = errno;
        } else if (work.keep_open) {
            work.files[i] = sources[i].held;
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i)
        work.output_states.push_back(start_digest());

    std::vector<std::thread> helpers;
    {
        // The helpers wait at the first step until every one that could be made is counted.
        std::unique_lock<std::mutex> counting(work.together.lock);
        try {
            for (std::size_t i = 1; i < std::min(threads, std::max<std::size_t>(files + work.slices * work.parts, 1));
                 ++i)
                helpers.emplace_back(take_part, std::ref(work));
        } catch (const std::system_error&) {
            // no more threads to be had: those made, and this one, do the work
        }
        work.together.threads = helpers.size() + 1;
    }
    take_part(work);
    for (std::thread& helper : helpers)
        helper.join();

    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (work.files[i].handle != -1 && sources[i].held.handle == -1)
            close_read_only(work.files[i]);
        range_sum& sum = work.result.sources[i];
        const bool finished = work.source_states[i] != nullptr && finish_digest(work.source_states[i], sum.sum);
        const bool summed = finished && work.source_digest_failed[i] == 0;
        if (work.whole_source_sums && !summed && sum.error == 0)
            sum.error = digest_failed;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        range_sum& sum = work.result.outputs[i];
        const bool finished = work.output_states[i] != nullptr && finish_digest(work.output_states[i], sum.sum);
        const bool summed = finished && work.output_digest_failed[i] == 0;
        if (!summed && sum.error == 0)
            sum.error = digest_failed;
    }
    if (stretch > 0) {
        sha256_sum nothing{};
        digest_state* empty = start_digest();
        const bool summed_nothing = empty != nullptr && finish_digest(empty, nothing);
        const auto count = static_cast<std::size_t>(std::max<std::uintmax_t>(1, (length + stretch - 1) / stretch));
        for (stretch_summing& summing : work.source_stretching)
            work.result.source_stretches.push_back(summed_nothing ? finish_stretches(summing, count, nothing)
                                                                  : std::vector<sha256_sum>{});
        for (stretch_summing& summing : work.output_stretching)
            work.result.output_stretches.push_back(summed_nothing ? finish_stretches(summing, count, nothing)
                                                                  : std::vector<sha256_sum>{});
    }
    return work.result;
}
