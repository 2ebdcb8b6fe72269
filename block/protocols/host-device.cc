/*
 * The "host_device" and "host_cdrom" protocol drivers: block nodes over a
 * host block device, a SCSI-generic character device or a CD-ROM drive,
 * built on the host file core (block/protocols/file-posix-internal.h), whose state,
 * option list, open routine, locking, limits and request path they share.
 *
 * What is added here is specific to devices: probing by file name, the
 * SCSI-generic check, block sizes of zoned devices, the vendor block-status
 * rule, SCSI pass-through with reservation commands handed to a manager and
 * retried over multipath paths, zone report, management and append, and the
 * CD-ROM medium requests.
 *
 * Coroutine code runs in the node's context; ioctls and zone requests run
 * on worker threads as HostFileAioData jobs on the submitting coroutine's
 * stack. The write-pointer cache is patched here only by zone management,
 * which the block layer does not run beside writes to the same zones.
 * Every device call goes through the host-OS seam.
 */
#include "block/protocols/host-device.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/blkzoned.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "block/io/block-status.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/file-posix-messages.h"
#include "block/protocols/host-device-messages.h"
#include "block/graph/image-file.h"
#include "block/io/passthrough.h"
#include "block/trace.h"
#include "scsi/pr-manager.h"
#include "scsi/utils.h"
#include "util/async/coroutine.h"
#include "util/async/thread-pool.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/string-utils.h"
#include "util/error-report.h"
#include "util/host-os.h"
#include "yapi/yapi-types-block-core.h"

/* Asks device-mapper multipath to probe its paths; newer than this machine's kernel headers. */
#define DM_MPATH_PROBE_PATHS 0xfd12
/* CDROM_DRIVE_STATUS's argument: the drive's current slot. */
#define CDSL_CURRENT_SLOT 0x7fffffff
/* SG_IO path retries, and the back-off of a busy path (1 ms doubling, ten sleeps). */
#define HDEV_SG_IO_RETRIES 8
#define HDEV_EAGAIN_SLEEPS 10

// Both driver records below give sizeof(HostFileState) as their instance size, which is what makes
// this cast valid. It must not be used on a node of a driver with another state type.
static HostFileState *hdev_state(BlockDriverState *bs)
{
    return static_cast<HostFileState *>(bs->opaque);
}

/* ---- Probing and opening ---- */

static int hdev_probe_device(const char *filename)
{
    // The name test comes before stat, so a path such as /dev/cdrom0 scores 50 even if it does not
    // exist. Other names score 100 when they lead to a character or block device and 0 otherwise,
    // including when stat fails.
    struct stat st;

    /* Names of CD-ROM drives are left to "host_cdrom" when it answers. */
    if (strstart(filename, "/dev/cdrom", NULL)) {
        return 50;
    }
    if (yova_host_os.stat(filename, &st) >= 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        return 100;
    }
    return 0;
}

// Scores 100 only for a block device that answers the drive status request. The answer itself does
// not matter, so an empty drive or an open tray still counts as a CD-ROM drive.
static int cdrom_probe_device(const char *filename)
{
    // O_NONBLOCK lets a drive be opened with no medium in it, so an empty drive can still be
    // probed.
    int fd = yova_host_os.open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    int prio = 0;
    if (yova_host_os.fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
        yova_host_os.ioctl(fd, CDROM_DRIVE_STATUS, (void *)(uintptr_t)CDSL_CURRENT_SLOT) >= 0) {
        prio = 100;
    }
    // Reached with either score once the open has succeeded, so the probe leaves no descriptor
    // behind.
    yova_host_os.close(fd);
    return prio;
}

static void hdev_parse_filename(const char *filename, YDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "host_device:", options);
}

static void cdrom_parse_filename(const char *filename, YDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "host_cdrom:", options);
}

