#include "code_pass.h"

#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "parallel.h"
#include "stretch_sum.h"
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
#include <new>
#include <queue>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The windows of all sources and outputs together take about twice this much
// memory: small enough that a window stays in the caches while it is summed
// and coded. Measured on Linux 7.3, a repair of one piece of 206 (1 GiB) took
// 0.18-0.20 s with 8 MiB, 0.29 with 4 MiB as windows multiply, 0.16-0.17 with
// 16 MiB, which a make of recovery pieces keeps too (16 MiB more), and 0.20 with 32.
constexpr std::size_t memory_for_windows = std::size_t{8} << 20;
constexpr std::size_t largest_window = std::size_t{1} << 20;
constexpr std::size_t smallest_window = 4096; // a whole number of every field's stripes

// Windows held at once of each source and output, in turn: one is read into
// (or written out) while the other is coded. Measured on Linux 7.3, a third
// made --make-recovery 10% no faster (1 GiB in 11 or 205 pieces), and took 8 MiB more.
constexpr std::size_t turns = 2;

// The kinds of work of a pass, each done window after window in lanes of its
// own (a lane for each source, output or part of the code), and in this order
// where several are ready for the same window: the codes, the longest tasks
// where there are many sources, first, the reads that free nothing last.
enum lane_kind : unsigned char { code_part, output_whole, source_stretches, output_stretches, write_out, read_in };

// Where sources or outputs are many, a lane takes several, so that its tasks
// are not so small that the threads spend their time taking them.
struct lane {
    lane_kind kind = read_in;
    std::size_t first = 0; // of its sources or outputs, or its item of the code
    std::size_t count = 1; // of them
    std::size_t group = 0; // of a source's lane, the number of its sources' lanes of that kind
    std::size_t part = 0;  // of the outputs, for a code's or an output's lane
    std::size_t done = 0;  // windows
    bool busy = false;
    bool queued = false;
};

// The fewest windows done among some lanes, kept up as they go on.
struct fewest_done {
    std::vector<std::size_t> lanes;
    std::size_t value = 0;
    std::size_t lanes_at_value = 0;
};

void count_fewest(fewest_done& fewest, const std::vector<lane>& lanes, const std::size_t windows)
{
    fewest.value = windows;
    fewest.lanes_at_value = 0;
    for (const std::size_t at : fewest.lanes) {
        if (lanes[at].done < fewest.value) {
            fewest.value = lanes[at].done;
            fewest.lanes_at_value = 0;
        }
        fewest.lanes_at_value += lanes[at].done == fewest.value ? 1 : 0;
    }
}

// After a lane among them went on from was windows done; whether the fewest went up.
bool went_on(fewest_done& fewest, const std::size_t was, const std::vector<lane>& lanes, const std::size_t windows)
{
    if (was != fewest.value || --fewest.lanes_at_value > 0)
        return false;
    count_fewest(fewest, lanes, windows);
    return true;
}

// The sums of one file's stretches, made as its bytes come by in order.
struct stretch_summing {
    stretch_kind kind = stretch_kind::sha256;
    stretch_sum_state* state = nullptr; // of the stretch being summed, or none
    std::vector<stretch_sum> sums;      // of the stretches ended
    bool failed = false;
};

// Adds size bytes that stand at offset at of the pass, right after those added before.
void add_to_stretches(stretch_summing& summing, const std::uint64_t stretch, std::uint64_t at,
                      const unsigned char* bytes, std::size_t size)
{
    while (size > 0 && !summing.failed) {
        if (summing.state == nullptr && (summing.state = start_stretch(summing.kind)) == nullptr) {
            summing.failed = true;
            return;
        }
        const std::uint64_t end = (at / stretch + 1) * stretch;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
        summing.failed = !add_to_stretch(summing.state, bytes, n);
        at += n;
        bytes += n;
        size -= n;
        if (at == end) {
            summing.sums.emplace_back();
            summing.failed = !finish_stretch(summing.state, summing.sums.back()) || summing.failed;
            summing.state = nullptr;
        }
    }
}

