// What an earlier set of a prefix left in its folder, so that a new split
// neither joins with it by mistake nor overwrites its own input: its pieces,
// its list and its recovery pieces, each as it was looked up.
#pragma once

#include "file_system.h"
#include "neighbours.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct earlier_file {
    std::string name;
    file_facts facts;
    std::int32_t piece = 0;     // its number as a piece, or 0
    std::int32_t recovery = -1; // its number as a recovery piece (0: their index), or -1
};

// What a prefix's folder holds: the earlier set's own files, and another
// set's pieces whose names are names of the prefix's pieces too
// (part10001.pvx, piece 1 of part1, where part's set is there), which are
// never its to write over or remove.
struct earlier_set {
    std::vector<earlier_file> files;                    // pieces, list, recovery pieces
    std::vector<std::pair<earlier_file, claim>> others; // in order of their numbers as the prefix's
    std::vector<std::string> kept;                      // the names of files a split over it, interrupted, kept aside
    std::vector<report_line> left_alone;                // hidden files of killed runs not removed (tidy_left_overs)
};

// The hidden name that a split with -f keeps an earlier set's file of name
// under, beside it, until the new set is whole: .NAME.earlier.
std::string kept_name_of(const std::string& name);

// What a run finds left in prefix's folder by earlier runs on its set: the
// names of the files that a split over it with -f, interrupted, keeps aside
// (under kept_name_of), in order, only the set owner's regular files of one
// link; and the lines that name the hidden new files that a run killed
// before they took their names left (of any of the programs, whose process
// is gone), which are removed where they are the set owner's regular files
// of one link, else left alone and named. Read from one look at the folder;
// nothing where it cannot be read.
struct left_overs {
    std::vector<std::string> kept;
    std::vector<report_line> left_alone;
};
left_overs tidy_left_overs(const std::string& prefix);

// An earlier set's files kept aside while a new set is split over it, so
// that it is whole until the new one is: put back under their names as the
// keeper goes, unless the new set is whole and they are forgotten.
struct earlier_kept {
    std::vector<std::pair<std::string, std::string>> moved; // each file's name, and the name it is kept under
    bool forgotten = false;
    reporter out; // where a name that cannot be given back is told, as the keeper goes
    explicit earlier_kept(reporter told)
        : out(std::move(told))
    {
    }
    earlier_kept(const earlier_kept&) = delete;
    earlier_kept& operator=(const earlier_kept&) = delete;
    ~earlier_kept();
};

// Keeps every file of earlier aside (where an interrupted split keeps some
// already, the file at such a name is that split's, and goes). None where
// all are kept; else the line that says why one cannot be, and
// those kept so far go back.
std::optional<report_line> keep_aside(const earlier_set& earlier, earlier_kept& kept);

// Removes the earlier set's kept files, once the new set is whole. None
// where all are gone; else the line that says why one cannot be removed.
std::optional<report_line> forget_kept(earlier_kept& kept);

// The earlier set of prefix in its folder, from one look at it, the hidden
// files of killed runs removed as tidy_left_overs removes them; none where
// the folder cannot be read (the split's own writes there then say why).
earlier_set earlier_set_of(const std::string& prefix);

// Why piece number of prefix, whose name another set's piece bears, is not
// to be written, in words; empty where it may be.
std::string claimed_piece(const earlier_set& earlier, std::int32_t number);

// Why a new split of input (as facts tell), into pieces pieces (0 where
// not known: a stream), may not go on beside earlier; it goes on never over its own input,
// nor over another set's piece, and without replace, over nothing at all.
// None where it may; else the line that says why not.
std::optional<report_line> split_refusal(const earlier_set& earlier, const std::string& input_name,
                                         const file_facts& input, std::size_t pieces, bool replace);
