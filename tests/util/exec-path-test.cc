/*
 * Relocating install paths: a compiled-in directory rewritten relative to the running
 * executable (shared components, "." and doubled separators, paths outside the prefix),
 * a bundle directory beside the executable taking precedence, and one-time set-up.
 */
#include "util/exec-path.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/temp-dir.h"

namespace exec_path_test {

namespace {

std::string relocate(const char *exe_dir, const char *dir)
{
    g_autofree char *path = yova_relocate_path_from(exe_dir, dir);
    return path;
}

TEST(ExecPath, relocation_walks_from_executable_to_prefix)
{
    struct Case {
        const char *exe_dir;
        const char *dir;
        const char *expect;
    };
    const Case cases[] = {
        {"/opt/x/bin", "/usr/lib64/dir", "/opt/x/bin/../lib64/dir"},
        {"/usr/bin", "/usr/lib64/dir", "/usr/bin/../lib64/dir"},
        {"/opt/x/bin", "/usr/lib64/yova-kvm", "/opt/x/bin/../lib64/yova-kvm"},
        {"/opt/x/bin", "/usr/var", "/opt/x/bin/../var"},
        /* Components shared with the program directory need no detour. */
        {"/opt/x/bin", "/usr/bin/helpers", "/opt/x/bin/helpers"},
        {"/opt/x/bin", "/usr/bin", "/opt/x/bin"},
        {"/opt/x/bin", "/usr", "/opt/x/bin/.."},
        /* Separators and "." components do not count. */
        {"/opt/x/bin", "/usr//./lib64/dir", "/opt/x/bin/../lib64/dir"},
        {"/opt/x/bin", "/usr/./bin/./tools", "/opt/x/bin/tools"},
        /* Outside the prefix, or only sharing its first letters: unchanged. */
        {"/opt/x/bin", "/var", "/var"},
        {"/opt/x/bin", "/usrlocal/lib", "/usrlocal/lib"},
        {"/opt/x/bin", "/opt/usr/lib", "/opt/usr/lib"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(relocate(c.exe_dir, c.dir), c.expect) << c.exe_dir << " " << c.dir;
    }
}

TEST(ExecPath, bundle_beside_executable_takes_precedence)
{
    TempDir tmp;
    std::string bundle = tmp.path("yova-bundle");
    ASSERT_EQ(g_mkdir(bundle.c_str(), 0700), 0);

    EXPECT_EQ(relocate(tmp.root().c_str(), "/usr/lib64/dir"), bundle + "/usr/lib64/dir");
    EXPECT_EQ(relocate(tmp.root().c_str(), "/var"), bundle + "/var");
}

TEST(ExecPathDeathTest, relocation_before_init_aborts)
{
    EXPECT_DEATH(g_free(get_relocated_path("/usr/lib64")), "exec_dir\\[0\\]");
}

TEST(ExecPath, init_uses_running_executable_once)
{
    char *exe = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(exe, nullptr);
    g_autofree char *exe_dir = g_path_get_dirname(exe);
    free(exe);

    yova_init_exec_dir(nullptr);
    /* A later call with another hint changes nothing. */
    yova_init_exec_dir("/nonexistent/elsewhere/prog");

    g_autofree char *state = get_relocated_path("/var");
    EXPECT_STREQ(state, "/var");
    g_autofree char *modules = get_relocated_path("/usr/lib64/yova-kvm");
    EXPECT_EQ(std::string(modules), std::string(exe_dir) + "/../lib64/yova-kvm");
}

} // namespace

} // namespace exec_path_test