// Ends the sums at count stretches, those with no bytes summing nothing; empty where a digest failed.
std::vector<stretch_sum> finish_stretches(stretch_summing& summing, const std::size_t count)
{
    if (summing.state != nullptr) {
        summing.sums.emplace_back();
        summing.failed = !finish_stretch(summing.state, summing.sums.back()) || summing.failed;
        summing.state = nullptr;
    }
    stretch_sum nothing{};
    if (summing.failed || !stretch_sum_of(summing.kind, nullptr, 0, nothing))
        return {};
    summing.sums.resize(std::max(count, summing.sums.size()), nothing);
    return summing.sums;
}

struct pass {
    folder in; // that the sources are opened through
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
    std::vector<std::vector<unsigned char>> source_bytes[turns], output_bytes[turns];
    std::vector<digest_state*> source_states, output_states;
    // A digest that failed, kept apart from the reads' and writes' own errors, which other threads set meanwhile.
    std::vector<char> source_digest_failed, output_digest_failed;
    std::uint64_t stretch = 0; // 0: no stretches summed
    bool whole_source_sums = true;
    bool whole_output_sums = true;
    // Stretch sums as fast as XXH3 are made on the way, by the read or the
    // write itself: lanes of their own would cost more in hand-offs than the sums.
    bool sources_summed_inline = false;
    bool outputs_summed_inline = false;
    std::vector<stretch_summing> source_stretching, output_stretching;
    std::vector<char> source_ended;             // read short: zeros from then on
    std::vector<std::size_t> source_got[turns]; // of each source, the bytes its window in turn holds
    pass_result result;
    std::atomic<bool> write_failed{false};
    shared_progress* progress = nullptr;
    const std::function<bool()>* go_on = nullptr;

    // What the threads share, under lock: every lane, the lanes of each
    // kind by what they work on (none: the pass has no such lane), and the
    // lanes ready, the oldest window first.
    std::mutex lock;
    std::condition_variable ready_or_ended;
    std::vector<lane> lanes;
    std::vector<std::size_t> reads, source_stretch_sums, codes;
    std::vector<std::vector<std::size_t>> code_lanes_of_part, output_lanes_of_part;
    fewest_done all_read, all_coded;                   // windows read of every source, coded by every item
    std::vector<fewest_done> part_coded, part_written; // of each part, coded; its outputs written and summed
    std::priority_queue<std::tuple<std::size_t, lane_kind, std::size_t>,
                        std::vector<std::tuple<std::size_t, lane_kind, std::size_t>>, std::greater<>>
        ready;
    std::size_t lanes_ended = 0;
    std::size_t threads_waiting = 0;
    std::size_t windows_begun = 0; // go_on is asked before each is read
    bool stopping = false;
    bool wanting_memory = false;
};

void add(digest_state* state, char& failed, const unsigned char* bytes, const std::size_t size)
{
    if (state == nullptr || (size > 0 && !add_to_digest(state, bytes, size)))
        failed = 1;
}

