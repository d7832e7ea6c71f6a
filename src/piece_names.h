// The naming of pieces, the same in both programs.
#pragma once

#include <cstdint>
#include <string>

// The name of piece number of prefix: the prefix as it is, the number in at
// least four digits, ".pvx".
std::string name_of_piece(const std::string& prefix, std::int32_t number);
