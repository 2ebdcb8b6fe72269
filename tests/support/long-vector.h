/*
 * I/O vectors with more elements than the kernel takes in one call
 * (IOV_MAX, 1024) through a backend: a write from such a vector, a read back
 * into another and a plain read of the range, each compared with what was
 * written.
 *
 *     // 1100 one-byte elements at an unaligned offset, two bytes apart
 *     EXPECT_TRUE(long_vector_round_trip(blk, 1000, 1100, 1, 2));
 *     // 1100 aligned 512-byte elements, each on its own page
 *     EXPECT_TRUE(long_vector_round_trip(blk, 8192, 1100, 512, 4096));
 */
#ifndef TESTS_SUPPORT_LONG_VECTOR_H
#define TESTS_SUPPORT_LONG_VECTOR_H

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "util/iov.h"
#include "util/memalign.h"

/* The byte j of element i: neighbouring elements and bytes differ. */
inline uint8_t long_vector_byte(int i, size_t j)
{
    return (uint8_t)((i * 7 + j) % 251 + 1);
}

/* elements of element_size bytes, stride bytes apart in one page-aligned buffer. */
class LongVector {
public:
    LongVector(int elements, size_t element_size, size_t stride)
        : buf_(static_cast<uint8_t *>(yova_memalign(4096, elements * stride)))
    {
        memset(buf_, 0, elements * stride);
        yova_iovec_init(&yiov_, elements);
        for (int i = 0; i < elements; i++) {
            yova_iovec_add(&yiov_, buf_ + i * stride, element_size);
        }
    }
    ~LongVector()
    {
        yova_iovec_destroy(&yiov_);
        yova_vfree(buf_);
    }
    LongVector(const LongVector &) = delete;
    LongVector &operator=(const LongVector &) = delete;

    YOVAIOVector *yiov() { return &yiov_; }

    void fill()
    {
        for (int i = 0; i < yiov_.niov; i++) {
            uint8_t *p = static_cast<uint8_t *>(yiov_.iov[i].iov_base);
            for (size_t j = 0; j < yiov_.iov[i].iov_len; j++) {
                p[j] = long_vector_byte(i, j);
            }
        }
    }

    /* The elements' bytes one after the other. */
    std::vector<uint8_t> flat()
    {
        std::vector<uint8_t> out(yiov_.size);
        yova_iovec_to_buf(&yiov_, 0, out.data(), out.size());
        return out;
    }

private:
    uint8_t *buf_;
    YOVAIOVector yiov_;
};

inline testing::AssertionResult long_vector_round_trip(BlockBackend *blk, int64_t offset,
                                                       int elements, size_t element_size,
                                                       size_t stride)
{
    LongVector out(elements, element_size, stride);
    out.fill();
    std::vector<uint8_t> expected = out.flat();
    int64_t bytes = expected.size();

    int ret = blk_pwritev(blk, offset, bytes, out.yiov(), BdrvRequestFlags(0));
    if (ret < 0) {
        return testing::AssertionFailure() << "the write failed: " << strerror(-ret);
    }
    LongVector in(elements, element_size, stride);
    ret = blk_preadv(blk, offset, bytes, in.yiov(), BdrvRequestFlags(0));
    if (ret < 0) {
        return testing::AssertionFailure() << "the read failed: " << strerror(-ret);
    }
    if (in.flat() != expected) {
        return testing::AssertionFailure() << "the vector read back other data";
    }
    uint8_t *plain = static_cast<uint8_t *>(yova_memalign(4096, bytes));
    ret = blk_pread(blk, offset, bytes, plain, BdrvRequestFlags(0));
    bool same = ret == 0 && memcmp(plain, expected.data(), bytes) == 0;
    yova_vfree(plain);
    if (!same) {
        return testing::AssertionFailure()
               << "a plain read of the range found other data (" << ret << ")";
    }
    return testing::AssertionSuccess();
}

#endif
