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

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "block/qcow2-internal.h"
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

#endif
