/*
 * "-device vmcoreinfo": the device through which a guest tells the emulator
 * where its crash-dump notes are, by writing the 16-byte firmware
 * configuration file "etc/vmcoreinfo". Only one may exist, only from the
 * command line, and only beside a firmware configuration device.
 */
#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/fw-cfg.h"
#include "standin/inventory.h"

StandinObject *standin_vmcoreinfo_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp)
{
    static const char *const keys[] = {"id", nullptr};
    if (!standin_check_keys(STANDIN_VMCOREINFO_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    if (m->vmcoreinfo) {
        error_setg(errp, STANDIN_MSG_ONE_VMCOREINFO);
        return nullptr;
    }
    if (!m->fw_cfg || !standin_fw_cfg_add_file(m->fw_cfg, STANDIN_FW_CFG_VMCOREINFO, nullptr,
                                               STANDIN_FW_CFG_VMCOREINFO_SIZE, true)) {
        error_setg(errp, STANDIN_MSG_VMCOREINFO_FW_CFG);
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    m->vmcoreinfo = obj;
    return obj;
}