/* A character device that answers both SCSI-generic requests. */
static bool hdev_is_sg(BlockDriverState *bs)
{
    HostFileState *s = hdev_state(bs);
    struct stat st;
    struct sg_scsi_id scsiid;
    int version;

    // The file type is tested by name first, so the SCSI-generic requests are sent only when the
    // node's file name leads to a character device.
    if (yova_host_os.stat(bs->filename, &st) < 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    if (yova_host_os.ioctl(s->fd, SG_GET_VERSION_NUM, &version) < 0 ||
        yova_host_os.ioctl(s->fd, SG_GET_SCSI_ID, &scsiid) < 0) {
        return false;
    }
    trace_file_hdev_is_sg(scsiid.scsi_type, version);
    return true;
}

// Opens through the shared host file core, then classifies the device. The order matters:
// hdev_is_sg sends ioctls on s->fd, which is usable only after raw_open_common has succeeded.
static int hdev_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    HostFileState *s = hdev_state(bs);

    s->kind = HOST_FILE_KIND_FILE;
    int ret = raw_open_common(bs, options, flags, 0, true, errp);
    if (ret < 0) {
        return ret;
    }
    bs->sg = hdev_is_sg(bs);
    // Multipath is assumed for whatever is not SCSI-generic. The guess costs nothing until an
    // SG_IO fails on its path; the first probe answered with -ENOTTY then clears the flag.
    s->multipath = !bs->sg;
    return 0;
}

static int cdrom_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    HostFileState *s = hdev_state(bs);

    s->kind = HOST_FILE_KIND_CDROM;
    /* Without O_NONBLOCK opening a drive without a medium fails. */
    return raw_open_common(bs, options, flags, O_NONBLOCK, true, errp);
}

static void cdrom_refresh_limits(BlockDriverState *bs, Error **errp)
{
    /* The medium can change under the node: its length is asked every time. */
    bs->bl.variable_length = true;
    // Runs after the flag is set, so the shared limits code already sees the node as one of
    // variable length.
    raw_refresh_limits(bs, errp);
}

/* ---- Sizes, zero writes, discards, block status, statistics ---- */

static int hdev_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    HostFileState *s = hdev_state(bs);
    int logical = 0;
    unsigned int physical = 0;

    // Block sizes are reported for zoned devices only; for others -ENOTSUP says that this driver
    // has no sizes to offer.
    if (bs->bl.zoned == BLK_Z_NONE) {
        return -ENOTSUP;
    }
    if (yova_host_os.ioctl(s->fd, BLKSSZGET, &logical) < 0) {
        return -errno;
    }
    if (yova_host_os.ioctl(s->fd, BLKPBSZGET, &physical) < 0) {
        return -errno;
    }
    // The sizes are stored only after both ioctls have succeeded, so a failure leaves the caller's
    // structure untouched.
    bsz->log = logical;
    bsz->phys = physical;
    return 0;
}

static int hdev_probe_geometry(BlockDriverState *, HDGeometry *)
{
    return -ENOTSUP;
}

static int hdev_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags)
{
    if (hdev_state(bs)->fd < 0) {
        return -EIO;
    }
    // The last argument tells the shared routine that it works on a block device, not a regular
    // file; hdev_co_pdiscard passes the same.
    return raw_do_pwrite_zeroes(bs, offset, bytes, flags, true);
}

static int hdev_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    HostFileState *s = hdev_state(bs);

    if (s->fd < 0) {
        // This request never reaches raw_do_pdiscard, so its failure is counted here to keep it in
        // the figures hdev_get_specific_stats returns.
        s->discard_failed_count++;
        return -EIO;
    }
    return raw_do_pdiscard(bs, offset, bytes, true);
}

static int hdev_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file)
{
    // Only a thin-provisioned device has its real block status looked up. For other devices the
    // whole range is returned as data at the same offset in this node, so a reader will not skip
    // any of it as zeroes.
    if (hdev_state(bs)->thin_provisioned) {
        return raw_co_block_status(bs, mode, offset, bytes, pnum, map, file);
    }
    /* Holes of a device say nothing about its contents: all of it is data. */
    *pnum = bytes;
    *map = offset;
    *file = bs;
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ALLOCATED;
}

