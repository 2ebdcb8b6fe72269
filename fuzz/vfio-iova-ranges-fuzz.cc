/*
 * libFuzzer target for the walk of the kernel's IOMMU information block.
 * The input is the block as a kernel would answer it: the first query
 * tells its argsz, the layer allocates that much (here at most 64 KiB,
 * zero-filled) and the answer fills what it holds. The walk must stay
 * inside the allocation (AddressSanitizer checks every read) and leave
 * between 1 and 255 usable ranges, the default when nothing well formed
 * is found.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "util/async/vfio-internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t base = sizeof(struct vfio_iommu_type1_info);
    uint32_t argsz = 0;

    if (size >= sizeof(argsz)) {
        memcpy(&argsz, data, sizeof(argsz));
    }
    size_t alloc = std::clamp<size_t>(argsz, base, 64 * 1024);
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(alloc));
    memcpy(buf, data, std::min(size, alloc));

    YOVAVFIOState *s = g_new0(YOVAVFIOState, 1);
    yova_vfio_set_default_iova_range(s);
    yova_vfio_collect_usable_iova_ranges(s, reinterpret_cast<vfio_iommu_type1_info *>(buf),
                                         alloc);
    if (s->iova_range_count < 1) {
        abort();
    }
    /* Every kept range must be readable; the empty asm keeps the reads. */
    for (int i = 0; i < s->iova_range_count; i++) {
        uint64_t both = s->iova_ranges[i].start ^ s->iova_ranges[i].end;
        asm volatile("" : : "r"(both));
    }
    g_free(s->iova_ranges);
    g_free(s);
    g_free(buf);
    return 0;
}
