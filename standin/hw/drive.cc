/*
 * Drives of the stand-in; see drive.h. The memory disk keeps only the
 * pages that were written, so a gigabyte of zeros costs nothing.
 */
#include "standin/hw/drive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "standin/board-messages.h"
#include "util/macros.h"
#include "util/osdep.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"

// Backs the machine's drives with one of three stores behind one interface: a sparse in-memory
// disk, a plain file descriptor, or a block backend. standin_drive_add picks the store once and
// appends the drive to the machine's array, which owns it from then on; lookups hand out borrowed
// pointers. Reads and writes check the range first and then dispatch on which of blk, fd or pages
// is set, returning 0 or a negative errno. Devices may also register callbacks and an error
// policy, and ask how a failed request is to be handled.
#define DRIVE_PAGE 4096

struct StandinDrive {
    char *id;
    int fd;            /* -1 for the memory disk and a block backend */
    BlockBackend *blk; /* a file through the block layer, or none */
    GHashTable *pages; /* memory disk: page index -> DRIVE_PAGE bytes */
    // Bytes, taken once when the drive is added. Every range check uses this value, so a file that
    // grows later stays cut off at its old length.
    uint64_t size;
    bool read_only;
    // Kept for drives with a backend too, but read only when blk is null; a backend gets its own
    // copy of the pointers through blk_set_dev_ops.
    const BlockDevOps *dev_ops; /* the device's, for a drive without a backend */
    void *dev_opaque;
};

// Element destructor of the machine's drive array, so it runs when an entry or the whole array
// goes away.
static void standin_drive_free(void *data)
{
    StandinDrive *d = (StandinDrive *)data;
    if (d->fd >= 0) {
        yova_close(d->fd);
    }
    if (d->blk) {
        blk_drain(d->blk); /* the device's requests in flight end while it is there */
        // Detaches the device's callbacks only after the drain, because requests that finish
        // during the drain may still need them.
        blk_set_dev_ops(d->blk, nullptr, nullptr);
    }
    blk_unref(d->blk);
    if (d->pages) {
        // Also frees the page numbers and page buffers, through the two g_free destructors given
        // when the table was created.
        g_hash_table_destroy(d->pages);
    }
    g_free(d->id);
    g_free(d);
}

static bool standin_drive_open_file(StandinDrive *d, const char *file, Error **errp)
{
    int fd = yova_open(file, d->read_only ? O_RDONLY : O_RDWR, errp);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        error_setg_errno(errp, errno, "%s", file);
        yova_close(fd);
        return false;
    }
    // Stored only once fstat has succeeded, so on failure d->fd remains -1 and the caller has no
    // descriptor to close.
    d->fd = fd;
    d->size = (uint64_t)st.st_size;
    return true;
}

// Process-wide, and consulted only while a drive is being added: drives that already exist keep
// their store.
static bool standin_drive_block_layer;

void standin_drive_use_block_layer(void)
{
    standin_drive_block_layer = true;
}

/* A backend over a raw node over the file (or what its name's prefix picks). */
static bool standin_drive_open_blk(StandinDrive *d, const char *file, Error **errp)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    d->blk = blk_new_open(file, nullptr, options, d->read_only ? 0 : BDRV_O_RDWR, errp);
    if (!d->blk) {
        // When this or the length query fails, d->blk is left as it is; standin_drive_add drops
        // the reference.
        return false;
    }
    int64_t size = blk_getlength(d->blk);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "%s", file);
        return false;
    }
    d->size = (uint64_t)size;
    blk_set_on_error(d->blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC);
    blk_iostatus_enable(d->blk);
    return true;
}