static BlockStatsSpecific *hdev_get_specific_stats(BlockDriverState *bs)
{
    HostFileState *s = hdev_state(bs);
    // The structure is newly allocated and zeroed on each call and holds a copy of the counters,
    // so later discards do not alter it.
    BlockStatsSpecific *stats = g_new0(BlockStatsSpecific, 1);

    stats->driver = BLOCKDEV_DRIVER_HOST_DEVICE;
    stats->u.host_device.discard_nb_ok = s->discard_ok_count;
    stats->u.host_device.discard_nb_failed = s->discard_failed_count;
    stats->u.host_device.discard_bytes_ok = s->discard_ok_bytes;
    return stats;
}

/* ---- SCSI pass-through ---- */

static int handle_aiocb_ioctl(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    int ret;

    do {
        ret = yova_host_os.ioctl(aiocb->aio_fildes, aiocb->ioctl.cmd, aiocb->ioctl.buf);
    } while (ret == -1 && errno == EINTR);
    // The errno of the worker thread is turned into a negative return value here, because errno is
    // per thread and the coroutine could not read it. A positive ioctl result is flattened to 0,
    // so callers see only success or an error.
    return ret == -1 ? -errno : 0;
}

// Runs one ioctl on a worker thread while the coroutine waits. The job record is on this stack and
// buf is passed as it is, so both must stay valid until the submission returns. The descriptor is
// read anew on each call.
static int hdev_ioctl_on_pool(BlockDriverState *bs, unsigned long int req, void *buf)
{
    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_IOCTL;
    acb.aio_fildes = hdev_state(bs)->fd;
    acb.ioctl.cmd = req;
    acb.ioctl.buf = buf;
    return thread_pool_submit_co(handle_aiocb_ioctl, &acb);
}

bool hdev_sg_io_is_path_error(int ret, const struct sg_io_hdr *io_hdr)
{
    if (ret < 0) {
        // When the ioctl itself failed, io_hdr may not have been filled in, so the decision rests
        // on ret alone. Only -ENODEV counts as a lost path; -EINVAL, for example, would fail the
        // same way on another path.
        return ret == -ENODEV;
    }
    // From here the ioctl returned 0, which only means that the header was filled in; the command
    // may still have failed in transport. A bad host status settles that before the SCSI status is
    // looked at.
    if (io_hdr->host_status != SCSI_HOST_OK) {
        return true;
    }
    // The statuses listed are answers to the command itself, so sending it again would be wrong: a
    // reservation conflict, for example, has to reach the guest. A status not listed, such as
    // busy, is blamed on the path.
    switch (io_hdr->status) {
    case SCSI_STATUS_GOOD:
    case SCSI_STATUS_CONDITION_MET:
    case SCSI_STATUS_INTERMEDIATE:
    case SCSI_STATUS_INTERMEDIATE_CONDITION_MET:
    case SCSI_STATUS_RESERVATION_CONFLICT:
    case SCSI_STATUS_COMMAND_TERMINATED:
        return false;
    case SCSI_STATUS_CHECK_CONDITION:
        // A check condition depends on its sense data: if the guest can recover from it, the guest
        // gets it; otherwise it is treated as a path failure and may be retried.
        return !scsi_sense_buf_is_guest_recoverable(io_hdr->sbp, io_hdr->mx_sb_len);
    default:
        return true;
    }
}

