/*
 * The machine-protocol command registry. Registration appends and lookups
 * take the first entry of a name, so a later registration under the same
 * name is shadowed. Entries live as long as the program.
 */
#include "yapi/ymp-dispatch.h"

#include <glib.h>
#include <string.h>

void ymp_register_command(YmpCommandList *cmds, const char *name, YmpCommandFunc *fn,
                          YmpCommandOptions options, uint64_t special_features)
{
    /* Out-of-band commands run outside the monitor's coroutine. */
    g_assert(!((options & YCO_COROUTINE) && (options & YCO_ALLOW_OOB)));

    YmpCommandEntry *cmd = g_new0(YmpCommandEntry, 1);
    cmd->name = name;
    cmd->fn = fn;
    cmd->options = options;
    cmd->special_features = special_features;
    cmd->enabled = true;
    YTAILQ_INSERT_TAIL(cmds, cmd, node);
}

static YmpCommandEntry *ymp_find_entry(const YmpCommandList *cmds, const char *name)
{
    YmpCommandEntry *cmd;

    YTAILQ_FOREACH (cmd, cmds, node) {
        if (strcmp(cmd->name, name) == 0) {
            return cmd;
        }
    }
    return nullptr;
}

const YmpCommandEntry *ymp_find_command(const YmpCommandList *cmds, const char *name)
{
    return ymp_find_entry(cmds, name);
}

void ymp_disable_command(YmpCommandList *cmds, const char *name, const char *reason)
{
    YmpCommandEntry *cmd = ymp_find_entry(cmds, name);

    if (cmd) {
        cmd->enabled = false;
        cmd->disable_reason = reason;
    }
}

void ymp_enable_command(YmpCommandList *cmds, const char *name)
{
    YmpCommandEntry *cmd = ymp_find_entry(cmds, name);

    if (cmd) {
        cmd->enabled = true;
        cmd->disable_reason = nullptr;
    }
}

bool ymp_command_is_enabled(const YmpCommandEntry *cmd)
{
    return cmd->enabled;
}

const char *ymp_command_name(const YmpCommandEntry *cmd)
{
    return cmd->name;
}

bool ymp_has_success_response(const YmpCommandEntry *cmd)
{
    return !(cmd->options & YCO_NO_SUCCESS_RESP);
}

void ymp_for_each_command(const YmpCommandList *cmds, YmpCommandIter *fn, void *opaque)
{
    const YmpCommandEntry *cmd;

    YTAILQ_FOREACH (cmd, cmds, node) {
        fn(cmd, opaque);
    }
}
