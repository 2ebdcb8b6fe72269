/*
 * Scripted sessions through yova-io-shell, the interpreter's test-only line
 * front end, run as a child: standard output, standard error and how the
 * process ended, for lines given with -c and on standard input, with and
 * without a backend, and for the commands that end the process (sigraise
 * flushes both streams first, abort dies of SIGABRT).
 *
 * The command sessions are files: tests/block/monitor/io-sessions/<name>.in holds
 * the shell's arguments on its first line ("# args: ...") and the command
 * lines after it; tests/block/monitor/golden/io-sessions/<name>.txt what the
 * session printed on each stream and how it ended. "@DIR@" in a session
 * stands for a temporary directory of the run, in arguments, lines and
 * output alike. Sessions pass -S, so every timed command takes exactly
 * one millisecond. Sessions on image files (qcow2-*.in) have the format's
 * fixture module write them first ("# fixture: ..." lines before the
 * arguments) and open them through the graph, as a format node over a
 * "file" node.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build-paths.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/golden.h"
#include "tests/support/nbdkit.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"

namespace yova_io_shell_test {

namespace {

PeerResult shell(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), YOVA_IO_SHELL);
    return run_peer(args, {.input = input});
}

/* The address sanitizer's one-time note on coroutine stack switches is no output of ours. */
std::string strip_sanitizer_notes(const std::string &err)
{
    static const std::regex note("==[0-9]+==WARNING: ASan doesn't fully support "
                                 "makecontext/swapcontext[^\\n]*\\n");
    return std::regex_replace(err, note, "");
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

std::vector<std::string> split_args(const std::string &line)
{
    std::vector<std::string> args;
    std::istringstream in(line);
    for (std::string arg; in >> arg;) {
        args.push_back(arg);
    }
    return args;
}

const char SESSION_DIR[] = "tests/block/monitor/io-sessions";
const char ARGS_PREFIX[] = "# args:";
const char FIXTURE_PREFIX[] = "# fixture:";

/*
 * What a fixture line's module lacks to run ("" when nothing): the module's
 * own needs, and cryptsetup for encrypted images.
 */
std::string fixture_missing(const std::vector<std::string> &fixture)
{
    std::string missing = format_fixture_missing(fixture[0].c_str());
    bool encrypted = std::any_of(fixture.begin(), fixture.end(), [](const std::string &a) {
        return a.find("\"encryption\"") != std::string::npos;
    });
    if (missing.empty() && encrypted && !peer_installed("cryptsetup")) {
        missing = "cryptsetup is not installed";
    }
    return missing;
}

/*
 * Runs a session file; what it printed and how it ended, with the run's
 * directory as @DIR@. Lines "# fixture: MODULE COMMAND ARG..." before the
 * arguments first run that command of a format fixture module (images in
 * the run's directory); "" when such a module cannot run here.
 */
std::string run_session(const std::string &name)
{
    TempDir dir;
    std::ifstream in(std::string(YOVA_SOURCE_ROOT) + "/" + SESSION_DIR + "/" + name + ".in");
    std::string first, lines;
    while (std::getline(in, first) && first.starts_with(FIXTURE_PREFIX)) {
        std::vector<std::string> fixture = split_args(first.substr(strlen(FIXTURE_PREFIX)));
        for (std::string &arg : fixture) {
            arg = replace_all(arg, "@DIR@", dir.path(""));
        }
        std::string missing = fixture_missing(fixture);
        if (!missing.empty()) {
            EXPECT_FALSE(peers_required()) << name << ": " << missing;
            return "";
        }
        PeerResult f =
            run_format_fixture(fixture[0].c_str(), {fixture.begin() + 1, fixture.end()});
        EXPECT_TRUE(f.ok()) << name << ": " << f;
    }
    EXPECT_TRUE(first.starts_with(ARGS_PREFIX))
        << name << ": no \"" << ARGS_PREFIX << "\" line";
    for (std::string line; std::getline(in, line);) {
        lines += replace_all(line, "@DIR@", dir.path("")) + "\n";
    }
    std::vector<std::string> args = split_args(first.substr(strlen(ARGS_PREFIX)));
    for (std::string &arg : args) {
        arg = replace_all(arg, "@DIR@", dir.path(""));
    }

    PeerResult r = shell(args, lines);
    std::string ended = r.signal ? "-- signal " + std::to_string(r.signal)
                                 : "-- status " + std::to_string(r.status);
    std::string text =
        "-- stdout\n" + r.out + "-- stderr\n" + strip_sanitizer_notes(r.err) + ended + "\n";
    return replace_all(text, dir.path(""), "@DIR@");
}

const char IMAGE_SESSION_PREFIX[] = "qcow2-";

/* The session files by name: those on image files (IMAGE_SESSION_PREFIX...), or the others. */
std::vector<std::string> session_names(bool images)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(YOVA_SOURCE_ROOT) +
                                                                 "/" + SESSION_DIR)) {
        std::string name = entry.path().stem();
        if (entry.path().extension() == ".in" &&
            name.starts_with(IMAGE_SESSION_PREFIX) == images) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void expect_sessions_match_their_golden_files(bool images)
{
    std::vector<std::string> names = session_names(images);
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string text = run_session(name);
        if (text.empty()) {
            continue; /* its fixture module cannot run here */
        }
        EXPECT_EQ(text,
                  test_golden("tests/block/monitor/golden/io-sessions/" + name + ".txt", text));
    }
}