bool standin_drive_add(StandinMachine *m, const char *id, const char *file, bool read_only,
                       Error **errp)
{
    if (standin_drive_find(m, id)) {
        error_setg(errp, STANDIN_MSG_DRIVE_DUPLICATE, id);
        return false;
    }
    StandinDrive *d = g_new0(StandinDrive, 1);
    // g_new0 leaves 0 here, which is a valid descriptor; -1 marks the drive as having no file.
    d->fd = -1;
    d->read_only = read_only;
    // Tested before the block layer switch, so the memory disk never goes through a block backend.
    if (strcmp(file, STANDIN_DRIVE_MEMORY_FILE) == 0) {
        d->pages = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, g_free);
        d->size = STANDIN_DRIVE_MEMORY_SIZE;
    } else if (standin_drive_block_layer ? !standin_drive_open_blk(d, file, errp)
                                         : !standin_drive_open_file(d, file, errp)) {
        blk_unref(d->blk);
        g_free(d);
        return false;
    }
    // Set only after the store has opened, which is why the failure path above has no id to free.
    d->id = g_strdup(id);
    if (!m->drives) {
        m->drives = g_ptr_array_new_with_free_func(standin_drive_free);
    }
    g_ptr_array_add(m->drives, d);
    return true;
}

StandinDrive *standin_drive_find(StandinMachine *m, const char *id)
{
    // m->drives is null until the first drive is added, hence the test in the loop condition.
    for (guint i = 0; m->drives && i < m->drives->len; i++) {
        StandinDrive *d = (StandinDrive *)g_ptr_array_index(m->drives, i);
        if (strcmp(d->id, id) == 0) {
            return d;
        }
    }
    return nullptr;
}

const char *standin_drive_id(const StandinDrive *d)
{
    return d->id;
}

uint64_t standin_drive_size(const StandinDrive *d)
{
    return d->size;
}

bool standin_drive_read_only(const StandinDrive *d)
{
    return d->read_only;
}

static bool standin_drive_in_range(const StandinDrive *d, uint64_t offset, size_t len)
{
    // Subtracting instead of adding offset and len avoids wraparound. With size 0x10000, offset
    // 0xfe00 and len 0x400, only 0x200 bytes remain, so the request is refused. An empty request
    // exactly at the end passes.
    return offset <= d->size && len <= d->size - offset;
}

/* The memory disk, a page at a time; unwritten pages read as zeros. */
static void standin_drive_memory_rw(StandinDrive *d, uint64_t offset, uint8_t *buf, size_t len,
                                    bool is_write)
{
    while (len > 0) {
        gint64 index = offset / DRIVE_PAGE;
        size_t in_page = offset % DRIVE_PAGE;
        // Stops at the page boundary: 10 bytes at offset 4090 become 6 bytes in page 0, then 4
        // bytes at the start of page 1.
        size_t n = MIN(len, (size_t)DRIVE_PAGE - in_page);
        uint8_t *page = (uint8_t *)g_hash_table_lookup(d->pages, &index);
        if (is_write) {
            if (!page) {
                // Zeroed, because the write may cover only part of the page and the rest must
                // still read as zeros.
                page = (uint8_t *)g_malloc0(DRIVE_PAGE);
                // The key is copied to the heap since index is a local that changes with each
                // round.
                g_hash_table_insert(d->pages, g_memdup2(&index, sizeof(index)), page);
            }
            memcpy(page + in_page, buf, n);
        } else if (page) {
            memcpy(buf, page + in_page, n);
        } else {
            memset(buf, 0, n);
        }
        offset += n;
        buf += n;
        len -= n;
    }
}

