/*
 * The "host_device" and "host_cdrom" protocol drivers, registered by the
 * host file driver's constructor right after "file".
 */
#ifndef BLOCK_HOST_DEVICE_H
#define BLOCK_HOST_DEVICE_H

#include <scsi/sg.h>

#include "block/graph/block.h"

extern BlockDriver bdrv_host_device;
extern BlockDriver bdrv_host_cdrom;

/*
 * Whether an SG_IO outcome (ioctl result ret, SCSI status, host status and
 * sense of io_hdr) says the path failed, rather than the command.
 */
bool hdev_sg_io_is_path_error(int ret, const struct sg_io_hdr *io_hdr);

#endif
