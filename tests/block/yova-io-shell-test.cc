/*
 * Scripted sessions through yova-io-shell, the interpreter's test-only line
 * front end, run as a child: standard output, standard error and how the
 * process ended, for lines given with -c and on standard input, with and
 * without a backend, and for the commands that end the process (sigraise
 * flushes both streams first, abort dies of SIGABRT).
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/build-paths.h"
#include "tests/support/peer.h"

namespace {

PeerResult shell(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), YOVA_IO_SHELL);
    return run_peer(args, {.input = input});
}

TEST(YovaIoShell, sessions)
{
    const std::string prog = YOVA_IO_SHELL;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-n", "-c", "help length", "-c", "sleep 1"},
         "",
         0,
         "length -- gets the length of the current file\n",
         ""},
        {{"-n", "-c", "flush", "-c", "help length"},
         "",
         1,
         "length -- gets the length of the current file\n",
         "no file open, try 'help open'\n"},
        {{"-n"},
         "help map\n\n   \nnosuch\n",
         1,
         "map  -- prints the allocated areas of a file\n",
         "command \"nosuch\" not found\n"},
        {{},
         "aio_flush\nlength 1\n",
         1,
         "",
         "bad argument count 1 to length, expected 0 arguments\n"},
        {{}, "aio_flush\n", 0, "", ""},
        {{"-S", "1000000", "-m", "-c", "sigraise 0"}, "", 0, "", ""},
        {{"-x"},
         "",
         2,
         "",
         prog + ": invalid option -- 'x'\nusage: " + prog +
             " [-n] [-m] [-S step_ns] [-c line]...\n"},
        {{"-S", "0"}, "", 2, "", "usage: " + prog + " [-n] [-m] [-S step_ns] [-c line]...\n"},
    };
    for (const Case &c : cases) {
        PeerResult r = shell(c.args, c.input);
        SCOPED_TRACE(r.command);
        ASSERT_TRUE(r.started) << r;
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(YovaIoShell, sigraise_flushes_both_streams_and_ends_with_the_signal)
{
    PeerResult r = shell({"-n"}, "help length\nnosuch\nsigraise 15\nhelp map\n");
    EXPECT_EQ(r.signal, SIGTERM) << r;
    /* Standard output is a pipe here, so only the flush brings the text out. */
    EXPECT_EQ(r.out, "length -- gets the length of the current file\n");
    EXPECT_EQ(r.err, "command \"nosuch\" not found\n");
}

TEST(YovaIoShell, abort_ends_with_sigabrt)
{
    PeerResult r = shell({"-n", "-c", "abort"});
    EXPECT_EQ(r.signal, SIGABRT) << r;
}

} // namespace