// Reads source index's part of window number into its bytes, zeros after
// its end, and adds them to its whole sum while they are still in this
// core's cache. Measured on Linux 7.3, --make-recovery 10% of 1 GiB in 205
// pieces took 0.35 s so, 0.41 with the whole sums in lanes of their own
// (medians of 15); in 11 pieces, 0.23 either way.
void read_window(pass& work, const std::size_t index, const std::size_t number)
{
    const code_source& source = (*work.sources)[index];
    range_sum& sum = work.result.sources[index];
    std::vector<unsigned char>& bytes = work.source_bytes[number % turns][index];
    const std::uintmax_t at = std::uintmax_t{number} * work.window;
    std::size_t real =
        at < source.length ? static_cast<std::size_t>(std::min<std::uintmax_t>(work.window, source.length - at)) : 0;
    std::size_t got = 0;
    if (real > 0 && work.source_ended[index] == 0 && sum.error == 0) {
        const bool in_tail = source.tail != nullptr && at >= source.tail_at;
        const bool opened_here = !work.keep_open && source.held.handle == -1 && !in_tail;
        const read_only_file file =
            work.keep_open ? work.files[index]
            : opened_here  ? open_looked_up_for_reading(work.in, source.name, source.facts, writers::refused)
            : in_tail      ? read_only_file{}
                           : source.held;
        // The bytes from tail_at on are the tail's, not the file's.
        const std::size_t in_file = source.tail == nullptr || source.tail_at >= at + real
                                        ? real
                                        : static_cast<std::size_t>(std::max<std::uintmax_t>(source.tail_at, at) - at);
        if (file.handle == -1 && in_file > 0) {
            sum.error = errno;
        } else {
            std::size_t read = 0;
            while (got < in_file) {
                if (!read_at(file, source.offset + at + got, bytes.data() + got, in_file - got, read)) {
                    sum.error = errno != 0 ? errno : EIO;
                    break;
                }
                if (read == 0)
                    break;
                got += read;
            }
            if (got == in_file && in_file < real) {
                std::memcpy(bytes.data() + got, source.tail + (at + got - source.tail_at), real - in_file);
                got = real;
            }
            if (opened_here && file.handle != -1)
                close_read_only(file);
        }
        if (got < real)
            work.source_ended[index] = 1;
        sum.got += got;
        if (work.whole_source_sums)
            add(work.source_states[index], work.source_digest_failed[index], bytes.data(), got);
    }
    work.source_got[number % turns][index] = got;
    add_progress(work.progress, got);
    std::memset(bytes.data() + got, 0, work.window - got);
    if (work.sources_summed_inline)
        add_to_stretches(work.source_stretching[index], work.stretch, at, bytes.data(), got);
}

// Sums the stretches of source index's part of window number, once it is
// read: in a lane of its own, so that a source is not summed twice on one thread.
void sum_source_stretches(pass& work, const std::size_t index, const std::size_t number)
{
    add_to_stretches(work.source_stretching[index], work.stretch, std::uintmax_t{number} * work.window,
                     work.source_bytes[number % turns][index].data(), work.source_got[number % turns][index]);
}

// The bytes of output index in window number: none past its length.
std::size_t output_size(const pass& work, const std::size_t index, const std::size_t number)
{
    const std::uintmax_t at = std::uintmax_t{number} * work.window;
    const std::uintmax_t length = (*work.outputs)[index].length;
    return at >= length ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(work.window, length - at));
}

// Adds output index's part of window number to its whole sum, once it is coded.
void sum_output_whole(pass& work, const std::size_t index, const std::size_t number)
{
    if (work.whole_output_sums)
        add(work.output_states[index], work.output_digest_failed[index],
            work.output_bytes[number % turns][index].data(), output_size(work, index, number));
}

// Sums the stretches of output index's part of window number, once it is coded.
void sum_output_stretches(pass& work, const std::size_t index, const std::size_t number)
{
    add_to_stretches(work.output_stretching[index], work.stretch, std::uintmax_t{number} * work.window,
                     work.output_bytes[number % turns][index].data(), output_size(work, index, number));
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
        sources[i] = work.source_bytes[number % turns][i].data() + from;
    for (std::size_t i = 0; i < count; ++i)
        outputs[i] = work.output_bytes[number % turns][first + i].data() + from;
    apply_code(*work.tables, first, count, size, sources.data(), outputs.data());
}

void write_window(pass& work, const std::size_t index, const std::size_t number)
{
    const code_output& output = (*work.outputs)[index];
    const std::size_t size = output_size(work, index, number);
    if (size == 0)
        return;
    const unsigned char* bytes = work.output_bytes[number % turns][index].data();
    work.result.outputs[index].got += size;
    const std::uintmax_t from = std::uintmax_t{number} * work.window;
    std::size_t written = size;
    if (output.tail != nullptr && from + size > output.stored) {
        written = from >= output.stored ? 0 : static_cast<std::size_t>(output.stored - from);
        const std::uintmax_t tail_from = from + written - output.stored;
        std::copy(bytes + written, bytes + size, output.tail->begin() + static_cast<std::ptrdiff_t>(tail_from));
    }
    if (work.outputs_summed_inline)
        add_to_stretches(work.output_stretching[index], work.stretch, from, bytes, size);
    errno = 0;
    const bool zeros = output.holes && written > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, written - 1) == 0;
    if (written > 0 && !zeros && !write_at(output.file, output.at + from, bytes, written) &&
        !work.write_failed.exchange(true)) {
        work.result.write_error = errno != 0 ? errno : EIO;
        work.result.failed_output = index;
    }
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

