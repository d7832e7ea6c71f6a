// libFuzzer target: any bytes as parvex.txt. The reader must not crash, must
// keep each text field within 256 characters and free of whitespace, must
// take the first field as the first line's first token, and must keep the
// defaults of the fields that the text ends before.
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* const whitespace = " \t\n\v\f\r";

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool plain_token(const std::string& field)
{
    return field.size() <= 256 && field.find_first_of(whitespace) == std::string::npos &&
           field.find('\0') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/parvex-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0)
        std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) // the echo is not what is checked here
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen("parvex.txt", "wb");
    require(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
            "writing parvex.txt");
    settings = Settings{};
    read_settings();

    require(plain_token(settings.input_name), "input_name is one token of at most 256 characters");
    require(plain_token(settings.output_prefix), "output_prefix is one token of at most 256 characters");

    // The text as the reader should see it: a leading byte order mark skipped,
    // carriage returns dropped, ended by Ctrl-Z.
    const std::size_t first = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    std::string text;
    for (std::size_t i = first; i < size && data[i] != 26; ++i)
        if (data[i] != '\r')
            text.push_back(static_cast<char>(data[i]));
    const std::size_t first_end = std::min(text.find('\n'), std::size_t{256});
    std::string first_line = text.substr(0, first_end);
    first_line.resize(std::strlen(first_line.c_str()));
    const std::size_t start = first_line.find_first_not_of(whitespace);
    const std::string expected_name =
        start == std::string::npos ? "" : first_line.substr(start, first_line.find_first_of(whitespace, start) - start);
    require(settings.input_name == expected_name, "input_name is the first token of the first line");
    if (first_end >= text.size()) { // the text ends within the first field
        require(settings.max_length == 10000, "max_length keeps its default");
        require(settings.output_prefix.empty(), "output_prefix keeps its default");
    }
    return 0;
}
