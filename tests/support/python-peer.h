/*
 * Python scripts as test peers, under /usr/bin/python3 (the interpreter
 * that sees Debian's Python packages). A one-shot script runs through
 * run_peer; PythonPeer runs one a test talks to line by line: the script's
 * standard input and output are pipes, it ends when its input is closed
 * (the script is expected to wait for that) and is reaped by the
 * destructor. A missing interpreter or module follows peer.h's rule.
 *
 *     REQUIRE_PYTHON_MODULE("crcmod", "python3-crcmod");
 *     PeerResult r = run_python("import sys; print(sys.argv[1])", {"x"});
 *
 *     PythonPeer peer("import sys; print('ready', flush=True); sys.stdin.read()");
 *     EXPECT_EQ(peer.read_line(), "ready");
 *
 * A script can also be handed descriptors of the test's (a socket whose
 * other end the code under test holds, say), as its descriptors 3, 4, ...
 */
#ifndef TESTS_SUPPORT_PYTHON_PEER_H
#define TESTS_SUPPORT_PYTHON_PEER_H

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/peer.h"

inline constexpr char PYTHON3[] = "/usr/bin/python3";

/* Runs script with args under PYTHON3. */
inline PeerResult run_python(const std::string &script,
                             const std::vector<std::string> &args = {},
                             const PeerOptions &opts = {})
{
    std::vector<std::string> argv = {PYTHON3, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_peer(argv, opts);
}

/* Whether PYTHON3 runs and imports module. */
inline bool python_has_module(const std::string &module)
{
    return peer_installed(PYTHON3) && run_python("import " + module).ok();
}

/* The interpreter and module, or PEER_MISSING naming the Debian package. */
#define REQUIRE_PYTHON_MODULE(module, package) \
    do { \
        if (!python_has_module(module)) { \
            PEER_MISSING(std::string(package) + " is not installed"); \
        } \
    } while (0)

class PythonPeer {
public:
    /* pass_fds are the script's descriptors 3, 4, ... in that order; no other is inherited. */
    explicit PythonPeer(const std::string &script, const std::vector<std::string> &args = {},
                        const std::vector<int> &pass_fds = {})
    {
        std::vector<const char *> argv = {PYTHON3, "-c", script.c_str()};
        for (const std::string &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        std::vector<int> targets;
        for (size_t i = 0; i < pass_fds.size(); i++) {
            targets.push_back(STDERR_FILENO + 1 + (int)i);
        }

        GError *err = nullptr;
        if (!g_spawn_async_with_pipes_and_fds(
                nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1,
                -1, -1, pass_fds.data(), targets.data(), pass_fds.size(), &pid_, &in_, &out_,
                nullptr, &err)) {
            ADD_FAILURE() << "cannot start python3: " << err->message;
            g_error_free(err);
        }
    }

    ~PythonPeer() { finish(); }

    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    /* The next line the script printed, without its line feed. */
    std::string read_line()
    {
        std::string line;
        char c;
        while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    void write_line(const std::string &line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size());
    }

    /* Closes the script's input and waits for it; returns its exit status. */
    int finish()
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
            pid_ = 0;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
        return status_;
    }

private:
    GPid pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
};

#endif