// Whether lane at may take its next window now: what it needs of that
// window is done, and what its window held turns windows before is no
// longer needed.
bool is_ready(const pass& work, const std::size_t at)
{
    const lane& it = work.lanes[at];
    const std::size_t w = it.done;
    if (it.busy || it.queued || w == work.windows || work.stopping)
        return false;
    switch (it.kind) {
    case read_in: {
        const std::size_t stretches = work.source_stretch_sums[it.group];
        return w < turns || ((work.codes.empty() || work.all_coded.value > w - turns) &&
                             (stretches == none || work.lanes[stretches].done > w - turns));
    }
    case source_stretches: return work.lanes[work.reads[it.group]].done > w;
    case code_part: return work.all_read.value > w && (w < turns || work.part_written[it.part].value > w - turns);
    case write_out:
    case output_whole:
    case output_stretches: return work.part_coded[it.part].value > w;
    }
    return false;
}

void queue_if_ready(pass& work, const std::size_t at)
{
    if (at == none || !is_ready(work, at))
        return;
    lane& it = work.lanes[at];
    it.queued = true;
    work.ready.emplace(it.done, it.kind, at);
}

void queue_each_ready(pass& work, const std::vector<std::size_t>& lanes)
{
    for (const std::size_t at : lanes)
        queue_if_ready(work, at);
}

// Counts lane at as one window further on, and queues what that made ready.
void count_done(pass& work, const std::size_t at)
{
    lane& it = work.lanes[at];
    const std::size_t was = it.done++;
    it.busy = false;
    work.lanes_ended += it.done == work.windows ? 1 : 0;
    work.stopping = work.stopping || work.write_failed.load();
    queue_if_ready(work, at);
    switch (it.kind) {
    case read_in:
        queue_if_ready(work, work.source_stretch_sums[it.group]);
        if (went_on(work.all_read, was, work.lanes, work.windows))
            queue_each_ready(work, work.codes);
        break;
    case source_stretches: queue_if_ready(work, work.reads[it.group]); break;
    case code_part:
        if (went_on(work.part_coded[it.part], was, work.lanes, work.windows))
            queue_each_ready(work, work.output_lanes_of_part[it.part]);
        if (went_on(work.all_coded, was, work.lanes, work.windows))
            queue_each_ready(work, work.reads);
        break;
    case write_out:
    case output_whole:
    case output_stretches:
        if (went_on(work.part_written[it.part], was, work.lanes, work.windows))
            queue_each_ready(work, work.code_lanes_of_part[it.part]);
        break;
    }
}

void do_work(pass& work, const lane& it, const std::size_t number)
{
    const auto work_on = [&](void (*each)(pass&, std::size_t, std::size_t)) {
        for (std::size_t index = it.first; index < it.first + it.count; ++index)
            each(work, index, number);
    };
    switch (it.kind) {
    case read_in: return work_on(read_window);
    case source_stretches: return work_on(sum_source_stretches);
    case code_part: return work_on(code_slice);
    case write_out: return work_on(write_window);
    case output_whole: return work_on(sum_output_whole);
    case output_stretches: return work_on(sum_output_stretches);
    }
}

