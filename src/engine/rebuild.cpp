#include "rebuild.h"

#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "output_rules.h"
#include "parallel.h"
#include "piece_set.h"
#include "progress.h"
#include "recovery_pieces.h"
#include "recovery_format.h"
#include "rebuilt_files.h"
#include "set_check.h"
#include "summing.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// What one attempt found wrong with what it read or made.
enum attempt_result { attempt_failed, attempt_found_more_bad, attempt_rebuilt_wrong, attempt_whole };

struct rebuild {
    const Set& set;
    const recovery_header& header;
    const std::vector<const recovery_piece*>& recovery;
    const reporter& out; // where the repair's lines go
    stretch_state state;
    std::vector<std::size_t> wrong_rows; // the rows of the first run that rebuilt wrong bytes, left out in turn
    std::size_t left_out_so_far = 0;
    shared_progress* progress = nullptr; // of the bytes read, cleared after each part that reads

    // Whether the pass over run reads each piece whole, and makes its whole
    // sum on the way: it is of every stretch, and the stretch sums are not SHA-256.
    bool reads_whole(const stretch_run& run) const
    {
        return header.kind != stretch_kind::sha256 && run.first == 0 && run.end == state.stretches;
    }

    std::uintmax_t run_start(const stretch_run& run) const { return std::uintmax_t{run.first} * header.stretch; }
    std::uintmax_t run_end(const stretch_run& run) const
    {
        return std::min<std::uintmax_t>(std::uintmax_t{run.end} * header.stretch, header.payload_size);
    }

    // Holds the sums made of a source's stretches, from stretch first on, to
    // those expected (from expected_at on): each stretch not as summed is
    // marked bad in bad (from at on) and counted in newly_bad, each as summed
    // marked in checked, where there is one.
    void judge(std::vector<char>& bad, std::vector<char>* checked, const std::size_t at, const std::size_t first,
               const std::vector<sha256_sum>& made, const std::vector<sha256_sum>& expected,
               const std::size_t expected_at, std::size_t& newly_bad) const
    {
        for (std::size_t t = 0; t < made.size() && first + t < state.stretches; ++t) {
            const std::size_t s = first + t;
            if (made[t] == expected[expected_at + s]) {
                if (checked != nullptr)
                    (*checked)[at + s] = 1;
            } else if (bad[at + s] == 0) {
                bad[at + s] = 1;
                ++newly_bad;
            }
        }
    }

    // Marks stretches first to end of a source (from at on in bad) bad, counting those newly so.
    static void all_bad(std::vector<char>& bad, const std::size_t at, const stretch_run& run, std::size_t& newly_bad)
    {
        for (std::size_t s = run.first; s < run.end; ++s) {
            newly_bad += bad[at + s] == 0 ? 1 : 0;
            bad[at + s] = 1;
        }
    }

