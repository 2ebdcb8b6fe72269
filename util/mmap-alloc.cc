/*
 * Aligned guest-RAM mappings with a trailing guard page.
 *
 * A mapping is made in two steps: first an inaccessible anonymous
 * reservation of size + align bytes, which fixes an address range that an
 * aligned block of size bytes plus one guard page is sure to fit in; then the
 * real mapping is placed over the aligned part of it with MAP_FIXED. What is
 * left of the reservation before the aligned start and after the guard page
 * is unmapped; the guard page itself stays inaccessible, so running off the
 * end of guest RAM faults instead of touching a neighbouring mapping.
 */
#include "util/mmap-alloc.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/vfs.h>

#include "util/cutils.h"
#include "util/error-report.h"
#include "util/host-os.h"
#include "util/mmap-alloc-messages.h"
#include "util/osdep.h"

#define OVERCOMMIT_MEMORY_PATH "/proc/sys/vm/overcommit_memory"

static bool fstatfs_retrying(int fd, struct statfs *fs)
{
    int ret;
    do {
        ret = fstatfs(fd, fs);
    } while (ret != 0 && errno == EINTR);
    return ret == 0;
}

YovaFsType yova_fd_getfs(int fd)
{
    struct statfs fs;
    if (fd < 0 || !fstatfs_retrying(fd, &fs)) {
        return YOVA_FS_TYPE_UNKNOWN;
    }
    switch (fs.f_type) {
    case TMPFS_MAGIC:
        return YOVA_FS_TYPE_TMPFS;
    case HUGETLBFS_MAGIC:
        return YOVA_FS_TYPE_HUGETLBFS;
    default:
        return YOVA_FS_TYPE_UNKNOWN;
    }
}

size_t yova_fd_getpagesize(int fd)
{
    struct statfs fs;
    if (fd != -1 && fstatfs_retrying(fd, &fs) && fs.f_type == HUGETLBFS_MAGIC) {
        return fs.f_bsize;
    }
    return yova_real_host_page_size();
}

/* The kernel's overcommit mode, or false when it cannot be read. */
static bool read_overcommit_mode(uint64_t *mode)
{
    int fd = yova_host_os.open(OVERCOMMIT_MEMORY_PATH, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    char buf[32];
    ssize_t len = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (len <= 0) {
        return false;
    }
    buf[len] = '\0';

    const char *end;
    return yova_strtou64(buf, &end, 0, mode) == 0 && *end == '\n';
}

/*
 * Whether MAP_NORESERVE will really skip the swap reservation. Huge pages,
 * read-only mappings and shared file mappings never reserve swap; for the
 * rest the kernel ignores the flag in overcommit mode 2 (never overcommit).
 */
static bool map_noreserve_effective(int fd, uint32_t yova_map_flags)
{
    const bool readonly = yova_map_flags & YOVA_MAP_READONLY;
    const bool shared = yova_map_flags & YOVA_MAP_SHARED;

    if (yova_fd_getpagesize(fd) != yova_real_host_page_size()) {
        return true;
    }
    if (readonly || (shared && fd >= 0)) {
        return true;
    }

    uint64_t mode;
    if (!read_overcommit_mode(&mode)) {
        error_report(MMAP_ALLOC_MSG_NORESERVE_UNREADABLE, OVERCOMMIT_MEMORY_PATH);
        return false;
    }
    if (mode == 2) {
        error_report(MMAP_ALLOC_MSG_NORESERVE_MODE_2, OVERCOMMIT_MEMORY_PATH);
        return false;
    }
    return true;
}

static void report_no_persistence(int fd)
{
    char proc_link[64];
    char file_name[4096] = "";
    snprintf(proc_link, sizeof(proc_link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(proc_link, file_name, sizeof(file_name) - 1);
    file_name[len > 0 ? len : 0] = '\0';

    fprintf(stderr, MMAP_ALLOC_MSG_NO_PERSISTENCE, file_name);
    warn_report(MMAP_ALLOC_MSG_PMEM_DEPRECATED);
}

/* Places the real mapping over the reservation at ptr. */
static void *mmap_activate(void *ptr, size_t size, int fd, uint32_t yova_map_flags,
                           off_t map_offset)
{
    const bool readonly = yova_map_flags & YOVA_MAP_READONLY;
    const bool shared = yova_map_flags & YOVA_MAP_SHARED;
    const bool sync = yova_map_flags & YOVA_MAP_SYNC;
    const bool noreserve = yova_map_flags & YOVA_MAP_NORESERVE;
    const int prot = PROT_READ | (readonly ? 0 : PROT_WRITE);

    if (noreserve && !map_noreserve_effective(fd, yova_map_flags)) {
        return MAP_FAILED;
    }

    int flags = MAP_FIXED;
    flags |= fd == -1 ? MAP_ANONYMOUS : 0;
    flags |= shared ? MAP_SHARED : MAP_PRIVATE;
    flags |= noreserve ? MAP_NORESERVE : 0;
    const int map_sync_flags = shared && sync ? MAP_SYNC | MAP_SHARED_VALIDATE : 0;

    void *activated = mmap(ptr, size, prot, flags | map_sync_flags, fd, map_offset);
    if (activated == MAP_FAILED && map_sync_flags) {
        if (errno == EOPNOTSUPP) {
            report_no_persistence(fd);
        }
        /* Without persistence, rather than without memory. */
        activated = mmap(ptr, size, prot, flags, fd, map_offset);
    }
    return activated;
}

void *yova_ram_mmap(int fd, size_t size, size_t align, uint32_t yova_map_flags,
                    off_t map_offset)
{
    const size_t guard_pagesize = yova_real_host_page_size();
    size_t total = size + align;

    void *guardptr = mmap(0, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (guardptr == MAP_FAILED) {
        return MAP_FAILED;
    }

    assert(is_power_of_2(align));
    /* Always a multiple of the host page size, so the guard page fits. */
    assert(align >= guard_pagesize);

    char *reserved = static_cast<char *>(guardptr);
    const size_t offset = YOVA_ALIGN_UP((uintptr_t)reserved, align) - (uintptr_t)reserved;

    void *ptr = mmap_activate(reserved + offset, size, fd, yova_map_flags, map_offset);
    if (ptr == MAP_FAILED) {
        munmap(guardptr, total);
        return MAP_FAILED;
    }

    if (offset > 0) {
        munmap(guardptr, offset);
    }
    /*
     * Keep the guard page after the mapping; give back the rest. The kernel
     * mapped whole pages, and the rest must start on a page for munmap.
     */
    const size_t mapped = YOVA_ALIGN_UP(size, guard_pagesize);
    total -= offset;
    if (total > mapped + guard_pagesize) {
        munmap(static_cast<char *>(ptr) + mapped + guard_pagesize,
               total - mapped - guard_pagesize);
    }
    return ptr;
}

void yova_ram_munmap(int fd, void *ptr, size_t size)
{
    (void)fd;
    if (ptr) {
        munmap(ptr, size + yova_real_host_page_size());
    }
}
