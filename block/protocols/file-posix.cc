/*
 * The "file" protocol driver: a block node over one open descriptor of a
 * host file, and the common core the host device drivers reuse.
 *
 * Coroutine code runs in the node's context; requests, flushes, zero
 * writes, discards, copies and resizes go to worker threads of the
 * context's thread pool as a HostFileAioData job on the submitting
 * coroutine's stack, and the coroutine yields until the handler's result
 * comes back. Every call on a descriptor, every ioctl and every program
 * run goes through the host-OS seam, so tests can stand in for the kernel.
 *
 * Image locking: a node holding permission i holds a shared record lock on
 * byte 100 + i of the image, and one not sharing permission i a shared
 * lock on byte 200 + i; another node asking for i tests byte 200 + i, and
 * one refusing to share i tests byte 100 + i. The held sets of the state
 * follow every lock change on fd, so a refused change can be rolled back
 * to exactly the bytes held before.
 *
 * open_flags always describes fd: a reopen that keeps the descriptor keeps
 * its flags, and a new descriptor brings its own (permission step 2).
 */
#include "block/protocols/file-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <linux/blkzoned.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "block/graph/create-messages.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/copy-range.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/file-posix-messages.h"
#include "block/protocols/host-device.h"
#include "block/protocols/raw-aio.h"
#include "block/trace.h"
#include "config/yova-option-ydict.h"
#include "scsi/pr-manager.h"
#include "util/async/thread-pool.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/osdep.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"
#include "yom/object.h"

/* The file system magic of NFS, whose O_DIRECT needs no alignment. */
#define NFS_SUPER_MAGIC_VALUE 0x6969
/* The XFS direct-I/O query: memory alignment, minimum and maximum I/O size. */
#define XFS_IOC_DIOINFO_REQUEST 0x800c581eUL
// The kernel fills this in, so the field order and the 32-bit widths are fixed by its interface:
// three fields make 12 bytes, the size that the request number above also carries.
struct HostXfsDioAttr {
    uint32_t d_mem;
    uint32_t d_miniosz;
    uint32_t d_maxiosz;
};
/* Windows of the page-cache check: one mapping of this size at a time. */
#define CACHE_CHECK_WINDOW 0x8000000LL
/* The buffer of "full" preallocation. */
#define PREALLOC_BUF_SIZE 65536

/* Whether preadv/pwritev exist; cleared for the process by the first ENOSYS. */
static std::atomic<bool> preadv_present{true};
/* The misbehaving-file-system warning is printed once per process. */
static std::atomic<bool> punch_hole_warned{false};

void raw_test_reset_process_flags(void)
{
    preadv_present.store(true);
    punch_hole_warned.store(false);
}

/* Capability words and the flush latch, which worker threads read and clear. */
static bool raw_cap(bool &cap)
{
    // The words are plain bool members, so a thread that touches one while requests run has to go
    // through std::atomic_ref, here or in raw_cap_clear. A plain read beside an atomic store would
    // be a data race.
    return std::atomic_ref(cap).load(std::memory_order_relaxed);
}

static void raw_cap_clear(bool &cap)
{
    std::atomic_ref(cap).store(false, std::memory_order_relaxed);
}

/* ---- Option lists ---- */

static const YovaOptDesc raw_runtime_opts_desc[] = {
    {.name = "filename", .type = YOVA_OPT_STRING, .help = RAW_HELP_FILENAME},
    {.name = "aio", .type = YOVA_OPT_STRING, .help = RAW_HELP_AIO},
    {.name = "aio-max-batch", .type = YOVA_OPT_NUMBER, .help = RAW_HELP_AIO_MAX_BATCH},
    {.name = "locking", .type = YOVA_OPT_STRING, .help = RAW_HELP_LOCKING},
    {.name = "pr-manager", .type = YOVA_OPT_STRING, .help = RAW_HELP_PR_MANAGER},
    {.name = "drop-cache", .type = YOVA_OPT_BOOL, .help = RAW_HELP_DROP_CACHE},
    {.name = "x-check-cache-dropped",
     .type = YOVA_OPT_BOOL,
     .help = RAW_HELP_CHECK_CACHE_DROPPED},
    {.name = "__fz_force-reopen", .type = YOVA_OPT_BOOL, .help = RAW_HELP_FORCE_REOPEN},
    {.name = "__fz_thin-provisioned", .type = YOVA_OPT_BOOL, .help = RAW_HELP_THIN_PROVISIONED},
    {},
};

// Opening and raw_reopen_prepare both build their options from this list. An option added here
// that may change on reopen must also be taken out with a "_del" call in raw_reopen_prepare, or it
// is written back and compared as unchangeable.
static YovaOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = raw_runtime_opts_desc,
};

// raw_co_create_opts turns these into the structured creation options. A new entry has no effect
// until it is read there as well.
static const YovaOptDesc raw_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE, .type = YOVA_OPT_SIZE, .help = RAW_HELP_SIZE},
    {.name = "nocow", .type = YOVA_OPT_BOOL, .help = RAW_HELP_NOCOW},
    {.name = BLOCK_OPT_PREALLOC, .type = YOVA_OPT_STRING, .help = RAW_HELP_PREALLOC},
    {.name = "extent_size_hint", .type = YOVA_OPT_SIZE, .help = RAW_HELP_EXTENT_SIZE_HINT},
    {},
};

static YovaOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = raw_create_opts_desc,
};

/* ---- Small helpers ---- */

static int raw_thread_pool_submit(ThreadPoolFunc *func, HostFileAioData *acb)
{
    return thread_pool_submit_co(func, acb);
}

/* The access mode and cache flags a descriptor needs for these node flags. */
static void raw_parse_flags(int bdrv_flags, int *open_flags, bool has_writers)
{
    bool read_write = false;

    // These flags are for opening a file that exists. New files are made by raw_co_create through
    // yova_create, which takes its own flags.
    assert(!(*open_flags & O_CREAT));
    *open_flags &= ~(O_ACCMODE | O_DIRECT);
    // This flag wins over BDRV_O_RDWR. A node with both is opened O_RDONLY, since raw_open_common
    // passes false for has_writers; raw_check_perm later asks again with the real permissions and
    // switches to O_RDWR once one of them needs writing.
    if (bdrv_flags & BDRV_O_AUTO_READ_ONLY) {
        read_write = has_writers;
    } else if (bdrv_flags & BDRV_O_RDWR) {
        read_write = true;
    }
    *open_flags |= read_write ? O_RDWR : O_RDONLY;
    // O_DIRECT was cleared above, so switching the cache mode off works as well as on. Bits other
    // than the access mode and O_DIRECT, such as O_NONBLOCK, pass through unchanged.
    if (bdrv_flags & BDRV_O_CACHE_DIRECT) {
        *open_flags |= O_DIRECT;
    }
}

/* 0 when fd may be written: a block device must not be set read-only. */
static int check_hdev_writable(int fd)
{
    // A block device can be set read-only apart from the permissions of its node in the file
    // system, and opening it O_RDWR may still succeed. Asking here turns write errors in later
    // requests into -EACCES up front. For other files a successful open is answer enough.
    struct stat st;

    if (yova_host_os.fstat(fd, &st) < 0) {
        return -errno;
    }
    if (S_ISBLK(st.st_mode)) {
        int readonly = 0;
        if (yova_host_os.ioctl(fd, BLKROGET, &readonly) < 0) {
            return -errno;
        }
        if (readonly) {
            return -EACCES;
        }
    }
    return 0;
}

/* Direct I/O needs aligned requests, except on NFS; an unknown file system needs them. */
static bool raw_needs_alignment(BlockDriverState *bs)
{
    // Needs s->fd to be open already. raw_refresh_limits asks again each time, so the answer
    // follows a descriptor that was replaced in the meantime.
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    struct statfs buf;

    if (!(bs->open_flags & BDRV_O_CACHE_DIRECT)) {
        return false;
    }
    if (yova_host_os.fstatfs(s->fd, &buf) == 0 && buf.f_type == NFS_SUPER_MAGIC_VALUE) {
        return false;
    }
    return true;
}

/* A probe read works when it succeeds or fails for another reason than the alignment. */
static bool raw_is_io_aligned(int fd, void *buf, size_t len)
{
    // The read is at offset 0, so just the address and the length are on trial. On an empty file
    // the read returns 0 and every length seems to work, which is why resizing an empty file
    // writes its first block (allocate_first_block).
    ssize_t ret = yova_host_os.pread(fd, buf, len, 0);
    return ret >= 0 || errno != EINVAL;
}

// In rising order, so the first one that works is the smallest. The 1 in front detects files on
// which the probe cannot tell anything.
static const size_t alignment_probes[] = {1, 512, 1024, 2048, 4096};

// The request alignment comes from the device's sector size, then from XFS, which overrides it,
// and from probing when neither answered; the memory alignment is always probed. fd is a parameter
// because raw_check_perm runs this on a descriptor the node has not taken over yet, although the
// results go straight into the node's limits.
static void raw_probe_alignment(BlockDriverState *bs, int fd, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    // The larger of 4096 and the host page, for example 65536 on a host with 64 KiB pages. Buffers
    // with this alignment leave the length as the only thing that can be wrong in the first loop.
    size_t max_align = MAX((size_t)4096, (size_t)yova_real_host_page_size());

    if (bdrv_is_sg(bs) || !s->align_requests) {
        bs->bl.request_alignment = 1;
        s->mem_align = 1;
        return;
    }

    // Zero stands for "not known yet" in both fields. The steps below fill in what is still zero,
    // and the test at the end reports what stayed so.
    bs->bl.request_alignment = 0;
    s->mem_align = 0;
    int sector_size = 0;
    // Fails on a regular file, which leaves the field at zero for the steps after it.
    if (yova_host_os.ioctl(fd, BLKSSZGET, &sector_size) >= 0) {
        bs->bl.request_alignment = sector_size;
    }
    HostXfsDioAttr da;
    if (yova_host_os.ioctl(fd, XFS_IOC_DIOINFO_REQUEST, &da) >= 0) {
        bs->bl.request_alignment = da.d_miniosz;
        /* The memory alignment XFS reports is not enough for every kernel: probe it. */
    }

    if (!bs->bl.request_alignment) {
        char *buf = static_cast<char *>(yova_memalign(max_align, max_align));
        // The buffer is fully aligned and the length varies. On a file that needs 512-byte units,
        // 1 fails with EINVAL and 512 works, so the alignment becomes 512.
        for (size_t align : alignment_probes) {
            if (raw_is_io_aligned(fd, buf, align)) {
                /* A 1-byte read that works says nothing: take the probe size. */
                bs->bl.request_alignment = align == 1 ? max_align : align;
                break;
            }
        }
        yova_vfree(buf);
    }

    if (!s->mem_align) {
        // Twice the size, because the reads below start up to 4096 bytes into the buffer and are
        // max_align long.
        char *buf = static_cast<char *>(yova_memalign(max_align, 2 * max_align));
        // Now the length is good and the address varies: buf + 512 is aligned to 512 but not to
        // 1024. If even buf + 1 works, the probe says nothing about memory and the request
        // alignment is taken instead.
        for (size_t align : alignment_probes) {
            if (raw_is_io_aligned(fd, buf + align, max_align)) {
                s->mem_align = align == 1 ? bs->bl.request_alignment : align;
                break;
            }
        }
        yova_vfree(buf);
    }

    // Reached with a zero when each probe failed with EINVAL. Callers divide by these values, so
    // such a descriptor is refused.
    if (!s->mem_align || !bs->bl.request_alignment) {
        error_setg(errp, RAW_MSG_NO_ALIGNMENT);
        error_append_hint(errp, RAW_HINT_NO_ALIGNMENT);
    }
}

/* ---- Sysfs attributes of block devices ---- */

char *raw_sysfs_get_str(const struct stat *st, const char *attr, int *err)
{
    // st_rdev names a device only for device nodes, and the queue directory exists for block
    // devices, so other files are turned away before a path is built.
    if (!S_ISBLK(st->st_mode)) {
        *err = -ENOTSUP;
        return NULL;
    }
    // For a disk with device number 8:0 and the attribute max_segments this gives
    // dev/block/8:0/queue/max_segments.
    char *path = yova_host_sysfs_path("dev/block/%u:%u/queue/%s", major(st->st_rdev),
                                      minor(st->st_rdev), attr);
    char *val = NULL;
    gsize len = 0;
    bool ok = g_file_get_contents(path, &val, &len, NULL);
    g_free(path);
    if (!ok) {
        *err = -ENOENT;
        return NULL;
    }
    // Sysfs ends its texts with a newline. Without it, callers can compare the text with strcmp,
    // and raw_sysfs_get_int sees the number end at the terminator.
    if (len > 0 && val[len - 1] == '\n') {
        val[len - 1] = '\0';
    }
    *err = 0;
    return val;
}