    // Reads every stretch of the runs that rebuild nothing and holds it to
    // its sum, each stretch on its own, on every core: a check of the set.
    // False, having said why, where the system cannot give what it needs.
    bool check_stretches(const std::vector<stretch_run>& runs, std::vector<std::size_t>& newly_bad_pieces)
    {
        const std::size_t m = state.stretches;
        std::vector<std::size_t> looks; // piece * m + stretch
        for (const stretch_run& run : runs)
            for (std::size_t s = run.first; run.lost.empty() && s < run.end; ++s)
                for (std::size_t j = 0; j < set.pieces.size(); ++j)
                    if (state.piece_checked[j * m + s] == 0)
                        looks.push_back(j * m + s);
        std::vector<int> errors(looks.size());
        std::vector<char> as_summed(looks.size());
        in_parallel(looks.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
            const Piece& piece = set.pieces[state.holder[looks[at] / m]];
            const std::uintmax_t from = std::uintmax_t{looks[at] % m} * header.stretch;
            const read_only_file file =
                open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts, writers::refused);
            if (file.handle == -1) {
                errors[at] = errno != 0 ? errno : EIO;
                return;
            }
            const std::uintmax_t length = bytes_within(piece.facts.size, from, from + header.stretch);
            const range_sum summed =
                stretch_sum_of_range(file, from, length, header.kind, buffer, nullptr, 0, progress);
            close_read_only(file);
            errors[at] = summed.error != 0 ? summed.error : summed.got != length ? not_as_looked_up : 0;
            as_summed[at] = summed.error == 0 && summed.sum == header.stretch_sums[looks[at]] ? 1 : 0;
        });
        end_progress(progress->meter);
        for (std::size_t at = 0; at < looks.size(); ++at) {
            const std::size_t j = looks[at] / m;
            if (is_a_want_of_resources(errors[at]) || errors[at] == digest_failed) {
                tell_about(out, set.pieces[j].name,
                           errors[at] == digest_failed ? "the digest library failed" : reason_of(errors[at]));
                return false;
            }
            if (errors[at] == being_written) { // never rebuilt over another program's writes
                out(hinted_about(set.pieces[j].name, reason_of(being_written) + ": nothing is changed",
                                 "--repair again once it is done"));
                return false;
            }
            if (errors[at] != 0 && newly_bad_pieces[j] == 0)
                tell_error(out, set.pieces[j].name, errors[at]);
            if (as_summed[at] != 0) {
                state.piece_checked[looks[at]] = 1;
            } else if (state.piece_bad[looks[at]] == 0) {
                state.piece_bad[looks[at]] = 1;
                ++newly_bad_pieces[j];
            }
        }
        return true;
    }

    // What the code over one run reads, how, and what it writes.
    struct planned_pass {
        std::vector<code_source> sources;
        std::vector<std::size_t> source_of; // its piece, or pieces + its recovery piece
        code_tables tables;
        std::vector<code_output> outputs;
        std::uintmax_t length = 0;
    };

    // Plans the code over run, which writes each piece it rebuilds at its
    // place: a piece made anew where the run stands in it, a scratch after
    // what the runs before wrote into it (patched_so_far). False, having said why, where it cannot be.
    bool plan_pass(const stretch_run& run, rebuilt_files& made, std::vector<std::uintmax_t>& patched_so_far,
                   planned_pass& plan) const
    {
        const std::size_t pieces = set.pieces.size();
        const std::uintmax_t from = run_start(run);
        const std::uintmax_t to = run_end(run);
        plan.length = to - from;
        for (std::size_t j = 0; j < pieces; ++j) {
            if (std::find(run.lost.begin(), run.lost.end(), j) != run.lost.end())
                continue;
            const Piece& piece = set.pieces[state.holder[j]];
            plan.sources.push_back(
                {piece.name, piece.facts, from, bytes_within(piece.facts.size, from, to), {}, header.kind});
            plan.source_of.push_back(j);
        }
        std::vector<std::uint32_t> points;
        for (const std::size_t r : run.rows) {
            const recovery_piece& row = *recovery[r];
            plan.sources.push_back(row_source(row, from, to));
            plan.source_of.push_back(pieces + r);
            points.push_back(point_of(row.header));
        }
        if (!decoding_tables(header.field, pieces, run.lost, points, plan.tables)) {
            tell(out, "the recovery pieces' code cannot rebuild these pieces");
            return false;
        }
        for (const std::size_t j : run.lost) {
            const std::uintmax_t length = bytes_within(size_of_piece(header, j), from, to);
            if (state.made_whole[j] != 0) {
                code_output whole{made.files[j].stream, length, from};
                whole.holes = true; // a piece made anew keeps the holes its zeros were
                plan.outputs.push_back(whole);
                continue;
            }
            plan.outputs.push_back({made.files[j].stream, length, patched_so_far[j]});
            made.patches[j].emplace_back(from, length);
            patched_so_far[j] += length;
        }
        return true;
    }

    // Runs the passes planned (those of runs that rebuild something) into
    // results: side by side where there are several and their files may all
    // be open at once, so that many short runs (a byte flipped here and
    // there) are not each a pass on every core; each then on a share of the
    // threads as large as its share of the bytes. files_open is how many
    // files the rebuild holds open, each a new file that holds its folder too.
    void run_passes(const std::vector<stretch_run>& runs, const std::vector<planned_pass>& passes,
                    const std::size_t files_open, std::vector<pass_result>& results) const
    {
        std::vector<std::size_t> which;
        double bytes = 0; // of every pass's files together: a share of them is a share of the threads
        std::size_t files = 2 * files_open;
        for (std::size_t at = 0; at < runs.size(); ++at) {
            if (runs[at].lost.empty())
                continue;
            which.push_back(at);
            bytes += static_cast<double>(passes[at].length) *
                     static_cast<double>(passes[at].sources.size() + passes[at].outputs.size());
            files += passes[at].sources.size();
        }
        const auto run_one = [&](const std::size_t at, const std::size_t threads) {
            const planned_pass& plan = passes[at];
            pass_options options;
            options.stretch = header.stretch;
            options.kind = header.kind;
            options.sources = reads_whole(runs[at]) ? source_sums::whole : source_sums::stretches;
            options.files_held = 2 * (files_open - plan.outputs.size());
            options.progress = progress;
            options.threads = threads;
            options.in = set.pieces_folder; // the recovery pieces stand in the pieces' folder too
            results[at] = run_code_pass(plan.sources, plan.tables, plan.outputs, plan.length, options);
        };
        constexpr std::size_t files_kept = 64; // for what else the process holds
        if (which.size() < 2 || files + files_kept > files_open_at_most()) {
            for (const std::size_t at : which)
                run_one(at, 0);
            return;
        }
        const std::size_t processors = usable_processors();
        in_parallel(which.size(), 0, [&](const std::size_t index, std::vector<unsigned char>&) {
            const planned_pass& plan = passes[which[index]];
            const double files_of_pass = static_cast<double>(plan.sources.size() + plan.outputs.size());
            const double share = bytes > 0 ? static_cast<double>(plan.length) * files_of_pass / bytes : 0;
            run_one(which[index],
                    std::max<std::size_t>(1, static_cast<std::size_t>(share * static_cast<double>(processors))));
        });
    }

    // What the passes found of their sources: bad stretches, counted newly
    // bad of each piece and recovery piece, and pieces read whole held to
    // their SHA-256. False, having said why, where the system failed them.
    bool judge_sources(const std::vector<stretch_run>& runs, const std::vector<planned_pass>& passes,
                       const std::vector<pass_result>& results, std::vector<std::size_t>& newly_bad_pieces,
                       std::vector<std::size_t>& newly_bad_rows)
    {
        const std::size_t pieces = set.pieces.size();
        const std::size_t m = state.stretches;
        for (std::size_t at = 0; at < runs.size(); ++at) {
            const stretch_run& run = runs[at];
            if (run.lost.empty()) // checked stretch by stretch on every core, before the passes
                continue;
            const std::vector<code_source>& sources = passes[at].sources;
            const std::vector<std::size_t>& source_of = passes[at].source_of;
            const pass_result& result = results[at];
            // A write that failed, or a want of the system's own, is told as itself: no source is bad for it.
            if (result.write_error != 0) {
                tell_error(out, set.pieces[run.lost[result.failed_output]].name, result.write_error);
                return false;
            }
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const range_sum& summed = result.sources[i];
                if (is_a_want_of_resources(summed.error) || summed.error == digest_failed ||
                    (summed.error == 0 && result.source_stretches[i].empty())) {
                    tell_about(out, sources[i].name,
                               summed.error == 0 ? "the digest library failed" : why_not_summed(summed));
                    return false;
                }
                const bool unread = summed.error != 0 || summed.got != sources[i].length;
                const bool is_piece = source_of[i] < pieces;
                const std::size_t at_source = (is_piece ? source_of[i] : source_of[i] - pieces) * m;
                std::vector<std::size_t>& newly_bad = is_piece ? newly_bad_pieces : newly_bad_rows;
                const std::size_t index = is_piece ? source_of[i] : source_of[i] - pieces;
                if (unread) {
                    tell_about(out, sources[i].name, why_not_summed(summed, true) + (is_piece ? "" : ": not used"));
                    all_bad(is_piece ? state.piece_bad : state.row_bad, at_source, run, newly_bad[index]);
                    continue;
                }
                if (!is_piece) {
                    judge(state.row_bad, &state.row_checked, at_source, run.first, result.source_stretches[i],
                          recovery[index]->header.payload_stretch_sums, 0, newly_bad[index]);
                    continue;
                }
                judge(state.piece_bad, &state.piece_checked, at_source, run.first, result.source_stretches[i],
                      header.stretch_sums, at_source, newly_bad[index]);
                // Read whole on the way, it is held to its SHA-256 too, which its stretch sums may not be.
                if (reads_whole(run) && newly_bad[index] == 0) {
                    state.whole_as_listed[index] = summed.sum == header.sums[index] ? 1 : 0;
                    if (state.whole_as_listed[index] == 0)
                        all_bad(state.piece_bad, at_source, run, newly_bad[index]);
                }
            }
        }
        return true;
    }

    // Whether what was rebuilt is what the header sums, stretch by stretch;
    // the pieces made whole in one run take their whole sums from it.
    bool rebuilt_as_summed(const std::vector<stretch_run>& runs, const std::vector<pass_result>& results,
                           rebuilt_files& made)
    {
        const std::size_t m = state.stretches;
        for (std::size_t at = 0; at < runs.size(); ++at) {
            const stretch_run& run = runs[at];
            const pass_result& result = results[at];
            for (std::size_t o = 0; o < run.lost.size(); ++o) {
                const std::size_t j = run.lost[o];
                const std::vector<sha256_sum>& sums = result.output_stretches[o];
                bool as_summed = result.outputs[o].error == 0 && !sums.empty();
                for (std::size_t t = 0; as_summed && t < sums.size() && run.first + t < m; ++t)
                    as_summed = sums[t] == header.stretch_sums[j * m + run.first + t];
                if (!as_summed) {
                    if (wrong_rows.empty())
                        wrong_rows = run.rows;
                    return false;
                }
                if (run.first == 0 && run_end(run) >= size_of_piece(header, j)) {
                    made.whole_sums[j] = result.outputs[o];
                    made.summed_whole[j] = 1;
                }
            }
        }
        return true;
    }

    // Opens the file of each piece that runs rebuild; how many it opened, or
    // false, having said why, where one cannot be.
    bool open_rebuilt_pieces(const std::vector<stretch_run>& runs, rebuilt_files& made, std::size_t& files_open)
    {
        for (const stretch_run& run : runs)
            for (const std::size_t j : run.lost) {
                if (made.files[j].stream != nullptr)
                    continue;
                if (!open_rebuilt(set, j, made, state.made_whole[j] == 0, out))
                    return false;
                ++files_open;
            }
        return true;
    }

    // Runs the code over runs into made; what it found.
    attempt_result attempt(rebuilt_files& made, const std::vector<stretch_run>& runs)
    {
        std::vector<pass_result> results(runs.size());
        const std::size_t pieces = set.pieces.size();
        std::vector<std::size_t> newly_bad_pieces(pieces);
        std::vector<std::size_t> newly_bad_rows(recovery.size());
        if (!check_stretches(runs, newly_bad_pieces)) // before any new file holds descriptors
            return attempt_failed;
        std::size_t files_open = 0;
        if (!open_rebuilt_pieces(runs, made, files_open))
            return attempt_failed;
        std::vector<planned_pass> passes(runs.size());
        std::vector<std::uintmax_t> patched_so_far(pieces); // of each patched piece, the bytes its scratch holds
        for (std::size_t at = 0; at < runs.size(); ++at)
            if (!runs[at].lost.empty() && !plan_pass(runs[at], made, patched_so_far, passes[at]))
                return attempt_failed;
        run_passes(runs, passes, files_open, results);
        end_progress(progress->meter);
        if (!judge_sources(runs, passes, results, newly_bad_pieces, newly_bad_rows))
            return attempt_failed;
        say_newly_bad(newly_bad_pieces, newly_bad_rows);
        const auto some = [](const std::vector<std::size_t>& counts) {
            return std::any_of(counts.begin(), counts.end(), [](const std::size_t n) { return n > 0; });
        };
        if (some(newly_bad_pieces) || some(newly_bad_rows))
            return attempt_found_more_bad;
        if (!rebuilt_as_summed(runs, results, made))
            return attempt_rebuilt_wrong;
        return held_to_whole_sums() ? attempt_whole : attempt_found_more_bad;
    }

    // Where the stretch sums are not SHA-256, holds every piece left as it is
    // and not yet read whole to its SHA-256, on every core: a piece is called
    // whole only by its whole sum. False where one is not, which is then bad
    // in every stretch.
    bool held_to_whole_sums()
    {
        const std::size_t m = state.stretches;
        std::vector<std::size_t> left;
        for (std::size_t j = 0; header.kind != stretch_kind::sha256 && j < set.pieces.size(); ++j) {
            const auto first = state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m);
            if (state.holder[j] == j && state.made_whole[j] == 0 && state.whole_as_listed[j] == 0 &&
                std::none_of(first, first + static_cast<std::ptrdiff_t>(m), [](const char bad) { return bad; }))
                left.push_back(j);
        }
        std::vector<char> as_listed(left.size());
        in_parallel(left.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
            const Piece& piece = set.pieces[left[at]];
            const read_only_file file =
                open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts, writers::refused);
            if (file.handle == -1)
                return;
            const range_sum summed = sum_of_range(file, 0, piece.facts.size, buffer, progress);
            close_read_only(file);
            as_listed[at] = summed.error == 0 && summed.got == piece.facts.size && summed.sum == header.sums[left[at]];
        });
        end_progress(progress->meter);
        bool whole = true;
        for (std::size_t at = 0; at < left.size(); ++at) {
            const std::size_t j = left[at];
            state.whole_as_listed[j] = as_listed[at];
            if (as_listed[at] != 0)
                continue;
            whole = false;
            tell_about(out, set.pieces[j].name,
                       "damaged: its bytes are not the listed ones, though its stretches' sums "
                       "agree: rebuilt whole");
            std::fill(state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m),
                      state.piece_bad.begin() + static_cast<std::ptrdiff_t>((j + 1) * m), 1);
        }
        return whole;
    }

    void say_newly_bad(const std::vector<std::size_t>& pieces_bad, const std::vector<std::size_t>& rows_bad) const
    {
        const std::size_t m = state.stretches;
        // Where: "in stretch 3 of 3 (of 1048576 bytes each)", or "in 2 of its 3 stretches of 1048576 bytes".
        const auto in = [&](const std::size_t bad, const std::vector<char>& flags, const std::size_t at) {
            const auto first = flags.begin() + static_cast<std::ptrdiff_t>(at);
            const auto where = std::find(first, first + static_cast<std::ptrdiff_t>(m), 1) - first;
            return bad == 1 ? "damaged in stretch " + std::to_string(where + 1) + " of " + std::to_string(m) + " (of " +
                                  std::to_string(header.stretch) + " bytes each)"
                            : "damaged in " + std::to_string(bad) + " of its " + std::to_string(m) + " stretches of " +
                                  std::to_string(header.stretch) + " bytes";
        };
        for (std::size_t j = 0; j < pieces_bad.size(); ++j)
            if (pieces_bad[j] > 0 && state.made_whole[j] == 0)
                tell_about(out, set.pieces[j].name,
                           m == 1 ? "damaged: its bytes are not the listed ones"
                                  : in(pieces_bad[j], state.piece_bad, j * m));
        for (std::size_t r = 0; r < rows_bad.size(); ++r)
            if (rows_bad[r] > 0)
                tell_about(out, recovery[r]->name,
                           m == 1 ? "damaged: not used"
                                  : in(rows_bad[r], state.row_bad, r * m) + ": used where it is whole");
    }
};