// What each thread does: the ready lane of the oldest window, one after
// another, with no step that all threads wait for; until every lane is done,
// a write failed, or go_on said to stop before a window was read.
void take_part(pass& work)
{
    std::unique_lock<std::mutex> locked(work.lock);
    while (!work.stopping && work.lanes_ended < work.lanes.size()) {
        if (work.ready.empty()) {
            ++work.threads_waiting;
            work.ready_or_ended.wait(locked);
            --work.threads_waiting;
            continue;
        }
        const std::size_t at = std::get<2>(work.ready.top());
        work.ready.pop();
        lane& it = work.lanes[at];
        it.queued = false;
        const std::size_t number = it.done;
        if (it.kind == read_in && number == work.windows_begun) {
            ++work.windows_begun;
            if (work.go_on != nullptr && *work.go_on && !(*work.go_on)()) {
                work.result.stopped = work.stopping = true;
                break;
            }
        }
        it.busy = true;
        locked.unlock();
        try {
            do_work(work, it, number);
        } catch (const std::bad_alloc&) {
            locked.lock();
            work.wanting_memory = work.stopping = true; // thrown again once every thread has ended
            break;
        }
        locked.lock();
        count_done(work, at);
        // This thread takes one of those ready; the others wake those waiting.
        for (std::size_t woken = 1; woken < work.ready.size() && woken <= work.threads_waiting; ++woken)
            work.ready_or_ended.notify_one();
    }
    work.ready_or_ended.notify_all();
}

// Makes the lanes of the pass, a few for each thread of each kind at most,
// and queues those ready at first.
void make_lanes(pass& work, const std::size_t threads)
{
    const std::size_t most_lanes = 4 * threads;
    const auto add_lane = [&work](const lane_kind kind, const std::size_t first, const std::size_t count,
                                  const std::size_t group, const std::size_t part) {
        work.lanes.push_back({kind, first, count, group, part});
        return work.lanes.size() - 1;
    };
    const std::size_t sources = work.sources->size();
    const std::size_t outputs = work.outputs->size();
    const std::size_t sources_a_lane = std::max<std::size_t>(1, (sources + most_lanes - 1) / most_lanes);
    for (std::size_t first = 0; first < sources; first += sources_a_lane) {
        const std::size_t count = std::min(sources_a_lane, sources - first);
        const std::size_t group = work.reads.size();
        work.reads.push_back(add_lane(read_in, first, count, group, 0));
        work.source_stretch_sums.push_back(work.stretch > 0 && !work.sources_summed_inline
                                               ? add_lane(source_stretches, first, count, group, 0)
                                               : none);
    }
    work.code_lanes_of_part.resize(work.parts);
    work.output_lanes_of_part.resize(work.parts);
    for (std::size_t item = 0; outputs > 0 && item < work.slices * work.parts; ++item) {
        work.codes.push_back(add_lane(code_part, item, 1, 0, item % work.parts));
        work.code_lanes_of_part[item % work.parts].push_back(work.codes.back());
    }
    const std::size_t outputs_a_lane = std::max<std::size_t>(1, (outputs + most_lanes - 1) / most_lanes);
    for (std::size_t part = 0; outputs > 0 && part < work.parts; ++part) {
        const std::size_t end = (part + 1) * outputs / work.parts;
        for (std::size_t first = part * outputs / work.parts; first < end; first += outputs_a_lane) {
            const std::size_t count = std::min(outputs_a_lane, end - first);
            std::vector<std::size_t>& lanes = work.output_lanes_of_part[part];
            lanes.push_back(add_lane(write_out, first, count, 0, part));
            if (work.whole_output_sums)
                lanes.push_back(add_lane(output_whole, first, count, 0, part));
            if (work.stretch > 0 && !work.outputs_summed_inline)
                lanes.push_back(add_lane(output_stretches, first, count, 0, part));
        }
    }
    work.all_read.lanes = work.reads;
    work.all_coded.lanes = work.codes;
    count_fewest(work.all_read, work.lanes, work.windows);
    count_fewest(work.all_coded, work.lanes, work.windows);
    for (std::size_t part = 0; outputs > 0 && part < work.parts; ++part) {
        work.part_coded.push_back({work.code_lanes_of_part[part]});
        work.part_written.push_back({work.output_lanes_of_part[part]});
        count_fewest(work.part_coded.back(), work.lanes, work.windows);
        count_fewest(work.part_written.back(), work.lanes, work.windows);
    }
    work.lanes_ended = work.windows == 0 ? work.lanes.size() : 0;
    queue_each_ready(work, work.reads);
}