// "128" gives 128 and "128 kB" gives 0. A failure is returned and also stored in *err, so callers
// can test either; *err is 0 for the 0 that stands for a number with text behind it.
int raw_sysfs_get_int(const struct stat *st, const char *attr, int *err)
{
    char *val = raw_sysfs_get_str(st, attr, err);
    if (!val) {
        return *err;
    }
    const char *end = NULL;
    long num = 0;
    int ret = yova_strtol(val, &end, 10, &num);
    /* A number with text after it (a unit) is not a plain count. */
    bool trailing = ret == 0 && *end;
    // Freed only after trailing was worked out, because end points into this text.
    g_free(val);
    if (ret < 0) {
        *err = ret;
        return ret;
    }
    return trailing ? 0 : (int)num;
}

/* ---- Limits ---- */

static void raw_refresh_device_limits(BlockDriverState *bs, const struct stat *st, Error **errp)
{
    // Must run after raw_probe_alignment, whose request alignment the discard check divides by. A
    // query that fails leaves its limit as it was and is no error; a discard granularity that does
    // not fit is one.
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    if (S_ISBLK(st->st_mode)) {
        // The same request answers in two forms: block devices fill an unsigned short with a count
        // of 512-byte sectors, the SCSI generic driver an int with bytes. The type of the variable
        // must match, as the kernel writes through the pointer.
        unsigned short sectors = 0;
        if (yova_host_os.ioctl(s->fd, BLKSECTGET, &sectors) == 0) {
            // 1280 sectors become 655360 bytes. Zero, or a value above the bound below, does not
            // replace the present limit.
            uint64_t bytes = (uint64_t)sectors * 512;
            if (bytes >= 1 && bytes <= 0x7ffffe00) {
                bs->bl.max_hw_transfer = bytes;
            }
        }
    } else {
        int bytes = 0;
        if (yova_host_os.ioctl(s->fd, BLKSECTGET, &bytes) == 0 && bytes >= 1 &&
            bytes <= 0x7ffffe00) {
            bs->bl.max_hw_transfer = bytes;
        }
    }

    int err;
    if (S_ISCHR(st->st_mode)) {
        int segments = 0;
        if (yova_host_os.ioctl(s->fd, 0x227f /* SG_GET_SG_TABLESIZE */, &segments) < 0) {
            // Leaving here skips the discard part as well, which is for block devices anyway.
            return;
        }
        if (segments >= 1) {
            bs->bl.max_hw_iov = segments;
        }
    } else {
        int segments = raw_sysfs_get_int(st, "max_segments", &err);
        if (segments >= 1) {
            bs->bl.max_hw_iov = segments;
        }
    }

    if (!S_ISBLK(st->st_mode)) {
        return;
    }
    int granularity = raw_sysfs_get_int(st, "discard_granularity", &err);
    // A missing attribute or a granularity of 0 leaves the discard alignment alone.
    if (err || granularity <= 0) {
        return;
    }
    uint32_t dalign = granularity;
    uint32_t ralign = bs->bl.request_alignment;
    // A finer granularity is raised to the request alignment when it divides it: 512 with requests
    // of 4096 becomes 4096. 1536 with 4096 is not raised and fails the test below, while 4096 with
    // 512 passes unchanged.
    if (dalign < ralign && ralign % dalign == 0) {
        dalign = ralign;
    }
    if (dalign % ralign) {
        error_setg(errp, RAW_MSG_BAD_DISCARD_ALIGNMENT, dalign, ralign);
        return;
    }
    bs->bl.pdiscard_alignment = dalign;
}

// The caller must have set zone_size and allocated the cache for the zones it asks about. Entries
// are written as replies come in, so after an error some are fresh and the others old.
int get_zones_wp(BlockDriverState *bs, int fd, int64_t offset, unsigned int nr, bool reset)
{
    BlockZoneWps *wps = bs->wps;
    // The cache index of the first zone: with zones of 256 MiB, offset 512 MiB is entry 2. It runs
    // on through all rounds of the loop, together with the count n.
    unsigned int j = offset / bs->bl.zone_size;
    unsigned int n = 0;
    uint64_t sector = offset >> BDRV_SECTOR_BITS;
    size_t rep_size = sizeof(struct blk_zone_report) + nr * sizeof(struct blk_zone);
    g_autofree struct blk_zone_report *rep =
        static_cast<struct blk_zone_report *>(g_malloc(rep_size));

    // The kernel may describe fewer zones than it was asked for. Each round asks for the remaining
    // ones, starting where the last reported zone ended.
    while (n < nr) {
        // The kernel writes its reply over the request, so both fields have to be set anew in
        // every round.
        memset(rep, 0, rep_size);
        rep->sector = sector;
        rep->nr_zones = nr - n;
        int ret;
        do {
            ret = yova_host_os.ioctl(fd, BLKREPORTZONE, rep);
        } while (ret != 0 && errno == EINTR);
        if (ret != 0) {
            int err = errno;
            error_report(RAW_MSG_REPORT_ZONE_FAILED, fd, (long)offset, err);
            return -err;
        }
        // No zone lies at or after this sector. The remaining entries keep their values and the
        // call still succeeds; going on would ask the same question for ever.
        if (!rep->nr_zones) {
            break;
        }
        for (unsigned int i = 0; i < rep->nr_zones && n < nr; i++, n++, j++) {
            const struct blk_zone *z = &rep->zones[i];
            // Such a zone may be written anywhere, and the flag makes raw_zone_write_done leave
            // its entry alone. The bit is added to what the entry holds, which for a new cache is
            // zero.
            if (z->type == BLK_ZONE_TYPE_CONVENTIONAL) {
                wps->wp[j] |= ZONE_WP_CONVENTIONAL;
                continue;
            }
            switch (z->cond) {
            // The reported pointer means nothing in these states. Putting it at the zone's end
            // shows a zone with no room left.
            case BLK_ZONE_COND_FULL:
            case BLK_ZONE_COND_READONLY:
                wps->wp[j] = (z->start + z->len) << BDRV_SECTOR_BITS;
                break;
            case BLK_ZONE_COND_OFFLINE:
                wps->wp[j] = z->start << BDRV_SECTOR_BITS;
                break;
            default:
                // The device counts in 512-byte sectors and the cache in bytes: a pointer at
                // sector 524296 becomes 268439552, which is 4096 bytes into the zone that starts
                // at sector 524288.
                wps->wp[j] = (reset ? z->start : z->wp) << BDRV_SECTOR_BITS;
                break;
            }
        }
        const struct blk_zone *last = &rep->zones[rep->nr_zones - 1];
        // There is a last zone, because an empty reply left the loop above.
        sector = last->start + last->len;
    }
    return 0;
}

/* A positive count attribute of a zoned device: its value, or -1 with the error. */
static int raw_zone_count(const struct stat *st, const char *attr, const char *unreadable,
                          const char *zero, Error **errp)
{
    // Zero has two sources: the attribute says 0, or raw_sysfs_get_int found text after the
    // number. Both give the "zero" message, while a missing or unparsable attribute gives the
    // other one with its errno.
    int err;
    int val = raw_sysfs_get_int(st, attr, &err);
    if (val < 0) {
        error_setg_errno(errp, -val, "%s", unreadable);
        return -1;
    }
    if (val == 0) {
        error_setg(errp, "%s", zero);
        return -1;
    }
    return val;
}

// There is one way to succeed, the return after the report. Every other way ends at the bottom,
// which clears both the model and the cache, so a node marked zoned after a refresh has a filled
// write-pointer cache.
static void raw_refresh_zoned_limits(BlockDriverState *bs, const struct stat *st, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    int err;

    bs->bl.zoned = BLK_Z_NONE;
    // Null for anything but a block device, and for a device without the attribute; both count as
    // not zoned.
    g_autofree char *model = raw_sysfs_get_str(st, "zoned", &err);
    if (model && !strcmp(model, "host-managed")) {
        bs->bl.zoned = BLK_Z_HM;
    } else if (model && !strcmp(model, "host-aware")) {
        bs->bl.zoned = BLK_Z_HA;
    }
    if (bs->bl.zoned != BLK_Z_NONE) {
        // This attribute and the next are optional: when one cannot be read the limit keeps its
        // value, and the device is still used as a zoned one.
        int val = raw_sysfs_get_int(st, "max_open_zones", &err);
        if (val >= 0) {
            bs->bl.max_open_zones = val;
        }
        val = raw_sysfs_get_int(st, "max_active_zones", &err);
        if (val >= 0) {
            bs->bl.max_active_zones = val;
        }
        int chunk = raw_zone_count(st, "chunk_sectors", RAW_MSG_CHUNK_SECTORS_UNREADABLE,
                                   RAW_MSG_CHUNK_SECTORS_ZERO, errp);
        // Asked only when the zone size was read, so that errp is not set a second time.
        int nr = chunk < 0 ? -1
                           : raw_zone_count(st, "nr_zones", RAW_MSG_NR_ZONES_UNREADABLE,
                                            RAW_MSG_NR_ZONES_ZERO, errp);
        if (nr > 0) {
            // 524288 sectors make zones of 268435456 bytes. This has to be set before
            // get_zones_wp, which divides by it.
            bs->bl.zone_size = (uint32_t)chunk << BDRV_SECTOR_BITS;
            bs->bl.nr_zones = nr;
            val = raw_sysfs_get_int(st, "zone_append_max_bytes", &err);
            if (val > 0) {
                bs->bl.max_append_sectors = val >> BDRV_SECTOR_BITS;
            }
            val = raw_sysfs_get_int(st, "physical_block_size", &err);
            if (val >= 0) {
                bs->bl.write_granularity = val;
            }
            /* Limits are refreshed more than once: a fresh cache each time. */
            g_free(bs->wps);
            bs->wps = static_cast<BlockZoneWps *>(
                g_malloc0(sizeof(BlockZoneWps) + sizeof(uint64_t) * nr));
            // Covers the whole device from offset 0. The memory must come zeroed, as conventional
            // zones only have a bit added. Since the old cache and its lock are gone by now, no
            // zoned write may be under way during a refresh.
            int ret = get_zones_wp(bs, s->fd, 0, nr, false);
            if (ret == 0) {
                yova_co_mutex_init(&bs->wps->colock);
                return;
            }
            error_setg_errno(errp, -ret, RAW_MSG_REPORT_WPS_FAILED);
        }
    }
    // Reached by devices that are not zoned and by every failure above; a cache left from an
    // earlier refresh goes too.
    bs->bl.zoned = BLK_Z_NONE;
    g_free(bs->wps);
    bs->wps = NULL;
}