// Pieces out of place (swapped, or renamed): each bad piece whose bytes are
// wholly another bad piece's, by its listed sum, is where that one's bytes
// are taken from, and that one is no longer bad; no recovery piece is spent
// on it. With named, each is named.
void find_out_of_place(const Set& set, const recovery_header& header, stretch_state& state, const bool named,
                       const reporter& out)
{
    const std::size_t pieces = set.pieces.size();
    const std::size_t m = state.stretches;
    const auto wholly_bad = [&](const std::size_t j) {
        const auto first = state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m);
        return std::all_of(first, first + static_cast<std::ptrdiff_t>(m), [](const char bad) { return bad != 0; });
    };
    std::vector<std::size_t> candidates;
    for (std::size_t j = 0; j < pieces; ++j)
        if (!set.pieces[j].missing && state.holder[j] == j && wholly_bad(j))
            candidates.push_back(j);
    std::vector<range_sum> sums(candidates.size());
    in_parallel(candidates.size(), sum_buffer_size, [&](const std::size_t at, std::vector<unsigned char>& buffer) {
        const Piece& piece = set.pieces[candidates[at]];
        const read_only_file file =
            open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts, writers::refused);
        if (file.handle == -1) {
            sums[at].error = errno != 0 ? errno : EIO;
            return;
        }
        sums[at] = sum_of_range(file, 0, piece.facts.size, buffer);
        close_read_only(file);
    });
    std::map<sha256_sum, std::size_t> listed;
    for (std::size_t i = 0; i < pieces; ++i)
        listed.emplace(header.sums[i], i);
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        const std::size_t j = candidates[at];
        const auto other = listed.find(sums[at].sum);
        if (sums[at].error != 0 || sums[at].got != set.pieces[j].facts.size || other == listed.end())
            continue;
        const std::size_t i = other->second;
        if (i == j || state.holder[i] != i || !wholly_bad(i))
            continue;
        state.holder[i] = j;
        state.made_whole[i] = 1; // made anew, from the piece that holds its bytes
        std::fill(state.piece_bad.begin() + static_cast<std::ptrdiff_t>(i * m),
                  state.piece_bad.begin() + static_cast<std::ptrdiff_t>((i + 1) * m), 0);
        if (named)
            tell_about(out, set.pieces[j].name,
                       "holds the bytes of " + shown(set.pieces[i].name) + ": out of place, which they are taken from");
    }
}

