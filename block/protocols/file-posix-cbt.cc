/*
 * Changed-block tracking of the host kernel (see file-posix-cbt.h): the
 * records of its five requests, written and read as explicit little-endian
 * byte layouts, and the pull and push slots of the host drivers.
 *
 * The kernel's replies are checked before any of them reaches the bitmap:
 * every extent of one reply must lie inside the range asked for and follow
 * the one before it, else nothing of that reply is marked. The bound check
 * never adds an extent's start and length, so a length near 2^64 cannot
 * wrap around into an apparently small range.
 */
#include "block/protocols/file-posix-cbt.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "block/protocols/file-posix-cbt-messages.h"
#include "block/protocols/file-posix-internal.h"
#include "util/host-os.h"

namespace {

/* The requests: type 0x12, numbers 200-203 and 205; no header here defines them. */
constexpr unsigned long BLKCBTSTART = 0x80b012c8;
constexpr unsigned long BLKCBTSTOP = 0x80b012c9;
constexpr unsigned long BLKCBTGET = 0xc0b012ca;
constexpr unsigned long BLKCBTSET = 0x80b012cb;
constexpr unsigned long BLKCBTMISC = 0xc09012cd;

constexpr uint32_t CBT_VERSION = 2;
constexpr uint64_t CBT_SNAP_MERGE_BACK = 2;
/* The block size START hands the kernel to track by. */
constexpr uint64_t CBT_START_BLOCK_SIZE = 65536;
constexpr uint32_t CBT_MAX_EXTENTS = 512;
/* The longest range one pushed extent may carry. */
constexpr int64_t CBT_MAX_EXTENT_BYTES = 0x7fffffff;

/* Tracking record; every byte not named here is 0. */
constexpr size_t CBT_OFF_VERSION = 0;
constexpr size_t CBT_OFF_NAME = 4;
constexpr size_t CBT_NAME_LEN = 128;
constexpr size_t CBT_OFF_GET_START = 136;
constexpr size_t CBT_OFF_GET_LENGTH = 144;
constexpr size_t CBT_OFF_START_BLOCK_SIZE = 152;
constexpr size_t CBT_OFF_COUNT = 160;
constexpr size_t CBT_OFF_CAPACITY = 164;
constexpr size_t CBT_RECORD_SIZE = 176;
static_assert(CBT_OFF_NAME + CBT_NAME_LEN + 4 == CBT_OFF_GET_START);
static_assert(CBT_OFF_CAPACITY + 4 + 8 == CBT_RECORD_SIZE);
static_assert(CBT_RECORD_SIZE == 176);

/* Miscellaneous record: version and name as above, then the operation. */
constexpr size_t CBT_OFF_MISC_OP = 136;
constexpr size_t CBT_MISC_SIZE = 144;
static_assert(CBT_OFF_MISC_OP + 8 == CBT_MISC_SIZE);
static_assert(CBT_MISC_SIZE == 144);

/* Extents {start, length, 8 zero bytes} follow the record of GET and SET. */
constexpr size_t CBT_EXTENT_SIZE = 24;
static_assert(CBT_EXTENT_SIZE == 2 * sizeof(uint64_t) + 8);
constexpr size_t CBT_BUFFER_SIZE = CBT_RECORD_SIZE + CBT_MAX_EXTENTS * CBT_EXTENT_SIZE;
static_assert(CBT_BUFFER_SIZE == 12464);

template <typename T>
void cbt_store_le(uint8_t *p, T value)
{
    for (size_t i = 0; i < sizeof(T); i++) {
        p[i] = (uint8_t)(value >> (8 * i));
    }
}

template <typename T>
T cbt_load_le(const uint8_t *p)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        value |= (T)p[i] << (8 * i);
    }
    return value;
}

/*
 * Version and name at the head of a zeroed record of size bytes; a name of
 * 128 bytes or more fills the field without a terminator.
 */
void cbt_record_head(uint8_t *rec, size_t size, const char *name)
{
    memset(rec, 0, size);
    cbt_store_le<uint32_t>(rec + CBT_OFF_VERSION, CBT_VERSION);
    strncpy(reinterpret_cast<char *>(rec + CBT_OFF_NAME), name, CBT_NAME_LEN);
}

