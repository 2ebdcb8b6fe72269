/*
 * What the qcow2 fuzz targets share: an input turned into an image for the
 * in-memory node. Reads past the node's end see zeros, so tables a header
 * places past the input read as empty; padding to whole clusters gives a
 * header rewrite its cluster and keeps a trimmed seed's last cluster whole.
 * The active L1 table is cut to a size that opens fast: the format allows
 * 32 MiB, which is read and converted on every open and would slow every
 * input that names it down to a few runs a second; sizes the open refuses
 * stay as they are.
 */
#ifndef FUZZ_QCOW2_FUZZ_H
#define FUZZ_QCOW2_FUZZ_H

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2.h"
#include "fuzz/image-fuzz.h"

constexpr size_t QCOW2_FUZZ_VERSION = 4;
constexpr size_t QCOW2_FUZZ_BACKING_OFFSET = 8;
constexpr size_t QCOW2_FUZZ_CLUSTER_BITS = 20;
constexpr size_t QCOW2_FUZZ_SIZE = 24;
constexpr size_t QCOW2_FUZZ_L1_SIZE = 36;
constexpr size_t QCOW2_FUZZ_INCOMPATIBLE = 72;
constexpr size_t QCOW2_FUZZ_FIELDS_END = 80;

/* Images of clusters up to this size are padded to whole clusters, at least the asked number. */
constexpr uint32_t QCOW2_FUZZ_PADDED_BITS = 16;
constexpr uint32_t QCOW2_FUZZ_LARGEST_BITS = 21;
constexpr uint32_t QCOW2_FUZZ_L1_CAP = 64 * 1024;
constexpr uint32_t QCOW2_FUZZ_L1_LIMIT = 32 * 1024 * 1024 / 8;

/* The input zero-padded as the file comment says, with an L1 size the open accepts cut down. */
inline std::vector<uint8_t> qcow2_fuzz_image(const uint8_t *data, size_t size,
                                             size_t min_clusters)
{
    size_t len = (size + IMAGE_FUZZ_SECTOR - 1) / IMAGE_FUZZ_SECTOR * IMAGE_FUZZ_SECTOR;
    std::vector<uint8_t> image(data, data + size);
    image.resize(std::max(len, QCOW2_FUZZ_FIELDS_END), 0);

    uint32_t bits = qcow2_ld_be32(&image[QCOW2_FUZZ_CLUSTER_BITS]);
    if (bits >= MIN_CLUSTER_BITS && bits <= QCOW2_FUZZ_LARGEST_BITS) {
        size_t cluster = (size_t)1 << bits;
        size_t clusters = (image.size() + cluster - 1) / cluster;
        if (bits <= QCOW2_FUZZ_PADDED_BITS) {
            clusters = std::max(clusters, min_clusters);
        }
        image.resize(clusters * cluster, 0);
    }
    uint32_t l1_size = qcow2_ld_be32(&image[QCOW2_FUZZ_L1_SIZE]);
    if (l1_size > QCOW2_FUZZ_L1_CAP && l1_size <= QCOW2_FUZZ_L1_LIMIT) {
        qcow2_st_be32(&image[QCOW2_FUZZ_L1_SIZE], QCOW2_FUZZ_L1_CAP);
    }
    return image;
}

/* ---- What the check, snapshot and bitmap targets add ---- */

/* The disk size field of a shaped image cut to at most cap bytes, so that full reads stay short. */
inline void qcow2_fuzz_cap_disk(std::vector<uint8_t> &image, uint64_t cap)
{
    uint64_t disk = qcow2_ld_be64(&image[QCOW2_FUZZ_SIZE]);
    if (disk > cap) {
        qcow2_st_be64(&image[QCOW2_FUZZ_SIZE], disk % (cap + 1));
    }
}

/*
 * Keeps what the code under test prints through stdio's stderr stream
 * (the check's findings, corruption notes) instead of showing it: the
 * text is needed to sort a check's findings, and printing it for every
 * input would slow the run. Only the stream is swapped, not descriptor 2,
 * so sanitizer reports, which write to the descriptor, still show.
 */
class Qcow2FuzzStderr {
public:
    Qcow2FuzzStderr() : saved_(stderr)
    {
        FILE *mem = open_memstream(&buf_, &len_);
        if (mem) {
            stderr = mem;
        }
    }

    ~Qcow2FuzzStderr() { take(); }

    Qcow2FuzzStderr(const Qcow2FuzzStderr &) = delete;
    Qcow2FuzzStderr &operator=(const Qcow2FuzzStderr &) = delete;

    /* Ends the capture and returns the text. */
    std::string take()
    {
        if (stderr != saved_) {
            fclose(stderr);
            stderr = saved_;
            text_.assign(buf_ ? buf_ : "", len_);
            free(buf_);
            buf_ = nullptr;
        }
        return text_;
    }

private:
    FILE *saved_;
    char *buf_ = nullptr;
    size_t len_ = 0;
    std::string text_;
};