void raw_refresh_limits(BlockDriverState *bs, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    Error *local_err = NULL;
    struct stat st;

    // The order matters: whether alignment is needed steers the probe, and the request alignment
    // found by the probe is a divisor in the device limits.
    s->align_requests = raw_needs_alignment(bs);
    raw_probe_alignment(bs, s->fd, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    bs->bl.min_mem_alignment = s->mem_align;
    // At least one host page, even where less would do: with a memory alignment of 512 and pages
    // of 4096 the result is 4096.
    bs->bl.opt_mem_alignment = MAX(s->mem_align, (size_t)yova_real_host_page_size());

    // Without the file's type the device limits cannot be asked for. The alignments found so far
    // stand, and this is not treated as an error.
    if (yova_host_os.fstat(s->fd, &st) < 0) {
        return;
    }
    if (bdrv_is_sg(bs) || S_ISBLK(st.st_mode)) {
        raw_refresh_device_limits(bs, &st, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    raw_refresh_zoned_limits(bs, &st, errp);
}

/* ---- Image locking ---- */

static int raw_lock_error(int ret, Error **errp, const char *fmt, int byte)
{
    // These two codes are how a lock call says that somebody else holds a conflicting lock. The
    // errno text would add nothing to that, so it is given for other failures only.
    if (ret == -EAGAIN || ret == -EACCES) {
        error_setg(errp, fmt, byte);
    } else {
        error_setg_errno(errp, -ret, fmt, byte);
    }
    return ret;
}

/* Brings the lock bytes of one base in line with want; held follows each change. */
static int raw_apply_lock_set(int fd, int base, uint64_t want, uint64_t *held, bool unlock,
                              Error **errp)
{
    // With want 0011 and held 0001, byte base + 1 is locked and base + 0 is left alone. With the
    // two swapped, base + 1 is released, but only if unlock is set.
    for (int i = 0; i < HOST_FILE_PERM_BITS; i++) {
        uint64_t bit = 1ULL << i;
        int byte = base + i;
        if ((want & bit) && !(*held & bit)) {
            // The last argument asks for a shared lock, so any number of nodes can hold the same
            // byte. Conflicts are found by testing the byte, not by failing to lock it.
            int ret = yova_lock_fd(fd, byte, 1, false);
            if (ret) {
                // Returns with the earlier bytes still locked and recorded in *held, ready for
                // raw_locks_restore to undo.
                return raw_lock_error(ret, errp, RAW_MSG_LOCK_BYTE, byte);
            }
            *held |= bit;
        } else if (unlock && (*held & bit) && !(want & bit)) {
            int ret = yova_unlock_fd(fd, byte, 1);
            if (ret) {
                error_setg_errno(errp, -ret, RAW_MSG_UNLOCK_BYTE, byte);
                return ret;
            }
            *held &= ~bit;
        }
    }
    return 0;
}

/*
 * Takes the lock bytes of perm_lock_bits and shared_perm_lock_bits on fd
 * (and with unlock releases the other held ones). Without a state the held
 * sets are all bits when unlocking and none otherwise.
 */
static int raw_apply_lock_bytes(HostFileState *s, int fd, uint64_t perm_lock_bits,
                                uint64_t shared_perm_lock_bits, bool unlock, Error **errp)
{
    // Four bits, 15. Callers pass the complement of a shared mask, which has all the high bits set
    // too, so the mask below must stay.
    uint64_t all = (1ULL << HOST_FILE_PERM_BITS) - 1;
    // Nothing is known about fd here, so each direction assumes what makes it act on every byte.
    // An unlocking call without a state must therefore want no bits: it would take them for held
    // and not lock them. raw_co_create passes 0 for both.
    uint64_t local_perm = unlock ? all : 0;
    uint64_t local_shared = unlock ? all : 0;
    uint64_t *held_perm = s ? &s->held_perm_locks : &local_perm;
    uint64_t *held_shared = s ? &s->held_shared_locks : &local_shared;

    int ret = raw_apply_lock_set(fd, PERM_LOCK_BYTE_BASE, perm_lock_bits & all, held_perm,
                                 unlock, errp);
    if (ret) {
        return ret;
    }
    return raw_apply_lock_set(fd, SHARED_LOCK_BYTE_BASE, shared_perm_lock_bits & all,
                              held_shared, unlock, errp);
}

static int raw_check_lock_byte(int fd, int byte, const char *fmt, uint64_t bit, Error **errp)
{
    // Asks whether an exclusive lock would be granted, without taking it. A shared lock that
    // somebody else holds on the byte is enough to refuse it, while the locks taken through fd
    // itself do not count.
    int ret = yova_lock_fd_test(fd, byte, 1, true);
    if (!ret) {
        return 0;
    }
    g_autofree char *name = bdrv_perm_names(bit);
    if (ret == -EAGAIN || ret == -EACCES) {
        error_setg(errp, fmt, name);
    } else {
        error_setg_errno(errp, -ret, fmt, name);
    }
    // Conflicts leave here as -EAGAIN whichever of the two codes the host used.
    return ret == -EACCES ? -EAGAIN : ret;
}

/* Whether others' locks allow perm and the refusal to share what shared lacks. */
static int raw_check_lock_bytes(int fd, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    // Both directions are tested. Asking for permission 1 while not sharing it tests byte 201,
    // whether somebody refuses to share it, and then byte 101, whether somebody has it already.
    for (int i = 0; i < HOST_FILE_PERM_BITS; i++) {
        uint64_t bit = 1ULL << i;
        if (perm & bit) {
            int ret =
                raw_check_lock_byte(fd, SHARED_LOCK_BYTE_BASE + i, RAW_MSG_GET_LOCK, bit, errp);
            if (ret) {
                return ret;
            }
        }
    }
    for (int i = 0; i < HOST_FILE_PERM_BITS; i++) {
        uint64_t bit = 1ULL << i;
        if (!(shared_perm & bit)) {
            int ret = raw_check_lock_byte(fd, PERM_LOCK_BYTE_BASE + i, RAW_MSG_GET_SHARED_LOCK,
                                          bit, errp);
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

static bool raw_locking_applies(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    // Looked up on each call, as the inactive flag can change during the node's life. An inactive
    // node claims nothing on the image even when locking is on.
    return s->lock_enabled && !(bdrv_get_flags(bs) & BDRV_O_INACTIVE);
}

/* Puts the lock bytes back to what the node's recorded permissions need. */
static void raw_locks_restore(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    Error *local_err = NULL;

    // s->perm and s->shared_perm change only in raw_set_perm, so until then they describe the
    // state to go back to. A failure is just a warning: callers are already on an error or abort
    // path.
    raw_apply_lock_bytes(s, s->fd, s->perm, ~s->shared_perm, true, &local_err);
    if (local_err) {
        warn_report_err(local_err);
    }
}

/* Locks what perm and shared need beside what is held, then checks others' locks. */
static int raw_locks_prepare(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    ERRP_GUARD();
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // Nothing new is wanted when no permission is added and everything shared so far stays shared.
    // Going from permissions 0011 to 0001 ends here; raw_set_perm releases the byte that is no
    // longer needed.
    if ((s->perm | perm) == s->perm && (s->shared_perm & shared) == s->shared_perm) {
        return 0;
    }
    // Locks first and tests afterwards. If two processes tested first, both could find the bytes
    // free and go on. This way each has announced itself before it looks, so at least one sees the
    // other. The old locks stay until raw_set_perm, for a rollback.
    int ret =
        raw_apply_lock_bytes(s, s->fd, s->perm | perm, ~s->shared_perm | ~shared, false, errp);
    if (!ret) {
        ret = raw_check_lock_bytes(s->fd, perm, shared, errp);
        if (!ret) {
            return 0;
        }
        error_append_hint(errp, RAW_HINT_OTHER_PROCESS, bs->filename);
    }
    // Releases whatever was added, also after locking stopped half-way.
    raw_locks_restore(bs);
    return ret;
}

/* ---- Opening and closing ---- */

/* The engine "aio" names (threads by default, or what the node flags ask for). */
static int raw_parse_aio(YovaOpts *opts, int bdrv_flags, Error **errp)
{
    // If both node flags are set, native wins. The default is used when the "aio" option is
    // absent; an option that is given overrides the flags.
    BlockdevAioOptions def = (bdrv_flags & BDRV_O_AIO_NATIVE)  ? BLOCKDEV_AIO_OPTIONS_NATIVE
                             : (bdrv_flags & BDRV_O_AIO_URING) ? BLOCKDEV_AIO_OPTIONS_IO_URING
                                                               : BLOCKDEV_AIO_OPTIONS_THREADS;
    Error *local_err = NULL;
    const char *str = yova_opt_get(opts, "aio");
    int aio = yapi_enum_parse(&BlockdevAioOptions_lookup, str, def, &local_err);
    if (local_err) {
        // The parser's own message is replaced by one that names the value. The results of a
        // successful parse are not negative, so the caller can tell them from -EINVAL.
        error_free(local_err);
        error_setg(errp, RAW_MSG_INVALID_VALUE, str);
        return -EINVAL;
    }
    return aio;
}

static int raw_parse_locking(HostFileState *s, YovaOpts *opts, Error **errp)
{
    Error *local_err = NULL;
    const char *str = yova_opt_get(opts, "locking");
    int locking = yapi_enum_parse(&OnOffAuto_lookup, str, ON_OFF_AUTO_AUTO, &local_err);
    if (local_err) {
        error_free(local_err);
        error_setg(errp, RAW_MSG_INVALID_VALUE, str);
        return -EINVAL;
    }
    switch (locking) {
    case ON_OFF_AUTO_ON:
        s->lock_enabled = true;
        // The user insisted, so locking stays on with POSIX locks. Those belong to the process and
        // are lost when it closes any descriptor of the same file.
        if (!yova_host_os.has_ofd_lock()) {
            warn_report(RAW_MSG_OFD_UNAVAILABLE);
            error_printf(RAW_MSG_OFD_LOSS);
        }
        break;
    case ON_OFF_AUTO_OFF:
        s->lock_enabled = false;
        break;
    default:
        // Automatic locking does without locks rather than use the POSIX ones.
        s->lock_enabled = yova_host_os.has_ofd_lock();
        break;
    }
    return 0;
}

static void raw_release_pr_manager(HostFileState *s)
{
    // Clearing the pointer allows a second call: a failed open releases the manager, and raw_close
    // may still follow.
    if (s->pr_manager) {
        object_unref(s->pr_manager);
        s->pr_manager = NULL;
    }
}

/* Steps 1 to 7 of opening: the options. */
static int raw_open_options(BlockDriverState *bs, YovaOpts *opts, int bdrv_flags, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // Runs before the file is opened, so an invalid option never touches the image. If a later
    // step fails, raw_open_common drops the manager referenced here.
    int aio = raw_parse_aio(opts, bdrv_flags, errp);
    if (aio < 0) {
        return aio;
    }
    s->native_aio = aio == BLOCKDEV_AIO_OPTIONS_NATIVE;
    s->uring_aio = aio == BLOCKDEV_AIO_OPTIONS_IO_URING;
    s->aio_batch_limit = yova_opt_get_number(opts, "aio-max-batch", 0);

    int ret = raw_parse_locking(s, opts, errp);
    if (ret < 0) {
        return ret;
    }

    const char *pr_manager = yova_opt_get(opts, "pr-manager");
    if (pr_manager) {
        s->pr_manager = pr_manager_lookup(pr_manager, errp);
        if (!s->pr_manager) {
            return -EINVAL;
        }
        /* Deleting the object must not pull the manager from under the node. */
        object_ref(s->pr_manager);
    }

    s->drop_cache = yova_opt_get_bool(opts, "drop-cache", true);
    s->cache_drop_check = yova_opt_get_bool(opts, "x-check-cache-dropped", false);
    return 0;
}

/* Steps 9 to 17 of opening, on the open descriptor; a failure leaves closing it to the caller. */
static int raw_open_descriptor(BlockDriverState *bs, YovaOpts *opts, bool device, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    struct stat st;
    int ret;

    // O_RDONLY is 0, so a node opened read-only for now skips this. raw_reconfigure_getfd makes
    // the same check when it moves to a writable descriptor.
    if (s->open_flags & O_RDWR) {
        ret = check_hdev_writable(s->fd);
        if (ret < 0) {
            error_setg_errno(errp, -ret, RAW_MSG_NOT_WRITABLE);
            return ret;
        }
    }

    // No permission held and all of them shared needs no lock byte, so opening locks nothing. The
    // first raw_check_perm sees every request as new.
    s->perm = 0;
    s->shared_perm = BLK_PERM_MASK_ALL;

    // Linux AIO works asynchronously only on O_DIRECT descriptors; on others the submission itself
    // may block.
    if (s->native_aio && !(s->open_flags & O_DIRECT)) {
        error_setg(errp, RAW_MSG_NATIVE_NEEDS_DIRECT);
        return -EINVAL;
    }
    // Asked once for this descriptor. Without it, flushes of a native AIO node go to the thread
    // pool.
    s->native_fdsync = s->native_aio && laio_has_fdsync(s->fd);

    s->discard_ok = true;
    s->zero_write_ok = true;

    if (yova_host_os.fstat(s->fd, &st) < 0) {
        ret = -errno;
        error_setg_errno(errp, errno, RAW_MSG_COULD_NOT_STAT);
        return ret;
    }
    if (!device) {
        if (!S_ISREG(st.st_mode)) {
            error_setg(errp, RAW_MSG_NOT_REGULAR, bs->drv->format_name, bs->filename);
            return -EINVAL;
        }
        // The zero-write handler looks at this before it allocates with fallocate, after punching
        // a hole or beyond the end of the file. Devices do not get it.
        s->fallocate_ok = true;
    } else if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error_setg(errp, RAW_MSG_NOT_DEVICE, bs->drv->format_name, bs->filename);
        return -EINVAL;
    }

    if (bs->bl.zoned != BLK_Z_NONE && !(s->open_flags & O_DIRECT)) {
        error_setg(errp, RAW_MSG_ZONED_NEEDS_DIRECT);
        return -EINVAL;
    }

    s->align_requests = raw_needs_alignment(bs);
    // Holds on every path of raw_co_prw_pool: the engines are given the flag, and after a write on
    // a worker the node is flushed.
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    bs->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK;
    if (S_ISREG(st.st_mode)) {
        /* Growing a file yields zeroes. */
        bs->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
    }
    s->thin_provisioned = yova_opt_get_bool(opts, "__fz_thin-provisioned", false);
    return 0;
}

int raw_open_common(BlockDriverState *bs, YDict *options, int bdrv_flags, int open_flags,
                    bool device, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    YovaOpts *opts = yova_opts_create(&raw_runtime_opts, NULL, false, &error_abort);
    const char *filename = NULL;
    int ret;

    // Set before the first way out, so that raw_close after a failed open finds no descriptor to
    // close.
    s->fd = -1;
    if (!yova_opts_absorb_ydict(opts, options, errp)) {
        ret = -EINVAL;
        goto out;
    }
    filename = yova_opt_get(opts, "filename");

    ret = raw_open_options(bs, opts, bdrv_flags, errp);
    if (ret < 0) {
        goto out;
    }

    s->open_flags = open_flags;
    // has_writers is false because no permissions exist yet; a node with automatic read-only
    // therefore starts read-only.
    raw_parse_flags(bdrv_flags, &s->open_flags, false);
    s->fd = yova_open(filename, s->open_flags, errp);
    if (s->fd < 0) {
        // A read-only file system is reported like missing write permission, so callers have one
        // code to handle for both.
        ret = errno == EROFS ? -EACCES : -errno;
        goto out;
    }

    ret = raw_open_descriptor(bs, opts, device, errp);
    if (ret < 0) {
        yova_close(s->fd);
        s->fd = -1;
    }

// Successful opens pass through here too. The file name belongs to opts, so the options are
// deleted last.
out:
    if (ret < 0) {
        raw_release_pr_manager(s);
    }
    // The open descriptor keeps a temporary file alive without its name, and the kernel frees it
    // with the last descriptor. After a failed open this removes the file at once.
    if (filename && (bdrv_flags & BDRV_O_TEMP_FILE)) {
        unlink(filename);
    }
    yova_opts_del(opts);
    return ret;
}

static void raw_parse_filename(const char *filename, YDict *options, Error **)
{
    // "file:disk.img" names the file disk.img; the prefix only selects this driver.
    bdrv_parse_filename_strip_prefix(filename, "file:", options);
}

static int raw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // Tells raw_reconfigure_getfd not to add O_NONBLOCK, which it does for the CD-ROM kind.
    s->kind = HOST_FILE_KIND_FILE;
    return raw_open_common(bs, options, flags, 0, false, errp);
}

void raw_close(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // A node that is already closed, or that never opened, skips this part but still lets go of
    // its reservation manager.
    if (s->fd >= 0) {
        g_free(bs->wps);
        bs->wps = NULL;
        yova_close(s->fd);
        s->fd = -1;
    }
    raw_release_pr_manager(s);
}

/* ---- Worker handlers ---- */

static bool raw_aio_is_write(const HostFileAioData *aiocb)
{
    // An append is an ordinary positional write by the time it gets here, because raw_co_prw has
    // already replaced its offset by the write pointer.
    return aiocb->aio_type & (HOST_AIO_WRITE | HOST_AIO_ZONE_APPEND);
}

static ssize_t handle_aiocb_rw_vector(HostFileAioData *aiocb)
{
    ssize_t len;

    do {
        if (raw_aio_is_write(aiocb)) {
            len = yova_host_os.pwritev(aiocb->aio_fildes, aiocb->io.iov, aiocb->io.niov,
                                       aiocb->aio_offset);
        } else {
            len = yova_host_os.preadv(aiocb->aio_fildes, aiocb->io.iov, aiocb->io.niov,
                                      aiocb->aio_offset);
        }
    } while (len == -1 && errno == EINTR);
    // A short transfer is returned as it is. handle_aiocb_rw then repeats the request through the
    // bounce buffer.
    return len == -1 ? -errno : len;
}

/* Reads or writes buf whole, or up to the end of the file for a read. */
static ssize_t handle_aiocb_rw_linear(HostFileAioData *aiocb, char *buf)
{
    bool write = raw_aio_is_write(aiocb);
    ssize_t offset = 0;

    // Short transfers are continued: if 4096 of 8192 bytes were done, the next call takes the
    // other 4096 behind them. An error replaces the count, so the caller does not learn how much
    // went through before it.
    while ((uint64_t)offset < aiocb->aio_nbytes) {
        size_t rest = aiocb->aio_nbytes - offset;
        off_t pos = aiocb->aio_offset + offset;
        ssize_t len = write ? yova_host_os.pwrite(aiocb->aio_fildes, buf + offset, rest, pos)
                            : yova_host_os.pread(aiocb->aio_fildes, buf + offset, rest, pos);
        if (len == -1 && errno == EINTR) {
            continue;
        }
        // Take a file of 5000 bytes and a read of 8192: the first call returns 5000, the next one
        // at the odd position 5000 fails with EINVAL, and 5000 is returned. handle_aiocb_rw fills
        // the other 3192 bytes with zeroes. Without progress EINVAL stays an error.
        if (len == -1 && errno == EINVAL && (aiocb->bs->open_flags & BDRV_O_CACHE_DIRECT) &&
            !write && offset > 0) {
            /* O_DIRECT reads of a file's unaligned tail fail: what was read is a short read. */
            break;
        }
        if (len == -1) {
            offset = -errno;
            break;
        }
        // The end of the file for a read. For a write it prevents an endless loop, and the short
        // count becomes -EINVAL in handle_aiocb_rw.
        if (len == 0) {
            break;
        }
        offset += len;
    }
    return offset;
}

static ssize_t handle_aiocb_rw_bounce(HostFileAioData *aiocb)
{
    // The request decides the size, so running out of memory fails this one request instead of
    // ending the program.
    char *buf = static_cast<char *>(yova_try_blockalign(aiocb->bs, aiocb->aio_nbytes));
    if (!buf) {
        return -ENOMEM;
    }
    if (raw_aio_is_write(aiocb)) {
        iov_to_buf_full(aiocb->io.iov, aiocb->io.niov, 0, buf, aiocb->aio_nbytes);
    }
    ssize_t nbytes = handle_aiocb_rw_linear(aiocb, buf);
    // Only what was read is copied back; the part beyond the end of the file is zeroed by the
    // caller.
    if (!raw_aio_is_write(aiocb) && nbytes > 0) {
        iov_from_buf_full(aiocb->io.iov, aiocb->io.niov, 0, buf, nbytes);
    }
    yova_vfree(buf);
    return nbytes;
}

// Tries the cheapest way first: one element is transferred in place, several with one vector call,
// and everything else through an aligned bounce buffer. That last way also repeats a vector call
// that came back short, from the start of the request.
static int handle_aiocb_rw(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    ssize_t nbytes = -1;
    bool done = false;

    if (!(aiocb->aio_type & HOST_AIO_MISALIGNED)) {
        if (aiocb->io.niov == 1) {
            nbytes =
                handle_aiocb_rw_linear(aiocb, static_cast<char *>(aiocb->io.iov->iov_base));
            done = true;
        } else if (preadv_present.load(std::memory_order_relaxed)) {
            nbytes = handle_aiocb_rw_vector(aiocb);
            // The host lacks the call, which holds for the whole process: other nodes go straight
            // to the bounce buffer from now on.
            if (nbytes == -ENOSYS) {
                preadv_present.store(false, std::memory_order_relaxed);
            } else {
                // An error is final. A short count is not, since the linear path knows how to
                // continue and how to recognise the end of the file.
                done = (uint64_t)nbytes == aiocb->aio_nbytes || nbytes < 0;
            }
        }
    }
    if (!done) {
        nbytes = handle_aiocb_rw_bounce(aiocb);
    }

    // Cast to unsigned, an error becomes a huge number and cannot equal the length, so errors fall
    // through to the next test.
    if ((uint64_t)nbytes == aiocb->aio_nbytes) {
        return 0;
    }
    if (nbytes < 0) {
        return nbytes;
    }
    // A write that made no more progress has no errno of its own, and it must not pass for
    // success.
    if (raw_aio_is_write(aiocb)) {
        return -EINVAL;
    }
    // The rest lies beyond the end of the file and reads as zeroes. It has to be filled in, as the
    // caller's buffers hold old data there.
    iov_memset(aiocb->io.iov, aiocb->io.niov, nbytes, 0, aiocb->aio_nbytes - nbytes);
    return 0;
}

static int handle_aiocb_flush(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    HostFileState *s = static_cast<HostFileState *>(aiocb->bs->opaque);
    std::atomic_ref<int> flush_errno(s->flush_errno);

    // The latch holds a positive errno and is returned negated. raw_co_flush_uring reads and sets
    // the same word, so a node that falls back from io_uring to the pool keeps its failure.
    int latched = flush_errno.load(std::memory_order_relaxed);
    if (latched) {
        return -latched;
    }
    if (yova_host_os.fdatasync(aiocb->aio_fildes) == -1) {
        int err = errno;
        trace_file_flush_fdatasync_failed(err);
        /*
         * A buffered descriptor may have dropped the dirty pages whose
         * write-back failed: a later fdatasync could succeed over lost
         * data, so every later flush reports the failure. O_DIRECT writes
         * left no such pages behind.
         */
        if (!(s->open_flags & O_DIRECT)) {
            flush_errno.store(err, std::memory_order_relaxed);
        }
        return -err;
    }
    return 0;
}

// Brings the ways in which kernel and drivers say "no such operation" down to one code. Callers
// take -ENOTSUP as a reason to try another way or to switch a capability off, so a code added here
// affects both.
static int translate_err(int err)
{
    if (err == -ENODEV || err == -ENOSYS || err == -EOPNOTSUPP || err == -ENOTTY) {
        err = -ENOTSUP;
    }
    return err;
}

// Repeating the whole range after an interruption gives the same result as one call. EINVAL stays
// apart from -ENOTSUP because it may concern this range alone.
static int do_fallocate(int fd, int mode, off_t offset, off_t len)
{
    int ret;
    do {
        ret = yova_host_os.fallocate(fd, mode, offset, len) == 0 ? 0 : -errno;
    } while (ret == -EINTR);
    trace_file_do_fallocate(fd, mode, offset, len, ret);
    return translate_err(ret);
}

/* A block-device range request ({offset, length}), retried on EINTR. */
static int do_blkdev_range(HostFileAioData *aiocb, unsigned long request)
{
    uint64_t range[2] = {(uint64_t)aiocb->aio_offset, aiocb->aio_nbytes};
    int ret;
    do {
        ret = yova_host_os.ioctl(aiocb->aio_fildes, request, range) == 0 ? 0 : -errno;
    } while (ret == -EINTR);
    return translate_err(ret);
}

/*
 * Whether the range covers whole logical blocks of the device, the only
 * ranges the kernel zeroes; buffered nodes pass any range on.
 */
static bool raw_blkdev_range_aligned(HostFileAioData *aiocb)
{
    // On a device with 4096-byte blocks a range at offset 512 is not aligned, so its -EINVAL
    // becomes -ENOTSUP for this request. If the device does not answer, 512-byte sectors are
    // assumed.
    int block = BDRV_SECTOR_SIZE;
    int logical = 0;
    if (yova_host_os.ioctl(aiocb->aio_fildes, BLKSSZGET, &logical) == 0 && logical > block) {
        block = logical;
    }
    return aiocb->aio_offset % block == 0 && aiocb->aio_nbytes % block == 0;
}

static int handle_aiocb_write_zeroes_block(HostFileAioData *aiocb)
{
    HostFileState *s = static_cast<HostFileState *>(aiocb->bs->opaque);

    // For devices that cannot zero by themselves the kernel writes the zeroes, which is the slow
    // fallback a caller with this flag wants to avoid.
    if (!raw_cap(s->zero_write_ok) || (aiocb->aio_type & HOST_AIO_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    int ret = do_blkdev_range(aiocb, BLKZEROOUT);
    if (ret == -ENOTSUP) {
        raw_cap_clear(s->zero_write_ok);
    } else if (ret == -EINVAL && !raw_blkdev_range_aligned(aiocb)) {
        /* This range only: the block layer writes the zeroes itself. */
        ret = -ENOTSUP;
    }
    return ret;
}

/* The file's length, or -1 when it cannot be told. */
static off_t raw_fd_length(int fd)
{
    struct stat st;
    return yova_host_os.fstat(fd, &st) == 0 ? st.st_size : -1;
}

// A ladder: zero the range, else punch a hole and allocate it again, else just allocate when the
// range lies beyond the end, else -ENOTSUP. A step that is unsupported turns itself off for the
// node, while EINVAL moves on for this request alone.
static int handle_aiocb_write_zeroes(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    HostFileState *s = static_cast<HostFileState *>(aiocb->bs->opaque);
    int fd = aiocb->aio_fildes;
    int ret;

    if (aiocb->aio_type & HOST_AIO_BLKDEV) {
        return handle_aiocb_write_zeroes_block(aiocb);
    }

    if (raw_cap(s->zero_write_ok)) {
        ret = do_fallocate(fd, FALLOC_FL_ZERO_RANGE, aiocb->aio_offset, aiocb->aio_nbytes);
        // Success ends here, and so do real failures such as a full disk, which the other ways
        // would hit as well.
        if (ret != -EINVAL && ret != -ENOTSUP) {
            return ret;
        }
        if (ret == -ENOTSUP) {
            raw_cap_clear(s->zero_write_ok);
        }
    }

    if (raw_cap(s->discard_ok) && raw_cap(s->fallocate_ok)) {
        // The kernel accepts punching only together with KEEP_SIZE, so this cannot lengthen the
        // file; the allocation that follows, without the flag, can.
        ret = do_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, aiocb->aio_offset,
                           aiocb->aio_nbytes);
        if (ret == 0) {
            /* The hole reads as zeroes; allocating it again keeps later writes from failing. */
            ret = do_fallocate(fd, 0, aiocb->aio_offset, aiocb->aio_nbytes);
            if (ret != -ENOTSUP) {
                return ret;
            }
            // The hole is already there, but it is not allocated. The request goes on down the
            // ladder, and at worst the block layer writes the zeroes itself.
            raw_cap_clear(s->fallocate_ok);
        } else if (ret == -EINVAL) {
            if (!punch_hole_warned.exchange(true)) {
                warn_report(RAW_MSG_PUNCH_HOLE_EINVAL);
            }
        } else if (ret == -ENOTSUP) {
            raw_cap_clear(s->discard_ok);
        } else {
            return ret;
        }
    }

    off_t len = raw_fd_length(fd);
    // New space reads as zeroes, so allocating it is enough. With a file of 1 MiB this takes a
    // range from 1 MiB on; one that starts earlier may cover old data and must not end here.
    if (raw_cap(s->fallocate_ok) && len >= 0 && aiocb->aio_offset >= len) {
        ret = do_fallocate(fd, 0, aiocb->aio_offset, aiocb->aio_nbytes);
        if (ret != -ENOTSUP) {
            return ret;
        }
        raw_cap_clear(s->fallocate_ok);
    }
    return -ENOTSUP;
}

static int handle_aiocb_write_zeroes_unmap(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);

    // With permission to unmap, the hole itself is the result and is not allocated again. When the
    // file system refuses it, the same job goes through the normal ladder on this worker thread.
    int ret = do_fallocate(aiocb->aio_fildes, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           aiocb->aio_offset, aiocb->aio_nbytes);
    if (ret == -ENOTSUP || ret == -EINVAL || ret == -EBUSY) {
        return handle_aiocb_write_zeroes(aiocb);
    }
    return ret;
}

static int handle_aiocb_discard(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    HostFileState *s = static_cast<HostFileState *>(aiocb->bs->opaque);

    if (!raw_cap(s->discard_ok)) {
        return -ENOTSUP;
    }
    int ret;
    if (aiocb->aio_type & HOST_AIO_BLKDEV) {
        ret = do_blkdev_range(aiocb, BLKDISCARD);
    } else {
        ret = do_fallocate(aiocb->aio_fildes, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           aiocb->aio_offset, aiocb->aio_nbytes);
    }
    // Only this code turns discards off for the node. The zero-write ladder reads the same word,
    // so it stops punching holes then too.
    if (ret == -ENOTSUP) {
        raw_cap_clear(s->discard_ok);
    }
    return ret;
}

static int handle_aiocb_copy_range(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    uint64_t bytes = aiocb->aio_nbytes;
    loff_t in_off = aiocb->aio_offset;
    loff_t out_off = aiocb->copy_range.aio_offset2;

    // The kernel moves both offsets on by what it copied, so only the count is kept here: if 4 of
    // 10 MiB were done, the next call asks for 6.
    while (bytes) {
        ssize_t ret = yova_host_os.copy_file_range(
            aiocb->aio_fildes, &in_off, aiocb->copy_range.aio_fd2, &out_off, bytes, 0);
        trace_file_copy_file_range(aiocb->bs, aiocb->aio_fildes, in_off,
                                   aiocb->copy_range.aio_fd2, out_off, bytes, 0, ret);
        if (ret == 0) {
            /* No progress: the caller falls back to copying through buffers. */
            return -ENOSPC;
        }
        if (ret < 0) {
            switch (errno) {
            case ENOSYS:
                return -ENOTSUP;
            case EINTR:
                // Goes back to the loop with the count and the offsets unchanged.
                continue;
            default:
                return -errno;
            }
        }
        bytes -= ret;
    }
    return 0;
}

/* Zeroes the first block of a file that was empty, so alignment probing finds it allocated. */
static void allocate_first_block(int fd, size_t max_size)
{
    // A smaller block for small files, so that the write stays inside them: a file of 2048 bytes
    // gets 512 bytes, one of 1 MiB gets 4096. Reads of a hole can succeed at any alignment, which
    // would mislead raw_probe_alignment. The result is not reported, as the file is valid without
    // this block.
    size_t write_size = max_size < 4096 ? 512 : 4096;
    size_t max_align = MAX((size_t)4096, (size_t)yova_real_host_page_size());
    void *buf = yova_memalign(max_align, write_size);
    memset(buf, 0, write_size);
    ssize_t n;
    do {
        n = yova_host_os.pwrite(fd, buf, write_size, 0);
    } while (n == -1 && errno == EINTR);
    yova_vfree(buf);
}

static int raw_truncate_full(HostFileAioData *aiocb, int64_t current_length, Error **errp)
{
    int fd = aiocb->aio_fildes;
    int64_t offset = aiocb->aio_offset;

    // The length is set first, and the loop below writes the added part with real zeroes, so every
    // block of it is allocated.
    if (yova_host_os.ftruncate(fd, offset) != 0) {
        int ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_COULD_NOT_RESIZE);
        return ret;
    }
    if (yova_host_os.lseek(fd, current_length, SEEK_SET) < 0) {
        int ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_SEEK_OLD_END);
        return ret;
    }
    char *buf = static_cast<char *>(yova_try_blockalign(aiocb->bs, PREALLOC_BUF_SIZE));
    if (!buf) {
        error_setg_errno(errp, ENOMEM, RAW_MSG_WRITE_ZEROS);
        return -ENOMEM;
    }
    memset(buf, 0, PREALLOC_BUF_SIZE);
    int64_t pos = current_length;
    int ret = 0;
    while (pos < offset) {
        // Growing by 100000 bytes takes a write of 65536 and one of 34464. A short write moves pos
        // by what was written, and the rest follows in the next round.
        size_t chunk = MIN(offset - pos, (int64_t)PREALLOC_BUF_SIZE);
        ssize_t n = yova_host_os.pwrite(fd, buf, chunk, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ret = -errno;
            error_setg_errno(errp, -ret, RAW_MSG_WRITE_ZEROS);
            break;
        }
        pos += n;
    }
    yova_vfree(buf);
    // Makes errors that show up only at write-back, such as missing space, appear while the caller
    // can still put the old length back.
    if (ret == 0 && yova_host_os.fsync(fd) < 0) {
        ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_FLUSH_FILE);
    }
    return ret;
}

static int handle_aiocb_truncate(void *opaque)
{
    HostFileAioData *aiocb = static_cast<HostFileAioData *>(opaque);
    int fd = aiocb->aio_fildes;
    int64_t offset = aiocb->aio_offset;
    PreallocMode prealloc = aiocb->truncate.prealloc;
    Error **errp = aiocb->truncate.errp;
    struct stat st;
    int ret = 0;

    if (yova_host_os.fstat(fd, &st) < 0) {
        ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_COULD_NOT_STAT);
        return ret;
    }
    int64_t current_length = st.st_size;
    // Preallocation needs new space. An unchanged length passes, and then nothing is allocated.
    if (current_length > offset && prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, RAW_MSG_PREALLOC_SHRINK);
        return -ENOTSUP;
    }

    switch (prealloc) {
    case PREALLOC_MODE_FALLOC:
        // posix_fallocate refuses a length of 0 with an error, so an unchanged size must not reach
        // it.
        if (offset != current_length) {
            int err = yova_host_os.posix_fallocate(fd, current_length, offset - current_length);
            // This call returns the error number and does not set errno.
            if (err) {
                ret = -err;
                error_setg_errno(errp, err, RAW_MSG_COULD_NOT_PREALLOCATE);
            } else if (current_length == 0) {
                allocate_first_block(fd, offset);
            }
        }
        break;
    case PREALLOC_MODE_FULL:
        ret = raw_truncate_full(aiocb, current_length, errp);
        break;
    case PREALLOC_MODE_OFF:
        if (yova_host_os.ftruncate(fd, offset) != 0) {
            ret = -errno;
            error_setg_errno(errp, -ret, RAW_MSG_COULD_NOT_RESIZE);
        } else if (current_length == 0 && offset > current_length) {
            allocate_first_block(fd, offset);
        }
        // Returns past the restoring step below: a failed ftruncate has left the length as it was.
        return ret;
    default:
        error_setg(errp, RAW_MSG_UNSUPPORTED_PREALLOC,
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }

    // A preallocation that failed part-way may have lengthened the file. The old length is put
    // back, and ret still carries the first failure.
    if (ret && yova_host_os.ftruncate(fd, current_length) < 0) {
        error_report(RAW_MSG_RESTORE_LENGTH, strerror(errno));
    }
    return ret;
}

