/*
 * Puts the host seam back as it was when the scope ends, so a test can
 * replace single calls (yova_host_os.open = ...), the sysfs or VFIO root or the
 * trusted program directories without affecting others. Change them only
 * while no request of the test is in flight: a worker thread may be inside
 * a slot.
 *
 * Only the slots the test changed are written back: other threads read the
 * clock slots all the time (atomically), and a plain write of the whole
 * table over them would race with those reads.
 */
#ifndef TESTS_SUPPORT_HOST_OS_H
#define TESTS_SUPPORT_HOST_OS_H

#include <string.h>

#include "util/host-os.h"

class ScopedHostOs {
public:
    ScopedHostOs() : saved_(yova_host_os) {}
    ~ScopedHostOs()
    {
        /* Every slot is one pointer (functions, the sysfs and VFIO roots, the trusted list). */
        using Slot = void *;
        static_assert(sizeof(YovaHostOs) % sizeof(Slot) == 0);
        unsigned char *now = reinterpret_cast<unsigned char *>(&yova_host_os);
        const unsigned char *then = reinterpret_cast<const unsigned char *>(&saved_);
        for (size_t off = 0; off < sizeof(YovaHostOs); off += sizeof(Slot)) {
            if (memcmp(now + off, then + off, sizeof(Slot)) != 0) {
                memcpy(now + off, then + off, sizeof(Slot));
            }
        }
    }
    ScopedHostOs(const ScopedHostOs &) = delete;
    ScopedHostOs &operator=(const ScopedHostOs &) = delete;

private:
    YovaHostOs saved_;
};

#endif
