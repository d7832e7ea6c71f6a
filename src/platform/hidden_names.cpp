// The hidden names that new files are written under, the same on every
// platform: what the name says is the file's own and which program wrote it.
#include "file_system.h"
#include "new_file.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

// The programs' names all start so; a copy under another name is told as one of them.
const std::string family = "file-parvex";

// This program's name as its hidden files carry it.
std::string program_tag()
{
    const std::string name = this_program_name();
    return name.compare(0, family.size(), family) == 0 ? name : family;
}

} // namespace

std::string hidden_name_for(const std::string& own_name, const std::uint32_t number)
{
    const std::string program =
        program_tag() + "-" + std::to_string(this_process_number()) + "-" + std::to_string(number);
    const std::string tied = "." + own_name + "." + program;
    constexpr std::size_t longest_name = 255; // NAME_MAX, as most file systems have it
    return own_name.empty() || tied.size() > longest_name ? "." + program : tied;
}

std::string hidden_for_whom(const std::string& own_name, std::uintmax_t& process)
{
    const auto digits_after = [&own_name](const std::size_t dash, const std::size_t end) {
        return dash != std::string::npos && dash + 1 < end && own_name.find_first_not_of("0123456789", dash + 1) >= end;
    };
    const std::size_t last = own_name.rfind('-');
    const std::size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : own_name.rfind('-', last - 1);
    if (own_name.empty() || own_name[0] != '.' || !digits_after(last, own_name.size()) || !digits_after(before, last))
        return "";
    const std::size_t program = own_name.rfind("." + family, before);
    if (program == std::string::npos || program < 2)
        return "";
    const std::string tag = own_name.substr(program + 1, before - program - 1);
    if (tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        return "";
    const char* first = own_name.data() + before + 1;
    const char* end = own_name.data() + last;
    if (std::from_chars(first, end, process).ptr != end)
        return ""; // more digits than a process's number has
    return own_name.substr(1, program - 1);
}