/* SG_IO on a multipath device: a busy path is waited out, a failed one probed and retried. */
static int hdev_co_sg_io_multipath(BlockDriverState *bs, struct sg_io_hdr *io_hdr)
{
    HostFileState *s = hdev_state(bs);
    int64_t sleep_ns = 1000000;
    int sleeps = 0;
    int retries = HDEV_SG_IO_RETRIES;
    int ret = hdev_ioctl_on_pool(bs, SG_IO, io_hdr);

    for (;;) {
        // Waiting has its own budget, and the continue skips the retry counter below. The sleeps
        // last 1, 2, 4 and so on up to 512 ms, 1023 ms in all, and the count is not reset between
        // path retries. Once it is used up, -EAGAIN falls through and is returned, since it is not
        // a path error.
        if (ret == -EAGAIN && sleeps < HDEV_EAGAIN_SLEEPS) {
            YovaCoSleep w = {};
            yova_co_sleep_ns_wakeable(&w, YOVA_CLOCK_REALTIME, sleep_ns);
            sleep_ns *= 2;
            sleeps++;
            ret = hdev_ioctl_on_pool(bs, SG_IO, io_hdr);
            continue;
        }
        // The counter is tested before it is decremented, so eight probe-and-retry rounds are
        // possible and the ninth result is returned whatever it says. With the ten busy waits, one
        // call issues SG_IO at most 1 + 8 + 10 = 19 times.
        if (retries-- == 0 || !s->multipath || !hdev_sg_io_is_path_error(ret, io_hdr)) {
            return ret;
        }
        // The probe makes device-mapper check its paths before the command is sent again, so that
        // the retry does not simply go down the same dead path.
        int probe = hdev_ioctl_on_pool(bs, DM_MPATH_PROBE_PATHS, NULL);
        if (probe == -ENOTTY) {
            /* Not a multipath device after all: never probe again. */
            s->multipath = false;
            return ret;
        }
        // If the probe fails, the caller gets the result of the SG_IO, not the probe's error. A
        // probe answering -EAGAIN does not stop the retry.
        if (probe < 0 && probe != -EAGAIN) {
            return ret;
        }
        ret = hdev_ioctl_on_pool(bs, SG_IO, io_hdr);
    }
}

// Picks one of three routes for a request: persistent reservation commands go to the manager if
// one is configured, other SG_IO commands go through the multipath retry loop while the flag is
// set, and the rest is a single ioctl on the pool.
static int hdev_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf)
{
    HostFileState *s = hdev_state(bs);

    if (s->fd < 0) {
        return -EIO;
    }
    if (req == SG_IO && s->pr_manager) {
        struct sg_io_hdr *io_hdr = static_cast<struct sg_io_hdr *>(buf);
        // The first byte of a SCSI command block is its operation code. Only the two persistent
        // reservation codes are diverted; other commands go on to the routes below even when a
        // manager is set.
        uint8_t op = io_hdr->cmdp[0];
        if (op == SCSI_OP_PERSISTENT_RESERVE_IN || op == SCSI_OP_PERSISTENT_RESERVE_OUT) {
            return pr_manager_execute(s->pr_manager, yova_get_current_aio_context(), s->fd,
                                      io_hdr);
        }
    }
    if (req == SG_IO && s->multipath) {
        return hdev_co_sg_io_multipath(bs, static_cast<struct sg_io_hdr *>(buf));
    }
    return hdev_ioctl_on_pool(bs, req, buf);
}

/* ---- Zones ---- */

/* A kernel zone as a descriptor in bytes; -ENOTSUP with a message for an unknown kind. */
static int hdev_zone_descriptor(const struct blk_zone *z, BlockZoneDescriptor *d)
{
    // The range test relies on the kernel numbering its zone types consecutively from conventional
    // to sequential-write-preferred. States are not consecutive, so they are listed one by one.
    if (z->type < BLK_ZT_CONV || z->type > BLK_ZT_SWP) {
        error_report(HDEV_MSG_ZONE_TYPE, z->type);
        return -ENOTSUP;
    }
    switch (z->cond) {
    case BLK_ZS_NOT_WP:
    case BLK_ZS_EMPTY:
    case BLK_ZS_IOPEN:
    case BLK_ZS_EOPEN:
    case BLK_ZS_CLOSED:
    case BLK_ZS_RDONLY:
    case BLK_ZS_FULL:
    case BLK_ZS_OFFLINE:
        break;
    default:
        error_report(HDEV_MSG_ZONE_STATE, z->cond);
        return -ENOTSUP;
    }
    // The kernel counts in 512-byte sectors and the block layer in bytes: a zone starting at
    // sector 524288 gets start 268435456, which is 256 MiB.
    d->start = z->start << BDRV_SECTOR_BITS;
    d->length = z->len << BDRV_SECTOR_BITS;
    d->cap = z->capacity << BDRV_SECTOR_BITS;
    d->wp = z->wp << BDRV_SECTOR_BITS;
    // Type and state are cast, not mapped, so the block layer's enumerators must keep the same
    // values as the kernel's.
    d->type = static_cast<BlockZoneType>(z->type);
    d->state = static_cast<BlockZoneState>(z->cond);
    return 0;
}

