/*
 * core-probe as a program: which cases it registers for the emulator it is
 * given, and that an aborting case leaves no emulator behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>

#include "tests/support/build-paths.h"
#include "tests/support/peer.h"

namespace {

PeerResult run_probe(const char *binary, const std::vector<std::string> &args,
                     const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {CORE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    PeerOptions opts;
    opts.env = {std::string("YTEST_YOVA_BINARY=") + binary, "STANDIN_NO_VMCOREINFO"};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    PeerResult run = run_peer(argv, opts);
    EXPECT_TRUE(run.started) << run;
    return run;
}

std::vector<std::string> listed_paths(const std::string &out)
{
    std::vector<std::string> paths;
    g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
    for (char **l = lines; *l; l++) {
        if (**l == '/') {
            paths.push_back(*l);
        }
    }
    return paths;
}

TEST(CoreProbe, cases_follow_architecture_and_vmcoreinfo)
{
    const std::vector<std::string> common = {
        "/dump/query-capability", "/dump/elf",          "/dump/kdump-zlib",
        "/dump/kdump-raw-zlib",   "/dump/invalid-protocol", "/dump/auto-fallback",
    };
    const std::vector<std::string> x86_extra = {"/dump/win-dmp-unavailable"};
    const std::vector<std::string> vmcoreinfo_extra = {"/dump/win-dmp-available",
                                                       "/dump/auto-win-dmp"};
    struct Case {
        const char *binary;
        const char *arch;
        bool no_vmcoreinfo;
        size_t count;
    } cases[] = {
        {YTEST_STANDIN, "x86_64", false, 9},
        {YTEST_STANDIN, "x86_64", true, 7},
        {STANDIN_OTHER_ARCH, "aarch64", false, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.arch) + (c.no_vmcoreinfo ? " without vmcoreinfo" : ""));
        std::vector<std::string> env;
        if (c.no_vmcoreinfo) {
            env.push_back("STANDIN_NO_VMCOREINFO=1");
        }
        PeerResult run = run_probe(c.binary, {"-l"}, env);
        ASSERT_TRUE(run.ok()) << run;
        std::vector<std::string> expected;
        for (const auto *group : {&common, &x86_extra, &vmcoreinfo_extra}) {
            for (const std::string &name : *group) {
                /* GLib folds the double slash of the registered path when it lists it. */
                expected.push_back("/" + std::string(c.arch) + name);
            }
        }
        expected.resize(c.count);
        EXPECT_EQ(listed_paths(run.out), expected);
    }
}

/* Emulators whose command line names a socket of the given driver process. */
int emulators_of(pid_t driver)
{
    std::string mark = "/ytest-" + std::to_string(driver) + ".";
    int found = 0;
    DIR *proc = opendir("/proc");
    for (struct dirent *d; (d = readdir(proc));) {
        std::string path = std::string("/proc/") + d->d_name + "/cmdline";
        char *cmdline = nullptr;
        size_t len = 0;
        if (!g_file_get_contents(path.c_str(), &cmdline, &len, nullptr)) {
            continue;
        }
        std::string text(cmdline, len);
        g_free(cmdline);
        found += text.find(mark) != std::string::npos;
    }
    closedir(proc);
    return found;
}

/*
 * Files are capped at 1 MiB and the signal for crossing the cap ignored, in
 * core-probe and the emulators it starts: the emulator's dump fails with an
 * error reply and the case fails while its emulator runs.
 */
void cap_file_size(void)
{
    struct rlimit limit = {.rlim_cur = 1 << 20, .rlim_max = 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
}

TEST(CoreProbe, a_failing_case_leaves_no_emulator)
{
    PeerResult run = run_peer({CORE_PROBE, "-p", "/x86_64/dump/elf"},
                              {.env = {std::string("YTEST_YOVA_BINARY=") + YTEST_STANDIN},
                               .child_setup = cap_file_size});
    ASSERT_TRUE(run.started) << run;
    EXPECT_EQ(run.signal, SIGABRT) << run;
    EXPECT_EQ(emulators_of(run.pid), 0);
}

} // namespace
