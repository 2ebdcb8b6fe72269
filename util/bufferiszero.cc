/*
 * Zero detection routines and their selection.
 *
 * Every bulk routine reads the range as: one unaligned unit at each end,
 * seven aligned units just below the last aligned unit, and blocks of eight
 * aligned units from the first aligned unit after the head. Together these
 * cover every byte of the range and read none outside it. The accumulated
 * value is tested once per block, so a non-zero byte is noticed at most one
 * block late.
 */
#include "util/bufferiszero.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "util/cpuinfo.h"
#include "util/macros.h"

typedef uint64_t __attribute__((may_alias)) u64_alias;

static inline uint32_t bz_load32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint64_t bz_load64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

/* p rounded down to a multiple of `unit`, as a pointer to that unit's type. */
template <typename T>
static inline const T *bz_align_down(const unsigned char *p)
{
    return (const T *)((uintptr_t)p & ~(uintptr_t)(sizeof(T) - 1));
}

bool buffer_is_zero_int_lt256(const void *vbuf, size_t len)
{
    const unsigned char *buf = (const unsigned char *)vbuf;

    if (len <= 8) {
        /* The two loads overlap when len < 8. */
        return (bz_load32(buf) | bz_load32(buf + len - 4)) == 0;
    }

    uint64_t t = bz_load64(buf) | bz_load64(buf + len - 8);
    const u64_alias *p = bz_align_down<u64_alias>(buf + 8);
    const u64_alias *e = bz_align_down<u64_alias>(buf + len - 1);
    for (; p < e; p++) {
        t |= *p;
    }
    return t == 0;
}

static bool buffer_is_zero_int_ge256(const void *vbuf, size_t len)
{
    const unsigned char *buf = (const unsigned char *)vbuf;
    const u64_alias *p = bz_align_down<u64_alias>(buf + 8);
    const u64_alias *e = bz_align_down<u64_alias>(buf + len - 1);
    uint64_t t = bz_load64(buf) | bz_load64(buf + len - 8);

    t |= e[-7] | e[-6] | e[-5] | e[-4] | e[-3] | e[-2] | e[-1];
    do {
        if (unlikely(t)) {
            return false;
        }
        t = p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7];
        p += 8;
    } while (p < e - 7);
    return t == 0;
}

static inline bool bz_sse2_zero(__m128i t)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(t, _mm_setzero_si128())) == 0xffff;
}

static bool buffer_zero_sse2(const void *vbuf, size_t len)
{
    const unsigned char *buf = (const unsigned char *)vbuf;
    const __m128i *p = bz_align_down<__m128i>(buf + 16);
    const __m128i *e = bz_align_down<__m128i>(buf + len - 1);
    __m128i t = _mm_loadu_si128((const __m128i *)buf) |
                _mm_loadu_si128((const __m128i *)(buf + len - 16));

    t |= e[-7] | e[-6] | e[-5] | e[-4] | e[-3] | e[-2] | e[-1];
    do {
        if (unlikely(!bz_sse2_zero(t))) {
            return false;
        }
        t = p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7];
        p += 8;
    } while (p < e - 7);
    return bz_sse2_zero(t);
}

__attribute__((target("avx2"))) static bool buffer_zero_avx2(const void *vbuf, size_t len)
{
    const unsigned char *buf = (const unsigned char *)vbuf;
    const __m256i *p = bz_align_down<__m256i>(buf + 32);
    const __m256i *e = bz_align_down<__m256i>(buf + len - 1);
    __m256i t = _mm256_loadu_si256((const __m256i *)buf) |
                _mm256_loadu_si256((const __m256i *)(buf + len - 32));

    t |= e[-7] | e[-6] | e[-5] | e[-4] | e[-3] | e[-2] | e[-1];
    while (p < e - 7) {
        if (unlikely(!_mm256_testz_si256(t, t))) {
            return false;
        }
        t = p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7];
        p += 8;
    }
    return _mm256_testz_si256(t, t);
}

/* Simplest first: the index steps down towards 0. */
static const BufferIsZeroFn accel_table[] = {
    buffer_is_zero_int_ge256,
    buffer_zero_sse2,
    buffer_zero_avx2,
};
static unsigned accel_index;
BufferIsZeroFn buffer_is_zero_selected = buffer_is_zero_int_ge256;

static void select_accel(unsigned index)
{
    accel_index = index;
    buffer_is_zero_selected = accel_table[index];
}

/* The best routine the processor runs. */
static void select_accel_for_cpu(void)
{
    unsigned info = cpuinfo_init();

    if (info & CPUINFO_AVX2) {
        select_accel(2);
    } else if (info & CPUINFO_SSE2) {
        select_accel(1);
    } else {
        select_accel(0);
    }
}

__attribute__((constructor)) static void init_accel(void)
{
    select_accel_for_cpu();
}

void test_buffer_is_zero_reset_accel(void)
{
    select_accel_for_cpu();
}

bool test_buffer_is_zero_next_accel(void)
{
    if (accel_index == 0) {
        return false;
    }
    select_accel(accel_index - 1);
    return true;
}

bool buffer_is_zero_ge256(const void *buf, size_t len)
{
    return buffer_is_zero_selected(buf, len);
}

bool buffer_is_zero_ool(const void *buf, size_t len)
{
    return buffer_is_zero(buf, len);
}
