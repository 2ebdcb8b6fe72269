/*
 * Page-granular memory for guest RAM: aligned mappings followed by one
 * inaccessible guard page, and the page size and file-system kind of the
 * descriptor that backs them.
 */
#ifndef UTIL_MMAP_ALLOC_H
#define UTIL_MMAP_ALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Flags of yova_ram_mmap. */
#define YOVA_MAP_READONLY (1u << 0)  /* map without write permission */
#define YOVA_MAP_SHARED (1u << 1)    /* MAP_SHARED instead of MAP_PRIVATE */
#define YOVA_MAP_SYNC (1u << 2)      /* with shared: persistent memory (MAP_SYNC) */
#define YOVA_MAP_NORESERVE (1u << 3) /* MAP_NORESERVE, once known to take effect */

typedef enum YovaFsType {
    YOVA_FS_TYPE_UNKNOWN = 0,
    YOVA_FS_TYPE_TMPFS = 1,
    YOVA_FS_TYPE_HUGETLBFS = 2,
} YovaFsType;

YovaFsType yova_fd_getfs(int fd);
size_t yova_fd_getpagesize(int fd);

/*
 * size bytes of fd (anonymous memory for fd -1) at map_offset, aligned to
 * align (a power of two, at least a host page) and followed by one
 * inaccessible guard page; MAP_FAILED when the mapping cannot be made.
 */
void *yova_ram_mmap(int fd, size_t size, size_t align, uint32_t yova_map_flags,
                    off_t map_offset);
/* Releases a mapping of yova_ram_mmap with its guard page; null is allowed. */
void yova_ram_munmap(int fd, void *ptr, size_t size);

#endif
