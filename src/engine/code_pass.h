// One pass of the erasure code over files: every source read once, window
// by window, summed on its way into the code, and the outputs written and
// summed as they are made; on every core, with memory bounded whatever the
// pieces' sizes or count.
#pragma once

#include "erasure.h"
#include "file_system.h"
#include "progress.h"
#include "stretch_sum.h"
#include "summing.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// A file whose bytes go into the code.
struct code_source {
    std::string name;
    file_facts facts;          // as it was looked up: it is read only while it is still that file
    std::uintmax_t offset = 0; // where its bytes start in the file
    std::uintmax_t length = 0; // its bytes; the code takes zeros after them
    read_only_file held{};     // where the caller holds it open already (a new file with no name yet), or none
    stretch_kind kind = stretch_kind::sha256; // of its stretch sums
    // Where its bytes from tail_at on (up to length) are not in the file but
    // here: a row's few bytes past a piece's size, which its index holds.
    const unsigned char* tail = nullptr;
    std::uintmax_t tail_at = 0;
};

// A file the code writes, at its place in it, whatever else writes the file meanwhile.
struct code_output {
    std::FILE* file = nullptr;
    std::uintmax_t length = 0; // of its bytes: the rest of the code's are zeros, and not written
    std::uintmax_t at = 0;     // where its bytes go in the file
    // Where given, its bytes from stored on (up to length) are summed but
    // not written: they go here, as a row's bytes past a piece's size do.
    std::vector<unsigned char>* tail = nullptr;
    std::uintmax_t stored = 0;
    // A new file, whose windows of zeros are left unwritten: holes, which
    // read as zeros all the same, as a sparse piece had them (its length is
    // the caller's to set).
    bool holes = false;
};

// What came of a pass: each source's sum (got short of its length where the
// file ended early or changed), each output's; write_error is the errno of a
// write that failed, and failed_output its output, or 0.
struct pass_result {
    std::vector<range_sum> sources;
    std::vector<range_sum> outputs;
    // With a stretch, the sums of each one's stretches of that many bytes
    // from the pass's start, as long as the pass; none past the bytes read
    // or written sum nothing. Empty where a digest failed.
    std::vector<std::vector<stretch_sum>> source_stretches;
    std::vector<std::vector<stretch_sum>> output_stretches;
    int write_error = 0;
    std::size_t failed_output = 0;
    bool stopped = false; // go_on asked the pass to stop
};

// How a pass sums what it reads and writes, and what else it is given.
enum class source_sums { whole, stretches };
struct pass_options {
    // With a stretch (0: none), each source's and output's stretches are
    // summed on their own too: the outputs' of kind, each source's of its own.
    std::uint64_t stretch = 0;
    stretch_kind kind = stretch_kind::sha256;
    // With source_sums::stretches, a source's whole sum stays empty, though got counts its bytes.
    source_sums sources = source_sums::whole;
    bool output_whole_sums = true; // false: an output's sum stays empty
    // How many files the caller holds open beside the outputs, so that the
    // pass's threads stay within the limit.
    std::size_t files_held = 0;
    shared_progress* progress = nullptr; // the bytes read of the sources are added to it
    std::function<bool()> go_on;         // asked between two windows; false stops the pass
    // How many threads the pass may run on (0: as many as there are
    // processors), its memory in proportion, where passes run side by side.
    std::size_t threads = 0;
    folder in; // the folder the sources were found in, which they are opened through
};

// Runs length bytes (a whole number of the field's stripes) of every source
// through tables into the outputs. tables.sources and tables.outputs match
// them, but that a code of no outputs only sums the sources. A write that
// fails, or go_on saying false, stops the pass.
pass_result run_code_pass(const std::vector<code_source>& sources, const code_tables& tables,
                          const std::vector<code_output>& outputs, std::uintmax_t length,
                          const pass_options& options = {});
