// The naming of pieces and of the list of their sums, the same in both programs.
#pragma once

#include <cstdint>
#include <string>

// The name of piece number of prefix: the prefix as it is, the number in at
// least four digits, ".pvx".
std::string name_of_piece(const std::string& prefix, std::int32_t number);

// The number of the piece of prefix that name is, as name_of_piece writes it;
// 0 when name is no piece of prefix.
std::int32_t number_of_piece(const std::string& prefix, const std::string& name);

// The list beside the pieces of prefix: PREFIX.sha256; where the prefix names
// no file of its own (it is empty, or ends in a folder separator), pvx.sha256
// in its folder.
std::string list_name(const std::string& prefix);

// Recovery piece number (from 1) of the set of prefix, beside its list:
// PREFIX.r001.pvr, or pvx.r001.pvr where the list is pvx.sha256; no glob of
// the pieces takes it for one.
std::string recovery_name(const std::string& prefix, std::int32_t number);

// The number of the recovery piece of prefix that own_name, a name without
// its folder, is, as recovery_name writes it; 0 when it is none.
std::int32_t number_of_recovery(const std::string& prefix, const std::string& own_name);

// The name of a file without its folder: what a list names it by.
std::string file_name_of(const std::string& path);

// The folder that path names a file in, "." when it names none.
std::string folder_of(const std::string& path);
