// One pass of the erasure code over files, called in this process: its
// outputs held against the code applied in memory, and every sum it makes
// (whole, and stretch by stretch) against one made apart, over windows and
// stretches that do not line up, with a source shorter than the pass.
#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "scratch.h"
#include "stretch_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The sums of text's stretches of stretch bytes, count of them: none past its end sum nothing.
std::vector<sha256_sum> stretch_sums_of(const std::string& text, const std::size_t stretch, const std::size_t count)
{
    std::vector<sha256_sum> sums;
    for (std::size_t at = 0; sums.size() < count; at += stretch)
        sums.push_back(sum_of_text(at < text.size() ? text.substr(at, stretch) : ""));
    return sums;
}

class CodePass : public Scratch {};

TEST_F(CodePass, OutputsAndSumsAreThoseOfTheBytes)
{
    // Three windows or so, stretches across their edges, and a source that ends early (zeros after it).
    const std::size_t length = 3 * 1024 * 1024 + 12345;
    const std::size_t stretch = 3 * 512 * 1024; // windows are of 1 MiB at most
    const std::vector<std::string> contents = {mixed_bytes(length), mixed_bytes(length + 7).substr(7),
                                               mixed_bytes(length / 2 + 3).substr(3)};
    std::vector<code_source> sources;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "source" + std::to_string(i);
        write_file(name, contents[i]);
        code_source source;
        source.name = name;
        ASSERT_TRUE(look_up(name, source.facts));
        source.length = length;
        sources.push_back(source);
    }
    const std::vector<std::uint32_t> rows = {3, 5}; // rows 0 and 2 of three pieces
    const code_tables tables = encoding_tables(code_field::gf8, sources.size(), rows);
    std::vector<std::FILE*> files;
    std::vector<code_output> outputs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        files.push_back(std::fopen(("output" + std::to_string(i)).c_str(), "wb"));
        ASSERT_NE(files.back(), nullptr);
        outputs.push_back({files.back(), length});
    }
    pass_options options;
    options.stretch = stretch;
    const pass_result result = run_code_pass(sources, tables, outputs, length, options);
    for (std::FILE* file : files)
        ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(result.write_error, 0);

    // The code applied to the sources in memory, padded with zeros.
    std::vector<std::vector<unsigned char>> padded;
    std::vector<const unsigned char*> source_bytes;
    for (const std::string& text : contents) {
        padded.emplace_back(length, 0);
        std::copy(text.begin(), text.end(), padded.back().begin());
        source_bytes.push_back(padded.back().data());
    }
    std::vector<std::vector<unsigned char>> expected(rows.size(), std::vector<unsigned char>(length));
    std::vector<unsigned char*> output_bytes = {expected[0].data(), expected[1].data()};
    apply_code(tables, 0, rows.size(), length, source_bytes.data(), output_bytes.data());

    const std::size_t stretches = (length + stretch - 1) / stretch;
    ASSERT_EQ(result.sources.size(), contents.size());
    ASSERT_EQ(result.source_stretches.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(result.sources[i].error, 0);
        EXPECT_EQ(result.sources[i].got, contents[i].size()) << "source " << i;
        EXPECT_TRUE(result.sources[i].sum == sum_of_text(contents[i])) << "source " << i;
        EXPECT_TRUE(result.source_stretches[i] == stretch_sums_of(contents[i], stretch, stretches)) << "source " << i;
    }
    ASSERT_EQ(result.outputs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string written = read_file("output" + std::to_string(i));
        EXPECT_TRUE(written == std::string(expected[i].begin(), expected[i].end())) << "output " << i;
        EXPECT_TRUE(result.outputs[i].sum == sum_of_text(written)) << "output " << i;
        EXPECT_TRUE(result.output_stretches[i] == stretch_sums_of(written, stretch, stretches)) << "output " << i;
    }
}