// Fills the caller's array by asking the kernel repeatedly, since one answer may hold fewer zones
// than requested. nr_zones carries the wanted count in and the found count out; it is written only
// on success, so after an error it still holds the request while the array may be partly filled.
static int handle_aiocb_zone_report(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    int fd = aiocb->aio_fildes;
    unsigned int nrz = *aiocb->zone_report.nr_zones;
    BlockZoneDescriptor *zones = aiocb->zone_report.zones;
    int64_t sector = aiocb->aio_offset / 512;
    size_t rep_size = sizeof(struct blk_zone_report) + nrz * sizeof(struct blk_zone);
    g_autofree struct blk_zone_report *rep =
        static_cast<struct blk_zone_report *>(g_malloc(rep_size));
    unsigned int n = 0;

    while (n < nrz) {
        // The buffer still holds the previous answer on later rounds, so it is cleared before the
        // start sector and the remaining count are set.
        memset(rep, 0, rep_size);
        rep->sector = sector;
        rep->nr_zones = nrz - n;
        int ret;
        do {
            ret = yova_host_os.ioctl(fd, BLKREPORTZONE, rep);
        } while (ret != 0 && errno == EINTR);
        if (ret != 0) {
            // errno is saved first because error_report may change it before the value is
            // returned.
            int err = errno;
            error_report(RAW_MSG_REPORT_ZONE_FAILED, fd, (long)sector, err);
            return -err;
        }
        // No more zones means the end of the device, which is success with a smaller count.
        // Leaving here also guarantees that got is at least 1 below, so got - 1 is a valid index.
        if (!rep->nr_zones) {
            break;
        }
        /* A kernel answering more than asked must not run past the array. */
        unsigned int got = MIN(rep->nr_zones, nrz - n);
        for (unsigned int i = 0; i < got; i++, n++) {
            ret = hdev_zone_descriptor(&rep->zones[i], &zones[n]);
            if (ret < 0) {
                return ret;
            }
        }
        const struct blk_zone *last = &rep->zones[got - 1];
        // The next round starts where the last zone ended. With 10 zones wanted and 6 returned, it
        // asks for 4 more from the end of the sixth.
        sector = last->start + last->len;
    }
    *aiocb->zone_report.nr_zones = n;
    return 0;
}

static int raw_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                              BlockZoneDescriptor *zones)
{
    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_ZONE_REPORT;
    acb.aio_fildes = hdev_state(bs)->fd;
    acb.aio_offset = offset;
    acb.zone_report.nr_zones = nr_zones;
    acb.zone_report.zones = zones;
    trace_zbd_zone_report(bs, *nr_zones, offset >> BDRV_SECTOR_BITS);
    return thread_pool_submit_co(handle_aiocb_zone_report, &acb);
}

