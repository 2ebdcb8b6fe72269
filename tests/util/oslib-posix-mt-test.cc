/*
 * Memory preallocation with several workers at once: the start hand-over
 * under the page mutex, the workers' results and, for the touch method, the
 * fault handler that sends a faulting worker back to its jump buffer.
 */
#include "util/oslib-posix.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <string>

#include "tests/support/host-os.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/osdep.h"

namespace oslib_posix_mt_test {

namespace {

const size_t AREA = 512 * 1024 * 1024;

std::atomic<int> populate_calls{0};
std::atomic<size_t> populate_bytes{0};

/* Counts the workers' calls without populating anything. */
int counting_madvise(void *, size_t len, int advice)
{
    if (advice == MADV_POPULATE_WRITE) {
        populate_calls++;
        populate_bytes += len;
    }
    return 0;
}

int no_populate_write(void *addr, size_t len, int advice)
{
    if (advice == MADV_POPULATE_WRITE) {
        errno = EINVAL;
        return -1;
    }
    return madvise(addr, len, advice);
}

char *reserve(size_t size)
{
    void *p =
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<char *>(p);
}

TEST(PreallocMt, populate_workers_cover_the_area_between_them)
{
    ScopedHostOs seam;
    yova_host_os.madvise = counting_madvise;
    char *area = reserve(AREA);
    for (int round = 0; round < 20; round++) {
        populate_calls = 0;
        populate_bytes = 0;
        ASSERT_TRUE(yova_prealloc_mem(-1, area, AREA, 16, nullptr, false, &error_abort));
        /* The probe's page, then the whole area once. */
        EXPECT_EQ(populate_bytes.load(), yova_real_host_page_size() + AREA);
    }
    munmap(area, AREA);
}

TEST(PreallocMt, faulting_touch_workers_all_come_back)
{
    ScopedHostOs seam;
    yova_host_os.madvise = no_populate_write;
    const size_t page = yova_real_host_page_size();
    int fd = yova_shm_alloc(page, &error_abort);
    /* Every page but the first lies beyond the file. */
    char *area =
        static_cast<char *>(mmap(nullptr, AREA, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    for (int round = 0; round < 20; round++) {
        Error *err = nullptr;
        EXPECT_FALSE(yova_prealloc_mem(fd, area, AREA, 16, nullptr, false, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  std::string("yova_prealloc_mem: preallocating memory failed: ") +
                      g_strerror(EFAULT));
        error_free(err);
    }
    munmap(area, AREA);
    close(fd);
}

} // namespace

} // namespace oslib_posix_mt_test
