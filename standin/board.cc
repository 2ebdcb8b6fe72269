/*
 * Board and device construction for the stand-in. The device table lists
 * every "-device" driver the stand-in knows.
 */
#include <string.h>

#include "standin/board.h"

typedef struct StandinDeviceType {
    const char *driver;
    bool (*create)(StandinMachine *m, GHashTable *props, Error **errp);
} StandinDeviceType;

static const StandinDeviceType standin_device_types[] = {
    {.driver = STANDIN_IRQ_TRIGGER_DRIVER, .create = standin_irq_trigger_create},
};

bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp)
{
    if (m->kind == STANDIN_MACHINE_PC) {
        standin_pc_init(m, serial);
    }
    for (guint i = 0; i < opts->devices->len; i++) {
        const StandinDeviceSpec *spec =
            (const StandinDeviceSpec *)g_ptr_array_index(opts->devices, i);
        const StandinDeviceType *type = nullptr;
        for (const StandinDeviceType &t : standin_device_types) {
            if (strcmp(t.driver, spec->driver) == 0) {
                type = &t;
            }
        }
        if (!type) {
            error_setg(errp, STANDIN_MSG_UNKNOWN_DEVICE, spec->driver);
            return false;
        }
        if (!type->create(m, spec->props, errp)) {
            return false;
        }
    }
    return true;
}
