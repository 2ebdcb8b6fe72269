/*
 * Hexadecimal dumps of byte buffers, lower-case throughout: one line of hex
 * with optional unit and block gaps, a classic offset / hex / text listing,
 * and plain hex into a caller's buffer.
 */
#ifndef UTIL_HEXDUMP_H
#define UTIL_HEXDUMP_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/*
 * Appends len bytes of buf as hex to str (a new string when str is null),
 * with a blank before every unit_len-th and every block_len-th byte after
 * the first; 0 means no such gap.
 */
GString *yova_hexdump_line(GString *str, const void *buf, size_t len, size_t unit_len,
                           size_t block_len);

/* Prints buf in lines of 16 bytes: prefix, offset, hex and printable text. */
void yova_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size);

/* Writes 2 * size hex digits and a NUL; buffer_size must leave room for them. */
void yova_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data, size_t size);

#endif
