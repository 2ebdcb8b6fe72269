/*
 * The "nvme" protocol driver: one namespace of an NVMe controller, driven
 * from this process through VFIO (util/async/vfio.h), as a block node. Names are
 * "nvme://<PCI address>/<namespace>", or the options below.
 */
#ifndef BLOCK_NVME_H
#define BLOCK_NVME_H

inline constexpr char NVME_OPT_DEVICE[] = "device";
inline constexpr char NVME_OPT_NAMESPACE[] = "namespace";

/* Registers "nvme" (the registration table's nvme row). */
void bdrv_nvme_init(void);

#endif
