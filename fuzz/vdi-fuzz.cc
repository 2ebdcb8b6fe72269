/*
 * libFuzzer target for the "vdi" format driver over an in-memory node of
 * the test block driver. Each input is an image (zero-padded to whole
 * sectors; its block count is cut below 4096 so that the block map stays
 * small):
 *   - opened read-only, the first bytes of the disk are read and the check
 *     runs (its report goes to standard error);
 *   - opened read-write on a copy, one 4 KiB write at an offset the input
 *     chooses must read back as written when the write succeeded.
 * Opens may fail; after every input no node may be left. Any broken rule
 * aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/image-fuzz.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t BLOCKS_FIELD = 384;
constexpr uint32_t BLOCKS_CAP = 4096;

ImageFuzz fz{"vdi-fuzz", "vdi", {}};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz.init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    std::vector<uint8_t> image(data, data + size);
    image.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0);
    uint32_t blocks;
    memcpy(&blocks, &image[BLOCKS_FIELD], sizeof(blocks));
    blocks %= BLOCKS_CAP;
    memcpy(&image[BLOCKS_FIELD], &blocks, sizeof(blocks));

    fz.read_and_check(image);
    fz.write_one_block(image, data[size - 1]);
    fz.finish();
    return 0;
}
