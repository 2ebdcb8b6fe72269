/*
 * The state and shared operations of the host file driver, which the host
 * device drivers reuse: the per-node state, the job a worker-thread handler
 * runs, and the open routine, request path, zero writes, discards and
 * block status that take the node's kind into account.
 *
 * Coroutine-side code runs in the node's context. The handlers run on
 * worker threads of the thread pool; the capability words they clear
 * (discard_ok, zero_write_ok, fallocate_ok) and flush_errno are read and
 * written through relaxed atomic accesses, since a capability only ever
 * turns off and a late reader at worst tries once more.
 */
#ifndef BLOCK_FILE_POSIX_INTERNAL_H
#define BLOCK_FILE_POSIX_INTERNAL_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "block/graph/block.h"
#include "util/async/coroutine.h"

/* Job types of the worker handlers (shared with the native engines) and their flags. */
enum : int {
    HOST_AIO_READ = 0x1,
    HOST_AIO_WRITE = 0x2,
    HOST_AIO_IOCTL = 0x4,
    HOST_AIO_FLUSH = 0x8,
    HOST_AIO_DISCARD = 0x10,
    HOST_AIO_WRITE_ZEROES = 0x20,
    HOST_AIO_COPY_RANGE = 0x40,
    HOST_AIO_TRUNCATE = 0x80,
    HOST_AIO_ZONE_REPORT = 0x100,
    HOST_AIO_ZONE_MGMT = 0x200,
    HOST_AIO_ZONE_APPEND = 0x400,
    HOST_AIO_TYPE_MASK = 0x7ff,
    HOST_AIO_MISALIGNED = 0x1000,
    HOST_AIO_BLKDEV = 0x2000,
    HOST_AIO_NO_FALLBACK = 0x4000,
};

/* Image locking: permission bit i owns bytes PERM_LOCK_BYTE_BASE + i and SHARED_LOCK_BYTE_BASE + i. */
#define PERM_LOCK_BYTE_BASE 100
#define SHARED_LOCK_BYTE_BASE 200
#define HOST_FILE_PERM_BITS 4

/* Kinds of node. */
enum : int {
    HOST_FILE_KIND_FILE = 0, /* ordinary file or device */
    HOST_FILE_KIND_CDROM = 1,
};

typedef struct HostFileState {
    int fd; /* -1 when closed */
    bool lock_enabled;
    int kind;
    int open_flags; /* status flags of fd */
    size_t mem_align;
    uint64_t perm;
    uint64_t shared_perm;
    uint64_t held_perm_locks;
    uint64_t held_shared_locks;
    uint64_t aio_batch_limit;
    int pending_fd; /* 0: none */
    int pending_flags;
    BDRVReopenState *reopen_state;
    /* Capabilities: true until the host says no (atomic, relaxed). */
    bool discard_ok;
    bool zero_write_ok;
    bool native_aio;
    bool native_fdsync;
    bool uring_aio;
    bool multipath;
    bool thin_provisioned;
    int flush_errno; /* atomic, relaxed; latched by the first failed buffered fdatasync */
    bool fallocate_ok;
    bool align_requests;
    bool drop_cache;
    bool cache_drop_check;
    uint64_t discard_ok_count;
    uint64_t discard_failed_count;
    uint64_t discard_ok_bytes;
    /* "pr-manager": the node's reservation manager, referenced while the node uses it */
    struct PRManager *pr_manager;
} HostFileState;

/*
 * The write-pointer cache of a zoned device, owned by its node: one write
 * pointer in bytes per zone, ZONE_WP_CONVENTIONAL set for a zone without
 * one. colock guards the whole of a zoned write, its submission included.
 */
struct BlockZoneWps {
    CoMutex colock;
    uint64_t wp[];
};
#define ZONE_WP_CONVENTIONAL (1ULL << 63)

/*
 * Refreshes the cache entries of the nr zones from offset (a zone start)
 * from the device's zone report; with reset, sequential zones start empty.
 */
int get_zones_wp(BlockDriverState *bs, int fd, int64_t offset, unsigned int nr, bool reset);

/* What a reopen carries from prepare to commit. */
typedef struct HostFileReopenState {
    int open_flags;
    bool drop_cache;
    bool check_cache_dropped;
    bool force_reopen;
} HostFileReopenState;

/* One job of a worker handler; it lives on the submitting coroutine's stack. */
typedef struct HostFileAioData {
    BlockDriverState *bs;
    int aio_type;
    int aio_fildes;
    off_t aio_offset;
    uint64_t aio_nbytes;
    union {
        struct {
            struct iovec *iov;
            int niov;
        } io;
        struct {
            uint64_t cmd;
            void *buf;
        } ioctl;
        struct {
            int aio_fd2;
            off_t aio_offset2;
        } copy_range;
        struct {
            PreallocMode prealloc;
            Error **errp;
        } truncate;
        struct {
            unsigned int *nr_zones;
            BlockZoneDescriptor *zones;
        } zone_report;
        struct {
            unsigned long op;
        } zone_mgmt;
    };
} HostFileAioData;

int raw_open_common(BlockDriverState *bs, YDict *options, int bdrv_flags, int open_flags,
                    bool device, Error **errp);
int raw_co_prw(BlockDriverState *bs, int64_t *offset_ptr, uint64_t bytes, YOVAIOVector *yiov,
               int type, BdrvRequestFlags flags);
int raw_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         BdrvRequestFlags flags, bool blkdev);
int raw_do_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes, bool blkdev);
int raw_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset, int64_t bytes,
                        int64_t *pnum, int64_t *map, BlockDriverState **file);

/* Slots the device records share with "file" (block/protocols/host-device.cc). */
void raw_close(BlockDriverState *bs);
void raw_refresh_limits(BlockDriverState *bs, Error **errp);
int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue, Error **errp);
void raw_reopen_commit(BDRVReopenState *state);
void raw_reopen_abort(BDRVReopenState *state);
int raw_check_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp);
void raw_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared);
void raw_abort_perm_update(BlockDriverState *bs);
int raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                  BdrvRequestFlags flags);
int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags);
int raw_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                           BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                           BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int raw_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                         BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                         BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
void raw_co_invalidate_cache(BlockDriverState *bs, Error **errp);
int raw_co_flush_to_disk(BlockDriverState *bs);
int raw_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                    BdrvRequestFlags flags, Error **errp);
int64_t raw_co_getlength(BlockDriverState *bs);
int64_t raw_co_get_allocated_file_size(BlockDriverState *bs);
int raw_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
ImageInfoSpecific *raw_get_specific_info(BlockDriverState *bs, Error **errp);
/* Kernel changed-block tracking (block/protocols/file-posix-cbt.cc). */
int raw_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                       bool remove_after_pull, Error **errp);
int raw_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                       int flags, Error **errp);

/*
 * Reads queue attribute attr of the block device behind st from sysfs:
 * the text with one trailing newline removed (g_free it), or null with
 * -ENOTSUP (not a block device) or -ENOENT in *err. The number form parses
 * a decimal; text after it yields 0.
 */
char *raw_sysfs_get_str(const struct stat *st, const char *attr, int *err);
int raw_sysfs_get_int(const struct stat *st, const char *attr, int *err);

/* Test-only: forget that vectored I/O failed and that the misbehaving-file-system warning was printed. */
void raw_test_reset_process_flags(void);

#endif
