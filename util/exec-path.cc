/*
 * The executable directory and path relocation. The build-time layout is an
 * installation prefix with the programs in its "bin" directory; a bundle
 * directory beside the executable takes precedence over that layout.
 */
#include "util/exec-path.h"

#include <assert.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "util/string-utils.h"

namespace {

constexpr const char INSTALL_PREFIX[] = "/usr";
constexpr const char INSTALL_BINDIR[] = "/usr/bin";
constexpr const char BUNDLE_DIR[] = "/yova-bundle";

/* Empty until recorded; set once, then only read. */
const char *exec_dir = "";

/* Skips separators and "." components, stopping at the next real one. */
const char *skip_to_component(const char *p)
{
    for (;;) {
        if (*p == '/') {
            p++;
        } else if (p[0] == '.' && (p[1] == '/' || p[1] == '\0')) {
            p++;
        } else {
            return p;
        }
    }
}

size_t component_len(const char *p)
{
    return strcspn(p, "/");
}

} // namespace

void yova_init_exec_dir(const char *argv0)
{
    if (exec_dir[0]) {
        return;
    }

    char buf[4096];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (len > 0) {
        buf[len] = '\0';
        exec_dir = g_path_get_dirname(buf);
        return;
    }

    if (argv0) {
        char *real = realpath(argv0, nullptr);
        if (real) {
            exec_dir = g_path_get_dirname(real);
            free(real);
            return;
        }
    }
    exec_dir = INSTALL_BINDIR;
}

bool yova_exec_dir_is_set(void)
{
    return exec_dir[0] != '\0';
}

char *get_relocated_path(const char *dir)
{
    assert(exec_dir[0]);
    return yova_relocate_path_from(exec_dir, dir);
}

char *yova_relocate_path_from(const char *exe_dir, const char *dir)
{
    GString *result = g_string_new(exe_dir);
    g_string_append(result, BUNDLE_DIR);
    if (access(result->str, R_OK) == 0) {
        g_string_append(result, dir);
        return g_string_free(result, FALSE);
    }

    const char *rest;
    if (!strstart(dir, INSTALL_PREFIX, &rest) || (*rest && *rest != '/')) {
        g_string_free(result, TRUE);
        return g_strdup(dir);
    }

    /* Walk up from the executable to the prefix, then down into dir. */
    g_string_assign(result, exe_dir);
    const char *bindir = INSTALL_BINDIR + strlen(INSTALL_PREFIX);
    for (;;) {
        rest = skip_to_component(rest);
        bindir = skip_to_component(bindir);
        size_t n = component_len(rest);
        if (n == 0 || n != component_len(bindir) || memcmp(rest, bindir, n) != 0) {
            break;
        }
        rest += n;
        bindir += n;
    }
    for (; *bindir; bindir = skip_to_component(bindir + component_len(bindir))) {
        g_string_append(result, "/..");
    }
    if (*rest) {
        /* Every component follows a separator: keep the one before it. */
        g_string_append(result, rest - 1);
    }
    return g_string_free(result, FALSE);
}