// Fills the new file of each piece whose bytes another piece holds from that one. False, having said why, where one
// cannot be.
bool copy_out_of_place(const Set& set, const stretch_state& state, rebuilt_files& made, const reporter& out)
{
    std::vector<unsigned char> buffer(sum_buffer_size);
    for (std::size_t i = 0; i < set.pieces.size(); ++i) {
        const std::size_t j = state.holder[i];
        if (j == i)
            continue;
        if (made.files[i].stream == nullptr && !open_rebuilt(set, i, made, false, out))
            return false;
        const Piece& from = set.pieces[j];
        const read_only_file file =
            open_looked_up_for_reading(set.pieces_folder, from.name, from.facts, writers::refused);
        if (file.handle == -1) {
            tell_error(out, from.name, errno);
            return false;
        }
        const bool copied = copy_range(file, 0, made.files[i].stream, 0, from.facts.size, buffer);
        const int error = errno;
        close_read_only(file);
        if (!copied) {
            tell_error(out, set.pieces[i].name, error);
            return false;
        }
    }
    return true;
}

// The stretch sums of kind of a piece of size bytes in file, in stretches of
// stretch bytes; empty where it cannot be read.
std::vector<stretch_sum> stretch_sums_of(const read_only_file file, const std::uintmax_t size,
                                         const std::uint64_t stretch, const std::size_t stretches,
                                         const stretch_kind kind, std::vector<unsigned char>& buffer)
{
    std::vector<stretch_sum> sums(stretches);
    for (std::size_t s = 0; s < stretches; ++s) {
        const std::uintmax_t from = std::uintmax_t{s} * stretch;
        const range_sum summed =
            stretch_sum_of_range(file, from, bytes_within(size, from, from + stretch), kind, buffer);
        if (summed.error != 0)
            return {};
        sums[s] = summed.sum;
    }
    return sums;
}

