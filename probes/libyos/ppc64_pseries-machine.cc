/*
 * The sPAPR machine "ppc64/pseries" and its built-in host bridge
 * "spapr-pci-host-bridge", which contains the sPAPR PCI bus. The board's
 * object embeds that bus, reached through RTAS calls; until the library
 * drives RTAS the node has no constructor, and no emulator the tests run
 * names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void ppc64_pseries_register_nodes(void)
{
    yos_node_create_machine("ppc64/pseries", nullptr);
    yos_node_contains("ppc64/pseries", "spapr-pci-host-bridge", nullptr);

    yos_node_create_driver("spapr-pci-host-bridge", nullptr);
    yos_node_contains("spapr-pci-host-bridge", "pci-bus-spapr", nullptr);
}