// A row's bytes past a piece's size are kept apart, not in its file: an
// output's from stored on go to its tail, and a source's from tail_at on
// come from its own; both are summed, in XXH3-128, as if in the file.
TEST_F(CodePass, TailsAreSummedButKeptApart)
{
    const std::size_t length = 2 * 1024 * 1024 + 4096; // a whole number of GF(2^16) stripes
    const std::size_t stored = length - 1000;
    constexpr std::size_t stretch = 1024 * 1024;
    const std::string whole = mixed_bytes(length);
    write_file("source", whole.substr(0, stored));
    code_source source;
    source.name = "source";
    ASSERT_TRUE(look_up("source", source.facts));
    source.length = length;
    source.kind = stretch_kind::xxh3;
    const std::string tail_in = whole.substr(stored);
    source.tail = reinterpret_cast<const unsigned char*>(tail_in.data());
    source.tail_at = stored;
    std::FILE* file = std::fopen("output", "wb+");
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> tail_out(length - stored);
    const code_tables tables = encoding_tables(code_field::gf16, 1, {65535});
    pass_options options;
    options.stretch = stretch;
    options.kind = stretch_kind::xxh3;
    options.output_whole_sums = false;
    const pass_result result = run_code_pass({source}, tables, {{file, length, 0, &tail_out, stored}}, length, options);
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(result.write_error, 0);
    EXPECT_EQ(result.sources[0].got, length);
    EXPECT_TRUE(result.sources[0].sum == sum_of_text(whole));

    std::vector<unsigned char> expected(length);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(whole.data());
    unsigned char* out = expected.data();
    apply_code(tables, 0, 1, length, &in, &out);
    const std::string row(expected.begin(), expected.end());
    EXPECT_TRUE(read_file("output") == row.substr(0, stored));
    EXPECT_TRUE(std::string(tail_out.begin(), tail_out.end()) == row.substr(stored));
    const auto xxh3_sums = [](const std::string& text) {
        std::vector<stretch_sum> sums;
        for (std::size_t at = 0; at < text.size(); at += stretch) {
            sums.emplace_back();
            const std::string part = text.substr(at, stretch);
            EXPECT_TRUE(stretch_sum_of(stretch_kind::xxh3, part.data(), part.size(), sums.back()));
        }
        return sums;
    };
    EXPECT_TRUE(result.source_stretches[0] == xxh3_sums(whole));
    EXPECT_TRUE(result.output_stretches[0] == xxh3_sums(row));
}

// With no outputs and the stretches alone, a pass only sums: each stretch,
// the bytes counted, no whole sum made.
TEST_F(CodePass, StretchesAloneSumNoWhole)
{
    const std::string text = mixed_bytes(2 * 1024 * 1024 + 100);
    write_file("source", text);
    code_source source;
    source.name = "source";
    ASSERT_TRUE(look_up("source", source.facts));
    source.length = text.size();
    const std::size_t stretch = 1024 * 1024;
    pass_options options;
    options.stretch = stretch;
    options.sources = source_sums::stretches;
    const pass_result result =
        run_code_pass({source}, encoding_tables(code_field::gf8, 1, {}), {}, text.size(), options);
    ASSERT_EQ(result.sources.size(), 1U);
    EXPECT_EQ(result.sources[0].got, text.size());
    EXPECT_TRUE(result.sources[0].sum == sha256_sum{});
    ASSERT_EQ(result.source_stretches.size(), 1U);
    EXPECT_TRUE(result.source_stretches[0] == stretch_sums_of(text, stretch, 3));
}

// A pass that go_on stops ends at once, every thread with it, having read
// no window past the one before which it was asked.
TEST_F(CodePass, StopsWhenAsked)
{
    const std::string text = mixed_bytes(8 * 1024 * 1024); // eight windows of 1 MiB
    write_file("source", text);
    code_source source;
    source.name = "source";
    ASSERT_TRUE(look_up("source", source.facts));
    source.length = text.size();
    std::FILE* output = std::fopen("output", "wb");
    ASSERT_NE(output, nullptr);
    std::size_t asked = 0;
    pass_options options;
    options.stretch = 1024 * 1024;
    options.go_on = [&asked] { return ++asked < 3; };
    const pass_result result = run_code_pass({source}, encoding_tables(code_field::gf8, 1, {1}),
                                             {{output, text.size()}}, text.size(), options);
    ASSERT_EQ(std::fclose(output), 0);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(asked, 3U);
    EXPECT_LE(result.sources[0].got, 2U * 1024 * 1024);
}

} // namespace
