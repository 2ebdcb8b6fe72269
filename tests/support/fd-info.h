/*
 * What the kernel says about this process's descriptors, read from /proc
 * so the answer does not depend on the code under test.
 */
#ifndef TESTS_SUPPORT_FD_INFO_H
#define TESTS_SUPPORT_FD_INFO_H

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>

#include <string>

/* The open flags ("flags:" line, octal) of fd, or -1 when fd is not open. */
static inline long fdinfo_flags(int fd)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        return -1;
    }
    long flags = -1;
    const char *line = strstr(text, "flags:");
    if (line) {
        flags = strtol(line + strlen("flags:"), nullptr, 8);
    }
    g_free(text);
    return flags;
}

static inline bool fd_is_cloexec(int fd)
{
    long flags = fdinfo_flags(fd);
    return flags != -1 && (flags & O_CLOEXEC);
}

/*
 * The number of entries in /proc/self/fd while it is listed: only
 * differences between two counts mean anything.
 */
static inline int open_fd_count(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) {
        n++;
    }
    if (d) {
        closedir(d);
    }
    return n;
}

#endif
