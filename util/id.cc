/*
 * Identifiers. The counters of generated identifiers live for the whole
 * program and belong to the main thread.
 */
#include "util/id.h"

#include <assert.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

/* Indexed by IdSubSystems. */
static const char *const id_subsys_str[ID_MAX] = {"ydev", "block", "chr", "net"};

bool id_wellformed(const char *id)
{
    if (!g_ascii_isalpha(id[0])) {
        return false;
    }
    for (int i = 1; id[i]; i++) {
        if (!g_ascii_isalnum(id[i]) && !strchr("-._", id[i])) {
            return false;
        }
    }
    return true;
}

char *id_generate(IdSubSystems id)
{
    static uint64_t id_counters[ID_MAX];

    assert((unsigned)id < ID_MAX);
    return g_strdup_printf("%c%s%" PRIu64 "%02d", '#', id_subsys_str[id], id_counters[id]++,
                           g_random_int_range(0, 100));
}
