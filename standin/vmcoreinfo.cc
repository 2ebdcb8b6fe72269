/*
 * "-device vmcoreinfo": the device through which a guest tells the emulator
 * where its crash-dump notes are. Only one may exist, and only from the
 * command line.
 */
#include "standin/board.h"
#include "standin/inventory.h"

#define STANDIN_MSG_ONE_VMCOREINFO "at most one vmcoreinfo device is permitted"

StandinObject *standin_vmcoreinfo_create(StandinMachine *m, const char *path,
                                         GHashTable *props, Error **errp)
{
    static const char *const keys[] = {"id", nullptr};
    if (!standin_check_keys(STANDIN_VMCOREINFO_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    if (m->vmcoreinfo) {
        error_setg(errp, STANDIN_MSG_ONE_VMCOREINFO);
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    m->vmcoreinfo = obj;
    return obj;
}
