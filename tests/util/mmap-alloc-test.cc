/*
 * Aligned guest-RAM mappings with their guard page, the no-reserve check
 * against the kernel's overcommit mode, and file-system kinds.
 */
#include "util/mmap-alloc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "tests/support/capture.h"
#include "tests/support/host-os.h"
#include "tests/support/maps.h"
#include "tests/support/program-name.h"
#include "tests/support/temp-dir.h"
#include "util/error.h"
#include "util/osdep.h"
#include "util/oslib-posix.h"

namespace mmap_alloc_test {

namespace {

const size_t MiB = 1024 * 1024;

bool is_mapped(const void *addr)
{
    return maps_perms(addr) != "unmapped";
}

// Expects the guard page exactly at ptr + size, so size must be a whole number of pages. Callers
// that asked for an odd size pass the rounded one.
void expect_aligned_and_guarded(void *ptr, size_t size, size_t align)
{
    const size_t page = yova_real_host_page_size();
    char *p = static_cast<char *>(ptr);
    EXPECT_EQ((uintptr_t)p % align, 0u);
    // The last usable byte must not already lie in the guard page.
    EXPECT_NE(maps_perms(p + size - 1), "---p");

    MapsEntry guard = maps_lookup(p + size);
    EXPECT_EQ(guard.perms, "---p");
    EXPECT_EQ(guard.start, (uintptr_t)(p + size));
    if (align > page) {
        /* The reservation's tail beyond the guard page went back to the kernel. */
        EXPECT_EQ(guard.end, (uintptr_t)(p + size + page));
    }
}

TEST(MmapAlloc, anonymous_mapping_is_aligned_and_guarded)
{
    const size_t page = yova_real_host_page_size();
    // With a 2 MiB alignment these sizes are one below it, one that is not a multiple of it and
    // one that is.
    for (size_t size : {page, 3 * MiB + page, 4 * MiB}) {
        SCOPED_TRACE(size);
        void *ptr = yova_ram_mmap(-1, size, 2 * MiB, 0, 0);
        ASSERT_NE(ptr, MAP_FAILED);
        expect_aligned_and_guarded(ptr, size, 2 * MiB);
        EXPECT_EQ(maps_perms(ptr), "rw-p");
        // Touches every page, so a part that is not really writable would crash here.
        memset(ptr, 0x5a, size);

        yova_ram_munmap(-1, ptr, size);
        EXPECT_FALSE(is_mapped(ptr));
        // The guard page has to go together with the mapping, although the caller passes only the
        // usable size.
        EXPECT_FALSE(is_mapped(static_cast<char *>(ptr) + size));
    }
    // A null pointer must be accepted without any effect.
    yova_ram_munmap(-1, nullptr, page);
}

TEST(MmapAlloc, sizes_off_the_page_give_back_their_whole_reservation)
{
    const size_t page = yova_real_host_page_size();
    // An ASSERT inside the lambda leaves only the lambda, which is why the loop below asks
    // HasFatalFailure() itself.
    auto map_and_free = [&](size_t size) {
        SCOPED_TRACE(size);
        // The guard page follows the last whole page: with 4 KiB pages, 3 MiB + 100 bytes occupy 3
        // MiB + 4096.
        const size_t mapped = YOVA_ALIGN_UP(size, page);
        void *ptr = yova_ram_mmap(-1, size, 2 * MiB, 0, 0);
        ASSERT_NE(ptr, MAP_FAILED);
        expect_aligned_and_guarded(ptr, mapped, 2 * MiB);
        // Receives the original, unrounded size and has to round it the same way to find the guard
        // page.
        yova_ram_munmap(-1, ptr, size);
        EXPECT_FALSE(is_mapped(static_cast<char *>(ptr) + mapped));
    };
    map_and_free(3 * MiB + 100);

    /*
     * Growing sizes keep each reservation from fitting exactly under the
     * previous one, where nothing would be left over to leak.
     */
    const uint64_t before = maps_total_bytes();
    for (size_t i = 0; i < 32 && !HasFatalFailure(); i++) {
        // The extra byte forces rounding: one page plus a byte takes two pages, the next round
        // four, then six.
        map_and_free((2 * i + 1) * page + 1);
    }
    // The slack leaves room for memory the test itself allocates; a single leaked 2 MiB
    // reservation would already exceed it.
    EXPECT_LT(maps_total_bytes(), before + MiB);
}

// In the permission text the last letter is "p" for a private mapping and "s" for a shared one.
TEST(MmapAlloc, flags_choose_protection_and_sharing)
{
    const size_t page = yova_real_host_page_size();
    struct Case {
        uint32_t flags;
        const char *perms;
    } cases[] = {
        {0, "rw-p"},
        {YOVA_MAP_READONLY, "r--p"},
        {YOVA_MAP_SHARED, "rw-s"},
        {YOVA_MAP_SHARED | YOVA_MAP_READONLY, "r--s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.perms);
        void *ptr = yova_ram_mmap(-1, 4 * page, 2 * MiB, c.flags, 0);
        ASSERT_NE(ptr, MAP_FAILED);
        expect_aligned_and_guarded(ptr, 4 * page, 2 * MiB);
        EXPECT_EQ(maps_perms(ptr), c.perms);
        yova_ram_munmap(-1, ptr, 4 * page);
    }
}

TEST(MmapAlloc, file_mapping_at_an_offset_shares_the_file)
{
    const size_t page = yova_real_host_page_size();
    TempDir dir;
    std::string path = dir.path("ram");
    int fd = yova_create(path.c_str(), O_RDWR, 0600, &error_abort);
    // Four pages, so that the two mapped ones lie fully within the file; touching a mapping beyond
    // the end of its file raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, 4 * page), 0);

    // Maps pages 1 and 2 of the file, so p[0] is the file's byte at offset page and p[page] the
    // one at 2 * page. Reading them back through the descriptor proves both the offset and the
    // sharing.
    char *p = static_cast<char *>(yova_ram_mmap(fd, 2 * page, page, YOVA_MAP_SHARED, page));
    ASSERT_NE(p, MAP_FAILED);
    expect_aligned_and_guarded(p, 2 * page, page);
    p[0] = 'A';
    p[page] = 'B';
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, page), 1);
    EXPECT_EQ(c, 'A');
    ASSERT_EQ(pread(fd, &c, 1, 2 * page), 1);
    EXPECT_EQ(c, 'B');
    yova_ram_munmap(fd, p, 2 * page);
    close(fd);
}

TEST(MmapAlloc, persistence_refused_falls_back_with_a_warning)
{
    const size_t page = yova_real_host_page_size();
    TempDir dir;
    std::string path = dir.path("pmem");
    int fd = yova_create(path.c_str(), O_RDWR, 0600, &error_abort);
    ASSERT_EQ(ftruncate(fd, page), 0);

    // Fixes the name that starts the second warning in the expected text.
    ScopedProgramName name("prog");
    CapturedOutput err(STDERR_FILENO);
    /* An ordinary file system has no DAX, so MAP_SYNC is refused. */
    void *p = yova_ram_mmap(fd, page, page, YOVA_MAP_SHARED | YOVA_MAP_SYNC, 0);
    std::string text = err.take();
    ASSERT_NE(p, MAP_FAILED);
    // The fallback gives up only the persistence; the mapping is still shared and writable.
    EXPECT_EQ(maps_perms(p), "rw-s");
    EXPECT_EQ(text, "Warning: requesting persistence across crashes for backend file " + path +
                        " failed. Proceeding without persistence, data might become corrupted "
                        "in case of host crash.\n"
                        "prog: warning: Using non DAX backing file with 'pmem=on' option is "
                        "deprecated\n");
    yova_ram_munmap(fd, p, page);
    close(fd);
}

/* Where the overcommit mode is read from while a test redirects it. */
std::string overcommit_file;

// Stands in for the host's open() and swaps just this one path; other files open as usual. A plain
// function pointer cannot carry state, so the replacement path is held in a file-level variable.
int open_overcommit_redirected(const char *path, int flags, mode_t mode)
{
    if (strcmp(path, "/proc/sys/vm/overcommit_memory") == 0) {
        path = overcommit_file.c_str();
    }
    return open(path, flags, mode);
}

// In mode 2 Linux accounts strictly and ignores a no-reserve request, so the mapping is refused
// instead of silently reserving. The value may have a C prefix, so 0x2 and 02 count as 2, but a
// newline must follow the number directly: "2" alone and "2 " with a space are unreadable.
TEST(MmapAlloc, noreserve_is_refused_where_it_would_not_take_effect)
{
    const std::string mode2 = "prog: Skipping reservation of swap space is not supported: "
                              "\"/proc/sys/vm/overcommit_memory\" is \"2\"\n";
    const std::string unreadable =
        "prog: Skipping reservation of swap space is not supported: Could not read: "
        "\"/proc/sys/vm/overcommit_memory\"\n";
    struct Case {
        const char *contents; /* null: no such file */
        uint32_t flags;
        bool maps;
        // A reference, so the long texts are not copied into the rows. Where a row gives "", brace
        // initialisation extends the life of the temporary string to that of the array.
        const std::string &report;
    } cases[] = {
        {"0\n", 0, true, ""},
        {"1\n", YOVA_MAP_SHARED, true, ""},
        {"2\n", 0, false, mode2},
        {"0x2\n", 0, false, mode2},
        {"02\n", YOVA_MAP_SHARED, false, mode2},
        {"2", 0, false, unreadable},
        {"2 \n", 0, false, unreadable},
        {"two\n", 0, false, unreadable},
        {"", 0, false, unreadable},
        {nullptr, 0, false, unreadable},
        /* Read-only mappings never reserve swap: the mode is not consulted. */
        {"2\n", YOVA_MAP_READONLY, true, ""},
    };

    const size_t page = yova_real_host_page_size();
    TempDir dir;
    ScopedHostOs seam;
    yova_host_os.open = open_overcommit_redirected;
    ScopedProgramName name("prog");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "(missing)");
        overcommit_file = dir.path("overcommit");
        if (c.contents) {
            ASSERT_TRUE(g_file_set_contents(overcommit_file.c_str(), c.contents, -1, nullptr));
        } else {
            // This path is never created, so the redirected open() fails.
            overcommit_file = dir.path("missing");
        }

