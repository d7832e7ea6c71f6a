// Recovery pieces written, whichever way their rows are made (a pass over
// the pieces, or a stream's code held in memory): each row a new file of
// its payload's first bytes, no more than a piece's, and the index beside
// them, all named once every row is whole, the index last. Their life:
//   plan_index, plan_row_files, then for each run of rows open_rows, the
//   rows' bytes written, name_rows; then write_index.
#pragma once

#include "code_pass.h"
#include "erasure.h"
#include "new_file.h"
#include "piece_set.h"
#include "recovery_format.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Recovery pieces being written.
struct recovery_writing {
    recovery_index index;               // the set's part, then each row's sums and tail as they are made
    std::vector<std::int32_t> numbers;  // of each row's file, in order of index.rows
    std::vector<std::string> names;     // of each row's file
    std::vector<output_target> targets; // where each goes
    std::string index_name;
    output_target index_target;
    folder in; // the set's folder, which every file is made through
};

// The index of recovery pieces of field at points (one row each) for count
// pieces of piece_size bytes (every one but the last), total in all. Empty
// set.sums: the caller gives them once the pieces are summed. False, with
// why in words, where the set cannot have such an index.
bool plan_index(code_field field, std::size_t count, std::uint64_t piece_size, std::uint64_t total,
                const std::vector<std::uint32_t>& points, recovery_index& index, std::string& why_not);

// The rows' files: numbered numbers (one for each row), beside set, and the
// index, each allowed where it is to be written (as output_refusal allows). False, having said why, where one is not.
bool plan_row_files(recovery_writing& writing, const std::vector<std::int32_t>& numbers, const Set& set, bool replace,
                    const reporter& out);

// Opens rows first to end as new files into batch.open; the outputs of a
// pass that writes each row's stored bytes and keeps the rest as its tail.
// None, having said why, where one cannot be had.
std::vector<code_output> open_rows(recovery_writing& writing, std::size_t first, std::size_t end, new_file_batch& batch,
                                   const reporter& out);

// Names the rows open in batch.open, first on, once whole; each is then among those the batch made.
bool name_rows(const recovery_writing& writing, std::size_t first, const write_request& request, new_file_batch& batch,
               const reporter& out);

// Writes the index, its set's sums given and every row's made, and names it, last.
bool write_index(const recovery_writing& writing, const write_request& request, new_file_batch& batch,
                 const reporter& out);

// Whether every byte that went into a pass over the pieces of set was the
// listed one, naming each piece that was not; a want of resources is said
// as itself, once, with no piece bad for it. Recovery pieces are made of a
// whole set alone.
bool sources_as_listed(const Set& set, const pass_result& result, const reporter& out);

// How many stretches a payload of the set's has: each piece's, and each row's.
std::size_t stretches_in(const recovery_header& set);

// What a making of recovery pieces came to: done, with the names of the
// first file and the last (the index, then the rows), the rows' count, the
// bytes each holds, and the index's; and the lines that say what it found
// and why it stopped, for the caller to tell.
struct recovery_made {
    bool done = false;
    std::string first;
    std::string last;
    std::size_t rows = 0;
    std::uint64_t stored = 0;
    std::uint64_t index_size = 0;
    std::vector<report_line> lines{};
};

// Pieces just written, whole but with no name yet, each open to be read back.
struct unnamed_piece {
    std::string name;          // the name it is to take
    std::FILE* file = nullptr; // its new file, flushed
    std::uintmax_t size = 0;
};
struct unnamed_pieces {
    std::string prefix;
    std::uint64_t piece_size = 0; // of every piece but the last
    std::vector<unnamed_piece> pieces;
};

// What a pass over them came to: done, with the pieces' sums, and the
// recovery pieces made but for their names and index, which finish_recovery gives them.
struct unnamed_pieces_coded {
    bool done = false;
    std::vector<sha256_sum> sums;
    recovery_writing writing; // its rows in batch.open, in order
    recovery_made made;
};
