/*
 * What /proc/self/maps says about an address of this process, or about all
 * its mappings, so tests can check protections, guard pages and leaks
 * without touching the memory.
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

/* The bytes of every mapping of this process together. */
static inline uint64_t maps_total_bytes(void)
{
    uint64_t total = 0;
    char *text = nullptr;
    if (!g_file_get_contents("/proc/self/maps", &text, nullptr, nullptr)) {
        return 0;
    }
    for (char *line = text; line && *line;) {
        char *next = strchr(line, '\n');
        unsigned long lo, hi;
        if (sscanf(line, "%lx-%lx", &lo, &hi) == 2) {
            total += hi - lo;
        }
        line = next ? next + 1 : nullptr;
    }
    g_free(text);
    return total;
}

#endif