template <typename Byte>
Byte *cbt_extent(Byte *buf, uint32_t i)
{
    return buf + CBT_RECORD_SIZE + i * CBT_EXTENT_SIZE;
}

/* One request; -errno with the message and the errno text on failure. */
int cbt_request(int fd, unsigned long request, uint8_t *rec, const char *msg, Error **errp)
{
    if (yova_host_os.ioctl(fd, request, rec) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "%s", msg);
        return -err;
    }
    return 0;
}

int cbt_merge_back(int fd, const char *name, Error **errp)
{
    uint8_t misc[CBT_MISC_SIZE];
    cbt_record_head(misc, sizeof(misc), name);
    cbt_store_le<uint64_t>(misc + CBT_OFF_MISC_OP, CBT_SNAP_MERGE_BACK);
    if (yova_host_os.ioctl(fd, BLKCBTMISC, misc) < 0) {
        int err = errno;
        /* A device without the snapshot facility has nothing to merge back. */
        if (err == ENODEV) {
            return 0;
        }
        error_setg_errno(errp, err, "%s", CBT_MSG_MERGE_BACK_FAILED);
        return -err;
    }
    return 0;
}

/*
 * Checks the count extents of a GET reply for [start, end): inside the
 * range, each starting no earlier than the one before ends.
 */
int cbt_check_reply(const uint8_t *buf, uint32_t count, uint64_t start, uint64_t end,
                    Error **errp)
{
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *ext = cbt_extent(buf, i);
        uint64_t ext_start = cbt_load_le<uint64_t>(ext);
        uint64_t ext_len = cbt_load_le<uint64_t>(ext + 8);
        if (ext_start < start || ext_start > end || ext_len > end - ext_start) {
            error_setg(errp, CBT_MSG_OUT_OF_BOUND, start, end - start,
                       (unsigned long long)ext_start, (unsigned long long)ext_len);
            return -EINVAL;
        }
        if (i > 0 && prev_end > ext_start) {
            error_setg(errp, CBT_MSG_UNORDERED);
            return -EINVAL;
        }
        prev_end = ext_start + ext_len;
    }
    return 0;
}

/*
 * Asks for the changes in [start, end) and marks them. The new start is
 * where the next request continues, or end when this reply was the last.
 */
int cbt_get_batch(int fd, const char *name, BdrvDirtyBitmap *bitmap, uint8_t *buf,
                  uint64_t *start, uint64_t end, Error **errp)
{
    cbt_record_head(buf, CBT_RECORD_SIZE, name);
    cbt_store_le<uint64_t>(buf + CBT_OFF_GET_START, *start);
    cbt_store_le<uint64_t>(buf + CBT_OFF_GET_LENGTH, end - *start);
    cbt_store_le<uint32_t>(buf + CBT_OFF_CAPACITY, CBT_MAX_EXTENTS);
    if (int ret = cbt_request(fd, BLKCBTGET, buf, CBT_MSG_GET_FAILED, errp)) {
        return ret;
    }

    uint32_t count = cbt_load_le<uint32_t>(buf + CBT_OFF_COUNT);
    /* More than the array holds cannot be read: refuse rather than read past the buffer. */
    if (count > CBT_MAX_EXTENTS) {
        error_setg(errp, CBT_MSG_TOO_MANY, count, CBT_MAX_EXTENTS);
        return -EINVAL;
    }
    if (int ret = cbt_check_reply(buf, count, *start, end, errp)) {
        return ret;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *ext = cbt_extent(buf, i);
        bdrv_set_dirty_bitmap(bitmap, (int64_t)cbt_load_le<uint64_t>(ext),
                              (int64_t)cbt_load_le<uint64_t>(ext + 8));
    }
    if (count < CBT_MAX_EXTENTS) {
        *start = end;
        return 0;
    }
    /* The next request starts where this reply ended: it must have got somewhere. */
    const uint8_t *last = cbt_extent(buf, count - 1);
    uint64_t next = cbt_load_le<uint64_t>(last) + cbt_load_le<uint64_t>(last + 8);
    if (next <= *start) {
        error_setg(errp, CBT_MSG_NO_PROGRESS, *start, end - *start);
        return -EIO;
    }
    *start = next;
    return 0;
}

