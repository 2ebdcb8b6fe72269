/*
 * What /proc/self/maps says about an address of this process, so tests can
 * check protections and guard pages without touching the memory.
 */
#ifndef TESTS_SUPPORT_MAPS_H
#define TESTS_SUPPORT_MAPS_H

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

struct MapsEntry {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string perms = "unmapped"; /* "rw-p", "---p", ... */
};

/* The mapping that holds addr; perms "unmapped" when there is none. */
static inline MapsEntry maps_lookup(const void *addr)
{
    MapsEntry found;
    char *text = nullptr;
    if (!g_file_get_contents("/proc/self/maps", &text, nullptr, nullptr)) {
        return found;
    }
    const uintptr_t a = (uintptr_t)addr;
    for (char *line = text; line && *line;) {
        char *next = strchr(line, '\n');
        unsigned long lo, hi;
        char perms[5] = {};
        if (sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            found.start = lo;
            found.end = hi;
            found.perms = perms;
            break;
        }
        line = next ? next + 1 : nullptr;
    }
    g_free(text);
    return found;
}

static inline std::string maps_perms(const void *addr)
{
    return maps_lookup(addr).perms;
}

#endif