/* ---- Request path ---- */

/* Whether every element meets the node's direct-I/O alignment. */
static bool raw_yiov_is_aligned(BlockDriverState *bs, YOVAIOVector *yiov)
{
    // The lower bound of 1 keeps limits that are not set from dividing by zero.
    size_t mem = MAX(bs->bl.min_mem_alignment, (size_t)1);
    size_t len = MAX(bs->bl.request_alignment, 1u);

    for (int i = 0; i < yiov->niov; i++) {
        // Each element counts by itself: two of 512 bytes do not pass an alignment of 1024,
        // although their sum does, because the kernel checks the elements one by one.
        if ((uintptr_t)yiov->iov[i].iov_base % mem || yiov->iov[i].iov_len % len) {
            return false;
        }
    }
    return true;
}

/*
 * Whether the current event loop has the engine the node asks for, creating
 * it on first use. A node whose engine cannot be set up says why once and
 * uses the thread pool from then on.
 */
static bool raw_engine_ready(BlockDriverState *bs, bool uring)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    // The loop this coroutine runs in, which owns the engine that will complete the request.
    AioContext *ctx = yova_get_current_aio_context();
    Error *local_err = NULL;

    bool ready = uring ? aio_setup_linux_io_uring(ctx, &local_err) != NULL
                       : aio_setup_linux_aio(ctx, &local_err) != NULL;
    if (!ready) {
        error_reportf_err(local_err, "%s",
                          uring ? RAW_MSG_URING_FALLBACK : RAW_MSG_LAIO_FALLBACK);
        // Turns off just the engine that failed. The next request no longer asks for it, so the
        // message is not repeated.
        raw_cap_clear(uring ? s->uring_aio : s->native_aio);
    }
    return ready;
}