// Of each piece of another size than header gives it, whether it holds a
// whole stretch of the bytes it should (a piece cut short or grown holds
// most; one of another split, none); 1 for every other piece.
std::vector<char> stretches_shared(const Set& set, const recovery_header& header, const stretch_state& state)
{
    const std::size_t m = state.stretches;
    std::vector<char> shared(set.pieces.size(), 1);
    in_parallel(set.pieces.size(), sum_buffer_size, [&](const std::size_t j, std::vector<unsigned char>& buffer) {
        const Piece& piece = set.pieces[j];
        const std::uintmax_t size = size_of_piece(header, j);
        if (piece.missing || piece.facts.size == size)
            return;
        shared[j] = 0;
        const read_only_file file =
            open_looked_up_for_reading(set.pieces_folder, piece.name, piece.facts, writers::refused);
        if (file.handle == -1)
            return; // unread, it shares nothing that is known
        for (std::size_t s = 0; s < m && shared[j] == 0; ++s) {
            const std::uintmax_t from = std::uintmax_t{s} * header.stretch;
            const std::uintmax_t length = bytes_within(size, from, from + header.stretch);
            if (from + length > piece.facts.size)
                break; // the stretches from here on are not whole in it
            const range_sum summed = stretch_sum_of_range(file, from, length, header.kind, buffer);
            shared[j] = summed.error == 0 && summed.got == length && summed.sum == header.stretch_sums[j * m + s];
        }
        close_read_only(file);
    });
    return shared;
}

