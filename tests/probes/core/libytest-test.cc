/*
 * The emulator instance: environment, the command line it builds, starting,
 * connecting and ending the child, exit-status checks and the abort hooks.
 * The stand-in emulator (YTEST_YOVA_BINARY, set by CTest) and the scripted
 * Python fake play the emulator.
 */
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "probes/core/libytest.h"
#include "tests/support/build-paths.h"
#include "tests/support/capture.h"
#include "tests/support/scripted-emulator.h"
#include "tests/support/temp-dir.h"

namespace libytest_test {

namespace {

// Puts this process's pid in the name, so the result fits only an instance started by the calling
// process. With pid 42 and a temporary directory of /tmp, "sock" gives /tmp/ytest-42.sock.
std::string socket_path(const char *suffix)
{
    return std::string(g_get_tmp_dir()) + "/ytest-" + std::to_string(getpid()) + "." + suffix;
}

/* Waits until the child has exited without reaping it. */
void await_exit(pid_t pid)
{
    siginfo_t info;
    // WNOWAIT leaves the exit status to be collected later, so ytest_probe_child() or ytest_quit()
    // can still wait for the same child. A failed ASSERT returns from this helper only; the
    // calling test goes on.
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
}

// Restores one environment variable when the scope ends, also after a failed ASSERT has returned
// early. It keeps the name as a bare pointer, so the name must outlive the guard; the callers here
// pass string literals.
class EnvGuard {
public:
    explicit EnvGuard(const char *name) : name_(name)
    {
        const char *value = getenv(name);
        // Tells an unset variable from one set to the empty string, since value_ is empty for
        // both. The destructor needs the difference to choose between setenv and unsetenv.
        had_ = value != nullptr;
        // The text is copied because a later setenv or unsetenv may invalidate the pointer getenv
        // returned.
        value_ = value ? value : "";
    }
    ~EnvGuard()
    {
        if (had_) {
            setenv(name_, value_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    bool had_;
    std::string value_;
};

TEST(YtestEnvironment, arch_is_the_text_after_the_last_dash)
{
    EnvGuard guard("YTEST_YOVA_BINARY");
    // The directory has a dash of its own, so splitting at the first dash would give
    // "dir/yova-system-x86_64" instead of "x86_64".
    setenv("YTEST_YOVA_BINARY", "/opt/some-dir/yova-system-x86_64", 1);
    EXPECT_STREQ(ytest_get_arch(), "x86_64");
    setenv("YTEST_YOVA_BINARY", "/opt/yova-system-aarch64", 1);
    EXPECT_STREQ(ytest_get_arch(), "aarch64");
}

TEST(YtestEnvironment, malformed_binary_names_exit_with_status_1)
{
    EnvGuard guard("YTEST_YOVA_BINARY");
    // The cases fail one step later each time: no variable at all, a name without a dash, then a
    // name with a dash but without "-system-" before the architecture. The messages are regular
    // expressions, hence the escaped star.
    static const struct {
        const char *value;
        const char *message;
    } cases[] = {
        {nullptr, "Environment variable YTEST_YOVA_BINARY required"},
        {"/usr/bin/emulator", "Can't determine architecture from binary name"},
        {"/usr/bin/yova-x86_64", "YTEST_YOVA_BINARY must end with \\*-system-<arch>"},
    };
    for (const auto &c : cases) {
        if (c.value) {
            setenv("YTEST_YOVA_BINARY", c.value, 1);
        } else {
            unsetenv("YTEST_YOVA_BINARY");
        }
        // The call runs in a child process, so its exit(1) ends only that child and the loop
        // reaches the next case.
        EXPECT_EXIT(ytest_get_arch(), testing::ExitedWithCode(1), c.message) << c.message;
    }
}

TEST(YtestEnvironment, binary_comes_from_the_named_variable_first)
{
    EnvGuard guard("YTEST_OTHER_BINARY");
    setenv("YTEST_OTHER_BINARY", "/other-system-x86_64", 1);
    EXPECT_STREQ(ytest_yova_binary("YTEST_OTHER_BINARY"), "/other-system-x86_64");
    unsetenv("YTEST_OTHER_BINARY");
    // With the named variable unset, the lookup falls back to YTEST_YOVA_BINARY, which therefore
    // has to be set for the whole run.
    EXPECT_STREQ(ytest_yova_binary("YTEST_OTHER_BINARY"), getenv("YTEST_YOVA_BINARY"));
}

TEST(YtestArgs, plain_values_give_the_fixed_text)
{
    EnvGuard trace("YTEST_TRACE");
    EnvGuard log("YTEST_LOG");
    unsetenv("YTEST_TRACE");
    unsetenv("YTEST_LOG");
    // The two spaces after "-audio none" are where the extra arguments go; a null argument leaves
    // that place empty. The text is compared exactly, so a change in option order or spacing in
    // ytest_yova_args() must be made here too.
    std::string expected = "-ytest unix:" + socket_path("sock") +
                           " -ytest-log /dev/null -chardev socket,path=" + socket_path("ymp") +
                           ",id=char0 -mon chardev=char0,mode=control -display none "
                           "-audio none  -accel ytest";
    g_autofree char *args = ytest_yova_args(nullptr);
    EXPECT_EQ(args, expected);

    // Tracing adds its option in front of everything else, while logging only swaps /dev/null for
    // /dev/fd/2, the emulator's standard error. The extra "-m 16" lands between the audio and
    // accelerator options.
    setenv("YTEST_TRACE", "block_open", 1);
    setenv("YTEST_LOG", "1", 1);
    g_autofree char *traced = ytest_yova_args("-m 16");
    EXPECT_EQ(std::string(traced),
              "-trace block_open -ytest unix:" + socket_path("sock") +
                  " -ytest-log /dev/fd/2 -chardev socket,path=" + socket_path("ymp") +
                  ",id=char0 -mon chardev=char0,mode=control -display none "
                  "-audio none -m 16 -accel ytest");
}

TEST(YtestArgs, shell_words_quote_only_what_needs_it)
{
    // The first two texts hold only characters that need no quoting and come back unchanged. An
    // empty text must become a pair of quotes or the word would vanish from the command line. In
    // "it's" the quoted part is closed, an escaped quote is added and a new quoted part is opened.
    static const struct {
        const char *text;
        const char *word;
    } cases[] = {
        {"/tmp/plain-path_1.sock", "/tmp/plain-path_1.sock"},
        {"a,b:c@d%e+f=g", "a,b:c@d%e+f=g"},
        {"", "''"},
        {"two words", "'two words'"},
        {"x;rm -rf y", "'x;rm -rf y'"},
        {"$(id)`id`", "'$(id)`id`'"},
        {"it's", "'it'\\''s'"},
        {"~user", "'~user'"},
        {"block_*", "'block_*'"},
    };
    for (const auto &c : cases) {
        g_autofree char *word = ytest_shell_word(c.text);
        EXPECT_STREQ(word, c.word) << c.text;
    }
}

/*
 * A temporary directory, binary path and trace value full of shell and
 * option syntax still reach the emulator as exactly the intended words.
 */
TEST(YtestArgs, odd_paths_reach_the_emulator_as_single_words)
{
    /* All of it in the child: the temporary directory is read once per process. */
    EXPECT_EXIT(
        {
            std::string errors;
            {
                TempDir base;
                std::string odd = base.path("dir with 'q';$(echo x),comma");
                g_assert(mkdir(odd.c_str(), 0700) == 0);
                std::string binary = odd + "/fake emu-system-x86_64";
                g_assert(symlink(FAKE_EMULATOR, binary.c_str()) == 0);
                setenv("TMPDIR", odd.c_str(), 1);
                setenv("YTEST_TRACE", "a b;c", 1);
                unsetenv("YTEST_LOG");

                std::string prefix = odd + "/ytest-" + std::to_string(getpid());
                prefix.replace(prefix.find(','), 1, ",,");
                ScriptedEmulator fake;
                fake.handshake();
                fake.expect_argv({"-trace", "a b;c", "-ytest", "unix:" + prefix + ".sock",
                                  "-ytest-log", "/dev/null", "-chardev",
                                  "socket,path=" + prefix + ".ymp,id=char0", "-mon",
                                  "chardev=char0,mode=control", "-display", "none", "-audio",
                                  "none", "-m", "16", "-accel", "ytest"});
                fake.install(binary.c_str());
                YTestState *s = ytest_init("-m 16");
                ytest_quit(s);
                errors = fake.errors();
            }
            fprintf(stderr, "errors: [%s]\n", errors.c_str());
            exit(errors.empty() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "errors: \\[\\]");
}

TEST(YtestInstance, starts_logs_and_quits_the_stand_in)
{
    // The capture has to begin before ytest_init(), which prints the command line while it starts
    // the child.
    CapturedOutput out(STDOUT_FILENO);
    YTestState *s = ytest_init("-machine none");
    std::string log = out.take();

    // Building the arguments again gives the text that was logged, because the socket paths depend
    // only on the temporary directory and this process's pid.
    g_autofree char *args = ytest_yova_args("-machine none");
    EXPECT_NE(log.find(std::string("starting YOVA: exec ") + getenv("YTEST_YOVA_BINARY") + " " +
                       args),
              std::string::npos)
        << log;
    EXPECT_GT(ytest_pid(s), 0);
    EXPECT_FALSE(ytest_big_endian(s));
    EXPECT_GE(s->fd, 0);
    EXPECT_GE(s->ymp_fd, 0);
    // Connecting replaces the two listening sockets by the accepted connections: the listeners
    // read -1 and fd and ymp_fd hold valid descriptors.
    EXPECT_EQ(s->sock, -1);
    EXPECT_EQ(s->ympsock, -1);
    EXPECT_TRUE(ytest_probe_child(s));
    /* The socket files are gone once both connections are accepted. */
    EXPECT_NE(access(socket_path("sock").c_str(), F_OK), 0);
    EXPECT_NE(access(socket_path("ymp").c_str(), F_OK), 0);
    ytest_quit(s);
}

TEST(YtestInstance, silenced_spawn_logs_nothing)
{
    CapturedOutput out(STDOUT_FILENO);
    silence_spawn_log = true;
    YTestState *s = ytest_init("-machine none");
    // The flag is global, so it is cleared straight after the start; otherwise later tests that
    // look for the log line would find none.
    silence_spawn_log = false;
    EXPECT_EQ(out.take().find("starting YOVA"), std::string::npos);
    ytest_quit(s);
}

TEST(YtestInstance, connects_later_when_asked_to)
{
    // The last argument is the connect flag. With false the child is started but its connections
    // are not accepted, so the listeners stay open and fd is still -1.
    YTestState *s = ytest_init_ext(nullptr, "-machine none", nullptr, false);
    EXPECT_EQ(s->fd, -1);
    EXPECT_GE(s->sock, 0);
    EXPECT_GE(s->ympsock, 0);
    ytest_connect(s);
    // The handshake talks over the machine-protocol connection, so it can only follow
    // ytest_connect().
    ytest_ymp_handshake(s, nullptr);
    // One port read proves that the ytest connection works as well as the machine-protocol one.
    EXPECT_EQ(ytest_inb(s, 0x80), 0xff);
    ytest_quit(s);
}

TEST(YtestInstance, quitting_an_unconnected_instance_closes_its_listeners)
{
    YTestState *s = ytest_init_ext(nullptr, "-machine none", nullptr, false);
    // The descriptor number is kept aside because s must not be used after ytest_quit().
    int sock = s->sock;
    /* Once the emulator has connected it is past its start and handles SIGTERM. */
    struct pollfd pending = {.fd = sock, .events = POLLIN, .revents = 0};
    // A listening socket turns readable when a connection is waiting to be accepted. The wait is
    // limited to 10000 ms, so an emulator that never connects fails the test instead of hanging
    // it.
    ASSERT_EQ(poll(&pending, 1, 10000), 1);
    ytest_quit(s);
    // F_GETFD fails on a closed descriptor, which shows that quitting closed the listener and did
    // not merely forget it.
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
    /* ... and removes its socket files, which connecting would have done. */
    EXPECT_NE(access(socket_path("sock").c_str(), F_OK), 0);
    EXPECT_NE(access(socket_path("ymp").c_str(), F_OK), 0);
}

/*
 * The abort leaves no socket files of the unconnected instance behind. (The
 * death test's child runs this body again, so its own socket files go into
 * a directory of its own under the first.)
 */
TEST(YtestInstanceDeathTest, capabilities_need_the_connect_flag)
{
    TempDir tmp;
    // Declared after tmp and so destroyed before it: TMPDIR gets its old value back before the
    // directory object goes away.
    EnvGuard guard("TMPDIR");
    setenv("TMPDIR", tmp.root().c_str(), 1);
    YList *caps = ylist_new();
    EXPECT_DEATH(ytest_init_ext(nullptr, "-machine none", caps, false), "!capabilities");
    // The aborting call ran in the death test's child, so the list in this process is untouched
    // and still has to be released here.
    yobject_unref(caps);
    EXPECT_EQ(tmp.files(), "");
}

TEST(YtestInstance, without_handshake_the_greeting_is_still_unread)
{
    YTestState *s = ytest_init_without_ymp_handshake("-machine none");
    // The greeting is the first message on the connection. Had the handshake run, it would have
    // consumed it and this receive would wait for something else.
    YDict *greeting = ytest_ymp_receive(s);
    EXPECT_TRUE(ydict_haskey(greeting, "YMP"));
    yobject_unref(greeting);
    // Negotiates the capabilities by hand, the step that the skipped handshake would have taken.
    ytest_ymp_assert_success(s, "{ 'execute': 'ymp_capabilities' }");
    ytest_quit(s);
}

TEST(YtestInstance, probe_child_notices_an_exit_and_quit_only_checks_it)
{
    YTestState *s = ytest_init("-machine none");
    pid_t pid = ytest_pid(s);
    kill(pid, SIGTERM);
    // Without this wait the probe could run while the child is still ending and report it as
    // alive.
    await_exit(pid);
    EXPECT_FALSE(ytest_probe_child(s));
    // The first probe collected the exit status and cleared the pid. The second probe must then
    // answer false without waiting again, as the pid may no longer be used.
    EXPECT_EQ(ytest_pid(s), -1);
    EXPECT_FALSE(ytest_probe_child(s));
    ytest_quit(s);
}

TEST(YtestInstance, stop_variable_stops_the_child_once_set_up)
{
    EnvGuard guard("YTEST_STOP");
    setenv("YTEST_STOP", "1", 1);
    YTestState *s = ytest_init_without_ymp_handshake("-machine none");
    unsetenv("YTEST_STOP");
    siginfo_t info;
    // Returns once the child is really stopped. WNOWAIT leaves that state to be reported again, so
    // the instance's own waiting is not disturbed.
    ASSERT_EQ(waitid(P_PID, ytest_pid(s), &info, WSTOPPED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_STOPPED);
    // A stopped process does not act on SIGTERM until it is continued, so this has to come before
    // ytest_quit().
    kill(ytest_pid(s), SIGCONT);
    ytest_quit(s);
}

TEST(YtestInstance, after_exec_takes_over_child_and_connections)
{
    YTestState *old = ytest_init("-machine none");
    pid_t pid = ytest_pid(old);
    // The new instance becomes the owner of the child and both connections. The old one is left
    // with -1 in their place, so quitting it can neither signal the child nor close a descriptor
    // now in use elsewhere.
    YTestState *s = ytest_init_after_exec(old);
    EXPECT_EQ(ytest_pid(s), pid);
    EXPECT_EQ(ytest_pid(old), -1);
    EXPECT_EQ(old->fd, -1);
    EXPECT_EQ(old->ymp_fd, -1);
    // A value written and read back through the new instance shows that the connection it took
    // over is still usable.
    ytest_writel(s, 0x100, 0xdeadbeef);
    EXPECT_EQ(ytest_readl(s, 0x100), 0xdeadbeefu);
    ytest_quit(s);
    // The old instance still has to be quit to release it, though it has no child left to end.
    ytest_quit(old);
}

TEST(YtestInstance, serial_connection_carries_guest_output)
{
    // Starts out invalid, so the ASSERT below catches an init that never fills it in.
    int serial = -1;
    YTestState *s = ytest_init_with_serial("", &serial);
    ASSERT_GE(serial, 0);
    for (char c : std::string("hi\n")) {
        // 0x3f8 is the base port of a PC's first serial port; a byte written there is sent out on
        // the line.
        ytest_outb(s, 0x3f8, c);
    }
    char buf[3];
    // The three bytes were written one at a time and may arrive in pieces. MSG_WAITALL keeps
    // recv() waiting until all three are there.
    ASSERT_EQ(recv(serial, buf, sizeof(buf), MSG_WAITALL), 3);
    EXPECT_EQ(std::string(buf, 3), "hi\n");
    close(serial);
    ytest_quit(s);
}

TEST(YtestInstanceDeathTest, unexpected_exit_status_aborts)
{
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_set_expected_status(s, 1);
            ytest_quit(s);
        },
        "kill_yova\\(\\) tried to terminate YOVA process but encountered exit status 0 "
        "\\(expected 1\\)");
}

TEST(YtestInstanceDeathTest, death_from_a_signal_aborts)
{
    // SIGKILL cannot be caught, so the child dies from the signal instead of exiting, and
    // ytest_quit() must treat that as a failure.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            kill(ytest_pid(s), SIGKILL);
            ytest_quit(s);
        },
        "kill_yova\\(\\) detected YOVA death from signal 9 \\(Killed\\)");
}

/*
 * Aborting with two live emulators runs both hooks: each terminates its
 * emulator, which logs the signal to the check's standard error.
 */
TEST(YtestInstanceDeathTest, abort_kills_every_live_child)
{
    // YTEST_LOG sends the emulators' logs to standard error, the stream the death test matches.
    // The pattern asks for the signal message twice after the "children" line, so one hook running
    // alone would not be enough.
    EXPECT_DEATH(
        {
            setenv("YTEST_LOG", "1", 1);
            YTestState *a = ytest_init("-machine none");
            YTestState *b = ytest_init("-machine none");
            fprintf(stderr, "children %d %d\n", ytest_pid(a), ytest_pid(b));
            abort();
        },
        "children [0-9]+ [0-9]+.*ending on signal 15 sent by process [0-9]+.*"
        "ending on signal 15 sent by process [0-9]+");
}

// Does nothing, as the test is about how hooks are registered; no abort happens while it is
// installed.
void dummy_hook(void *) {}

TEST(YtestInstance, abort_handler_stays_while_any_hook_remains)
{
    struct sigaction before, now;
    sigaction(SIGABRT, nullptr, &before);
    // Only the addresses are used, as the keys that tell two registrations of the same function
    // apart, so the values are never set.
    int first, second;

    ytest_add_abrt_handler(dummy_hook, &first);
    ytest_add_abrt_handler(dummy_hook, &second);
    sigaction(SIGABRT, nullptr, &now);
    EXPECT_NE(now.sa_handler, before.sa_handler);

    // One hook is still registered after this, so the handler has to stay. Only the second removal
    // may bring back the handler that was there before.
    ytest_remove_abrt_handler(&first);
    sigaction(SIGABRT, nullptr, &now);
    EXPECT_NE(now.sa_handler, before.sa_handler);

    ytest_remove_abrt_handler(&second);
    sigaction(SIGABRT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);

    /* Removing what is not there changes nothing. */
    ytest_remove_abrt_handler(&first);
}

// Plays the image tool with a shell script that writes each argument it gets on a line of its own
// into the file "args" beside it. The space in the script's name makes the tests fail if the
// tool's path is not quoted.
class ImageTool : public testing::Test {
protected:
    void SetUp() override
    {
        tool_ = dir_.path("img tool");
        FILE *f = fopen(tool_.c_str(), "w");
        // The doubled percent signs are for fprintf; the script itself contains '%s\n'. "$@" keeps
        // each argument whole, so a file name with spaces still fills a single line.
        fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n");
        fclose(f);
        // The script must be executable before it can serve as the tool; 0700 allows that for the
        // owner.
        chmod(tool_.c_str(), 0700);
    }
    // Gives the recorded arguments, or an empty string when the script has not run: reading the
    // missing file leaves text null.
    std::string args()
    {
        gchar *text = nullptr;
        g_file_get_contents(dir_.path("args").c_str(), &text, nullptr, nullptr);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    EnvGuard guard_{"YTEST_YOVA_IMG"};
    TempDir dir_;
    std::string tool_;
};

TEST_F(ImageTool, missing_tool_runs_nothing)
{
    unsetenv("YTEST_YOVA_IMG");
    EXPECT_FALSE(have_yova_img());
    EXPECT_FALSE(mkimg("/tmp/x.qcow2", "qcow2", 1));
    // A variable that names a file that does not exist counts the same as no variable.
    setenv("YTEST_YOVA_IMG", "/nonexistent/yova-img", 1);
    EXPECT_FALSE(have_yova_img());
    EXPECT_FALSE(mkimg("/tmp/x.qcow2", "qcow2", 1));
    EXPECT_EQ(args(), "");
}

TEST_F(ImageTool, exit_status_decides_and_names_stay_one_argument)
{
    setenv("YTEST_YOVA_IMG", tool_.c_str(), 1);
    EXPECT_TRUE(have_yova_img());
    // The file name holds a space and a semicolon that a shell would split on; it must come out as
    // one line below. The size 64 is passed on as "64M".
    EXPECT_TRUE(mkimg("/tmp/a file; rm x.qcow2", "qcow2", 64));
    EXPECT_EQ(args(), "create\n-f\nqcow2\n/tmp/a file; rm x.qcow2\n64M\n");

    // This tool exists but always exits with status 1, so mkimg() must report failure from the
    // status and name the code on standard error.
    setenv("YTEST_YOVA_IMG", "/bin/false", 1);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_FALSE(mkimg("/tmp/x.qcow2", "qcow2", 1));
    EXPECT_NE(err.take().find("exited with code 1"), std::string::npos);
}

} // namespace

} // namespace libytest_test