// Sets the sums the pass makes, as options ask.
void choose_sums(pass& work, const pass_options& options)
{
    const std::vector<code_source>& sources = *work.sources;
    work.in = options.in;
    work.stretch = options.stretch;
    work.whole_source_sums = options.sources == source_sums::whole;
    work.whole_output_sums = options.output_whole_sums;
    work.source_stretching.resize(work.stretch > 0 ? sources.size() : 0);
    for (std::size_t i = 0; i < work.source_stretching.size(); ++i)
        work.source_stretching[i].kind = sources[i].kind;
    work.sources_summed_inline =
        work.stretch > 0 && std::all_of(sources.begin(), sources.end(),
                                        [](const code_source& source) { return source.kind == stretch_kind::xxh3; });
    work.outputs_summed_inline = work.stretch > 0 && options.kind == stretch_kind::xxh3;
    work.output_stretching.resize(work.stretch > 0 ? work.outputs->size() : 0);
    for (stretch_summing& summing : work.output_stretching)
        summing.kind = options.kind;
}

// How many threads the pass runs on, and the windows, slices and parts of
// its work, for a pass of length bytes; its threads.
std::size_t shape_work(pass& work, const pass_options& options, const std::uintmax_t length)
{
    const std::size_t sources = work.sources->size();
    const std::size_t outputs = work.outputs->size();
    // Each thread may hold a source open while it reads it, beside the
    // outputs, each a new file that holds its folder open too.
    std::size_t threads = threads_for_files(2 * outputs + options.files_held);
    const std::size_t processors = std::max(threads, usable_processors());
    if (options.threads > 0)
        threads = std::min(threads, options.threads);
    // A window's work is shared out by source and by output: threads past
    // the more of those only wait, and each wait costs two context switches.
    // Measured on Linux 7.3, 15 threads made 10% of 1 GiB in 11 pieces with
    // 1.44 CPU-s and 3,500 switches, 11 with 1.32 and 1,400, in the same time.
    threads = std::min(threads, std::max<std::size_t>({2, sources, outputs}));
    const std::size_t memory = options.threads > 0 ? memory_for_windows * threads / processors : memory_for_windows;
    const std::size_t files = sources + outputs;
    std::size_t window = memory / std::max<std::size_t>(1, files);
    window = std::clamp(window / smallest_window * smallest_window, smallest_window, largest_window);
    const std::uintmax_t whole_length = (length + smallest_window - 1) / smallest_window * smallest_window;
    work.window = static_cast<std::size_t>(std::min<std::uintmax_t>(window, whole_length));
    work.windows = work.window == 0 ? 0 : static_cast<std::size_t>((length + work.window - 1) / work.window);
    work.slice =
        std::max(smallest_window, (work.window / threads + smallest_window - 1) / smallest_window * smallest_window);
    work.slices = work.window == 0 ? 0 : (work.window + work.slice - 1) / work.slice;
    // Where the window has fewer slices than there are threads (many sources), the outputs are shared out too.
    if (work.slices > 0)
        work.parts =
            std::clamp<std::size_t>((threads + work.slices - 1) / work.slices, 1, std::max<std::size_t>(1, outputs));
    // Past what may be open at once, each source is opened for each window it gives.
    work.keep_open = files + 64 <= files_open_at_most();
    return threads;
}

