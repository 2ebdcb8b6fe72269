/*
 * Runs an independent program (a peer: readelf, gdb, jq, cryptsetup, a
 * TLS tool, an NBD server's client...) from a test and hands back what it
 * printed and how it ended. The program gets an argument vector, never a
 * shell, so no path or name a test passes can turn into syntax; it runs
 * with a time limit and is killed when that passes.
 *
 *     REQUIRE_PEER("readelf");                       // in the test body or SetUp
 *     PeerResult r = run_peer({"readelf", "-h", core});
 *     ASSERT_TRUE(r.ok()) << r;
 *     EXPECT_NE(r.out.find("CORE"), std::string::npos);
 *
 *     run_peer({"jq", "-c", "."}, {.input = text});  // text on standard input
 *
 * A peer that is not installed is a skipped test on a developer's machine
 * and a failed one in CI: scripts/test.sh exports YOVA_CI=1 once
 * scripts/setup.sh has installed every peer, so there a missing one means
 * a broken setup rather than a choice. REQUIRE_PEER and PEER_MISSING
 * return from the function they stand in, so they belong in the test body
 * or in SetUp, not in a helper whose caller carries on.
 */
#ifndef TESTS_SUPPORT_PEER_H
#define TESTS_SUPPORT_PEER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

struct PeerOptions {
    /* Written to the program's standard input, which is then closed. */
    std::string input;
    /* Instead of input: the file the program reads as standard input. */
    std::string input_file;
    /* Changes to the test's environment: "NAME=value" sets, "NAME" removes. */
    std::vector<std::string> env;
    /* After this long the program is killed and the result says so. */
    int timeout_ms = 120000;
    /* Runs in the child just before the program starts (limits, signals). */
    void (*child_setup)(void) = nullptr;
};

struct PeerResult {
    std::string command;  /* the argument vector, for messages */
    bool started = false; /* false: it could not be run (why in err) */
    bool timed_out = false;
    int status = -1; /* the exit status, -1 when it did not exit */
    int signal = 0;  /* the signal that ended it, 0 when none did */
    pid_t pid = 0;
    std::string out;
    std::string err;

    bool ok() const { return started && !timed_out && status == 0; }
};

/* "cmd: exit 1; stderr: ..." and the like, for assertion messages. */
std::ostream &operator<<(std::ostream &os, const PeerResult &r);

/*
 * Runs argv and waits for it to end and close its output. A first word
 * without a '/' is looked up in PATH.
 */
PeerResult run_peer(const std::vector<std::string> &argv, const PeerOptions &opts = {});

/* The standard output of argv, which is expected to succeed. */
std::string peer_output(const std::vector<std::string> &argv, const PeerOptions &opts = {});

/* Whether program (a name looked up in PATH, or a path) can be run. */
bool peer_installed(const std::string &program);

/* Whether a missing peer fails the test (YOVA_CI set and not "0"). */
bool peers_required(void);

#define PEER_MISSING(why) \
    do { \
        const std::string peer_missing_why_ = (why); \
        if (peers_required()) { \
            FAIL() << peer_missing_why_ \
                   << " (YOVA_CI is set: scripts/setup.sh installs " \
                      "every peer)"; \
        } \
        GTEST_SKIP() << peer_missing_why_; \
    } while (0)

#define REQUIRE_PEER(program) \
    do { \
        const std::string peer_program_ = (program); \
        if (!peer_installed(peer_program_)) { \
            PEER_MISSING(peer_program_ + " is not installed"); \
        } \
    } while (0)

/*
 * A peer that runs beside the test (a server) until the test stops it. Its
 * standard output and error are read together on request;
 * its standard input is the given text (a pipe small enough to fill at
 * once) or /dev/null.
 *
 *     BackgroundPeer serv({"gnutls-serv", "--echo", "-p", port});
 *     ASSERT_TRUE(serv.wait_for_output("listening"));
 *     ...
 *     serv.stop(SIGKILL);   // the destructor sends SIGTERM
 */
class BackgroundPeer {
public:
    /* input, when not empty, is the peer's standard input, closed after it. */
    explicit BackgroundPeer(const std::vector<std::string> &argv,
                            const std::string &input = "");
    ~BackgroundPeer();
    BackgroundPeer(const BackgroundPeer &) = delete;
    BackgroundPeer &operator=(const BackgroundPeer &) = delete;

    /* Reads output until it holds text; false when the peer ended or timeout_ms passed first. */
    bool wait_for_output(const std::string &text, int timeout_ms = 20000);
    /* Sends sig and reaps the peer. */
    void stop(int sig);
    const std::string &output() const { return out_; }

private:
    pid_t pid_ = 0;
    int out_fd_ = -1;
    std::string out_;
};

#endif
