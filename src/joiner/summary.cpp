/*
 * Prints the outcome of a --check: piece sizes on standard error if verbose, then the set's one
 * line on standard output.
 */
#include "summary.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <string>

bool print_summary(const Set& set, const bool verbose)
{
    if (verbose)
        for (const Piece& piece : set.pieces)
            std::fprintf(stderr, "%s: %ju bytes\n", shown(piece.name).c_str(), piece.facts.size);
    std::printf("%zu piece%s, %ju bytes, piece size %ju%s\n", set.pieces.size(), set.pieces.size() == 1 ? "" : "s",
                set.total, set.piece_size,
                set.list.empty()  ? ""
                : set.list == "-" ? ", each as standard input lists it"
                                  : (", each as " + shown(set.list) + " lists it").c_str());
    // printf may only fill a buffer, so a full disk can first show at the flush; ferror also
    // catches a failure before it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain_of_error("standard output", errno);
        return false;
    }
    return true;
}