/*
 * The in-memory nodes stay below 4 MiB (image_fuzz_cap_driver): the check
 * grows the file to reach a refcount block outside it, and its count of
 * every cluster grows with the file.
 */
inline void qcow2_fuzz_cap_driver(TestBlockDriver *t)
{
    image_fuzz_file_cap = 4 * 1024 * 1024;
    image_fuzz_cap_driver(t);
}

/*
 * The in-memory image of a target and the nodes an image may name in
 * place of its backing and external data files. Backing files are never
 * opened (BDRV_O_SKIP_BACKING); an image with the external data file bit
 * gets an in-memory node of fixed content, reset for every input because
 * writable opens may write to it. Nothing an input names is opened on the
 * host.
 */
struct Qcow2Fuzz {
    ImageFuzz fz;
    uint64_t disk_cap;
    TestBlockDriver *aux = nullptr;
    std::vector<uint8_t> aux_content;
    int64_t file_size = -1; /* the image file's length when the last node closed */

    void init()
    {
        fz.init({"bdrv_co_flush_to_disk", "bdrv_co_truncate"});
        aux = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-aux");
        test_block_driver_fill_io(aux, TEST_IO_PART);
        test_block_driver_fill(aux, "bdrv_co_flush_to_disk");
        test_block_driver_fill(aux, "bdrv_co_truncate");
        qcow2_fuzz_cap_driver(fz.mem);
        qcow2_fuzz_cap_driver(aux);
        aux_content.resize(disk_cap);
        for (size_t i = 0; i < aux_content.size(); i++) {
            aux_content[i] = (uint8_t)(i * 7 + i / 4096);
        }
    }

    /* The input as an image of small disk, with the data file node's content reset. */
    std::vector<uint8_t> start(const uint8_t *data, size_t size)
    {
        std::vector<uint8_t> image = qcow2_fuzz_image(data, size, 1);
        qcow2_fuzz_cap_disk(image, disk_cap);
        reset_files();
        return image;
    }

    /* Back to the content the data file node starts with; no image file length known. */
    void reset_files()
    {
        file_size = -1;
        std::lock_guard<std::mutex> lock(aux->data_lock);
        aux->data = aux_content;
    }

    /* The qcow2 node over a new in-memory node holding image, or null when the open fails. */
    BlockDriverState *open(const std::vector<uint8_t> &image, int flags)
    {
        bool external =
            qcow2_ld_be32(&image[QCOW2_FUZZ_VERSION]) >= 3 &&
            (qcow2_ld_be64(&image[QCOW2_FUZZ_INCOMPATIBLE]) & QCOW2_INCOMPAT_DATA_FILE);
        BlockDriverState *data_file =
            external ? test_node_new_sized(aux, "fz-data", (int64_t)disk_cap) : nullptr;
        fz.options.clear();
        if (external) {
            fz.options.push_back({"data-file", "fz-data"});
        }
        BlockDriverState *bs = fz.open_over(image, flags | BDRV_O_SKIP_BACKING);
        if (data_file) {
            bdrv_unref(data_file);
        }
        return bs;
    }

    /*
     * Closes a node; one that a fatal corruption signal took the driver
     * from releases the driver's state without writing.
     */
    void close(BlockDriverState *bs)
    {
        BlockDriverState *file = bs->file ? bs->file->bs : nullptr;
        if (file) {
            bdrv_ref(file);
        }
        bdrv_unref(bs);
        if (file) {
            {
                GRAPH_RDLOCK_GUARD_MAINLOOP();
                file_size = bdrv_getlength(file);
            }
            bdrv_unref(file);
        }
    }

    /*
     * The in-memory image as the last closed node left it: cut to the file
     * node's length, since a truncation only sets the length and keeps the
     * bytes past it.
     */
    std::vector<uint8_t> image() const
    {
        std::lock_guard<std::mutex> lock(fz.mem->data_lock);
        std::vector<uint8_t> out = fz.mem->data;
        if (file_size >= 0) {
            out.resize(file_size, 0);
        }
        return out;
    }
};

/* One image check: whether the check-mode open succeeded, and what the check reported and printed. */
struct Qcow2FuzzCheck {
    bool opened = false;
    int ret = 0;
    BdrvCheckResult res = {};
    std::string text;
};

/* Opens image for a check (writable when repairing), checks it with fix and closes it. */
inline Qcow2FuzzCheck qcow2_fuzz_check(Qcow2Fuzz &q, const std::vector<uint8_t> &image, int fix)
{
    Qcow2FuzzCheck run;
    Qcow2FuzzStderr out;
    BlockDriverState *bs = q.open(image, BDRV_O_IMAGE_CHECK | (fix ? BDRV_O_RDWR : 0));
    if (bs) {
        run.opened = true;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            run.ret = bdrv_check(bs, &run.res, BdrvCheckMode(fix));
        }
        q.close(bs);
    }
    run.text = out.take();
    return run;
}

#endif
