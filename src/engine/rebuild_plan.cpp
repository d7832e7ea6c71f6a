/*
 * Works out, one stretch position at a time, whether the whole rows there can stand in for the bad
 * pieces, and joins neighbouring positions with the same answer into runs. The flags that
 * fresh_state lays out are what the later functions read: flat tables where item i at stretch s
 * stands at i * stretches + s. They only read them, so a plan can be made again once a caller has
 * marked more. Counts passed beside a state must be those it was made with, as no index is
 * checked.
 */
#include "rebuild_plan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The last piece takes what the others leave: 250 bytes in pieces of 100 give 100, 100 and 50. The
// header must list at least one sum, or last wraps.
std::uintmax_t size_of_piece(const recovery_header& header, const std::size_t index)
{
    const std::size_t last = header.sums.size() - 1;
    return index < last ? header.piece_size : header.set_size - header.piece_size * last;
}

std::uintmax_t bytes_within(const std::uintmax_t size, const std::uintmax_t from, const std::uintmax_t to)
{
    // Tested first, as the unsigned subtraction would wrap for a piece that ends before from. Of
    // 250 bytes, 200 to 300 holds 50.
    return size <= from ? 0 : std::min(size, to) - from;
}

stretch_state fresh_state(const std::size_t stretches, const std::size_t pieces,
                          const std::vector<const recovery_piece*>& recovery, const char checked)
{
    const std::size_t rows = recovery.size();
    stretch_state state;
    state.stretches = stretches;
    state.piece_bad.assign(pieces * stretches, 0);
    state.piece_checked.assign(pieces * stretches, checked);
    state.row_bad.assign(rows * stretches, 0);
    // Rows start unchecked whatever checked says, so that only rows really read can count as read
    // whole.
    state.row_checked.assign(rows * stretches, 0);
    for (std::size_t r = 0; r < rows; ++r) // a recovery piece cut short is used where it is whole
        for (std::size_t s = stretches_held(*recovery[r], stretches); s < stretches; ++s)
            state.row_bad[r * stretches + s] = 1;
    state.made_whole.assign(pieces, 0);
    state.whole_as_listed.assign(pieces, 0);
    state.left_out.assign(rows, 0);
    state.holder.resize(pieces);
    for (std::size_t j = 0; j < pieces; ++j)
        state.holder[j] = j;
    return state;
}

bool plan_runs(const stretch_state& state, const std::size_t pieces, const std::size_t rows,
               std::vector<stretch_run>& runs, shortfall& where)
{
    const std::size_t m = state.stretches;
    // On false, runs holds only the stretches that could be planned, so it is no plan to carry
    // out.
    runs.clear();
    bool short_somewhere = false; // the worst stretch is told: the most more rows needed, and there the most bad
    for (std::size_t s = 0; s < m; ++s) {
        stretch_run here;
        here.first = s;
        here.end = s + 1;
        bool unchecked = false;
        for (std::size_t j = 0; j < pieces; ++j) {
            if (state.piece_bad[j * m + s] != 0)
                here.lost.push_back(j);
            else if (state.piece_checked[j * m + s] == 0)
                unchecked = true;
        }
        std::size_t whole = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (state.row_bad[r * m + s] != 0 || state.left_out[r] != 0)
                continue;
            // Counted on past the rows taken, since a shortfall tells how many are whole.
            ++whole;
            if (here.rows.size() < here.lost.size())
                here.rows.push_back(r);
        }
        if (here.rows.size() < here.lost.size()) {
            // Cannot wrap: too few rows taken means that every whole one was.
            const std::size_t needed = here.lost.size() - whole;
            // where holds nothing of this call until short_somewhere is set. 3 bad with 1 whole (2
            // short) outranks 4 bad with 3 whole (1 short); a full tie keeps the earlier stretch.
            if (!short_somewhere || needed > where.bad - where.whole ||
                (needed == where.bad - where.whole && here.lost.size() > where.bad))
                where = {s, here.lost.size(), whole};
            short_somewhere = true;
            continue;
        }
        if (here.lost.empty() && !unchecked)
            continue;
        stretch_run* last = runs.empty() ? nullptr : &runs.back();
        // A stretch skipped as clean ends a run: the same loss at 2, 3 and 5 gives runs 2 to 4 and
        // 5 to 6, ends not included.
        if (last != nullptr && last->end == s && last->lost == here.lost && last->rows == here.rows)
            ++last->end;
        else
            runs.push_back(std::move(here));
    }
    return !short_somewhere;
}

std::size_t fewest_whole_where_bad(const stretch_state& state, const std::size_t pieces, const std::size_t rows)
{
    const std::size_t m = state.stretches;
    std::size_t fewest = rows;
    for (std::size_t s = 0; s < m; ++s) {
        std::size_t bad = 0;
        std::size_t whole = 0;
        for (std::size_t j = 0; j < pieces; ++j)
            bad += state.piece_bad[j * m + s] != 0 ? 1 : 0;
        // Rows left out count here too, unlike in plan_runs.
        for (std::size_t r = 0; r < rows; ++r)
            whole += state.row_bad[r * m + s] == 0 ? 1 : 0;
        if (bad > 0)
            fewest = std::min(fewest, whole);
    }
    return fewest;
}

std::vector<std::string> rows_read_whole(const stretch_state& state, const std::vector<const recovery_piece*>& recovery)
{
    const std::size_t m = state.stretches;
    std::vector<std::string> whole;
    for (std::size_t r = 0; r < recovery.size(); ++r) {
        const auto first = state.row_checked.begin() + static_cast<std::ptrdiff_t>(r * m);
        // One stretch never marked as checked keeps a row out, so a row not named is not thereby
        // bad.
        if (std::all_of(first, first + static_cast<std::ptrdiff_t>(m), [](const char checked) { return checked; }))
            whole.push_back(recovery[r]->name);
    }
    return whole;
}