// What the rebuild wants of each piece it has rebuilt bytes of: its size,
// whether it is made anew, and whether what it holds shares no whole stretch
// with what it should be (and is no other piece's bytes).
std::vector<rebuilt_piece> wanted_of(const Set& set, const recovery_header& header, const stretch_state& state,
                                     const std::vector<char>& shared)
{
    const std::size_t m = state.stretches;
    std::vector<rebuilt_piece> wanted(set.pieces.size());
    std::vector<char> holds_another(set.pieces.size());
    for (std::size_t j = 0; j < set.pieces.size(); ++j)
        if (state.holder[j] != j)
            holds_another[state.holder[j]] = 1;
    for (std::size_t j = 0; j < set.pieces.size(); ++j) {
        const auto first = state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m);
        const bool all_bad = std::all_of(first, first + static_cast<std::ptrdiff_t>(m), [](char bad) { return bad; });
        wanted[j].size = size_of_piece(header, j);
        wanted[j].made_anew = state.made_whole[j] != 0;
        wanted[j].unlike = !set.pieces[j].missing && holds_another[j] == 0 && state.holder[j] == j &&
                           (wanted[j].made_anew ? shared[j] == 0 : all_bad);
    }
    return wanted;
}

} // namespace

// The words of what the rows can rebuild: counts of pieces and of whole
// recovery pieces, where the rebuild falls short.
std::string counts_of(const std::size_t bad, const std::size_t whole)
{
    return std::to_string(bad) + " " + pieces_word(bad) + " bad, " + std::to_string(whole) + " recovery " +
           pieces_word(whole) + " whole";
}

std::string where_short(const shortfall& where, const std::size_t stretches)
{
    return counts_of(where.bad, where.whole) +
           (stretches == 1 ? ""
                           : " in stretch " + std::to_string(where.stretch + 1) + " of " + std::to_string(stretches));
}