// Issues one zone request for the whole range on a worker thread. The kernel takes the range in
// 512-byte sectors, so the byte offset and length set by raw_co_zone_mgmt are divided down, and an
// interrupted request is sent again.
static int handle_aiocb_zone_mgmt(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    struct blk_zone_range range = {
        .sector = (uint64_t)aiocb->aio_offset / 512,
        .nr_sectors = aiocb->aio_nbytes / 512,
    };
    int ret;

    do {
        ret = yova_host_os.ioctl(aiocb->aio_fildes, aiocb->zone_mgmt.op, &range);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : -errno;
}

static const struct {
    unsigned long request;
    const char *name;
} hdev_zone_ops[] = {
    /* indexed by BlockZoneOp */
    {BLKOPENZONE, "BLKOPENZONE"},
    {BLKCLOSEZONE, "BLKCLOSEZONE"},
    {BLKFINISHZONE, "BLKFINISHZONE"},
    {BLKRESETZONE, "BLKRESETZONE"},
};
// The table is indexed directly by the operation, so a reordered enum would send the wrong ioctl,
// such as a reset in place of an open. This check turns that into a build error.
static_assert(BLK_ZO_OPEN == 0 && BLK_ZO_CLOSE == 1 && BLK_ZO_FINISH == 2 && BLK_ZO_RESET == 3);

/* Where each of the n zones from zone i points after a successful request. */
static int hdev_zone_mgmt_update(BlockDriverState *bs, BlockZoneOp op, int64_t offset,
                                 int64_t len, unsigned int i, unsigned int n)
{
    HostFileState *s = hdev_state(bs);
    int64_t zone_size = bs->bl.zone_size;
    int64_t capacity = bs->total_sectors << BDRV_SECTOR_BITS;
    uint64_t *wp = bs->wps->wp;

    // A whole-device reset may cover conventional zones, whose cached entries carry a flag that
    // the plain assignment below would erase, so the pointers are read from the device instead. If
    // that read fails, the request returns an error although the reset itself was done.
    if (op == BLK_ZO_RESET && offset == 0 && len == capacity) {
        int ret = get_zones_wp(bs, s->fd, 0, bs->bl.nr_zones, true);
        if (ret < 0) {
            error_report(HDEV_MSG_REPORT_SINGLE_WP);
        }
        return ret;
    }
    // Reset puts each pointer at its zone's start and finish puts it at the zone's end. With 256
    // MiB zones, offset 512 MiB and n = 2, reset stores 512 and 768 MiB, finish 768 and 1024 MiB.
    // Open and close move no pointer, so the cache stays as it is.
    for (unsigned int j = 0; j < n; j++) {
        if (op == BLK_ZO_RESET) {
            wp[i + j] = offset + j * zone_size;
        } else if (op == BLK_ZO_FINISH) {
            wp[i + j] = MIN(offset + (j + 1) * zone_size, offset + len);
        }
    }
    return 0;
}

// Checks the range, sends the request to a worker and then brings the cached write pointers into
// line. The node must be zoned: zone_size is a divisor here, and bs->wps is used without a check.
static int raw_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    HostFileState *s = hdev_state(bs);
    int64_t zone_size = bs->bl.zone_size;
    int64_t capacity = bs->total_sectors << BDRV_SECTOR_BITS;

    if (offset % zone_size) {
        error_report(HDEV_MSG_MGMT_OFFSET, (long)(offset / 512), (long)(zone_size / 512));
        return -EINVAL;
    }
    // A length that is not a multiple of the zone size is accepted only if the range ends exactly
    // at the capacity, because the last zone may be shorter. With 256 MiB zones on a 1000 MiB
    // device, 232 MiB at offset 768 MiB passes, while 100 MiB at offset 0 is refused.
    if (offset + len > capacity || (offset + len < capacity && len % zone_size)) {
        error_report(HDEV_MSG_MGMT_LENGTH, (long)(len / 512), (long)(zone_size / 512));
        return -EINVAL;
    }
    unsigned int i = offset / zone_size;
    unsigned int n = len / zone_size;
    // A request over the whole device is let through even when its first zone is conventional.
    if ((bs->wps->wp[i] & ZONE_WP_CONVENTIONAL) && len != capacity) {
        error_report(HDEV_MSG_MGMT_CONVENTIONAL);
        return -EIO;
    }
    // Must come before hdev_zone_ops is indexed below. The cast to unsigned makes a negative value
    // fail the same test.
    if ((unsigned int)op >= G_N_ELEMENTS(hdev_zone_ops)) {
        error_report(HDEV_MSG_MGMT_OP, (unsigned int)op);
        return -ENOTSUP;
    }

    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_ZONE_MGMT;
    acb.aio_fildes = s->fd;
    acb.aio_offset = offset;
    acb.aio_nbytes = len;
    acb.zone_mgmt.op = hdev_zone_ops[op].request;
    trace_zbd_zone_mgmt(bs, hdev_zone_ops[op].name, offset >> BDRV_SECTOR_BITS,
                        len >> BDRV_SECTOR_BITS);
    int ret = thread_pool_submit_co(handle_aiocb_zone_mgmt, &acb);
    if (ret < 0) {
        /* The device may have acted on part of the range: read the pointers back. */
        if (get_zones_wp(bs, s->fd, offset, n, false) < 0) {
            error_report(RAW_MSG_UPDATE_WP_FAILED);
        }
        // The caller gets the error of the zone request itself, even if reading the pointers back
        // failed as well.
        error_report(HDEV_MSG_MGMT_FAILED, hdev_zone_ops[op].name, ret);
        return ret;
    }
    return hdev_zone_mgmt_update(bs, op, offset, len, i, n);
}