        CapturedOutput err(STDERR_FILENO);
        void *p = yova_ram_mmap(-1, 2 * page, 2 * MiB, c.flags | YOVA_MAP_NORESERVE, 0);
        // Compared for the successful cases too, which must print nothing.
        EXPECT_EQ(err.take(), c.report);
        if (c.maps) {
            ASSERT_NE(p, MAP_FAILED);
            expect_aligned_and_guarded(p, 2 * page, 2 * MiB);
            yova_ram_munmap(-1, p, 2 * page);
        } else {
            EXPECT_EQ(p, MAP_FAILED);
        }
    }
}

TEST(MmapAlloc, noreserve_on_shared_file_mapping_skips_the_check)
{
    const size_t page = yova_real_host_page_size();
    int fd = yova_shm_alloc(page, &error_abort);
    ScopedHostOs seam;
    yova_host_os.open = open_overcommit_redirected;
    TempDir dir;
    overcommit_file = dir.path("overcommit");
    // Mode 2 would refuse an anonymous mapping, shared or not, so success below shows that the
    // mode was not applied to this one.
    ASSERT_TRUE(g_file_set_contents(overcommit_file.c_str(), "2\n", -1, nullptr));

    void *p = yova_ram_mmap(fd, page, page, YOVA_MAP_SHARED | YOVA_MAP_NORESERVE, 0);
    ASSERT_NE(p, MAP_FAILED);
    yova_ram_munmap(fd, p, page);
    close(fd);
}

