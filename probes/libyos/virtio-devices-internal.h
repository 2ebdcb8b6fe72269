/*
 * What the virtio device-node files share: their registration from one
 * description of a kind's two nodes, and the answers of their objects.
 */
#ifndef PROBES_LIBYOS_VIRTIO_DEVICES_INTERNAL_H
#define PROBES_LIBYOS_VIRTIO_DEVICES_INTERNAL_H

#include "probes/libyos/pci.h"
#include "probes/libyos/virtio.h"
#include "probes/libyos/yos-graph.h"

/* Interfaces are produced in the listed order; the lists end with none. */
typedef struct YVirtioKindNodes {
    const char *device_node;
    YOSCreateDriverFunc device_create;
    const char *device_opts; /* extra device options, or none */
    const char *const *device_produces;
    const char *pci_node;
    YOSCreateDriverFunc pci_create;
    const char *pci_opts;
    const char *const *pci_produces;
    const char *before_cmd_line; /* of both forms' edges, or none */
    const char *after_cmd_line;
} YVirtioKindNodes;

void yvirtio_register_kind(const YVirtioKindNodes *kind);

/*
 * "pci-device" (when pdev is given), the kind's interface, then "virtio";
 * another name prints not_present (when given) and fails.
 */
void *yvirtio_kind_get_driver(const char *interface, YPCIDevice *pdev,
                              const char *kind_interface, void *record, YVirtioDevice *vdev,
                              const char *not_present);

#endif
