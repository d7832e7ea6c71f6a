// file-parvex: splits the file named in ./parvex.txt into numbered pieces.
#include "file_system.h"
#include "settings.h"
#include "splitter.h"

#include <cstdio>

namespace {

void print_banner()
{
    std::puts("program sourse:" __FILE__);
    std::fflush(stdout);
    std::puts("compile date:" __DATE__ "," __TIME__ "\n");
    std::fflush(stdout);
}

} // namespace

// Arguments and environment are not read; the status is 0 whatever happened,
// and the console says what did.
int main()
{
    fail_writes_instead_of_stopping();
    print_banner();
    read_settings();
    // A size below 1 would never take a byte and make empty pieces without end.
    if (settings.max_length < 1) {
        std::fputs("bad max length.", stdout);
        return 0;
    }
    file_facts input_facts; // looked at again by the splitter, which is given only the file
    std::FILE* input = open_input(settings.input_name, input_facts);
    if (input == nullptr) {
        std::fputs("can't open.", stdout);
        return 0;
    }
    split_input(input);
    std::fclose(input); // read-only: nothing to lose if closing fails
    return 0;
}
