// Names in the joiner's messages: as they are, or quoted as a shell reads
// them back, so that one line of standard error is one message.
#include "messages.h"

#include "join_helpers.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whole programs in a scratch folder: the lines the programs print.
using MessageLines = Scratch;

struct ShownCase {
    std::string name;
    std::string shown;
};

TEST(Messages, OddNamesAreQuotedAsAShellReadsThem)
{
    for (const ShownCase& c :
         {ShownCase{"part0001.pvx", "part0001.pvx"}, ShownCase{"a b's/c", "a b's/c"},
          ShownCase{"caf\xc3\xa9", "caf\xc3\xa9"}, ShownCase{"a\nb", "'a'$'\\n''b'"}, ShownCase{"\nb", "$'\\n''b'"},
          ShownCase{"it's\r", "'it'\\''s'$'\\r'"}, ShownCase{"bad\xffname", "'bad'$'\\377''name'"},
          ShownCase{"\x01", "$'\\001'"}, ShownCase{"cut\xc3", "'cut'$'\\303'"}, ShownCase{"del\x7f", "'del'$'\\177'"},
          ShownCase{"p0001.pvx  ", "'p0001.pvx  '"}, ShownCase{" p", "' p'"}}) {
        EXPECT_EQ(shown(c.name), c.shown);
        EXPECT_EQ(shown(c.name).find('\n'), std::string::npos) << c.shown;
    }
}

// A failure whose errno was never set is worded as one, never as "Success".
TEST(Messages, AnErrorOfNoNumberIsNoSuccess)
{
    EXPECT_EQ(reason_of(0).find("Success"), std::string::npos) << reason_of(0);
    EXPECT_EQ(reason_of(ENOENT), std::strerror(ENOENT));
}

struct printed_case {
    const char* name;
    bool on_terminal;
    std::vector<report_line> lines;
    std::string printed; // on standard error
};

// The front ends' printer, in this process: each kind of line as it is
// drawn, and a message that ends what is drawn in place before it.
TEST(Printer, PrintsEachLineAsItsKindAsks)
{
    const report_line drawn{line_kind::in_place, "a", "1 of 2 bytes"};
    const report_line bad{line_kind::message, "a", "bad"};
    const report_line progress{line_kind::progress, "", "", 0, 2, 1.0};
    report_line hinted{line_kind::message, "", "none is as the list says"};
    hinted.hint = "make a new one";
    for (const printed_case& c : {
             printed_case{
                 "AMessageWithItsHint", false, {hinted}, "parvex-tests: none is as the list says; make a new one\n"},
             printed_case{"AMessageEndsALineDrawnInPlace",
                          true,
                          {drawn, bad},
                          "\ra: 1 of 2 bytes\033[K\nparvex-tests: a: bad\n"},
             printed_case{"AMessageClearsTheProgressLine",
                          true,
                          {progress, bad},
                          "\r0 B of 2 B, 0 B/s\033[K\r\033[Kparvex-tests: a: bad\n"},
             printed_case{"ElsewhereALineInPlaceIsItsName", false, {drawn, bad}, "a\nparvex-tests: a: bad\n"},
             printed_case{"TheEndOfLinesInPlaceOnceEnded",
                          true,
                          {drawn, {line_kind::in_place_end, "", ""}, {line_kind::in_place_end, "", ""}},
                          "\ra: 1 of 2 bytes\033[K\n"},
         }) {
        const reporter print = line_printer(c.on_terminal);
        testing::internal::CaptureStderr();
        for (const report_line& line : c.lines)
            print(line);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.name;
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