TEST(YovaIoShell, sessions)
{
    const std::string prog = YOVA_IO_SHELL;
    const std::string usage =
        "usage: " + prog +
        " [-n] [-m] [-r] [-S step_ns] [-F file] [-j object] [-o options] [-c line]...\n" +
        "       " + prog + " -C format [-O create-options] file [size]\n" + "       " + prog +
        " -M format [-O create-options] [-r] [-F file] [-o options]\n";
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
        {{"-x"}, "", 2, "", prog + ": invalid option -- 'x'\n" + usage},
        {{"-S", "0"}, "", 2, "", usage},
        /* The modes take no interpreter commands, and need their file or none. */
        {{"-C", "qcow2", "-c", "flush", "file", "1M"}, "", 2, "", usage},
        {{"-M", "qcow2", "-c", "flush"}, "", 2, "", usage},
        {{"-M", "qcow2", "file"}, "", 2, "", usage},
        {{"-C", "qcow2", "-M", "qcow2", "file"}, "", 2, "", usage},
        {{"-O", "size=1M"}, "", 2, "", usage},
        {{"-n", "-j", "nosuch,id=o0"},
         "",
         2,
         "",
         "yova-io-shell: Parameter 'yom-type' does not accept value 'nosuch'\n"},
    };
    for (const Case &c : cases) {
        PeerResult r = shell(c.args, c.input);
        SCOPED_TRACE(r.command);
        ASSERT_TRUE(r.started) << r;
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(strip_sanitizer_notes(r.err), c.err);
    }
}

/*
 * The asynchronous commands return 0 once their request is submitted; a
 * failure their completion reports still fails the shell, as a failing
 * synchronous command does.
 */
TEST(YovaIoShell, failed_asynchronous_requests_fail_the_exit_status)
{
    const std::string eio = strerror(EIO);
    struct {
        std::vector<std::string> lines;
        int status;
        std::string out;
    } cases[] = {
        {{"aio_read -q 2M 512", "aio_flush"}, 1, "readv failed: " + eio + "\n"},
        {{"aio_write -q 2M 512", "aio_flush"}, 1, "aio_write failed: " + eio + "\n"},
        {{"aio_write -q -z 2M 512", "aio_flush"}, 1, "aio_write failed: " + eio + "\n"},
        {{"aio_discard -q 2M 512", "aio_flush"}, 1, "aio_discard failed: " + eio + "\n"},
        /* A read that finds other data than its pattern fails like read -P does. */
        {{"aio_read -q -P 0x11 0 512", "aio_flush"},
         1,
         "Pattern verification failed at offset 0, 512 bytes\n"},
        /* Completed by the shell's own end, after the last line. */
        {{"aio_write -q 2M 512"}, 1, "aio_write failed: " + eio + "\n"},
        {{"aio_write -q -P 0x11 0 512", "aio_read -q -P 0x11 0 512", "aio_flush"}, 0, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-o", "driver=test-mem,size=1M"};
        for (const std::string &line : c.lines) {
            args.insert(args.end(), {"-c", line});
        }
        PeerResult r = shell(args);
        SCOPED_TRACE(r.command);
        EXPECT_EQ(r.signal, 0) << r;
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
    }
}

/* The NBD client's options name object types: a shell without -j objects opens it all the same. */
TEST(YovaIoShell, an_nbd_node_opens_without_objects)
{
    TempDir dir;
    PeerResult r = shell(
        {"-o", "driver=nbd,server.type=unix,server.path=" + dir.path("none"), "-c", "length"});
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(strip_sanitizer_notes(r.err), "") << r;

    REQUIRE_PEER("nbdkit");
    Nbdkit kit({"memory", "1M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    r = shell({"-o", "driver=nbd,server.type=unix,server.path=" + kit.socket(), "-c",
               "write -q -P 0x5a 4k 4k", "-c", "read -q -P 0x5a 4k 4k", "-c", "length"});
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "1 MiB\n");
}

