#include "output_rules.h"

#include "file_system.h"
#include "report.h"
#include "new_file.h"
#include "piece_names.h"
#include "piece_set.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// The piece of the set that identity is, by its name or a link; empty when it is none.
std::string piece_that_is(const Set& set, const file_identity& identity)
{
    for (const auto& [seen, number] : set.numbered_files)
        if (seen == identity)
            return name_of_piece(set.prefix, number);
    // The name is built from the piece's number, so a message names the piece itself even when it
    // was reached through a link.
    return "";
}

bool is_the_list(const Set& set, const file_identity& identity)
{
    // The test for an empty name comes first, so that list_facts are not compared for a set that
    // has no list.
    return !set.list.empty() && set.list_facts.identity == identity;
}

// Whether target's folder is the one that holds the pieces of the set.
bool in_the_pieces_folder(const Set& set, const output_target& target)
{
    file_facts output_folder;
    file_facts pieces_folder;
    // Folders are compared by identity, so two spellings of one path match. A folder that cannot
    // be looked up counts as a different one.
    return look_up(target.folder, output_folder) && look_up(folder_of(set.prefix), pieces_folder) &&
           output_folder.identity == pieces_folder.identity;
}

// What a later join or repair of the set would take a file of target's name
// for, in words: one of its pieces, its list, or a recovery piece of it;
// empty when nothing.
std::string taken_for(const Set& set, const written_as role, const output_target& target)
{
    const std::string own_name = file_name_of(target.path);
    const char* what = number_of_piece(file_name_of(set.prefix), own_name) > 0
                           ? "a name of the set's own pieces, which a later join would take for one"
                       : role != written_list && own_name == file_name_of(list_name(set.prefix))
                           ? "the name of the set's list of sums, which a later join would read as its list"
                       : role != written_recovery &&
                               (number_of_recovery(set.prefix, own_name) > 0 || is_recovery_index(set.prefix, own_name))
                           ? "a name of the set's recovery pieces, which a later repair would read as one"
                           : nullptr;
    return what != nullptr && in_the_pieces_folder(set, target) ? what : "";
}
} // namespace

report_line cannot_open(const std::string& name, const output_target& target, const int error)
{
    const bool made_in_folder = target.kind == output_new || target.kind == output_file;
    if (made_in_folder && !target.folder.empty() && (error == EACCES || error == EPERM || error == EROFS))
        return message_about(name, reason_of(error) + ": its folder " + shown(target.folder) + " may not be written" +
                                       (target.kind == output_file
                                            ? ", and the file is replaced by a new one made there, then named over it"
                                            : ", where the file is made"));
    return error_about(name, error);
}

namespace {

// Why standard output may not take the joined bytes: a terminal, a piece or the list of set; none where it may.
std::optional<report_line> standard_output_refusal(const Set& set)
{
    if (is_terminal(stdout))
        return message_about("", "standard output is a terminal: give OUTPUT a file's name, or redirect it");
    file_facts facts;
    const bool looked = look_at(stdout, facts);
    const std::string is_piece = looked ? piece_that_is(set, facts.identity) : "";
    if (!is_piece.empty())
        return message_about("", "standard output is the piece " + shown(is_piece) + "; the pieces are never replaced");
    if (looked && is_the_list(set, facts.identity))
        return message_about("", "standard output is the list " + shown(set.list) + " that the set is checked against");
    return std::nullopt;
}

} // namespace

std::optional<report_line> output_refusal(const std::string& name, const written_as role, const Set& set,
                                          const bool force, output_target& target)
{
    if (name == "-")
        return standard_output_refusal(set);
    if (name.empty())
        return message_about("", "OUTPUT is an empty name: give a file's name, or - for standard output");
    // A file of the set's own is written at its name: a link there is replaced, not followed.
    if (!(role == written_output ? look_at_output(name, target) : look_at_own_output(name, target)))
        return error_about(name, errno);
    // A list or a recovery piece is a file, and only a file: never a device or FIFO a link leads to.
    if (role != written_output && (target.kind == output_stream || target.kind == output_block_device))
        return message_about(name, role == written_list ? "not a regular file: a list of sums is written to a file"
                                                        : "not a regular file: a recovery piece is written to a file");
    if (target.link_of_another)
        return message_about(name, "a symbolic link to " + shown(target.link_to) +
                                       ", another user's, in a folder that others may write: never followed; give "
                                       "OUTPUT another name, or remove the link");
    switch (target.kind) {
    case output_stream: return std::nullopt;
    case output_folder: return message_about(name, "is a folder: give the name of a file to make in it");
    case output_dangling_link:
        return message_about(name, "a symbolic link to nothing: give its target's name, or remove the link");
    case output_missing_folder: return message_about(name, "no such folder: " + shown(target.folder));
    case output_block_device:
        if (!force)
            return message_about(name, "a block device (-f writes over what it holds)");
        return std::nullopt;
    case output_new:
    case output_file: break;
    }
    if (target.kind == output_file) {
        const std::string is_piece = piece_that_is(set, target.identity);
        if (!is_piece.empty()) {
            return message_about(name, "is the piece " + shown(is_piece) +
                                           " (by its name or a link); the pieces are never replaced");
        }
        if (is_the_list(set, target.identity)) {
            return message_about(name, "is the list " + shown(set.list) +
                                           " that the set is checked against (by its name or a link); it is never "
                                           "replaced");
        }
    }
    if (const std::string taken = taken_for(set, role, target); !taken.empty())
        return message_about(name, taken + ": give OUTPUT another name");
    if (target.kind == output_file && !force)
        return message_about(name, target.link_to.empty() ? "exists (-f replaces it)"
                                                          : "a symbolic link to " + shown(target.link_to) +
                                                                ", which exists (-f replaces it)");
    return std::nullopt;
}
