// One pass of the erasure code over files, called in this process: its
// outputs held against the code applied in memory, and every sum it makes
// (whole, and stretch by stretch) against one made apart, over windows and
// stretches that do not line up, with a source shorter than the pass.
#include "code_pass.h"
#include "digest.h"
#include "erasure.h"
#include "file_system.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

sha256_sum sum_of_text(const std::string& text)
{
    sha256_sum sum{};
    digest_state* state = start_digest();
    EXPECT_TRUE(state != nullptr && add_to_digest(state, text.data(), text.size()) && finish_digest(state, sum));
    return sum;
}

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
    const pass_result result = run_code_pass(sources, tables, outputs, length, stretch);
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
    const pass_result result = run_code_pass({source}, encoding_tables(code_field::gf8, 1, {}), {}, text.size(),
                                             stretch, source_sums::stretches);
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
    const pass_result result =
        run_code_pass({source}, encoding_tables(code_field::gf8, 1, {1}), {{output, text.size()}}, text.size(),
                      1024 * 1024, source_sums::whole, 0, nullptr, [&asked] { return ++asked < 3; });
    ASSERT_EQ(std::fclose(output), 0);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(asked, 3U);
    EXPECT_LE(result.sources[0].got, 2U * 1024 * 1024);
}

} // namespace
