/*
 * What the virtio core shares with its transports: the clock of the
 * bounded waits. Waits read the host's monotonic clock through the host-OS
 * seam, so tests can move it, and fail naming the expression their callers
 * know.
 */
#ifndef PROBES_LIBYOS_VIRTIO_INTERNAL_H
#define PROBES_LIBYOS_VIRTIO_INTERNAL_H

#include <stdint.h>

/* Microseconds of the host's monotonic clock. */
int64_t yvirtio_now_us(void);
/* Fails the check once more than timeout_us have passed since start_time. */
void yvirtio_check_elapsed(int64_t start_time, int64_t timeout_us);

#endif
