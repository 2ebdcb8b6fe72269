/*
 * libFuzzer target for the "parallels" format driver over an in-memory
 * node of the test block driver. Each input is an image (zero-padded to
 * whole sectors; its cluster is cut to at most 64 KiB and its BAT to 4096
 * entries so that nothing grows large); when the header names a format
 * extension cluster inside the image, its checksum is recomputed so that
 * the features behind it are reached:
 *   - opened read-only, the extension's bitmaps load, the first bytes of
 *     the disk are read and the check runs (its report goes to standard
 *     error);
 *   - opened read-write on a copy (open repairs what it finds), one 4 KiB
 *     write at an offset the input chooses must read back as written when
 *     the write succeeded, and the node closes.
 * Opens may fail; after every input no node may be left. Any broken rule
 * aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto/hash.h"
#include "fuzz/image-fuzz.h"
#include "util/error.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t TRACKS_FIELD = 28;
constexpr size_t BAT_FIELD = 32;
constexpr size_t EXT_FIELD = 56;
constexpr uint32_t TRACKS_CAP = 128;
constexpr uint32_t BAT_CAP = 4096;

ImageFuzz fz{"parallels-fuzz", "parallels", {{"prealloc-size", "0"}}, 1 << 20};

uint32_t get32(const std::vector<uint8_t> &image, size_t at)
{
    uint32_t v;
    memcpy(&v, &image[at], sizeof(v));
    return GUINT32_FROM_LE(v);
}

void put32(std::vector<uint8_t> &image, size_t at, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(&image[at], &v, sizeof(v));
}

/* Caps the header's sizes and makes an extension cluster inside the image pass its checksum. */
void shape(std::vector<uint8_t> &image)
{
    uint32_t tracks = get32(image, TRACKS_FIELD);
    if (tracks > TRACKS_CAP) {
        put32(image, TRACKS_FIELD, tracks % TRACKS_CAP);
    }
    put32(image, BAT_FIELD, get32(image, BAT_FIELD) % BAT_CAP);

    uint64_t ext;
    memcpy(&ext, &image[EXT_FIELD], sizeof(ext));
    ext = GUINT64_FROM_LE(ext);
    uint64_t cluster = (uint64_t)get32(image, TRACKS_FIELD) * SECTOR;
    if (ext == 0 || cluster < 24 || ext >= image.size() / SECTOR ||
        ext * SECTOR + cluster > image.size()) {
        return;
    }
    uint8_t *at = &image[ext * SECTOR];
    uint8_t *digest = nullptr;
    size_t len = 0;
    if (ycrypto_hash_bytes(YCRYPTO_HASH_ALGO_MD5, at + 24, cluster - 24, &digest, &len,
                           &error_abort) == 0 &&
        len == 16) {
        memcpy(at + 8, digest, 16);
    }
    g_free(digest);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz.init({"bdrv_co_pwrite_zeroes", "bdrv_co_truncate", "bdrv_co_pdiscard",
             "bdrv_co_flush_to_disk"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 64 || size > 64 * 1024) {
        return 0;
    }
    std::vector<uint8_t> image(data, data + size);
    image.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0);
    shape(image);

    fz.read_and_check(image);
    fz.write_one_block(image, data[size - 1]);
    fz.finish();
    return 0;
}
