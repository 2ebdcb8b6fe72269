/*
 * libFuzzer target for the qcow2 read path over an in-memory node of the
 * test block driver: the open of a whole image read-only, then the whole
 * guest disk read through L1 and L2 tables, standard and extended entries
 * (subclusters), zero clusters and compressed-cluster descriptors with
 * both decompressors. Each input is an image, zero-padded to whole
 * clusters (see qcow2-fuzz.h); its disk size is cut to at most 1 MiB so
 * that a full read stays short:
 *   - an image that names a backing file gets an in-memory node of fixed
 *     content as its backing node instead, and one with the external data
 *     file bit another as its data file; nothing an input names is opened
 *     on the host;
 *   - the disk is read in one request, then again in pieces of a length
 *     the input's last byte chooses, unaligned to clusters: where both
 *     reads succeed they must agree.
 * Opens and reads may fail; after every input no node may be left. Any
 * broken rule aborts.
 *
 * Seeds: /usr/bin/python3 fuzz/qcow2-seeds.py.
 */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/qcow2-fuzz.h"

namespace {

constexpr size_t INPUT_CAP = 256 * 1024;
constexpr uint64_t DISK_CAP = 1024 * 1024;
/* A prime, so that piece boundaries fall anywhere in a cluster. */
constexpr int64_t PIECE_UNIT = 509;
constexpr int64_t MAX_PIECES = 256;

ImageFuzz fz{"qcow2-read-fuzz", "qcow2", {}};
TestBlockDriver *aux;

/* An image as qcow2-fuzz.h makes it, with a disk of at most DISK_CAP bytes. */
std::vector<uint8_t> shaped(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> image = qcow2_fuzz_image(data, size, 1);
    uint64_t disk = qcow2_ld_be64(&image[QCOW2_FUZZ_SIZE]);
    if (disk > DISK_CAP) {
        qcow2_st_be64(&image[QCOW2_FUZZ_SIZE], disk % (DISK_CAP + 1));
    }
    return image;
}

/* The disk read whole, then piecewise: pieces that read must match the whole read. */
void read_disk(BlockBackend *blk, uint8_t choice)
{
    int64_t len = blk_getlength(blk);
    if (len <= 0) {
        return;
    }
    std::vector<uint8_t> whole(len), piece;
    bool whole_read = blk_pread(blk, 0, len, whole.data(), {}) == 0;
    int64_t step = std::max(PIECE_UNIT * (choice + 1), len / MAX_PIECES + 1);
    for (int64_t offset = 0; offset < len; offset += step) {
        int64_t n = std::min(step, len - offset);
        piece.assign(n, 0);
        if (blk_pread(blk, offset, n, piece.data(), {}) == 0 && whole_read &&
            memcmp(piece.data(), whole.data() + offset, n) != 0) {
            fz.fail("a piece of the disk reads other than the whole disk");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz.init();
    aux = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-aux");
    test_block_driver_fill_io(aux, TEST_IO_PART);
    aux->data.resize(DISK_CAP);
    for (size_t i = 0; i < aux->data.size(); i++) {
        aux->data[i] = (uint8_t)(i * 7 + i / 4096);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < QCOW2_FUZZ_FIELDS_END || size > INPUT_CAP) {
        return 0;
    }
    std::vector<uint8_t> image = shaped(data, size);

    /* Backing and data file nodes stand in for whatever file names the image stores. */
    BlockDriverState *backing = test_node_new_sized(aux, "fz-back", DISK_CAP);
    BlockDriverState *data_file = test_node_new_sized(aux, "fz-data", DISK_CAP);
    bool external = qcow2_ld_be32(&image[QCOW2_FUZZ_VERSION]) >= 3 &&
                    (qcow2_ld_be64(&image[QCOW2_FUZZ_INCOMPATIBLE]) & QCOW2_INCOMPAT_DATA_FILE);
    bool backed = qcow2_ld_be64(&image[QCOW2_FUZZ_BACKING_OFFSET]) != 0;
    fz.options.clear();
    if (backed) {
        fz.options.push_back({"backing", "fz-back"});
    }
    if (external) {
        fz.options.push_back({"data-file", "fz-data"});
    }
    BlockDriverState *bs = fz.open_over(image, backed ? 0 : BDRV_O_SKIP_BACKING);
    bdrv_unref(backing);
    bdrv_unref(data_file);
    if (bs) {
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs);
        read_disk(blk, data[size - 1]);
        blk_unref(blk);
    }
    fz.finish();
    return 0;
}
