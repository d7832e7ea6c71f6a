// file-parvex-join: joins the pieces that file-parvex wrote back into one
// file, and refuses a set with a piece missing, damaged or out of place;
// makes and checks the list of the pieces' sums.
#include "file_system.h"
#include "join_output.h"
#include "joiner.h"
#include "piece_set.h"

int main(int argc, char** argv)
{
    fail_writes_instead_of_stopping();
    const int usage_status = read_options(argc, argv);
    if (usage_status >= 0)
        return usage_status;
    if (!find_set())
        return 1;
    note_left_over();
    if (options.make_sums)
        return make_sums() ? 0 : 1;
    if (options.check)
        return (pieces.list.empty() || check_pieces()) && print_summary() ? 0 : 1;
    output_target target;
    if (!output_is_allowed(options.output, target) || !write_output(target))
        return 1;
    return 0;
}