/* The engine that takes the node's requests in this event loop: 1 io_uring, 2 Linux AIO, 0 none. */
static int raw_engine(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // Opening sets at most one of the two words, so the order does not choose between engines. A
    // word that raw_engine_ready has just cleared leads on to the pool.
    if (raw_cap(s->uring_aio) && raw_engine_ready(bs, true)) {
        return 1;
    }
    if (raw_cap(s->native_aio) && raw_engine_ready(bs, false)) {
        return 2;
    }
    return 0;
}

/*
 * One read or write through the node's engine, or on a worker; the engines
 * carry forced unit access themselves, the pool path flushes before the
 * request completes.
 */
static int raw_co_prw_pool(BlockDriverState *bs, int64_t offset, uint64_t bytes,
                           YOVAIOVector *yiov, int type, BdrvRequestFlags flags)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    /*
     * The kernel takes at most IOV_MAX elements in one call on every path
     * (preadv, Linux AIO, io_uring); a longer vector goes through the
     * pool's bounce buffer as one linear transfer, like a misaligned one.
     */
    if (yiov->niov > IOV_MAX || (s->align_requests && !raw_yiov_is_aligned(bs, yiov))) {
        // This skips the engines as well: they would pass the vector to the kernel as it is, and
        // the handler's bounce buffer exists only on the pool path.
        type |= HOST_AIO_MISALIGNED;
    } else {
        switch (raw_engine(bs)) {
        case 1:
            return luring_co_submit(bs, s->fd, offset, yiov, type, flags);
        case 2:
            return laio_co_submit(s->fd, offset, yiov, type, flags, s->aio_batch_limit);
        }
    }

    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = type;
    acb.aio_fildes = s->fd;
    acb.aio_offset = offset;
    acb.aio_nbytes = bytes;
    acb.io.iov = yiov->iov;
    acb.io.niov = yiov->niov;
    trace_file_paio_submit(&acb, bs, offset, bytes, type);
    int ret = raw_thread_pool_submit(handle_aiocb_rw, &acb);
    // The worker wrote without any durability, so the whole node is flushed before the write
    // counts as done. If the flush fails, the write fails.
    if (ret == 0 && (flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
        return bdrv_co_flush(bs);
    }
    return ret;
}