// Validates an append and passes it to the shared request path. The offset names a zone by its
// start, not a place to write, so it has to be a multiple of the zone size.
static int raw_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                              BdrvRequestFlags flags)
{
    int64_t zone_size = bs->bl.zone_size;
    int64_t granularity = bs->bl.write_granularity;
    uint64_t len = 0;

    assert(flags == 0);
    if (*offset % zone_size) {
        error_report(HDEV_MSG_APPEND_OFFSET, (long)(*offset / 512), (int)(zone_size / 512));
        return -EINVAL;
    }
    for (int i = 0; i < yiov->niov; i++) {
        // Each element is checked by itself, not just the total. With a granularity of 4096,
        // elements of 512 and 3584 bytes are refused at index 0 although they add up to 4096. A
        // granularity of 0 turns the check off.
        if (granularity && yiov->iov[i].iov_len % granularity) {
            error_report(HDEV_MSG_APPEND_LENGTH, i, (long)yiov->iov[i].iov_len,
                         (long)granularity);
            return -EINVAL;
        }
        len += yiov->iov[i].iov_len;
    }
    // The pointer is passed on, not its value, so the shared path is able to change the caller's
    // offset.
    return raw_co_prw(bs, offset, len, yiov, HOST_AIO_ZONE_APPEND, BdrvRequestFlags(0));
}

/* ---- CD-ROM medium ---- */

static bool cdrom_co_is_inserted(BlockDriverState *bs)
{
    HostFileState *s = hdev_state(bs);

    // Only CDS_DISC_OK counts as inserted; an open tray, a drive that is not ready and a failed
    // ioctl all give false.
    return yova_host_os.ioctl(s->fd, CDROM_DRIVE_STATUS,
                              (void *)(uintptr_t)CDSL_CURRENT_SLOT) == CDS_DISC_OK;
}

static void cdrom_co_eject(BlockDriverState *bs, bool eject_flag)
{
    HostFileState *s = hdev_state(bs);
    unsigned long request = eject_flag ? CDROMEJECT : CDROMCLOSETRAY;

    /* A drive that cannot move its tray leaves the medium where it is; nothing else changes. */
    if (yova_host_os.ioctl(s->fd, request, NULL) < 0) {
        error_report(HDEV_MSG_MEDIUM_REQUEST, eject_flag ? "CDROMEJECT" : "CDROMCLOSETRAY",
                     strerror(errno));
    }
}

