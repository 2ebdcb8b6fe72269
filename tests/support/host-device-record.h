/*
 * A test-only driver record that opens through the host file driver's
 * common open routine in device mode, standing in for "host_device" so the
 * block-device branches of the host file driver (BLKZEROOUT, BLKDISCARD,
 * device limits, device resizing) can run. It is not registered; nodes are
 * opened with test_host_device_open.
 *
 *     BlockDriverState *bs = test_host_device_open("/dev/loop0", "dev", BDRV_O_RDWR,
 *                                                  &error_abort);
 */
#ifndef TESTS_SUPPORT_HOST_DEVICE_RECORD_H
#define TESTS_SUPPORT_HOST_DEVICE_RECORD_H

#include "block-internal.h"
#include "block/file-posix-internal.h"
#include "block/file-posix.h"
#include "util/string-utils.h"
#include "yobject/ydict.h"

inline BlockDriver *test_host_device_driver(void)
{
    static BlockDriver drv = [] {
        BlockDriver d = bdrv_file;
        d.format_name = "test-host-device";
        d.protocol_name = "test-host-device";
        d.create_opts = nullptr;
        d.bdrv_parse_filename = nullptr;
        d.bdrv_co_create = nullptr;
        d.bdrv_co_create_opts = nullptr;
        d.bdrv_co_delete_file = nullptr;
        d.bdrv_open = [](BlockDriverState *bs, YDict *options, int flags, Error **errp) {
            static_cast<HostFileState *>(bs->opaque)->kind = HOST_FILE_KIND_FILE;
            return raw_open_common(bs, options, flags, 0, true, errp);
        };
        d.bdrv_co_pwrite_zeroes = [](BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags) {
            return raw_do_pwrite_zeroes(bs, offset, bytes, flags, true);
        };
        d.bdrv_co_pdiscard = [](BlockDriverState *bs, int64_t offset, int64_t bytes) {
            return raw_do_pdiscard(bs, offset, bytes, true);
        };
        d.list = {};
        return d;
    }();
    return &drv;
}

/* A node of the record on filename, opened as opening would (size and limits refreshed); null with the error. */
inline BlockDriverState *test_host_device_open(const char *filename, const char *node_name,
                                               int flags, Error **errp, YDict *extra = nullptr)
{
    BlockDriverState *bs = bdrv_new();
    YDict *options = extra ? extra : ydict_new();
    ydict_put_str(options, "filename", filename);
    bs->open_flags = flags;
    bs->options = options;
    bs->explicit_options = ydict_clone_shallow(options);
    pstrcpy(bs->filename, sizeof(bs->filename), filename);
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), filename);
    YDict *to_consume = ydict_clone_shallow(options);
    int ret =
        bdrv_open_driver(bs, test_host_device_driver(), node_name, to_consume, flags, errp);
    ydict_unref(to_consume);
    if (ret < 0) {
        bdrv_unref(bs);
        return nullptr;
    }
    return bs;
}

#endif
