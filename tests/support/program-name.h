/*
 * Sets GLib's program name, which starts every report line, for the life of
 * one scope and puts the previous name (possibly none) back afterwards, so
 * tests that compare report lines do not depend on each other's order.
 */
#ifndef TESTS_SUPPORT_PROGRAM_NAME_H
#define TESTS_SUPPORT_PROGRAM_NAME_H

#include <glib.h>

class ScopedProgramName {
public:
    explicit ScopedProgramName(const char *name) : saved_(g_strdup(g_get_prgname()))
    {
        g_set_prgname(name);
    }
    ~ScopedProgramName()
    {
        g_set_prgname(saved_);
        g_free(saved_);
    }
    ScopedProgramName(const ScopedProgramName &) = delete;
    ScopedProgramName &operator=(const ScopedProgramName &) = delete;

private:
    char *saved_;
};

#endif