/* After a zoned write: its zone's write pointer moves on, or is read again after a failure. */
static void raw_zone_write_done(BlockDriverState *bs, int64_t *offset_ptr, uint64_t bytes,
                                int type, int ret)
{
    // Runs under the cache's colock, which raw_co_prw took before it chose the position.
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    uint64_t *wp = &bs->wps->wp[*offset_ptr / bs->bl.zone_size];

    if (ret == 0) {
        if (!(*wp & ZONE_WP_CONVENTIONAL)) {
            // Hands the position back to the caller. It is the one raw_co_prw wrote to, since the
            // pointer cannot have moved under the lock.
            if (type & HOST_AIO_ZONE_APPEND) {
                *offset_ptr = *wp;
            }
            // Writing 4096 bytes at the empty zone's start 268435456 moves the pointer to
            // 268439552. It only ever moves forward here.
            if (*offset_ptr + bytes > *wp) {
                *wp = *offset_ptr + bytes;
            }
        }
    } else if (get_zones_wp(bs, s->fd, ROUND_DOWN(*offset_ptr, (int64_t)bs->bl.zone_size), 1,
                            false) < 0) {
        // After a failure part of the data may have reached the zone, so the device is asked for
        // its pointer. If that fails too, the old value stays and the request still reports its
        // own error.
        error_report(RAW_MSG_UPDATE_WP_FAILED);
    }
}

int raw_co_prw(BlockDriverState *bs, int64_t *offset_ptr, uint64_t bytes, YOVAIOVector *yiov,
               int type, BdrvRequestFlags flags)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    if (s->fd < 0) {
        return -EIO;
    }
    assert(yiov->size == bytes);
    // Reads do not depend on the write pointer, so they do not take the lock and may run beside a
    // zoned write.
    bool zoned_write = bs->bl.zoned != BLK_Z_NONE && bs->wps &&
                       (type & (HOST_AIO_WRITE | HOST_AIO_ZONE_APPEND));
    if (!zoned_write) {
        return raw_co_prw_pool(bs, *offset_ptr, bytes, yiov, type, flags);
    }

    /* The pointer must not move between choosing the position and the write. */
    yova_co_mutex_lock(&bs->wps->colock);
    // The caller names the zone and learns the position: with the zone's start 268435456 and a
    // pointer at 268439552, the data goes to 268439552, and that is what *offset_ptr holds
    // afterwards.
    if (type & HOST_AIO_ZONE_APPEND) {
        *offset_ptr = bs->wps->wp[*offset_ptr / bs->bl.zone_size];
    }
    int ret = raw_co_prw_pool(bs, *offset_ptr, bytes, yiov, type, flags);
    raw_zone_write_done(bs, offset_ptr, bytes, type, ret);
    yova_co_mutex_unlock(&bs->wps->colock);
    return ret;
}

int raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                  BdrvRequestFlags flags)
{
    // Points to the local parameter, so a position changed by raw_co_prw would not reach the
    // caller. That matters for appends only, which do not come this way.
    return raw_co_prw(bs, &offset, bytes, yiov, HOST_AIO_READ, flags);
}

int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags)
{
    return raw_co_prw(bs, &offset, bytes, yiov, HOST_AIO_WRITE, flags);
}

/*
 * A flush through io_uring keeps the pool path's latch: the kernel reports
 * a write-back error to an open file once, so on a buffered descriptor a
 * later flush would succeed over data that was lost.
 */
static int raw_co_flush_uring(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    std::atomic_ref<int> flush_errno(s->flush_errno);

    int latched = flush_errno.load(std::memory_order_relaxed);
    if (latched) {
        return -latched;
    }
    // Stored as a positive errno below, the form in which both flush paths read the latch.
    int ret = luring_co_submit(bs, s->fd, 0, NULL, HOST_AIO_FLUSH, 0);
    if (ret < 0 && !(s->open_flags & O_DIRECT)) {
        flush_errno.store(-ret, std::memory_order_relaxed);
    }
    return ret;
}

int raw_co_flush_to_disk(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    if (s->fd < 0) {
        return -EIO;
    }
    if (raw_cap(s->uring_aio) && raw_engine_ready(bs, true)) {
        return raw_co_flush_uring(bs);
    }
    // This path needs no latch: aio=native is accepted at opening only together with O_DIRECT, and
    // failures are latched for buffered descriptors only.
    if (raw_cap(s->native_fdsync) && raw_cap(s->native_aio) && raw_engine_ready(bs, false)) {
        return laio_co_submit(s->fd, 0, NULL, HOST_AIO_FLUSH, 0, 0);
    }
    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_FLUSH;
    acb.aio_fildes = s->fd;
    return raw_thread_pool_submit(handle_aiocb_flush, &acb);
}

int raw_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         BdrvRequestFlags flags, bool blkdev)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    /*
     * Zeroing beyond the end of the file changes its length in the host:
     * no other request may run past the current end meanwhile, or it
     * could see (or write into) a length about to change.
     */
    if (offset + bytes > bs->total_sectors * (int64_t)BDRV_SECTOR_SIZE) {
        // The block layer has already registered this write, and the asserts make sure that the
        // registered range covers the one being zeroed, possibly after widening.
        BdrvTrackedRequest *req = bdrv_co_get_self_request(bs);
        assert(req);
        assert(req->type == BDRV_TRACKED_WRITE);
        assert(req->offset <= offset);
        assert(req->offset + req->bytes >= offset + bytes);
        // Stretches the registered range to the largest possible length. Any request at or after
        // its start now overlaps it, and marking it serialising keeps such requests apart from it.
        req->bytes = BDRV_MAX_LENGTH - req->offset;
        bdrv_check_request(req->offset, req->bytes, &error_abort);
        bdrv_make_request_serialising(req, bs->bl.request_alignment);
    }

    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_WRITE_ZEROES;
    acb.aio_fildes = s->fd;
    acb.aio_offset = offset;
    acb.aio_nbytes = bytes;
    if (blkdev) {
        acb.aio_type |= HOST_AIO_BLKDEV;
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        acb.aio_type |= HOST_AIO_NO_FALLBACK;
    }
    // Selects the handler that leaves a hole. That one passes the same job on when punching fails,
    // so the flags set above must already be in place.
    if (flags & BDRV_REQ_ALLOW_UNMAP) {
        acb.aio_type |= HOST_AIO_DISCARD;
        return raw_thread_pool_submit(handle_aiocb_write_zeroes_unmap, &acb);
    }
    return raw_thread_pool_submit(handle_aiocb_write_zeroes, &acb);
}

static int raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    return raw_do_pwrite_zeroes(bs, offset, bytes, flags, false);
}

int raw_do_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes, bool blkdev)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_DISCARD | (blkdev ? HOST_AIO_BLKDEV : 0);
    acb.aio_fildes = s->fd;
    acb.aio_offset = offset;
    acb.aio_nbytes = bytes;
    int ret = raw_thread_pool_submit(handle_aiocb_discard, &acb);
    // Counted here in the coroutine after the worker is done, so the counters need no atomic
    // access. Every nonzero result counts as failed, -ENOTSUP included; the byte count adds the
    // requested length.
    if (ret) {
        s->discard_failed_count++;
    } else {
        s->discard_ok_count++;
        s->discard_ok_bytes += bytes;
    }
    return ret;
}

static int raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return raw_do_pdiscard(bs, offset, bytes, false);
}

int raw_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                         BdrvChild *dst, int64_t dst_offset, int64_t bytes, BdrvRequestFlags,
                         BdrvRequestFlags)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    assert(dst->bs == bs);
    // Comparing the slot proves that the source's driver record uses this core too. Only then may
    // its opaque pointer be read as a HostFileState.
    if (src->bs->drv->bdrv_co_copy_range_to != raw_co_copy_range_to) {
        return -ENOTSUP;
    }
    HostFileState *src_s = static_cast<HostFileState *>(src->bs->opaque);
    if (src_s->fd < 0 || s->fd < 0) {
        return -EIO;
    }
    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_COPY_RANGE;
    // The source takes the job's main descriptor and offset, the destination the copy_range part
    // of the union.
    acb.aio_fildes = src_s->fd;
    acb.aio_offset = src_offset;
    acb.aio_nbytes = bytes;
    acb.copy_range.aio_fd2 = s->fd;
    acb.copy_range.aio_offset2 = dst_offset;
    return raw_thread_pool_submit(handle_aiocb_copy_range, &acb);
}

int raw_co_copy_range_from(BlockDriverState *, BdrvChild *src, int64_t src_offset,
                           BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                           BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    // The source side does nothing itself and passes the request on to the destination, whose
    // driver decides whether it can copy from this source.
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags,
                                 write_flags);
}

/* ---- Block status ---- */

int raw_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset, int64_t bytes,
                        int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    uint32_t align = bs->bl.request_alignment;
    // Both answers carry the offset flag, because guest offsets and file offsets are the same in
    // this driver.
    const int data = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    const int zero = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;

    // Rounding at the end relies on this: a multiple of align that is rounded up from at most
    // bytes cannot exceed bytes.
    assert(offset % align == 0 && bytes % align == 0);
    if (s->fd < 0) {
        return -EIO;
    }
    *pnum = bytes;
    *map = offset;
    *file = bs;
    // The caller did not ask about zeroes, so the whole range is called data without querying the
    // file system.
    if (!(mode & BDRV_BLOCK_ZERO)) {
        return data;
    }

    // Finds the first data at or after offset. At offset itself the range starts with data;
    // further on, it starts with a hole.
    off_t pos = yova_host_os.lseek(s->fd, offset, SEEK_DATA);
    if (pos < 0) {
        /* ENXIO: a trailing hole, or beyond the end; anything else tells nothing. */
        return errno == ENXIO ? zero : data;
    }
    // An answer that contradicts the request is not trusted. Data is the careful reply, as it
    // makes the caller read the range.
    if (pos < offset) {
        return data;
    }
    // With offset 0, bytes 1 MiB and data from 262144 on, the first 262144 bytes are reported as
    // zero and the caller asks again for the rest.
    if (pos > offset) {
        *pnum = MIN(bytes, pos - offset);
        return zero;
    }
    off_t hole = yova_host_os.lseek(s->fd, offset, SEEK_HOLE);
    // Covers a failed call as well as a hole at offset itself, which can appear when the file
    // changes between the two calls. The whole range is then called data.
    if (hole <= offset) {
        return data;
    }
    *pnum = MIN(bytes, hole - offset);
    /* A hole boundary inside an aligned block: the block holds data. */
    *pnum = ROUND_UP(*pnum, (int64_t)align);
    return data;
}

/* ---- Length, size, resizing ---- */

