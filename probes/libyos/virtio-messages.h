/*
 * The texts of the guest virtio library, shared with its tests: the lines
 * its graph objects print for an interface they do not have, and the
 * expression the bounded waits name when they run out of time.
 */
#ifndef PROBES_LIBYOS_VIRTIO_MESSAGES_H
#define PROBES_LIBYOS_VIRTIO_MESSAGES_H

inline constexpr char YVIRTIO_MSG_WAIT_EXPIRED[] =
    "g_get_monotonic_time() - start_time <= timeout_us";

inline constexpr char YVIRTIO_MSG_NOT_PRESENT_MMIO[] = "%s not present in virtio-mmio\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_BALLOON[] =
    "%s not present in virtio-balloon-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_BLK[] = "%s not present in virtio-blk-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_VHOST_USER_BLK[] =
    "%s not present in vhost-user-blk-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_NET[] = "%s not present in virtio-net-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_RNG[] = "%s not present in virtio-rng-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_SCSI[] = "%s not present in virtio-scsi-device\n";
inline constexpr char YVIRTIO_MSG_NOT_PRESENT_SERIAL[] =
    "%s not present in virtio-serial-device\n";

#endif