namespace {

// Reads every stretch of the pieces (but those known whole) and of the
// recovery pieces, on every core, and marks each not as summed bad in
// state; of each recovery piece that could not be read, its errno into
// errors; of each piece that another program holds open to write, 1 into written.
void read_every_stretch(const Set& set, const recovery_header& header,
                        const std::vector<const recovery_piece*>& recovery, const std::vector<char>* known_whole,
                        stretch_state& state, std::vector<int>& errors, std::vector<char>& written)
{
    const std::size_t pieces = set.pieces.size();
    const std::size_t m = state.stretches;
    errors.assign(recovery.size(), 0);
    written.assign(pieces, 0);
    in_parallel(pieces + recovery.size(), sum_buffer_size,
                [&](const std::size_t index, std::vector<unsigned char>& buffer) {
                    const bool is_piece = index < pieces;
                    const std::string& name = is_piece ? set.pieces[index].name : recovery[index - pieces]->name;
                    const file_facts& facts = is_piece ? set.pieces[index].facts : recovery[index - pieces]->facts;
                    std::vector<char>& bad = is_piece ? state.piece_bad : state.row_bad;
                    const std::size_t at = (is_piece ? index : index - pieces) * m;
                    if (is_piece && known_whole != nullptr && (*known_whole)[index] != 0)
                        return; // its stretches are whole, as it is
                    const bool readable =
                        is_piece ? !set.pieces[index].missing && facts.size == size_of_piece(header, index) : true;
                    std::vector<stretch_sum> sums;
                    if (readable) {
                        const read_only_file file =
                            open_looked_up_for_reading(set.pieces_folder, name, facts, writers::refused);
                        if (file.handle != -1) {
                            sums = is_piece ? stretch_sums_of(file, facts.size, header.stretch, m, header.kind, buffer)
                                            : row_stretch_sums_of(file, *recovery[index - pieces], m, buffer);
                            close_read_only(file);
                        } else if (is_piece && errno == being_written) {
                            written[index] = 1;
                        }
                        if (sums.empty() && !is_piece)
                            errors[index - pieces] = errno != 0 ? errno : EIO;
                    }
                    const std::vector<sha256_sum>& expected =
                        is_piece ? header.stretch_sums : recovery[index - pieces]->header.payload_stretch_sums;
                    const std::size_t expected_at = is_piece ? at : 0;
                    for (std::size_t s = 0; s < m; ++s)
                        bad[at + s] = sums.empty() || sums[s] != expected[expected_at + s] ? 1 : 0;
                });
}

// Counts into verdict the bad stretches state holds, of each piece and each recovery piece.
void count_bad(const stretch_state& state, const std::size_t pieces, const std::size_t rows, repair_verdict& verdict)
{
    const std::size_t m = state.stretches;
    for (std::size_t j = 0; j < pieces; ++j) {
        const auto first = state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m);
        const auto bad_here = static_cast<std::size_t>(std::count(first, first + static_cast<std::ptrdiff_t>(m), 1));
        verdict.bad_pieces += bad_here > 0 ? 1 : 0;
        verdict.piece_bad.push_back(bad_here > 0 ? 1 : 0);
        verdict.bad_stretches += bad_here;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const auto first = state.row_bad.begin() + static_cast<std::ptrdiff_t>(r * m);
        verdict.rows_bad.push_back(
            static_cast<std::size_t>(std::count(first, first + static_cast<std::ptrdiff_t>(m), 1)));
        verdict.rows_first_bad.push_back(
            static_cast<std::size_t>(std::find(first, first + static_cast<std::ptrdiff_t>(m), 1) - first));
    }
}

} // namespace

repair_verdict verdict_of(const Set& set, const recovery_header& header,
                          const std::vector<const recovery_piece*>& recovery, const std::vector<char>* known_whole)
{
    repair_verdict verdict;
    const std::size_t pieces = set.pieces.size();
    const std::size_t m = static_cast<std::size_t>(stretches_of(header.payload_size, header.stretch));
    verdict.stretches = m;
    stretch_state state = fresh_state(m, pieces, recovery, 1);
    std::vector<char> written;
    read_every_stretch(set, header, recovery, known_whole, state, verdict.row_errors, written);
    for (std::size_t j = 0; j < pieces; ++j)
        if (written[j] != 0)
            verdict.being_written.push_back(j);
    count_bad(state, pieces, recovery.size(), verdict);
    const reporter unsaid = [](const report_line&) {};
    find_out_of_place(set, header, state, false, unsaid); // put back with no recovery piece spent
    for (std::size_t j = 0; j < pieces; ++j)
        state.made_whole[j] = !set.pieces[j].missing && set.pieces[j].facts.size != size_of_piece(header, j);
    const std::vector<rebuilt_piece> wanted = wanted_of(set, header, state, stretches_shared(set, header, state));
    for (std::size_t j = 0; j < pieces; ++j) // a piece of one stretch is damaged as much by a byte as by another split
        if (wanted[j].unlike && (wanted[j].made_anew || m > 1))
            verdict.foreign.push_back(j);
    std::vector<stretch_run> runs;
    verdict.rebuildable = plan_runs(state, pieces, recovery.size(), runs, verdict.where);
    verdict.fewest_whole = fewest_whole_where_bad(state, pieces, recovery.size());
    return verdict;
}

