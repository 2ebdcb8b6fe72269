/*
 * libFuzzer target for the persistent dirty bitmaps of a qcow2 image (the
 * bitmaps extension, the directory, the bitmap tables and the data
 * clusters) over an in-memory node of the test block driver. Each input is
 * a whole image, zero-padded to whole clusters, its disk cut to at most
 * 1 MiB so that bitmaps stay small (see qcow2-fuzz.h):
 *   - opened read-only, the bitmaps load read-only and are listed for the
 *     image information; a check without repairs counts their clusters;
 *   - opened writable, stale bitmaps are removed, the others load and are
 *     marked in use in the image; each writable bitmap gets a range set
 *     that the input's last byte chooses, and the close stores them back;
 *   - what the close left is opened read-only again: every bitmap that
 *     loads consistent there (stored cleanly) holds exactly the bits it
 *     had when the writable node closed.
 * Opens may fail; after every input no node may be left. Any broken rule
 * aborts.
 *
 * Seeds: /usr/bin/python3 fuzz/qcow2-seeds.py.
 */
#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "block/io/dirty-bitmap.h"
#include "fuzz/qcow2-fuzz.h"

namespace {

constexpr size_t INPUT_CAP = 256 * 1024;
constexpr uint64_t DISK_CAP = 1024 * 1024;

Qcow2Fuzz q{{"qcow2-bitmap-fuzz", "qcow2", {}}, DISK_CAP};

/* A bitmap's granularity and bits, as a text to compare. */
std::string contents(const BdrvDirtyBitmap *bitmap)
{
    g_autofree char *sha = bdrv_dirty_bitmap_sha256(bitmap, nullptr);
    return std::to_string(bdrv_dirty_bitmap_granularity(bitmap)) + " " +
           std::to_string(bdrv_dirty_bitmap_size(bitmap)) + " " + (sha ? sha : "?");
}

/* Loaded read-only: listed, and the bits of every bitmap that is consistent. */
std::map<std::string, std::string> read_only(const std::vector<uint8_t> &image)
{
    std::map<std::string, std::string> out;
    BlockDriverState *bs = q.open(image, 0);
    if (!bs) {
        return out;
    }
    Qcow2BitmapInfoList *list = nullptr;
    Error *err = nullptr;
    if (qcow2_get_bitmap_info_list(bs, &list, &err)) {
        yapi_free_Qcow2BitmapInfoList(list);
    }
    error_free(err);
    for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_first(bs); b; b = bdrv_dirty_bitmap_next(b)) {
        if (!bdrv_dirty_bitmap_readonly(b) && !bdrv_dirty_bitmap_inconsistent(b)) {
            q.fz.fail("a bitmap loaded on a read-only node is writable");
        }
        if (!bdrv_dirty_bitmap_inconsistent(b)) {
            out[bdrv_dirty_bitmap_name(b)] = contents(b);
        }
    }
    q.close(bs);
    return out;
}

/* Loaded writable, a range set in each writable bitmap, stored at the close: what each holds. */
std::map<std::string, std::string> write_back(const std::vector<uint8_t> &image, uint8_t choice)
{
    std::map<std::string, std::string> out;
    BlockDriverState *bs = q.open(image, BDRV_O_RDWR);
    if (!bs) {
        return out;
    }
    for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_first(bs); b; b = bdrv_dirty_bitmap_next(b)) {
        if (bdrv_dirty_bitmap_readonly(b) || bdrv_dirty_bitmap_inconsistent(b) ||
            !bdrv_dirty_bitmap_get_persistence(b)) {
            continue;
        }
        int64_t size = bdrv_dirty_bitmap_size(b);
        if (size > 0) {
            int64_t offset = (int64_t)choice * 4099 % size;
            bdrv_set_dirty_bitmap(b, offset, std::min<int64_t>(size - offset, 3 * 4096));
        }
        out[bdrv_dirty_bitmap_name(b)] = contents(b);
    }
    if (!bs->drv) {
        out.clear(); /* a fatal corruption signal: what the close stores is not judged */
    }
    q.close(bs);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    q.init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < QCOW2_FUZZ_FIELDS_END || size > INPUT_CAP) {
        return 0;
    }
    std::vector<uint8_t> image = q.start(data, size);
    Qcow2FuzzStderr quiet;

    read_only(image);
    q.fz.finish();
    qcow2_fuzz_check(q, image, 0);
    q.fz.finish();

    std::map<std::string, std::string> stored = write_back(image, data[size - 1]);
    q.fz.finish();
    if (!stored.empty()) {
        for (const auto &[name, bits] : read_only(q.image())) {
            auto it = stored.find(name);
            if (it != stored.end() && it->second != bits) {
                quiet.take();
                fprintf(stderr, "bitmap '%s': stored %s, loaded %s\n", name.c_str(),
                        it->second.c_str(), bits.c_str());
                q.fz.fail("a stored bitmap loads with other bits");
            }
        }
        q.fz.finish();
    }
    return 0;
}