TEST(MmapAllocDeathTest, alignment_must_be_a_power_of_two_of_at_least_a_page)
{
    const size_t page = yova_real_host_page_size();
    // Three pages are large enough but not a power of two; half a page is a power of two but
    // smaller than the guard page. Each call therefore trips a different assertion.
    EXPECT_DEATH(yova_ram_mmap(-1, page, 3 * page, 0, 0), "is_power_of_2\\(align\\)");
    EXPECT_DEATH(yova_ram_mmap(-1, page, page / 2, 0, 0), "align >= guard_pagesize");
}

TEST(MmapAlloc, file_system_kind_and_page_size)
{
    const size_t page = yova_real_host_page_size();
    TempDir dir;
    std::string path = dir.path("f");
    int disk = yova_create(path.c_str(), O_RDWR, 0600, &error_abort);
    int shm = yova_shm_alloc(page, &error_abort);

    EXPECT_EQ(yova_fd_getfs(-1), YOVA_FS_TYPE_UNKNOWN);
    EXPECT_EQ(yova_fd_getfs(shm), YOVA_FS_TYPE_TMPFS);
    // 9999 stands for a descriptor that is not open: the query fails and falls back to the unknown
    // kind, and below to the host page size.
    EXPECT_EQ(yova_fd_getfs(9999), YOVA_FS_TYPE_UNKNOWN);
    EXPECT_EQ(yova_fd_getpagesize(-1), page);
    EXPECT_EQ(yova_fd_getpagesize(shm), page);
    // Only the page size is checked for this file, since its file-system kind depends on where the
    // temporary directory lives.
    EXPECT_EQ(yova_fd_getpagesize(disk), page);
    EXPECT_EQ(yova_fd_getpagesize(9999), page);
    close(disk);
    close(shm);
}

} // namespace

} // namespace mmap_alloc_test
