/*
 * core-probe as a program: which cases it registers for the emulator it is
 * given, how its own checks fail on replies and dump files the scripted fake
 * makes up, and that a failing case leaves no emulator and no file behind.
 * Every run gets a private TMPDIR, which must be empty afterwards.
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
#include "tests/support/scripted-emulator.h"
#include "tests/support/temp-dir.h"

namespace core_probe_test {

namespace {

/*
 * Runs core-probe to its end with its own TMPDIR and emulator, through the
 * shared runner; whatever it left in that TMPDIR fails the test.
 */
PeerResult run_probe(const char *binary, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {},
                     void (*child_setup)(void) = nullptr)
{
    TempDir tmp;
    std::vector<std::string> argv = {CORE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    PeerOptions opts;
    opts.env = {std::string("YTEST_YOVA_BINARY=") + binary, "TMPDIR=" + tmp.root(),
                "STANDIN_NO_VMCOREINFO"};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.child_setup = child_setup;
    PeerResult run = run_peer(argv, opts);
    EXPECT_TRUE(run.started) << run;
    EXPECT_EQ(tmp.files(), "") << "left behind by core-probe " << args.back();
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
        "/dump/query-capability", "/dump/elf",
        "/dump/kdump-zlib",       "/dump/kdump-raw-zlib",
        "/dump/invalid-protocol", "/dump/auto-fallback",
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

TEST(CoreProbe, a_failing_case_leaves_no_emulator_and_no_file)
{
    PeerResult run = run_probe(YTEST_STANDIN, {"-p", "/x86_64/dump/elf"}, {}, cap_file_size);
    EXPECT_EQ(run.signal, SIGABRT) << run;
    EXPECT_EQ(emulators_of(run.pid), 0);
}

/* The first 64 bytes of an ELF file: class, type, machine and program-header counts. */
std::string elf_header(int elf_class, uint16_t type, uint16_t machine, uint16_t phnum_at_44,
                       uint16_t phnum_at_56)
{
    std::string h(64, '\0');
    h.replace(0, 4,
              "\x7f"
              "ELF");
    h[4] = (char)elf_class;
    h[5] = 1; /* little-endian */
    h[6] = 1;
    auto put16 = [&h](size_t offset, uint16_t v) {
        h[offset] = (char)(v & 0xff);
        h[offset + 1] = (char)(v >> 8);
    };
    put16(16, type);
    put16(18, machine);
    put16(44, phnum_at_44);
    put16(56, phnum_at_56);
    return h;
}

/*
 * core-probe's own checks, on replies and dump files the scripted fake makes
 * up: each malformed one fails its case through the framework's assertion
 * (an abort whose hooks end the fake), never a crash; a 32-bit core is read
 * for its program-header count at the 32-bit offset. No run leaves a file.
 */
TEST(CoreProbe, its_checks_fail_on_malformed_replies_and_dumps)
{
    static const char CAPABILITY[] = "{\"execute\": \"query-dump-guest-memory-capability\"}\n";
    struct Case {
        const char *what;
        const char *path;
        std::string reply;     /* to the capability query */
        std::string dump;      /* written for the dump command */
        const char *assertion; /* none: the case passes */
    } cases[] = {
        {"a return that is a list", "/aarch64/dump/query-capability", "{\"return\": [1]}\n", "",
         "'formats' should not be"},
        {"no formats", "/aarch64/dump/query-capability", "{\"return\": {}}\n", "",
         "'formats' should not be"},
        {"formats not a list", "/aarch64/dump/query-capability",
         "{\"return\": {\"formats\": \"elf\"}}\n", "", "'formats' should not be"},
        {"no elf format", "/aarch64/dump/query-capability",
         "{\"return\": {\"formats\": [1, \"kdump-zlib\"]}}\n", "", "'has_elf' should be TRUE"},
        {"the elf format", "/aarch64/dump/query-capability",
         "{\"return\": {\"formats\": [\"elf\"]}}\n", "", nullptr},
        {"a short dump", "/aarch64/dump/elf", "",
         "\x7f"
         "ELF",
         "fread(e, 1, sizeof(e), f) == sizeof(e)"},
        {"a 32-bit core", "/aarch64/dump/elf", "", elf_header(1, 4, 3, 1, 0), nullptr},
        {"a 32-bit core without program headers", "/aarch64/dump/elf", "",
         elf_header(1, 4, 3, 0, 1), "e_phnum > 0"},
        {"a 64-bit core", "/aarch64/dump/elf", "", elf_header(2, 4, 62, 0, 1), nullptr},
        {"not a core", "/aarch64/dump/elf", "", elf_header(2, 1, 62, 0, 1),
         "e_type == ET_CORE"},
        {"another machine", "/aarch64/dump/elf", "", elf_header(2, 4, 40, 0, 1),
         "e_machine == EM_386 || e_machine == EM_X86_64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedEmulator fake;
        fake.handshake();
        if (c.dump.empty()) {
            fake.m_recv(CAPABILITY).m_send(c.reply);
        } else {
            fake.m_recv_dump(c.dump).m_send("{\"return\": {}}\n");
        }
        fake.install(FAKE_EMULATOR_OTHER_ARCH);
        PeerResult run = run_probe(FAKE_EMULATOR_OTHER_ARCH, {"-p", c.path});
        if (c.assertion) {
            EXPECT_EQ(run.signal, SIGABRT) << run;
            EXPECT_NE(run.err.find(c.assertion), std::string::npos) << run;
        } else {
            EXPECT_TRUE(run.ok()) << run;
        }
        EXPECT_EQ(fake.errors(), "");
    }
}

} // namespace

} // namespace core_probe_test
