/*
 * The i.MX25 PDK board "imx25-pdk", whose first i.MX I2C controller is
 * built in; devices on its bus are named by the bus they sit on. The board
 * object embeds the controller beside the allocator over its free RAM.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/libyos/i2c.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

// obj must stay the first member: the callbacks cast the graph object's pointer straight to the
// machine, and create returns &machine->obj.
typedef struct YImx25PdkMachine {
    YOSGraphObject obj;
    YGuestAllocator alloc;
    YImxI2C i2c_1;
} YImx25PdkMachine;

// Pins the size on 64-bit hosts, so a change in an embedded type shows up at build time; other
// pointer sizes pass unchecked.
static_assert(sizeof(void *) != 8 || sizeof(YImx25PdkMachine) == 160);

#define IMX25_PDK_RAM_START 0x80000000
// The range spans 0x08000000 bytes, or 128 MiB.
#define IMX25_PDK_RAM_END 0x88000000
#define IMX25_PDK_I2C_BASE 0x43F80000

static void *imx25_pdk_get_driver(void *obj, const char *interface)
{
    YImx25PdkMachine *machine = (YImx25PdkMachine *)obj;
    if (strcmp(interface, "memory") == 0) {
        return &machine->alloc;
    }
    // An unknown name is a fatal error instead of a null result, so callers get no null to test
    // for.
    fprintf(stderr, YOS_MSG_NOT_PRESENT_IMX25_PDK, interface);
    g_assert_not_reached();
}

static YOSGraphObject *imx25_pdk_get_device(void *obj, const char *device)
{
    YImx25PdkMachine *machine = (YImx25PdkMachine *)obj;
    if (strcmp(device, "imx.i2c") == 0) {
        return &machine->i2c_1.obj;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_IMX25_PDK, device);
    g_assert_not_reached();
}

// Tears down the allocator's state; the controller is part of the machine's own block and is not
// freed separately.
static void imx25_pdk_destructor(YOSGraphObject *obj)
{
    alloc_destroy(&((YImx25PdkMachine *)obj)->alloc);
}

static void *imx25_pdk_create_machine(YTestState *yts)
{
    YImx25PdkMachine *machine = g_new0(YImx25PdkMachine, 1);
    machine->obj.get_driver = imx25_pdk_get_driver;
    machine->obj.get_device = imx25_pdk_get_device;
    machine->obj.destructor = imx25_pdk_destructor;
    alloc_init(&machine->alloc, ALLOC_NO_FLAGS, IMX25_PDK_RAM_START, IMX25_PDK_RAM_END, 4096);
    imx_i2c_init(&machine->i2c_1, yts, IMX25_PDK_I2C_BASE);
    return &machine->obj;
}

void imx25_pdk_register_nodes(void)
{
    YOSGraphEdgeOptions edge = {
        .extra_device_opts = "bus=i2c-bus.0",
    };

    yos_node_create_machine("arm/imx25-pdk", imx25_pdk_create_machine);
    // The device name must match the string imx25_pdk_get_device() compares with, or the lookup
    // ends in its assertion.
    yos_node_contains("arm/imx25-pdk", "imx.i2c", &edge, nullptr);
}