static void cdrom_co_lock_medium(BlockDriverState *bs, bool locked)
{
    HostFileState *s = hdev_state(bs);

    // The flag travels in the pointer argument itself: 1 locks the door and 0 unlocks it. The
    // function returns nothing and the ioctl's result is dropped, so a caller cannot tell whether
    // the drive obeyed.
    yova_host_os.ioctl(s->fd, CDROM_LOCKDOOR, (void *)(uintptr_t)locked);
}

/* ---- The driver records ---- */

static const char *const hdev_mutable_opts[] = {"x-check-cache-dropped", NULL};

// Callbacks starting with raw_ come from the host file core, except the three zone ones, which are
// defined above. The hdev_ ones replace or wrap core behaviour where a device differs from a file.
BlockDriver bdrv_host_device = {
    .format_name = "host_device",
    .instance_size = sizeof(HostFileState),
    .bdrv_needs_filename = true,
    .protocol_name = "host_device",
    .create_opts = &bdrv_create_opts_simple,
    .reopen_mutable_opts = hdev_mutable_opts,
    .bdrv_probe_device = hdev_probe_device,
    .bdrv_parse_filename = hdev_parse_filename,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = hdev_open,
    .bdrv_close = raw_close,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_probe_blocksizes = hdev_probe_blocksizes,
    .bdrv_probe_geometry = hdev_probe_geometry,
    .bdrv_check_perm = raw_check_perm,
    .bdrv_set_perm = raw_set_perm,
    .bdrv_abort_perm_update = raw_abort_perm_update,
    .bdrv_co_pull_bitmap = raw_co_pull_bitmap,
    .bdrv_co_push_bitmap = raw_co_push_bitmap,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = hdev_co_pwrite_zeroes,
    .bdrv_co_pdiscard = hdev_co_pdiscard,
    .bdrv_co_copy_range_from = raw_co_copy_range_from,
    .bdrv_co_copy_range_to = raw_co_copy_range_to,
    .bdrv_co_block_status = hdev_co_block_status,
    .bdrv_co_invalidate_cache = raw_co_invalidate_cache,
    .bdrv_co_flush_to_disk = raw_co_flush_to_disk,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_co_get_allocated_file_size = raw_co_get_allocated_file_size,
    .bdrv_co_get_info = raw_co_get_info,
    .bdrv_get_specific_info = raw_get_specific_info,
    .bdrv_get_specific_stats = hdev_get_specific_stats,
    .bdrv_co_zone_report = raw_co_zone_report,
    .bdrv_co_zone_mgmt = raw_co_zone_mgmt,
    .bdrv_co_zone_append = raw_co_zone_append,
    .bdrv_co_ioctl = hdev_co_ioctl,
};

// Shares the ioctl route with host_device and adds the three medium callbacks. It sets no
// callbacks for zones, zero writes, discards, block status or permissions.
BlockDriver bdrv_host_cdrom = {
    .format_name = "host_cdrom",
    .instance_size = sizeof(HostFileState),
    .bdrv_needs_filename = true,
    .protocol_name = "host_cdrom",
    .create_opts = &bdrv_create_opts_simple,
    .reopen_mutable_opts = hdev_mutable_opts,
    .bdrv_probe_device = cdrom_probe_device,
    .bdrv_parse_filename = cdrom_parse_filename,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = cdrom_open,
    .bdrv_close = raw_close,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_limits = cdrom_refresh_limits,
    .bdrv_co_pull_bitmap = raw_co_pull_bitmap,
    .bdrv_co_push_bitmap = raw_co_push_bitmap,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_invalidate_cache = raw_co_invalidate_cache,
    .bdrv_co_flush_to_disk = raw_co_flush_to_disk,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_co_get_allocated_file_size = raw_co_get_allocated_file_size,
    .bdrv_co_is_inserted = cdrom_co_is_inserted,
    .bdrv_co_eject = cdrom_co_eject,
    .bdrv_co_lock_medium = cdrom_co_lock_medium,
    .bdrv_co_ioctl = hdev_co_ioctl,
};