int64_t raw_co_getlength(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    if (s->fd < 0) {
        return -EIO;
    }
    // Seeking also gives the size of block devices, for which fstat reports 0. Moving the file
    // position disturbs no request, as reads and writes name their own positions.
    off_t len = yova_host_os.lseek(s->fd, 0, SEEK_END);
    return len < 0 ? -errno : len;
}

int64_t raw_co_get_allocated_file_size(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    struct stat st;

    if (yova_host_os.fstat(s->fd, &st) < 0) {
        return -errno;
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size: a sparse file of
    // 1 GiB with 8 blocks gives 4096.
    return (int64_t)st.st_blocks * 512;
}

// Takes the descriptor by itself, since creation has no node and passes a null bs. The worker
// fills errp while the submitting coroutine waits.
static int raw_regular_truncate(BlockDriverState *bs, int fd, int64_t offset,
                                PreallocMode prealloc, Error **errp)
{
    HostFileAioData acb = {};
    acb.bs = bs;
    acb.aio_type = HOST_AIO_TRUNCATE;
    acb.aio_fildes = fd;
    acb.aio_offset = offset;
    acb.truncate.prealloc = prealloc;
    acb.truncate.errp = errp;
    return raw_thread_pool_submit(handle_aiocb_truncate, &acb);
}

/*
 * Resizes a logical volume with "lvresize": 1 when the device is not one
 * ("lvdisplay" cannot run or says no), else 0 or a negative errno.
 */
static int raw_lvresize(BlockDriverState *bs, int64_t offset, Error **errp)
{
    /* The device name follows fixed options: it must not read as one. */
    if (bs->filename[0] == '-') {
        error_setg(errp, RAW_MSG_BAD_DEVICE_NAME, bs->filename);
        return -EINVAL;
    }
    const char *display[] = {"lvdisplay", bs->filename, NULL};
    Error *local_err = NULL;
    // Run only to find out whether the device is a logical volume. Its output is not needed, and
    // an error merely means "no".
    int status = yova_host_os.run_program(display, NULL, &local_err);
    if (status == -1 || !yova_host_wait_status_check(status, NULL)) {
        error_free(local_err);
        // Positive, so raw_co_truncate can tell "not a volume, go on" from success and failure.
        return 1;
    }

    // The suffix makes the unit bytes, for example 1073741824B for 1 GiB. -f below keeps the
    // program from asking for confirmation when it shrinks a volume.
    g_autofree char *size = g_strdup_printf("%" PRId64 "B", offset);
    const char *resize[] = {"lvresize", "-f", "-L", size, bs->filename, NULL};
    g_autofree char *err_out = NULL;
    status = yova_host_os.run_program(resize, &err_out, &local_err);
    // The program could not be started, so there is no output to show. The other failure below
    // adds what it wrote.
    if (status == -1) {
        error_setg(errp, RAW_MSG_LVRESIZE_START, error_get_pretty(local_err));
        error_free(local_err);
        return -EINVAL;
    }
    if (!yova_host_wait_status_check(status, &local_err)) {
        error_setg(errp, RAW_MSG_LVRESIZE_FAILED, error_get_pretty(local_err),
                   err_out ? err_out : "");
        error_free(local_err);
        return -EINVAL;
    }
    return 0;
}

int raw_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                    BdrvRequestFlags, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    struct stat st;

    if (yova_host_os.fstat(s->fd, &st) < 0) {
        int ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_FSTAT_FAILED);
        return ret;
    }
    // Regular files are the only kind that can be preallocated; everything after this concerns
    // devices.
    if (S_ISREG(st.st_mode)) {
        return raw_regular_truncate(bs, s->fd, offset, prealloc, errp);
    }
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, RAW_MSG_PREALLOC_NON_REGULAR,
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error_setg(errp, RAW_MSG_RESIZE_UNSUPPORTED);
        return -ENOTSUP;
    }

    int64_t cur_length = raw_co_getlength(bs);
    if (S_ISBLK(st.st_mode) && offset > 0) {
        int ret = raw_lvresize(bs, offset, errp);
        // A volume ends here, resized or failed. A plain device goes on to the checks for a fixed
        // size.
        if (ret <= 0) {
            return ret;
        }
    }
    // For a device of 1 GiB, an exact request for 512 MiB fails with -ENOTSUP. An inexact one
    // succeeds and leaves the device as it is, and an inexact request for 2 GiB fails with -EINVAL
    // below.
    if (exact && offset != cur_length) {
        error_setg(errp, RAW_MSG_CANNOT_RESIZE_DEVICE);
        return -ENOTSUP;
    }
    if (offset > cur_length) {
        error_setg(errp, RAW_MSG_CANNOT_GROW_DEVICE);
        return -EINVAL;
    }
    return 0;
}

/* ---- Creation and deletion ---- */

static void raw_set_nocow(int fd)
{
    int attr;
    // File systems without such flags fail here and are left alone. The option is a wish, so no
    // failure is reported.
    if (yova_host_os.ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0) {
        attr |= FS_NOCOW_FL;
        yova_host_os.ioctl(fd, FS_IOC_SETFLAGS, &attr);
    }
}

static void raw_set_extent_size_hint(int fd, uint64_t hint, bool given)
{
    struct fsxattr attr;
    // Reads the present attributes first, so that the others are written back unchanged.
    int ret = yova_host_os.ioctl(fd, FS_IOC_FSGETXATTR, &attr);
    if (ret == 0) {
        attr.fsx_xflags |= FS_XFLAG_EXTSIZE;
        attr.fsx_extsize = hint;
        ret = yova_host_os.ioctl(fd, FS_IOC_FSSETXATTR, &attr);
    }
    // The default hint is tried on every file system and many do not know it, so only a nonzero
    // hint that the user gave is worth a warning.
    if (ret != 0 && given && hint) {
        warn_report(RAW_MSG_SET_HINT_FAILED, strerror(errno));
    }
}

/* Steps 3 to 7 of creation, on the locked descriptor. */
static int raw_create_locked(BlockdevCreateOptionsFile *file_opts, int fd, uint64_t hint,
                             Error **errp)
{
    // Emptying comes after the locks were taken and tested, so an image in use elsewhere keeps its
    // content. It also comes before the no-copy-on-write flag, which btrfs honours only on files
    // without data.
    int ret = raw_regular_truncate(NULL, fd, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        return ret;
    }
    if (file_opts->nocow) {
        raw_set_nocow(fd);
    }
    raw_set_extent_size_hint(fd, hint, file_opts->has_extent_size_hint);
    // The final size comes last, so that the space is allocated with the flag and the hint already
    // in force.
    return raw_regular_truncate(NULL, fd, file_opts->size, file_opts->preallocation, errp);
}

static int raw_co_create(BlockdevCreateOptions *options, Error **errp)
{
    ERRP_GUARD();
    BlockdevCreateOptionsFile *file_opts = &options->u.file;
    assert(options->driver == BLOCKDEV_DRIVER_FILE);

    // Members without their "has" flag have no meaning, so defaults are filled in and the code
    // below reads them without asking again.
    if (!file_opts->has_nocow) {
        file_opts->nocow = false;
    }
    if (!file_opts->has_preallocation) {
        file_opts->preallocation = PREALLOC_MODE_OFF;
    }
    /* No node can be longer: a larger file could never be opened as a whole. */
    if (file_opts->size > (uint64_t)BDRV_MAX_LENGTH) {
        error_setg(errp, CREATE_MSG_SIZE_ABOVE_MAX, file_opts->size, "file",
                   (uint64_t)BDRV_MAX_LENGTH);
        return -EFBIG;
    }
    uint64_t hint = file_opts->has_extent_size_hint ? file_opts->extent_size_hint : 1048576;
    // The kernel's field for the hint has 32 bits, and a larger value would be cut off silently.
    if (hint > 0xffffffffULL) {
        error_setg(errp, RAW_MSG_HINT_TOO_LARGE);
        return -EINVAL;
    }

    int fd = yova_create(file_opts->filename, O_RDWR, 0644, errp);
    if (fd < 0) {
        return -errno;
    }

    /* Write and resize need to be unshared by nobody else; this file is ours while it is made. */
    uint64_t perm = BLK_PERM_WRITE | BLK_PERM_RESIZE;
    // Others may do anything but resize. Its complement therefore asks for one lock byte, the
    // resize one of the not-shared range.
    uint64_t shared = BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE;
    // There is no node state, so held locks are not recorded. If locking stops half-way, no unlock
    // follows: closing fd below gives up what was taken.
    int ret = raw_apply_lock_bytes(NULL, fd, perm, ~shared, false, errp);
    if (ret == 0) {
        ret = raw_check_lock_bytes(fd, perm, shared, errp);
        // The file exists at this point but was not changed: the hint is added and the locks are
        // released without truncating.
        if (ret < 0) {
            error_append_hint(errp, RAW_HINT_OTHER_PROCESS, file_opts->filename);
        } else {
            ret = raw_create_locked(file_opts, fd, hint, errp);
        }
        Error *local_err = NULL;
        raw_apply_lock_bytes(NULL, fd, 0, 0, true, &local_err);
        if (local_err) {
            warn_report_err(local_err);
        }
    }

    // Closing can report a write error for the first time, so it counts, but it does not replace
    // an earlier failure.
    if (yova_close(fd) != 0 && ret == 0) {
        ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_CLOSE_NEW_FILE);
    }
    return ret;
}

static int raw_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    BlockdevCreateOptions options = {};
    Error *local_err = NULL;

    strstart(filename, "file:", &filename);
    options.driver = BLOCKDEV_DRIVER_FILE;
    BlockdevCreateOptionsFile *file = &options.u.file;
    // The name is only borrowed from the caller; the options live on this stack and do not free
    // it.
    file->filename = const_cast<char *>(filename);
    // Nodes are measured in whole sectors, so a size of 1000 becomes 1024. Without the option the
    // size is 0.
    file->size = ROUND_UP(yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0), BDRV_SECTOR_SIZE);
    // Looked up before the "_del" call takes the option out. As it is then known to be present,
    // the default of -1 is not used.
    file->has_extent_size_hint = yova_opt_get(opts, "extent_size_hint") != NULL;
    if (file->has_extent_size_hint) {
        file->extent_size_hint = yova_opt_get_size_del(opts, "extent_size_hint", -1);
    }
    file->has_nocow = true;
    file->nocow = yova_opt_get_bool(opts, "nocow", false);
    file->has_preallocation = true;
    g_autofree char *prealloc = yova_opt_get_del(opts, BLOCK_OPT_PREALLOC);
    // A missing option leaves prealloc null and gives the mode "off". The text is kept until the
    // function ends, because the error message needs it.
    file->preallocation = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, prealloc,
                                                        PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_free(local_err);
        error_setg(errp, RAW_MSG_INVALID_VALUE, prealloc);
        return -EINVAL;
    }
    return raw_co_create(&options, errp);
}

static int raw_co_delete_file(BlockDriverState *bs, Error **errp)
{
    struct stat st;

    // Device nodes and directories are refused, so deleting an image cannot remove them. A failed
    // stat gets the same answer.
    if (stat(bs->filename, &st) < 0 || !S_ISREG(st.st_mode)) {
        error_setg_errno(errp, ENOENT, RAW_MSG_NOT_REGULAR_DELETE, bs->filename);
        return -ENOENT;
    }
    if (unlink(bs->filename) < 0) {
        int ret = -errno;
        error_setg_errno(errp, -ret, RAW_MSG_DELETE_FAILED, bs->filename);
        return ret;
    }
    return 0;
}

/* ---- Cache invalidation ---- */

/* Fails when any page of the file is still in the page cache. */
static void check_cache_dropped(BlockDriverState *bs, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    size_t page_size = yova_real_host_page_size();
    // If the length cannot be told this is -1, so the loop does not run and nothing is reported.
    off_t end = raw_fd_length(s->fd);
    unsigned char *vec = NULL;

    for (off_t offset = 0; offset < end; offset += CACHE_CHECK_WINDOW) {
        size_t length = MIN(end - offset, CACHE_CHECK_WINDOW);
        // PROT_NONE, because the mapping is only looked up and never read: touching a page would
        // bring it into the very cache being checked.
        void *window = yova_host_os.mmap(NULL, length, PROT_NONE, MAP_PRIVATE, s->fd, offset);
        if (window == MAP_FAILED) {
            error_setg_errno(errp, errno, RAW_MSG_MMAP_FAILED);
            break;
        }
        // One byte per page, a partial last page included: 10000 bytes with pages of 4096 need 3.
        // The buffer is kept from window to window.
        size_t pages = DIV_ROUND_UP(length, page_size);
        vec = static_cast<unsigned char *>(g_realloc(vec, pages));
        int ret = yova_host_os.mincore(window, length, vec);
        // Saved before munmap, which may change errno.
        int err = errno;
        yova_host_os.munmap(window, length);
        if (ret < 0) {
            error_setg_errno(errp, err, RAW_MSG_MINCORE_FAILED);
            break;
        }
        bool resident = false;
        for (size_t i = 0; i < pages; i++) {
            // The lowest bit says whether the page is in memory; the other bits have no defined
            // meaning.
            resident |= vec[i] & 1;
        }
        if (resident) {
            error_setg(errp, RAW_MSG_CACHE_IN_USE);
            break;
        }
    }
    g_free(vec);
}