/*
 * Collects up to 512 dirty areas of [*start, end) under the bitmap's lock
 * into the extent array; *start moves past the last. Returns their number.
 */
uint32_t cbt_collect_batch(BdrvDirtyBitmap *bitmap, uint8_t *buf, int64_t *start, int64_t end)
{
    uint32_t count = 0;
    bdrv_dirty_bitmap_lock(bitmap);
    int64_t area_start, area_len;
    while (count < CBT_MAX_EXTENTS &&
           bdrv_dirty_bitmap_next_dirty_area(bitmap, *start, end, CBT_MAX_EXTENT_BYTES,
                                             &area_start, &area_len)) {
        uint8_t *ext = cbt_extent(buf, count++);
        cbt_store_le<uint64_t>(ext, area_start);
        cbt_store_le<uint64_t>(ext + 8, area_len);
        memset(ext + 16, 0, CBT_EXTENT_SIZE - 16);
        *start = area_start + area_len;
    }
    bdrv_dirty_bitmap_unlock(bitmap);
    return count;
}

} // namespace

int fz_cbt_stop(int fd, const char *name, Error **errp)
{
    uint8_t rec[CBT_RECORD_SIZE];
    cbt_record_head(rec, sizeof(rec), name);
    return cbt_request(fd, BLKCBTSTOP, rec, CBT_MSG_STOP_FAILED, errp);
}

int fz_cbt_pull(int fd, const char *name, BdrvDirtyBitmap *bitmap, bool stop, Error **errp)
{
    if (int ret = cbt_merge_back(fd, name, errp)) {
        return ret;
    }

    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(CBT_BUFFER_SIZE));
    uint64_t start = 0;
    uint64_t end = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    while (start < end) {
        if (int ret = cbt_get_batch(fd, name, bitmap, buf, &start, end, errp)) {
            return ret;
        }
    }
    return stop ? fz_cbt_stop(fd, name, errp) : 0;
}

int fz_cbt_push(int fd, const char *name, BdrvDirtyBitmap *bitmap, Error **errp)
{
    uint8_t rec[CBT_RECORD_SIZE];
    cbt_record_head(rec, sizeof(rec), name);
    cbt_store_le<uint64_t>(rec + CBT_OFF_START_BLOCK_SIZE, CBT_START_BLOCK_SIZE);
    if (int ret = cbt_request(fd, BLKCBTSTART, rec, CBT_MSG_START_FAILED, errp)) {
        return ret;
    }

    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(CBT_BUFFER_SIZE));
    int64_t start = 0;
    int64_t end = bdrv_dirty_bitmap_size(bitmap);
    while (start < end) {
        uint32_t count = cbt_collect_batch(bitmap, buf, &start, end);
        if (!count) {
            return 0;
        }
        cbt_record_head(buf, CBT_RECORD_SIZE, name);
        cbt_store_le<uint32_t>(buf + CBT_OFF_COUNT, count);
        cbt_store_le<uint32_t>(buf + CBT_OFF_CAPACITY, count);
        if (int ret = cbt_request(fd, BLKCBTSET, buf, CBT_MSG_SET_FAILED, errp)) {
            return ret;
        }
        if (count < CBT_MAX_EXTENTS) {
            return 0;
        }
    }
    return 0;
}

/* ---- The host drivers' slots ---- */

/*
 * A null bitmap asks only for the stop: the dirty-bitmap merge pulls a
 * tracking it is to end without the stop, and ends it once the merge has
 * succeeded, so that a failed merge leaves the tracking running.
 */
int raw_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                       bool remove_after_pull, Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    if (!bitmap) {
        assert(remove_after_pull);
        return fz_cbt_stop(s->fd, name, errp);
    }
    return fz_cbt_pull(s->fd, name, bitmap, remove_after_pull, errp);
}

/* The flags word has no meaning for the kernel's tracking. */
int raw_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap, int,
                       Error **errp)
{
    HostFileState *s = static_cast<HostFileState *>(bs->opaque);
    return fz_cbt_push(s->fd, name, bitmap, errp);
}