namespace {

// Marks each piece missing or of another size than header gives it bad in
// every stretch, to be made anew, naming it.
void mark_whole_losses(const Set& set, const recovery_header& header, stretch_state& state, const reporter& out)
{
    const std::size_t m = state.stretches;
    for (std::size_t j = 0; j < set.pieces.size(); ++j) {
        const Piece& piece = set.pieces[j];
        const std::uintmax_t size = size_of_piece(header, j);
        if (!piece.missing && piece.facts.size == size)
            continue;
        state.made_whole[j] = 1;
        std::fill(state.piece_bad.begin() + static_cast<std::ptrdiff_t>(j * m),
                  state.piece_bad.begin() + static_cast<std::ptrdiff_t>((j + 1) * m), 1);
        if (piece.missing)
            tell_about(out, piece.name, "missing");
        else
            tell_about(out, piece.name,
                       (piece.facts.size < size ? "cut short: " : "damaged: ") + std::to_string(piece.facts.size) +
                           " bytes, not " + std::to_string(size));
    }
}

// After a rebuild that came out not as summed: the next recovery piece it
// used left out in turn; false where every one has been.
bool leave_out_the_next(rebuild& work)
{
    if (work.left_out_so_far > 0)
        work.state.left_out[work.wrong_rows[work.left_out_so_far - 1]] = 0;
    if (work.left_out_so_far == work.wrong_rows.size())
        return false;
    work.state.left_out[work.wrong_rows[work.left_out_so_far++]] = 1;
    return true;
}

} // namespace

rebuild_outcome rebuild_set(const Set& set, const recovery_header& header,
                            const std::vector<const recovery_piece*>& recovery, const bool sync, const bool progress,
                            const reporter& out)
{
    rebuild_outcome outcome;
    const std::size_t pieces = set.pieces.size();
    const std::size_t m = static_cast<std::size_t>(stretches_of(header.payload_size, header.stretch));
    shared_progress read; // the bytes read, where there is no total to tell
    read.meter = start_progress(0, progress, out);
    rebuild work{set, header, recovery, out, fresh_state(m, pieces, recovery, 0), {}, 0, &read};
    stretch_state& state = work.state;
    mark_whole_losses(set, header, state, out);
    const std::vector<char> shared = stretches_shared(set, header, state);
    // Pieces of another size may hold another's bytes; those of the right size are known once they are read.
    find_out_of_place(set, header, state, true, out);
    bool looked_out_of_place = false;
    for (;;) {
        std::vector<stretch_run> runs;
        shortfall where;
        if (!plan_runs(state, pieces, recovery.size(), runs, where)) {
            // Told as --check tells it, every piece and recovery piece read: the damage not read yet counts too.
            const repair_verdict verdict = verdict_of(set, header, recovery);
            if (!verdict.rebuildable)
                where = verdict.where;
            tell(out, where_short(where, m) + ": --repair needs " + std::to_string(where.bad - where.whole) +
                          " more to rebuild them (fetch the bad pieces, or more recovery pieces); nothing is changed");
            return outcome;
        }
        rebuilt_files made(pieces);
        const attempt_result result = work.attempt(made, runs);
        if (result == attempt_failed)
            return outcome;
        if (result == attempt_found_more_bad && !looked_out_of_place) {
            looked_out_of_place = true; // once every piece has been read
            find_out_of_place(set, header, state, true, out);
        }
        if (result == attempt_found_more_bad)
            continue;
        // A recovery piece whose payload is wrong though its header's sums agree: each row left out in turn.
        if (result == attempt_rebuilt_wrong && leave_out_the_next(work))
            continue;
        if (result == attempt_rebuilt_wrong) {
            tell(out,
                 "the pieces rebuilt are not as listed, whichever recovery pieces rebuild them: nothing is changed");
            return outcome;
        }
        if (work.left_out_so_far > 0)
            tell_about(out, recovery[work.wrong_rows[work.left_out_so_far - 1]]->name,
                       "damaged: its payload rebuilds the pieces not as listed, though its header's sums agree: "
                       "not used");
        if (!copy_out_of_place(set, state, made, out))
            return outcome;
        const named_pieces named = name_rebuilt(set, wanted_of(set, header, state, shared), made, sync, read, out);
        outcome.rebuilt = named.rebuilt;
        outcome.kept = named.kept;
        outcome.changed = named.changed;
        outcome.done = named.done;
        if (named.done)
            outcome.rows_whole = rows_read_whole(state, recovery);
        return outcome;
    }
}
