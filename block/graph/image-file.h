/*
 * Image files: creating one through its driver, creating the protocol-level
 * file under a new image with only the protocol driver's own options,
 * deleting one through its node's driver, and the temporary files that
 * snapshot mode puts its overlays in.
 *
 * The creation and deletion functions are coroutines of the main thread
 * (asserted), so that drivers can do I/O; bdrv_create (block/io/co-wrappers.h)
 * is the synchronous form of bdrv_co_create. create_tmp_file runs anywhere.
 */
#ifndef BLOCK_IMAGE_FILE_H
#define BLOCK_IMAGE_FILE_H

#include <memory>

#include "block/graph/block.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockdevCreateOptions BlockdevCreateOptions;
typedef struct YDict YDict;
typedef struct YovaOpts YovaOpts;

/* Creation options that image creation itself reads. */
inline constexpr char BLOCK_OPT_SIZE[] = "size";
inline constexpr char BLOCK_OPT_BACKING_FILE[] = "backing_file";
inline constexpr char BLOCK_OPT_BACKING_FMT[] = "backing_fmt";
inline constexpr char BLOCK_OPT_CLUSTER_SIZE[] = "cluster_size";
inline constexpr char BLOCK_OPT_DETACHED_HEADER[] = "detached-header";
inline constexpr char BLOCK_OPT_PREALLOC[] = "preallocation";

/* "simple-create-opts": the creation options of protocol drivers that only reuse a file. */
extern YovaOptsList bdrv_create_opts_simple;

/* Creates an image through drv's option-list create slot: 0 or a negative errno. */
int bdrv_co_create(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp);
/*
 * Creates the protocol-level file of a new image, handing the protocol
 * driver only the options of opts that were set and that it knows.
 */
int bdrv_co_create_file(const char *filename, YovaOpts *opts, Error **errp);

/*
 * The option-list create slot of protocol drivers that cannot create
 * anything (their create_opts are bdrv_create_opts_simple): "creates" by
 * opening the existing file, growing it to "size" where it can (one that
 * stays shorter fails with -ENOTSUP), and zeroing its first sector so that
 * no old header is probed as a format. Only preallocation "off".
 */
int bdrv_co_create_opts_simple(BlockDriver *drv, const char *filename, YovaOpts *opts,
                               Error **errp);

/* Deletes the node's image file through its driver (graph read lock held). */
int bdrv_co_delete_file(BlockDriverState *bs, Error **errp);
/* The same for clean-up paths: none does nothing, a driver that cannot delete says nothing. */
void bdrv_co_delete_file_noerr(BlockDriverState *bs);

/*
 * Creates an image from an option string in the "-o" syntax (may be
 * null): fmt's and the protocol's creation options merged, the size
 * (img_size, all ones for none) taken from the backing image when neither
 * names one, a "Formatting" line printed unless quiet. flags are the open
 * flags for the backing image. Main thread, outside coroutines.
 */
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp);

/*
 * Owners for the nodes and backends that creation coroutines hold; they
 * release through the coroutine forms, which hand the release to the main
 * loop.
 */
struct BdrvCoUnref {
    void operator()(BlockDriverState *bs) const;
};
struct BlkCoUnref {
    void operator()(BlockBackend *blk) const;
};
using BdrvCoPtr = std::unique_ptr<BlockDriverState, BdrvCoUnref>;
using BlkCoPtr = std::unique_ptr<BlockBackend, BlkCoUnref>;

/*
 * The backend a format's creation writes its new image through: the file
 * that ref names, taken with write and resize permission and sharing
 * everything. Null with the reason when it cannot be had: *ret is -EIO
 * when the file does not open, -EPERM when the permissions are refused.
 */
BlkCoPtr image_create_co_open_file(BlockdevRef *ref, int *ret, Error **errp);

/* The creation record dict describes, with its members flat; null with the reason. */
BlockdevCreateOptions *image_create_record_from_dict(YDict *dict, Error **errp);

/*
 * For a format's creation from an option list: makes the file at filename
 * (the protocol's creation options are in opts), opens it into *file, which
 * the caller holds until the image is made, and reads format's creation
 * record from dict, the options under the record's member names. Null with
 * the reason and *ret set when any step fails.
 */
BlockdevCreateOptions *image_create_co_record_from_opts(const char *format,
                                                        const char *filename, YovaOpts *opts,
                                                        YDict *dict, BdrvCoPtr *file, int *ret,
                                                        Error **errp);

/*
 * A new empty file in the host's temporary directory ("/var/tmp" in place
 * of "/tmp"); its name, which the caller frees, or null with the reason.
 */
char *create_tmp_file(Error **errp);

#endif
