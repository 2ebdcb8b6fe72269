/*
 * The i.MX25 PDK board "imx25-pdk", whose first i.MX I2C controller is
 * built in; devices on its bus are named by the bus they sit on. The board
 * object embeds the controller; until the library drives I2C adapters the
 * node has no constructor, and no emulator the tests run names this
 * machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void imx25_pdk_register_nodes(void)
{
    YOSGraphEdgeOptions edge = {
        .extra_device_opts = "bus=i2c-bus.0",
    };

    yos_node_create_machine("arm/imx25-pdk", nullptr);
    yos_node_contains("arm/imx25-pdk", "imx.i2c", &edge, nullptr);
}