/* A file transfer, resumed after short counts; a hole past the end reads as an error. */
static int standin_drive_file_rw(StandinDrive *d, uint64_t offset, uint8_t *buf, size_t len,
                                 bool is_write)
{
    while (len > 0) {
        ssize_t n = is_write ? pwrite(d->fd, buf, len, offset) : pread(d->fd, buf, len, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        // A zero count means no progress; without this exit the loop would spin forever.
        if (n == 0) {
            return -EIO;
        }
        offset += n;
        buf += n;
        len -= n;
    }
    return 0;
}

int standin_drive_read(StandinDrive *d, uint64_t offset, void *buf, size_t len)
{
    if (!standin_drive_in_range(d, offset, len)) {
        return -EINVAL;
    }
    if (d->blk) {
        int ret = blk_pread(d->blk, (int64_t)offset, (int64_t)len, buf, (BdrvRequestFlags)0);
        // Folds any non-negative result into 0, so callers see the same convention for all three
        // stores.
        return ret < 0 ? ret : 0;
    }
    if (d->fd < 0) {
        standin_drive_memory_rw(d, offset, (uint8_t *)buf, len, false);
        return 0;
    }
    return standin_drive_file_rw(d, offset, (uint8_t *)buf, len, false);
}

int standin_drive_write(StandinDrive *d, uint64_t offset, const void *buf, size_t len)
{
    // Checked before the range, so a read-only drive answers -EROFS even for an offset past its
    // end.
    if (d->read_only) {
        return -EROFS;
    }
    if (!standin_drive_in_range(d, offset, len)) {
        return -EINVAL;
    }
    if (d->blk) {
        int ret = blk_pwrite(d->blk, (int64_t)offset, (int64_t)len, buf, (BdrvRequestFlags)0);
        return ret < 0 ? ret : 0;
    }
    if (d->fd < 0) {
        standin_drive_memory_rw(d, offset, (uint8_t *)buf, len, true);
        return 0;
    }
    return standin_drive_file_rw(d, offset, (uint8_t *)buf, len, true);
}

int standin_drive_flush(StandinDrive *d)
{
    if (d->blk && !d->read_only) {
        return blk_flush(d->blk);
    }
    // Nothing to flush: the memory disk has no file behind it, and a read-only drive has taken no
    // writes. A read-only backend also ends here, as its fd is -1.
    if (d->fd < 0 || d->read_only) {
        return 0;
    }
    while (fdatasync(d->fd) < 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return 0;
}

void standin_drive_set_dev_ops(StandinDrive *d, const BlockDevOps *ops, void *opaque)
{
    d->dev_ops = ops;
    d->dev_opaque = opaque;
    if (d->blk) {
        blk_set_dev_ops(d->blk, ops, opaque);
    }
}

void standin_drive_change_media(StandinDrive *d, bool load)
{
    if (d->blk) {
        // error_abort ends the process if the callback reports an error, so a media change has no
        // failure path for callers.
        blk_dev_change_media_cb(d->blk, load, &error_abort);
    } else if (d->dev_ops && d->dev_ops->change_media_cb) {
        d->dev_ops->change_media_cb(d->dev_opaque, load, &error_abort);
    }
}

bool standin_drive_set_error_policy(StandinDrive *d, const char *rerror, const char *werror,
                                    Error **errp)
{
    // Both names are parsed before either takes effect, so a bad werror leaves the old policy
    // whole. A drive without a backend still has its names validated, though nothing is stored.
    int on_read =
        yapi_enum_parse(&BlockdevOnError_lookup, rerror, BLOCKDEV_ON_ERROR_REPORT, errp);
    if (on_read < 0) {
        return false;
    }
    int on_write =
        yapi_enum_parse(&BlockdevOnError_lookup, werror, BLOCKDEV_ON_ERROR_ENOSPC, errp);
    if (on_write < 0) {
        return false;
    }
    if (d->blk) {
        blk_set_on_error(d->blk, (BlockdevOnError)on_read, (BlockdevOnError)on_write);
    }
    return true;
}

StandinDriveErrorAction standin_drive_error(StandinDrive *d, bool is_read, int ret,
                                            uint64_t offset, uint64_t len)
{
    if (!d->blk) {
        return STANDIN_DRIVE_ERROR_REPORT;
    }
    // ret is the negative errno of the failed request, while the block layer expects it positive:
    // -EIO goes in as EIO.
    BlockErrorAction action = blk_get_error_action(d->blk, is_read, -ret);
    // Carries out the chosen action in the block layer, before the caller learns of it through the
    // returned value.
    blk_error_action(d->blk, action, is_read, offset, len, -ret);
    switch (action) {
    case BLOCK_ERROR_ACTION_IGNORE:
        return STANDIN_DRIVE_ERROR_IGNORE;
    case BLOCK_ERROR_ACTION_STOP:
        return STANDIN_DRIVE_ERROR_STOP;
    default:
        return STANDIN_DRIVE_ERROR_REPORT;
    }
}