// Takes the windows' memory, the digests' states, and opens the sources that stay open.
void make_ready(pass& work)
{
    const std::vector<code_source>& sources = *work.sources;
    const std::size_t outputs = work.outputs->size();
    work.files.assign(sources.size(), read_only_file{});
    work.source_ended.assign(sources.size(), 0);
    for (std::vector<std::size_t>& got : work.source_got)
        got.assign(sources.size(), 0);
    for (std::size_t turn = 0; turn < turns; ++turn) {
        work.source_bytes[turn].assign(sources.size(), std::vector<unsigned char>(work.window));
        work.output_bytes[turn].assign(outputs, std::vector<unsigned char>(work.window));
    }
    work.source_digest_failed.assign(sources.size(), 0);
    work.output_digest_failed.assign(outputs, 0);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        work.source_states.push_back(work.whole_source_sums ? start_digest() : nullptr);
        const bool in_file = sources[i].tail == nullptr || sources[i].tail_at > 0;
        if (work.keep_open && sources[i].length > 0 && sources[i].held.handle == -1 && in_file) {
            work.files[i] = open_looked_up_for_reading(work.in, sources[i].name, sources[i].facts, writers::refused);
            if (work.files[i].handle == -1)
                work.result.sources[i].error = errno;
        } else if (work.keep_open) {
            work.files[i] = sources[i].held;
        }
    }
    for (std::size_t i = 0; i < outputs; ++i)
        work.output_states.push_back(work.whole_output_sums ? start_digest() : nullptr);
}

// Runs the lanes on threads threads, this one among them, until every lane is done or the pass stops.
void run_lanes(pass& work, const std::size_t threads)
{
    make_lanes(work, threads);
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < std::min(threads, std::max<std::size_t>(work.lanes.size(), 1)); ++i)
            helpers.emplace_back(take_part, std::ref(work));
    } catch (const std::system_error&) {
        // no more threads to be had: those made, and this one, do the work
    }
    take_part(work);
    for (std::thread& helper : helpers)
        helper.join();
}

// Closes the sources the pass opened, and ends every sum into its result, of length bytes.
void finish_sums(pass& work, const std::uintmax_t length)
{
    const std::vector<code_source>& sources = *work.sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (work.files[i].handle != -1 && sources[i].held.handle == -1)
            close_read_only(work.files[i]);
        range_sum& sum = work.result.sources[i];
        const bool finished = work.source_states[i] != nullptr && finish_digest(work.source_states[i], sum.sum);
        const bool summed = finished && work.source_digest_failed[i] == 0;
        if (work.whole_source_sums && !summed && sum.error == 0)
            sum.error = digest_failed;
    }
    for (std::size_t i = 0; i < work.outputs->size(); ++i) {
        range_sum& sum = work.result.outputs[i];
        const bool finished = work.output_states[i] != nullptr && finish_digest(work.output_states[i], sum.sum);
        const bool summed = finished && work.output_digest_failed[i] == 0;
        if (work.whole_output_sums && !summed && sum.error == 0)
            sum.error = digest_failed;
    }
    const std::uint64_t stretch = work.stretch;
    if (stretch > 0) {
        const auto count = static_cast<std::size_t>(std::max<std::uintmax_t>(1, (length + stretch - 1) / stretch));
        for (stretch_summing& summing : work.source_stretching)
            work.result.source_stretches.push_back(finish_stretches(summing, count));
        for (stretch_summing& summing : work.output_stretching)
            work.result.output_stretches.push_back(finish_stretches(summing, count));
    }
}

} // namespace

pass_result run_code_pass(const std::vector<code_source>& sources, const code_tables& tables,
                          const std::vector<code_output>& outputs, const std::uintmax_t length,
                          const pass_options& options)
{
    pass work;
    work.progress = options.progress;
    work.go_on = &options.go_on;
    work.sources = &sources;
    work.tables = &tables;
    work.outputs = &outputs;
    work.result.sources.resize(sources.size());
    work.result.outputs.resize(outputs.size());
    choose_sums(work, options);
    const std::size_t threads = shape_work(work, options, length);
    make_ready(work);
    run_lanes(work, threads);
    if (work.wanting_memory) {
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (work.files[i].handle != -1 && sources[i].held.handle == -1)
                close_read_only(work.files[i]);
        throw std::bad_alloc(); // on the caller's thread, which tells it
    }
    finish_sums(work, length);
    return work.result;
}
