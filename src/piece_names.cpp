#include "piece_names.h"

#include <cstdint>
#include <string>

std::string name_of_piece(const std::string& prefix, const std::int32_t number)
{
    const std::string digits = std::to_string(number);
    std::string name = prefix;
    if (digits.size() < 4)
        name.append(4 - digits.size(), '0');
    return name + digits + ".pvx";
}