TEST(YovaIoShell, command_sessions_match_their_golden_files)
{
    expect_sessions_match_their_golden_files(false);
}

/* A suite of its own: CTest runs it beside the other, and it waits for the fixture module. */
TEST(YovaIoShellImages, qcow2_sessions_through_the_graph_match_their_golden_files)
{
    expect_sessions_match_their_golden_files(true);
}

/* ---- Against an independent writer and reader of the same file ---- */

TEST(YovaIoShell, writes_leave_the_file_xfs_io_writes)
{
    REQUIRE_PEER("xfs_io");
    TempDir dir;
    std::string ours = dir.path("ours"), theirs = dir.path("theirs");
    struct {
        const char *ours;
        const char *theirs;
    } writes[] = {
        /* The first and the last write span the file, so both files end at 36 KiB. */
        {"write -P 0x5a 0 32k", "pwrite -S 0x5a 0 32k"},
        {"write -P 0xa5 1000 3000", "pwrite -S 0xa5 1000 3000"},
        {"write -P 1 4095 1", "pwrite -S 1 4095 1"},
        {"writev -P 0x11 8k 512 100 0 7", "pwrite -S 0x11 8k 619"},
        {"aio_write -P 0x22 20000 777", "pwrite -S 0x22 20000 777"},
        {"aio_flush", nullptr},
        {"write -z 30000 1000", "pwrite -S 0 30000 1000"},
        {"write -P 0x33 32k 4k", "pwrite -S 0x33 32k 4k"},
    };
    std::vector<std::string> args = {"-F", ours, "-o", "driver=test-mem,size=36k"};
    std::vector<std::string> xfs_io = {"xfs_io", "-f"};
    for (const auto &w : writes) {
        args.insert(args.end(), {"-c", w.ours});
        if (w.theirs) {
            xfs_io.insert(xfs_io.end(), {"-c", w.theirs});
        }
    }
    xfs_io.push_back(theirs);

    PeerResult r = shell(args);
    ASSERT_EQ(r.status, 0) << r;
    PeerResult x = run_peer(xfs_io);
    ASSERT_TRUE(x.ok()) << x;
    PeerResult cmp = run_peer({"cmp", ours, theirs});
    EXPECT_TRUE(cmp.ok()) << cmp;
}

TEST(YovaIoShell, read_verifies_what_xfs_io_wrote)
{
    REQUIRE_PEER("xfs_io");
    TempDir dir;
    std::string file = dir.path("img");
    PeerResult x = run_peer(
        {"xfs_io", "-f", "-c", "pwrite -S 0x7e 0 8k", "-c", "pwrite -S 0x3c 1000 24", file});
    ASSERT_TRUE(x.ok()) << x;

    PeerResult r = shell({"-F", file, "-o", "driver=test-mem,size=8k", "-c",
                          "read -q -P 0x7e 0 1000", "-c", "read -q -P 0x3c 1000 24", "-c",
                          "readv -q -P 0x7e 1024 1k 6k", "-c", "read -q -P 0x7e -s 1024 0 8k"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");

    /* And a pattern that is not there is found wanting. */
    r = shell({"-F", file, "-o", "driver=test-mem,size=8k", "-c", "read -q -P 0x7e 512 1k"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "Pattern verification failed at offset 512, 1024 bytes\n");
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

} // namespace yova_io_shell_test
