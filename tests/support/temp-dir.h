/*
 * A private temporary directory for one test, removed with everything in it
 * when the object goes out of scope. Every test that needs a scratch place
 * on disk makes one of these rather than a name of its own under /tmp.
 *
 *     TempDir dir;
 *     std::string img = dir.path("disk.img");
 *
 * It lies in $TMPDIR as it is when the object is made (else /tmp). GLib's
 * g_get_tmp_dir is not asked: it reads the variable once per process, and
 * a test that sets TMPDIR for the code under test must still see its own
 * choice there. files() lists what a program run with TMPDIR pointing here left behind.
 */
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

class TempDir {
public:
    TempDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/yova-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            ADD_FAILURE() << "cannot make a temporary directory: " << tmpl << ": "
                          << strerror(errno);
            return;
        }
        root_ = tmpl;
    }

    ~TempDir()
    {
        if (!root_.empty()) {
            remove_tree(root_);
        }
    }

    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

    /* The files (not directories) anywhere under the root, one path a line. */
    std::string files() const { return files_under(root_); }

private:
    static std::string files_under(const std::string &dir)
    {
        std::string found;
        GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
        for (const char *name; d && (name = g_dir_read_name(d));) {
            std::string child = dir + "/" + name;
            bool is_dir = g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK);
            found += is_dir ? files_under(child) : child + "\n";
        }
        if (d) {
            g_dir_close(d);
        }
        return found;
    }

    static void remove_tree(const std::string &dir)
    {
        GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
        if (d) {
            const char *name;
            while ((name = g_dir_read_name(d))) {
                std::string child = dir + "/" + name;
                if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                    !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK)) {
                    remove_tree(child);
                } else {
                    g_unlink(child.c_str());
                }
            }
            g_dir_close(d);
        }
        g_rmdir(dir.c_str());
    }

    std::string root_;
};

#endif
