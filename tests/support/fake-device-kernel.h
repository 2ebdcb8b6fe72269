/*
 * Device requests this machine's kernel cannot answer, answered behind the
 * host-OS seam's ioctl entry for one file the test names: a SCSI-generic
 * device (SG_GET_VERSION_NUM, SG_GET_SCSI_ID, SG_GET_SG_TABLESIZE, SG_IO
 * with scripted outcomes), a device-mapper multipath path probe, a CD-ROM
 * drive, a zoned device with its zone table (reports, management,
 * sector sizes) and the zeroing request of a device with its logical block
 * size. Every other descriptor and request goes to the kernel.
 *
 *     ScopedHostOs seam;
 *     FakeDeviceKernel &k = fake_device_kernel_install("/dev/null");
 *     k.sg = true;
 *     k.sg_io = {{.err = EAGAIN}, {}};   // the last answer repeats
 *
 * The file is named by device and inode, so every descriptor open on it is
 * answered, including the ones a driver opens itself. Requests arrive on
 * worker threads; the fake's records are guarded by its mutex and read by
 * the test once no request is in flight.
 */
#ifndef TESTS_SUPPORT_FAKE_DEVICE_KERNEL_H
#define TESTS_SUPPORT_FAKE_DEVICE_KERNEL_H

#include <errno.h>
#include <linux/blkzoned.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/host-os.h"

/* Device-mapper's path probe; the kernel headers here lack it. */
#define FAKE_DM_MPATH_PROBE_PATHS 0xfd12

struct FakeSgAnswer {
    int err = 0; /* the ioctl fails with this errno when not 0 */
    uint8_t status = 0;
    uint16_t host_status = 0;
    std::vector<uint8_t> sense;
};

struct FakeDeviceKernel {
    std::mutex lock;
    dev_t dev = 0;
    ino_t ino = 0;

    /* SCSI generic: the two probes answer when sg is set. */
    bool sg = false;
    int sg_version = 30536;
    int scsi_type = 0;
    int sg_tablesize = 0;       /* answered when not 0 */
    int sectget_bytes = 0;      /* BLKSECTGET as an int byte count when not 0 */
    bool sg_io_answers = false; /* SG_IO answers from sg_io (else the kernel's) */
    std::vector<FakeSgAnswer> sg_io;
    int sg_io_calls = 0;
    std::vector<int64_t> sg_io_times; /* monotonic ns of each SG_IO */

    /* Multipath: answered when probe_errnos is not empty; the last errno repeats (0: success). */
    std::vector<int> probe_errnos;
    int probe_calls = 0;

    /* CD-ROM: answered when cdrom is set. */
    bool cdrom = false;
    int drive_status = CDS_DISC_OK; /* a negative value fails with -value */
    int eject_errno = 0;
    std::vector<std::pair<unsigned long, uintptr_t>> cdrom_requests; /* request, argument */

    /* Zones: answered when zones is not empty. */
    std::vector<struct blk_zone> zones;
    unsigned int report_max = 0; /* zones per BLKREPORTZONE answer; 0: as many as asked */
    int report_calls = 0;
    int report_errno = 0;
    int mgmt_errno = 0;
    std::vector<std::pair<unsigned long, struct blk_zone_range>> mgmt;
    int logical_block = 512;
    unsigned int physical_block = 4096;

    /*
     * BLKZEROOUT: answered when zeroout is set, as the kernel does: a range
     * of whole logical blocks is zeroed in the file (or fails with
     * zeroout_errno when that is not 0), any other range fails with EINVAL.
     * The sector sizes and the read-only query are answered too.
     */
    bool zeroout = false;
    int zeroout_errno = 0;
    std::vector<std::pair<uint64_t, uint64_t>> zeroed; /* {offset, length} done by the ioctl */

    /* Every ioctl on the named file, in order (request numbers), answered here or not. */
    std::vector<unsigned long> requests;
};

/* Returned by the answer function when the kernel should answer instead. */
inline constexpr int ioctl_passthrough_marker = -2;

inline FakeDeviceKernel *&fake_device_kernel_current()
{
    static FakeDeviceKernel *current = nullptr;
    return current;
}

inline int fake_device_kernel_zeroout(FakeDeviceKernel &k, int fd, const uint64_t *range)
{
    uint64_t block = (uint64_t)k.logical_block;
    int err = range[0] % block || range[1] % block ? EINVAL : k.zeroout_errno;
    if (!err) {
        std::vector<char> zeroes(range[1], 0);
        if (pwrite(fd, zeroes.data(), range[1], (off_t)range[0]) != (ssize_t)range[1]) {
            err = EIO;
        } else {
            k.zeroed.push_back({range[0], range[1]});
        }
    }
    errno = err;
    return err ? -1 : 0;
}

