/*
 * Hex dumps. yova_hexdump() pads its hex column to 36 characters although a
 * full line of 16 bytes is 50 wide: only short final lines are padded, and
 * that established layout is kept so dumps stay comparable.
 */
#include "util/hexdump.h"

#include <assert.h>

namespace {

// Two routes turn bytes into lower-case hex from this one digit table, high nibble first. The
// listing printer cuts its input into 16-byte lines and has the line formatter append each one to
// a single reused string, then adds offset and text. The plain converter writes straight into the
// caller's array and allocates nothing.
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t HEXDUMP_LINE_BYTES = 16;
constexpr int HEXDUMP_HEX_WIDTH = 36;

void append_hex_byte(GString *str, uint8_t byte)
{
    g_string_append_c(str, HEX_DIGITS[byte >> 4]);
    g_string_append_c(str, HEX_DIGITS[byte & 0xf]);
}

} // namespace

GString *yova_hexdump_line(GString *str, const void *buf, size_t len, size_t unit_len,
                           size_t block_len)
{
    const uint8_t *bytes = (const uint8_t *)buf;

    if (!str) {
        // Two digits per byte, a NUL and at most one blank per full unit and block: 16 bytes with
        // gaps 1 and 4 reserve 33 + 16 + 4 = 53, enough for the 50 characters produced.
        size_t cap = 2 * len + 1;
        if (unit_len) {
            cap += len / unit_len;
        }
        if (block_len) {
            cap += len / block_len;
        }
        str = g_string_sized_new(cap);
    }

    size_t unit = 0;
    size_t block = 0;
    for (size_t i = 0; i < len; i++) {
        // Gaps go in before a byte, so a line never ends in a blank. Where unit and block end
        // together, two blanks appear: with 1 and 4, "00 11 22 33  44".
        if (unit_len && unit == unit_len) {
            g_string_append_c(str, ' ');
            unit = 0;
        }
        if (block_len && block == block_len) {
            g_string_append_c(str, ' ');
            block = 0;
        }
        append_hex_byte(str, bytes[i]);
        unit++;
        block++;
    }
    return str;
}

void yova_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size)
{
    const uint8_t *buf = (const uint8_t *)bufptr;
    g_autoptr(GString) hex = g_string_sized_new(64);
    char text[HEXDUMP_LINE_BYTES + 1];

    for (size_t b = 0; b < size; b += HEXDUMP_LINE_BYTES) {
        size_t len = MIN(size - b, HEXDUMP_LINE_BYTES);

        // The formatter appends, so the previous line must be dropped first.
        g_string_truncate(hex, 0);
        yova_hexdump_line(hex, buf + b, len, 1, 4);
        for (size_t i = 0; i < len; i++) {
            uint8_t c = buf[b + i];
            // A zero byte becomes a dot too, so it cannot cut the text short in the %s below.
            text[i] = (c >= 0x20 && c <= 0x7e) ? (char)c : '.';
        }
        text[len] = '\0';
        // The width is a minimum: 11 bytes give 34 characters and get two blanks, while 12 give 37
        // and get none.
        fprintf(fp, "%s: %04zx: %-*s %s\n", prefix, b, HEXDUMP_HEX_WIDTH, hex->str, text);
    }
}

void yova_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data, size_t size)
{
    size_t required_buffer_size;
    bool overflow = __builtin_mul_overflow(size, 2, &required_buffer_size);
    // Or-ing keeps an overflow of the doubling, which this addition on the wrapped product could
    // otherwise hide.
    overflow |= __builtin_add_overflow(required_buffer_size, 1, &required_buffer_size);
    assert(!overflow && buffer_size >= required_buffer_size);

    for (size_t i = 0; i < size; i++) {
        buffer[2 * i] = HEX_DIGITS[data[i] >> 4];
        buffer[2 * i + 1] = HEX_DIGITS[data[i] & 0xf];
    }
    buffer[2 * size] = '\0';
}
