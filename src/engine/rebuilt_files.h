// The files a rebuild writes, and how their bytes take the pieces' names. A
// piece of the right size whose name is its own alone has its rebuilt
// stretches patched in place; any other is made anew and named over it: a
// hard link is broken and a symbolic link replaced, never written through.
// What a piece held is kept beside it, as NAME.1 (or .2, ...), where it shares
// no whole stretch with what it should be. Once all is written, every rebuilt
// name is looked at again and held to the file that was written, its size
// and its sum.
#pragma once

#include "file_system.h"
#include "new_file.h"
#include "piece_set.h"
#include "progress.h"
#include "report.h"
#include "summing.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The files a rebuild writes, by piece: one made anew whole, which takes the
// piece's name, or a scratch of its rebuilt stretches, to be patched into it;
// all removed unless named.
struct rebuilt_files {
    std::vector<output_target> targets;
    std::vector<new_file> files;
    std::vector<std::vector<std::pair<std::uintmax_t, std::uintmax_t>>> patches; // offset and length, in order
    std::vector<range_sum> whole_sums; // of a piece made anew in one run: its sum, made on the way
    std::vector<char> summed_whole;
    explicit rebuilt_files(const std::size_t pieces)
        : targets(pieces)
        , files(pieces)
        , patches(pieces)
        , whole_sums(pieces)
        , summed_whole(pieces)
    {
    }
    rebuilt_files(const rebuilt_files&) = delete;
    rebuilt_files& operator=(const rebuilt_files&) = delete;
    ~rebuilt_files() { abandon_outputs(files); }
};

// Opens the file that piece index is rebuilt into, beside its name (which is
// never followed: a symbolic link there is replaced), or with scratch, the
// file its rebuilt stretches are kept in until they are patched into it;
// false, having said why, when it cannot be.
bool open_rebuilt(const Set& set, std::size_t index, rebuilt_files& made, bool scratch, const reporter& out);

// Copies length bytes from offset from of source to offset to of target, through buffer.
bool copy_range(read_only_file source, std::uintmax_t from, std::FILE* target, std::uintmax_t to, std::uintmax_t length,
                std::vector<unsigned char>& buffer);

// What a rebuild wants of each piece that it has rebuilt bytes of.
struct rebuilt_piece {
    std::uintmax_t size = 0; // as listed
    bool made_anew = false;  // its file in made holds it whole; else its scratch holds its rebuilt stretches
    bool unlike = false;     // what it holds shares no whole stretch with what it should: kept beside it, where it
                             // is of another size or most of its bytes are not the rebuilt ones
};

// How the rebuilt bytes took the pieces' names: done, with the pieces
// rebuilt (in order) and the names that the bytes they held are kept under;
// or not, having said why, with changed where the set is not as it was
// (rebuilt then holds the pieces written before it stopped).
struct named_pieces {
    bool done = false;
    bool changed = false;
    std::vector<std::size_t> rebuilt;
    std::vector<std::pair<std::size_t, std::string>> kept;
};

// Puts the rebuilt bytes that made holds under the pieces' names, as wanted
// tells of each piece (of those made has a file for): each held to its
// listed sum before any takes its name, and every name looked at again once
// all are written. With sync, each on the disk before it is said to be done.
named_pieces name_rebuilt(const Set& set, const std::vector<rebuilt_piece>& wanted, rebuilt_files& made, bool sync,
                          shared_progress& progress, const reporter& out);