inline int fake_device_kernel_answer(FakeDeviceKernel &k, int fd, unsigned long request,
                                     void *arg)
{
    auto fail = [](int err) {
        errno = err;
        return -1;
    };
    k.requests.push_back(request);
    switch (request) {
    case SG_GET_VERSION_NUM:
        if (!k.sg) {
            return fail(EINVAL);
        }
        *static_cast<int *>(arg) = k.sg_version;
        return 0;
    case SG_GET_SCSI_ID:
        if (!k.sg) {
            return fail(EINVAL);
        }
        memset(arg, 0, sizeof(struct sg_scsi_id));
        static_cast<struct sg_scsi_id *>(arg)->scsi_type = k.scsi_type;
        return 0;
    case SG_GET_SG_TABLESIZE:
        if (!k.sg_tablesize) {
            return fail(EINVAL);
        }
        *static_cast<int *>(arg) = k.sg_tablesize;
        return 0;
    case BLKSECTGET:
        if (!k.sectget_bytes) {
            break;
        }
        *static_cast<int *>(arg) = k.sectget_bytes;
        return 0;
    case SG_IO: {
        if (!k.sg_io_answers) {
            break;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        k.sg_io_times.push_back(ts.tv_sec * 1000000000LL + ts.tv_nsec);
        const FakeSgAnswer &a =
            k.sg_io.empty() ? FakeSgAnswer{}
                            : k.sg_io[std::min<size_t>(k.sg_io_calls, k.sg_io.size() - 1)];
        k.sg_io_calls++;
        if (a.err) {
            return fail(a.err);
        }
        auto *hdr = static_cast<struct sg_io_hdr *>(arg);
        hdr->status = a.status;
        hdr->host_status = a.host_status;
        size_t n = std::min<size_t>(a.sense.size(), hdr->mx_sb_len);
        if (n) {
            memcpy(hdr->sbp, a.sense.data(), n);
        }
        hdr->sb_len_wr = n;
        return 0;
    }
    case FAKE_DM_MPATH_PROBE_PATHS: {
        if (k.probe_errnos.empty()) {
            break;
        }
        int err = k.probe_errnos[std::min<size_t>(k.probe_calls, k.probe_errnos.size() - 1)];
        k.probe_calls++;
        return err ? fail(err) : 0;
    }
    case CDROM_DRIVE_STATUS:
    case CDROMEJECT:
    case CDROMCLOSETRAY:
    case CDROM_LOCKDOOR:
        if (!k.cdrom) {
            return fail(EINVAL);
        }
        k.cdrom_requests.push_back({request, (uintptr_t)arg});
        if (request == CDROM_DRIVE_STATUS) {
            return k.drive_status < 0 ? fail(-k.drive_status) : k.drive_status;
        }
        if (request == CDROMEJECT && k.eject_errno) {
            return fail(k.eject_errno);
        }
        return 0;
    case BLKREPORTZONE: {
        if (k.zones.empty()) {
            break;
        }
        k.report_calls++;
        if (k.report_errno) {
            return fail(k.report_errno);
        }
        auto *rep = static_cast<struct blk_zone_report *>(arg);
        unsigned int want = rep->nr_zones;
        if (k.report_max) {
            want = std::min(want, k.report_max);
        }
        unsigned int n = 0;
        for (const struct blk_zone &z : k.zones) {
            if (n < want && z.start + z.len > rep->sector) {
                rep->zones[n++] = z;
            }
        }
        rep->nr_zones = n;
        return 0;
    }
    case BLKOPENZONE:
    case BLKCLOSEZONE:
    case BLKFINISHZONE:
    case BLKRESETZONE:
        if (k.zones.empty()) {
            break;
        }
        k.mgmt.push_back({request, *static_cast<struct blk_zone_range *>(arg)});
        return k.mgmt_errno ? fail(k.mgmt_errno) : 0;
    case BLKZEROOUT:
        if (!k.zeroout) {
            break;
        }
        return fake_device_kernel_zeroout(k, fd, static_cast<const uint64_t *>(arg));
    case BLKSSZGET:
        if (k.zones.empty() && !k.zeroout) {
            break;
        }
        *static_cast<int *>(arg) = k.logical_block;
        return 0;
    case BLKPBSZGET:
        if (k.zones.empty() && !k.zeroout) {
            break;
        }
        *static_cast<unsigned int *>(arg) = k.physical_block;
        return 0;
    case BLKROGET:
        if (k.zones.empty() && !k.zeroout) {
            break;
        }
        *static_cast<int *>(arg) = 0;
        return 0;
    }
    return ioctl_passthrough_marker;
}

inline int fake_device_kernel_ioctl(int fd, unsigned long request, void *arg)
{
    FakeDeviceKernel *k = fake_device_kernel_current();
    struct stat st;
    if (k && fstat(fd, &st) == 0 && st.st_dev == k->dev && st.st_ino == k->ino) {
        std::lock_guard<std::mutex> guard(k->lock);
        int ret = fake_device_kernel_answer(*k, fd, request, arg);
        if (ret != ioctl_passthrough_marker) {
            return ret;
        }
    }
    return ioctl(fd, request, arg);
}

/*
 * Answers for path from now on, through yova_host_os.ioctl (put back by the
 * test's ScopedHostOs); the fake lives until the next install.
 */
inline FakeDeviceKernel &fake_device_kernel_install(const std::string &path)
{
    static FakeDeviceKernel *k = nullptr;
    delete k;
    k = new FakeDeviceKernel;
    struct stat st = {};
    stat(path.c_str(), &st);
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    fake_device_kernel_current() = k;
    yova_host_os.ioctl = fake_device_kernel_ioctl;
    return *k;
}

#endif
