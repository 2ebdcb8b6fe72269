/*
 * The registration and the answers every virtio device-node file shares
 * (see virtio-devices-internal.h). PCI forms sit at slot 4, function 0,
 * with any vendor and device ID.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/libyos/virtio-devices-internal.h"

// Turns one description of a kind into two graph nodes and resolves interface names for the
// objects those nodes create. Registration reuses a single options record: the "virtio-bus" edge
// is added first, then the PCI address and options are put in for the "pci-bus" edge. The address
// has static storage, so a pointer to it stays valid after registration.
static YPCIAddress yvirtio_pci_node_address = {
    .devfn = YPCI_DEVFN(4, 0), .vendor_id = 0, .device_id = 0};

static void yvirtio_register_node(const char *node, YOSCreateDriverFunc create, const char *bus,
                                  YOSGraphEdgeOptions *opts, const char *const *produces)
{
    yos_node_create_driver(node, create);
    yos_node_consumes(node, bus, opts);
    // The list must end with a null pointer, the only thing that stops this loop.
    for (const char *const *interface = produces; *interface; interface++) {
        yos_node_produces(node, *interface);
    }
}

void yvirtio_register_kind(const YVirtioKindNodes *kind)
{
    YOSGraphEdgeOptions opts = {
        .arg = nullptr,
        .size_arg = 0,
        .extra_device_opts = kind->device_opts,
        .before_cmd_line = kind->before_cmd_line,
        .after_cmd_line = kind->after_cmd_line,
        .edge_name = nullptr,
    };
    yvirtio_register_node(kind->device_node, kind->device_create, "virtio-bus", &opts,
                          kind->device_produces);
    // Must follow the device form's registration, or that edge would carry a PCI address too. The
    // command-line fragments stay in opts and serve both edges.
    add_ypci_address(&opts, &yvirtio_pci_node_address);
    opts.extra_device_opts = kind->pci_opts;
    yvirtio_register_node(kind->pci_node, kind->pci_create, "pci-bus", &opts,
                          kind->pci_produces);
}

void *yvirtio_kind_get_driver(const char *interface, YPCIDevice *pdev,
                              const char *kind_interface, void *record, YVirtioDevice *vdev,
                              const char *not_present)
{
    // Without a PCI device this name falls through to the failure instead of returning null.
    if (pdev && strcmp(interface, "pci-device") == 0) {
        return pdev;
    }
    if (strcmp(interface, kind_interface) == 0) {
        return record;
    }
    if (strcmp(interface, "virtio") == 0) {
        return vdev;
    }
    if (not_present) {
        fprintf(stderr, not_present, interface);
    }
    g_assert_not_reached();
}