void raw_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    if (s->fd < 0) {
        error_setg_errno(errp, EIO, RAW_MSG_FD_NOT_OPEN);
        return;
    }
    // O_DIRECT transfers do not go through the page cache, so there is nothing to drop.
    if (!s->drop_cache || (s->open_flags & O_DIRECT)) {
        return;
    }
    // The advice below does not drop dirty pages, so they must be written back first.
    int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, RAW_MSG_FLUSH_FAILED);
        return;
    }
    // A length of 0 means up to the end of the file. The call returns the error number and does
    // not set errno.
    ret = yova_host_os.posix_fadvise(s->fd, 0, 0, POSIX_FADV_DONTNEED);
    if (ret != 0) {
        error_setg_errno(errp, ret, RAW_MSG_FADVISE_FAILED);
        return;
    }
    // The advice need not be followed, for instance while another process has the pages mapped;
    // this option finds that out.
    if (s->cache_drop_check) {
        check_cache_dropped(bs, errp);
    }
}

/* ---- Permissions ---- */

/*
 * The descriptor flags (a reopen's or the node's) and perm ask for: fd
 * itself when its flags already fit, a duplicate when only flags fcntl
 * can change differ, else a new descriptor; -1 with the error.
 */
static int raw_reconfigure_getfd(BlockDriverState *bs, int flags, int *open_flags,
                                 uint64_t perm, bool force, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    const int fcntl_flags = O_APPEND | O_NONBLOCK | O_NOATIME;
    // Decides the access mode of a node with automatic read-only: any of these permissions asks
    // for O_RDWR, and without them it goes back to O_RDONLY.
    bool has_writers = perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
    int fd = -1;

    *open_flags = s->kind == HOST_FILE_KIND_CDROM ? O_NONBLOCK : 0;
    raw_parse_flags(flags, open_flags, has_writers);

    if (!force) {
        // Returns the node's own descriptor. Callers recognise that by comparing, and must not
        // close it.
        if (*open_flags == s->open_flags) {
            return s->fd;
        }
        // Going from read-only to read-write changes the access mode, which fcntl cannot do, so
        // that needs a new open. A difference in O_NONBLOCK alone is settled on a duplicate.
        if ((*open_flags & ~fcntl_flags) == (s->open_flags & ~fcntl_flags)) {
            fd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0 && fcntl(fd, F_SETFL, *open_flags) == -1) {
                yova_close(fd);
                fd = -1;
            }
        }
    }
    // Either a duplicate was not possible or making it failed; opening by name serves both cases.
    if (fd == -1) {
        fd = yova_open(bs->filename, *open_flags, errp);
        if (fd == -1) {
            return -1;
        }
    }
    if (*open_flags & O_RDWR) {
        int ret = check_hdev_writable(fd);
        if (ret < 0) {
            // fd is never the node's own descriptor here, because that case returned above.
            yova_close(fd);
            error_setg_errno(errp, -ret, RAW_MSG_NOT_WRITABLE);
            return -1;
        }
    }
    return fd;
}

static void raw_drop_pending_fd(HostFileState *s)
{
    // Does nothing when no descriptor is pending, so raw_abort_perm_update may follow a
    // raw_check_perm that has already cleaned up.
    if (s->pending_fd) {
        yova_close(s->pending_fd);
    }
    s->pending_fd = 0;
}

int raw_check_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    int flags = bs->open_flags;
    bool force = false;
    int open_flags;

    // During a reopen the new flags are still in the queued state, not in the node, so
    // raw_reopen_prepare must have run before this.
    if (s->reopen_state) {
        flags = s->reopen_state->flags;
        HostFileReopenState *rs = static_cast<HostFileReopenState *>(s->reopen_state->opaque);
        force = rs && rs->force_reopen;
    }

    int fd = raw_reconfigure_getfd(bs, flags, &open_flags, perm, force, errp);
    if (fd < 0) {
        return -EINVAL;
    }
    // A new descriptor may differ in O_DIRECT, so its alignment is probed before it is accepted.
    // It waits in pending_fd until raw_set_perm takes it or raw_abort_perm_update closes it.
    if (fd != s->fd) {
        Error *local_err = NULL;
        raw_probe_alignment(bs, fd, &local_err);
        if (local_err) {
            yova_close(fd);
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        s->pending_fd = fd;
        s->pending_flags = open_flags;
    }

    if (raw_locking_applies(bs)) {
        // First the present descriptor gets the additional locks and others' locks are tested;
        // then the new one is locked without a state, as the held sets describe s->fd. The image
        // thus stays locked throughout the change.
        int ret = raw_locks_prepare(bs, perm, shared, errp);
        if (ret == 0 && s->pending_fd) {
            /* The new descriptor takes over the locks the new masks need. */
            ret = raw_apply_lock_bytes(NULL, s->pending_fd, perm, ~shared, false, errp);
            if (ret < 0) {
                raw_locks_restore(bs);
            }
        }
        if (ret < 0) {
            raw_drop_pending_fd(s);
            return ret;
        }
    }
    return 0;
}

void raw_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // The new descriptor already has its locks, so closing the old one, which gives up the old
    // locks, leaves no gap.
    if (s->pending_fd && s->pending_fd != s->fd) {
        yova_close(s->fd);
        s->fd = s->pending_fd;
        s->open_flags = s->pending_flags;
    }
    s->pending_fd = 0;
    if (raw_locking_applies(bs)) {
        Error *local_err = NULL;
        // The held sets may still list bytes that only the old descriptor had. Unlocking them on
        // the new one changes nothing, since releasing a free byte succeeds, and brings the sets
        // in line with the new masks.
        raw_apply_lock_bytes(s, s->fd, perm, ~shared, true, &local_err);
        if (local_err) {
            warn_report_err(local_err);
        }
    }
    // Recorded last: from now on raw_locks_restore goes back to these masks.
    s->perm = perm;
    s->shared_perm = shared;
}

void raw_abort_perm_update(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);

    // The recorded masks are still the old ones, so the restore below releases what raw_check_perm
    // added.
    raw_drop_pending_fd(s);
    if (raw_locking_applies(bs)) {
        raw_locks_restore(bs);
    }
}

/* ---- Reopen ---- */

int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    assert(state && state->bs);
    HostFileState *s = static_cast<HostFileState *>(state->bs->opaque);
    HostFileReopenState *rs = g_new0(HostFileReopenState, 1);
    YovaOpts *opts = yova_opts_create(&raw_runtime_opts, NULL, false, &error_abort);
    int ret = 0;

    if (!yova_opts_absorb_ydict(opts, state->options, errp)) {
        g_free(rs);
        ret = -EINVAL;
    } else {
        // An option that the reopen does not name goes back to its default, not to the node's
        // present value. Taking these out leaves the options that must stay the same.
        rs->drop_cache = yova_opt_get_bool_del(opts, "drop-cache", true);
        rs->check_cache_dropped = yova_opt_get_bool_del(opts, "x-check-cache-dropped", false);
        rs->force_reopen = yova_opt_get_bool_del(opts, "__fz_force-reopen", false);
        /* What is left may not change: the core compares it with the node's options. */
        yova_opts_to_ydict(opts, state->options);
        state->opaque = rs;
        // From here on raw_check_perm uses the flags of this reopen. Commit or abort must clear
        // the pointer again, as the state belongs to the caller.
        s->reopen_state = state;
    }
    yova_opts_del(opts);
    return ret;
}

void raw_reopen_commit(BDRVReopenState *state)
{
    HostFileReopenState *rs = static_cast<HostFileReopenState *>(state->opaque);
    HostFileState *s = static_cast<HostFileState *>(state->bs->opaque);

    // Takes effect only now, so an aborted reopen leaves both settings alone. force_reopen is not
    // stored, having done its work in raw_check_perm.
    s->drop_cache = rs->drop_cache;
    s->cache_drop_check = rs->check_cache_dropped;
    /* open_flags stays: it describes fd, which only permission step 2 replaces. */
    g_free(rs);
    state->opaque = NULL;
    assert(s->reopen_state == state);
    s->reopen_state = NULL;
}

void raw_reopen_abort(BDRVReopenState *state)
{
    HostFileState *s = static_cast<HostFileState *>(state->bs->opaque);

    // The node itself was not changed by preparing, so freeing the carried values is all there is
    // to undo.
    g_free(state->opaque);
    state->opaque = NULL;
    assert(s->reopen_state == state);
    s->reopen_state = NULL;
}

/* ---- Information ---- */

int raw_co_get_info(BlockDriverState *, BlockDriverInfo *)
{
    return 0;
}

ImageInfoSpecific *raw_get_specific_info(BlockDriverState *bs, Error **)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    ImageInfoSpecificFile *file_info = g_new0(ImageInfoSpecificFile, 1);
    ImageInfoSpecific *spec_info = g_new0(ImageInfoSpecific, 1);
    struct fsxattr attr;

    spec_info->type = IMAGE_INFO_SPECIFIC_KIND_FILE;
    spec_info->u.file.data = file_info;
    // A hint of 0 means that none is set. File systems that do not know the request fail here, and
    // the member stays marked as absent.
    if (yova_host_os.ioctl(s->fd, FS_IOC_FSGETXATTR, &attr) == 0 && attr.fsx_extsize != 0) {
        file_info->has_extent_size_hint = true;
        file_info->extent_size_hint = attr.fsx_extsize;
    }
    return spec_info;
}

static BlockStatsSpecific *raw_get_specific_stats(BlockDriverState *bs)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    BlockStatsSpecific *stats = g_new0(BlockStatsSpecific, 1);

    stats->driver = BLOCKDEV_DRIVER_FILE;
    // Counted per request by raw_do_pdiscard, which the host devices use too.
    stats->u.file.discard_nb_ok = s->discard_ok_count;
    stats->u.file.discard_nb_failed = s->discard_failed_count;
    stats->u.file.discard_bytes_ok = s->discard_ok_bytes;
    return stats;
}

/* ---- The driver record ---- */

static const char *const raw_mutable_opts[] = {"x-check-cache-dropped", NULL};

// Many slots are the functions that the device records share. The copy slot has a second use:
// raw_co_copy_range_to compares it to recognise sources whose state it can read, so a wrapper put
// there would end copying between nodes.
BlockDriver bdrv_file = {
    .format_name = "file",
    .instance_size = sizeof(HostFileState),
    .bdrv_needs_filename = true,
    .protocol_name = "file",
    .create_opts = &raw_create_opts,
    .reopen_mutable_opts = raw_mutable_opts,
    .bdrv_parse_filename = raw_parse_filename,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = raw_open,
    .bdrv_close = raw_close,
    .bdrv_co_create = raw_co_create,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_check_perm = raw_check_perm,
    .bdrv_set_perm = raw_set_perm,
    .bdrv_abort_perm_update = raw_abort_perm_update,
    .bdrv_co_pull_bitmap = raw_co_pull_bitmap,
    .bdrv_co_push_bitmap = raw_co_push_bitmap,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = raw_co_pdiscard,
    .bdrv_co_copy_range_from = raw_co_copy_range_from,
    .bdrv_co_copy_range_to = raw_co_copy_range_to,
    .bdrv_co_block_status = raw_co_block_status,
    .bdrv_co_invalidate_cache = raw_co_invalidate_cache,
    .bdrv_co_delete_file = raw_co_delete_file,
    .bdrv_co_flush_to_disk = raw_co_flush_to_disk,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_co_get_allocated_file_size = raw_co_get_allocated_file_size,
    .bdrv_co_get_info = raw_co_get_info,
    .bdrv_get_specific_info = raw_get_specific_info,
    .bdrv_get_specific_stats = raw_get_specific_stats,
};

void bdrv_file_init(void)
{
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_host_device);
    bdrv_register(&bdrv_host_cdrom);
}
