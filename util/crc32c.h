/*
 * CRC-32C (Castagnoli, reflected polynomial 0x82F63B78).
 *
 * crc32c() continues from the register value it is given and returns the
 * register inverted, so a checksum of one buffer is
 * crc32c(0xffffffff, data, length). The SSE4.2 crc32 instruction is used
 * when the processor has it, chosen once on first use; otherwise a table.
 */
#ifndef UTIL_CRC32C_H
#define UTIL_CRC32C_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length);

/* As crc32c() over the segments of iov joined into one stream. */
uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt);

/*
 * The register updates behind crc32c(), without the final inversion, for
 * tests and benchmarks. crc32c_update_sse42() may run only where
 * crc32c_have_sse42() is true.
 */
bool crc32c_have_sse42(void);
uint32_t crc32c_update_table(uint32_t crc, const uint8_t *data, size_t length);
uint32_t crc32c_update_sse42(uint32_t crc, const uint8_t *data, size_t length);

#endif
