// Names in the joiner's messages: as they are, or quoted as a shell reads
// them back, so that one line of standard error is one message.
#include "messages.h"

#include "join_helpers.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Whole programs in a scratch folder: the lines the programs print.
using MessageLines = Scratch;

struct ShownCase {
    std::string name;
    std::string shown;
};

TEST(Messages, OddNamesAreQuotedAsAShellReadsThem)
{
    for (const ShownCase& c : {ShownCase{"part0001.pvx", "part0001.pvx"}, ShownCase{"a b's/c", "a b's/c"},
                               ShownCase{"caf\xc3\xa9", "caf\xc3\xa9"}, ShownCase{"a\nb", "'a'$'\\n''b'"},
                               ShownCase{"\nb", "$'\\n''b'"}, ShownCase{"it's\r", "'it'\\''s'$'\\r'"},
                               ShownCase{"bad\xffname", "'bad'$'\\377''name'"}, ShownCase{"\x01", "$'\\001'"},
                               ShownCase{"cut\xc3", "'cut'$'\\303'"}, ShownCase{"del\x7f", "'del'$'\\177'"}}) {
        EXPECT_EQ(shown(c.name), c.shown);
        EXPECT_EQ(shown(c.name).find('\n'), std::string::npos) << c.shown;
    }
}

#ifndef _WIN32
// What shown gives, the shell reads back as the name it was.
TEST_F(MessageLines, QuotedNamesReadBackAsTheyWere)
{
    if (std::system("bash -c true 2> /dev/null") != 0)
        GTEST_SKIP() << "needs bash";
    for (const std::string name : {"a\nb", "it's\r", "bad\xffname", "\x01x\x1b", "tab\there"}) {
        write_file("quoted", "printf %s " + shown(name) + " > back\n");
        ASSERT_EQ(std::system("bash quoted"), 0) << shown(name);
        EXPECT_EQ(read_file("back"), name) << shown(name);
    }
}

// A prefix with a line feed (pieces renamed so; parvex.txt can hold none):
// each message is one line.
TEST_F(MessageLines, MessagesOfAPrefixWithALineFeedAreOneLineEach)
{
    write_file(piece(1, "new\nline"), mixed_bytes(10000));
    write_file(piece(3, "new\nline"), mixed_bytes(5000));
    const Outcome run = run_join(".", {"new\nline", "joined"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              message("'new'$'\\n''line0002.pvx': missing, though 'new'$'\\n''line0003.pvx' follows: pieces of "
                      "the set are lost, or pieces of an earlier split lie after a gap, which sizes alone "
                      "cannot tell apart. Fetch the missing pieces, or give the list of sums made where the "
                      "pieces were made (--sums)"));
}
#endif

} // namespace
