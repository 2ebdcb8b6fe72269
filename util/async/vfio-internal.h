/*
 * Steps of the VFIO layer that its tests and fuzz target reach directly:
 * the walk of the kernel's IOMMU information block and the lookup of fixed
 * mappings.
 */
#ifndef UTIL_ASYNC_VFIO_INTERNAL_H
#define UTIL_ASYNC_VFIO_INTERNAL_H

#include <stddef.h>

#include "util/async/vfio.h"

/* The single usable range a kernel without the range capability leaves. */
void yova_vfio_set_default_iova_range(YOVAVFIOState *s);

/*
 * Takes the usable IOVA ranges from an information block of size bytes
 * (as much as the caller allocated, whatever argsz the kernel wrote); the
 * ranges set before stay when the block holds no well-formed range list.
 */
void yova_vfio_collect_usable_iova_ranges(YOVAVFIOState *s,
                                          const struct vfio_iommu_type1_info *info,
                                          size_t size);

/*
 * Under s->lock: the fixed mapping that holds host, or null. *index is the
 * position of the last mapping that starts at or below host (-1 when
 * none), so a new mapping goes at *index + 1.
 */
IOVAMapping *yova_vfio_find_mapping(YOVAVFIOState *s, void *host, int *index);

#endif
