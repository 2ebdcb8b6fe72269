/*
 * The text test protocol: one command line out, one reply line back that
 * begins with "OK", with interrupt notices ("IRQ raise N", "IRQ lower N")
 * allowed before any reply. Notices are consumed only while a reply is
 * awaited, which is why reading an interrupt level first issues a port read.
 *
 * Sends never raise SIGPIPE: a dead peer fails the send's own assertion, so
 * the abort hooks kill the emulators instead of the program dying silently.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "probes/core/libytest-messages.h"
#include "probes/core/libytest.h"
#include "util/cutils.h"

// Commands are formatted to text, handed to the instance's send hook, and answered by a line from
// its receive hook. The width-specific port and memory calls share one writer and one reader for
// each kind, and the replies all pass through ytest_rsp_args, which also updates the interrupt
// levels in s->irq_level. Bytes received beyond a line wait in s->rx for the next call. Replies
// carry nothing that ties them to a command, so a command's reply must be read before the next
// command goes out.
#define YTEST_RECV_CHUNK 1024

// The length comes from strlen, so commands are pure text and the newline that ends one must
// already be in buf.
void ytest_client_socket_send(YTestState *s, const char *buf)
{
    ysocket_send_all(s->fd, buf, strlen(buf));
}

// Returns the next line without its newline; the caller frees it with g_free. Bytes after the
// newline stay in s->rx: with "OK\nIRQ" buffered, the call returns "OK" and leaves "IRQ" to be
// completed by a later receive.
char *ytest_client_socket_recv_line(YTestState *s)
{
    size_t scanned = 0;
    const char *eol;

    while (!(eol = (const char *)memchr(s->rx->str + scanned, '\n', s->rx->len - scanned))) {
        char buffer[YTEST_RECV_CHUNK];
        ssize_t len;

        // Taken before the append, so the next memchr looks only at new bytes. It is an offset and
        // not a pointer because growing the string may move its storage.
        scanned = s->rx->len;
        do {
            len = recv(s->fd, buffer, sizeof(buffer), 0);
        } while (len == -1 && errno == EINTR);
        // Zero means that the peer closed the connection. Errors other than EINTR end here too,
        // since without a full line no caller can go on.
        if (len <= 0) {
            fprintf(stderr, YTEST_MSG_BROKEN_PIPE);
            abort();
        }
        g_string_append_len(s->rx, buffer, len);
    }

    size_t offset = eol - s->rx->str;
    char *line = g_strndup(s->rx->str, offset);
    g_string_erase(s->rx, 0, offset + 1);
    return line;
}

// Sends the text exactly as formatted and adds no newline; ytest_bufwrite relies on this to build
// one line from several sends.
void ytest_sendf(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *str = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    s->ops.send(s, str);
}

// Returns the reply split at spaces, with "OK" itself as word 0, so expected_args counts it: "OK
// 0x1f" satisfies 2 and leaves the value in word 1. The caller releases the array with g_strfreev.
gchar **ytest_rsp_args(YTestState *s, int expected_args)
{
    for (;;) {
        char *line = s->ops.recv_line(s);
        gchar **words = g_strsplit(line, " ", 0);
        g_free(line);

        if (g_strcmp0(words[0], "IRQ") == 0) {
            long irq;
            // The split array ends in NULL, so testing the words in order catches a truncated
            // notice before the missing one is parsed.
            g_assert(words[1] != NULL);
            g_assert(words[2] != NULL);
            int ret = yova_strtol(words[2], nullptr, 0, &irq);
            g_assert(!ret);
            g_assert_cmpint(irq, >=, 0);
            g_assert_cmpint(irq, <, MAX_IRQ);
            // "IRQ raise 5" sets level 5 to true; a second word other than "raise" clears it. The
            // loop then goes on, because a notice is not the reply.
            s->irq_level[irq] = strcmp(words[1], "raise") == 0;
            g_strfreev(words);
            continue;
        }

        g_assert(words[0] != NULL);
        g_assert_cmpstr(words[0], ==, "OK");
        // Stops at the first missing word, so it never steps past the terminating NULL. Words
        // beyond the expected count are accepted.
        for (int i = 0; i < expected_args; i++) {
            g_assert(words[i] != NULL);
        }
        return words;
    }
}

// Even with 0 expected words the reply must begin with "OK".
static void ytest_rsp(YTestState *s)
{
    g_strfreev(ytest_rsp_args(s, 0));
}

static void ytest_out(YTestState *s, const char *cmd, uint16_t addr, uint32_t value)
{
    ytest_sendf(s, "%s 0x%x 0x%x\n", cmd, addr, value);
    ytest_rsp(s);
}

void ytest_outb(YTestState *s, uint16_t addr, uint8_t value)
{
    ytest_out(s, "outb", addr, value);
}

void ytest_outw(YTestState *s, uint16_t addr, uint16_t value)
{
    ytest_out(s, "outw", addr, value);
}

void ytest_outl(YTestState *s, uint16_t addr, uint32_t value)
{
    ytest_out(s, "outl", addr, value);
}

static uint32_t ytest_in(YTestState *s, const char *cmd, uint16_t addr)
{
    unsigned long value;

    ytest_sendf(s, "%s 0x%x\n", cmd, addr);
    gchar **args = ytest_rsp_args(s, 2);
    int ret = yova_strtoul(args[1], nullptr, 0, &value);
    // Where unsigned long has 64 bits, the parser accepts values above 32 bits, so the range is
    // checked before the result is narrowed.
    g_assert(!ret && value <= UINT32_MAX);
    g_strfreev(args);
    return value;
}

// The narrow readers cut the reply to their return type: 0x1ff would come back as 0xff.
uint8_t ytest_inb(YTestState *s, uint16_t addr)
{
    return ytest_in(s, "inb", addr);
}

uint16_t ytest_inw(YTestState *s, uint16_t addr)
{
    return ytest_in(s, "inw", addr);
}

uint32_t ytest_inl(YTestState *s, uint16_t addr)
{
    return ytest_in(s, "inl", addr);
}

static void ytest_write(YTestState *s, const char *cmd, uint64_t addr, uint64_t value)
{
    ytest_sendf(s, "%s 0x%" PRIx64 " 0x%" PRIx64 "\n", cmd, addr, value);
    ytest_rsp(s);
}

void ytest_writeb(YTestState *s, uint64_t addr, uint8_t value)
{
    ytest_write(s, "writeb", addr, value);
}

void ytest_writew(YTestState *s, uint64_t addr, uint16_t value)
{
    ytest_write(s, "writew", addr, value);
}

void ytest_writel(YTestState *s, uint64_t addr, uint32_t value)
{
    ytest_write(s, "writel", addr, value);
}

void ytest_writeq(YTestState *s, uint64_t addr, uint64_t value)
{
    ytest_write(s, "writeq", addr, value);
}

// The value is parsed at full 64-bit width with no range check; the byte, word and long readers
// keep only its low bits.
static uint64_t ytest_read(YTestState *s, const char *cmd, uint64_t addr)
{
    uint64_t value;

    ytest_sendf(s, "%s 0x%" PRIx64 "\n", cmd, addr);
    gchar **args = ytest_rsp_args(s, 2);
    int ret = yova_strtou64(args[1], nullptr, 0, &value);
    g_assert(!ret);
    g_strfreev(args);
    return value;
}

uint8_t ytest_readb(YTestState *s, uint64_t addr)
{
    return ytest_read(s, "readb", addr);
}

uint16_t ytest_readw(YTestState *s, uint64_t addr)
{
    return ytest_read(s, "readw", addr);
}

uint32_t ytest_readl(YTestState *s, uint64_t addr)
{
    return ytest_read(s, "readl", addr);
}

uint64_t ytest_readq(YTestState *s, uint64_t addr)
{
    return ytest_read(s, "readq", addr);
}

void ytest_memread(YTestState *s, uint64_t addr, void *data, size_t size)
{
    uint8_t *ptr = (uint8_t *)data;

    // Nothing is sent for an empty range, so there is no reply to wait for either.
    if (!size) {
        return;
    }
    ytest_sendf(s, "read 0x%" PRIx64 " 0x%zx\n", addr, size);
    gchar **args = ytest_rsp_args(s, 2);
    const char *word = args[1];

    /* A short word is a broken reply, never read past its end. */
    g_assert(strlen(word) >= 2 + 2 * size);
    // The data word is "0x" followed by two digits a byte, hence the offset of 2. For "0x1aff",
    // byte 0 comes from characters 2 and 3 (0x1a) and byte 1 from characters 4 and 5 (0xff).
    for (size_t i = 0; i < size; i++) {
        int hi = g_ascii_xdigit_value(word[2 + 2 * i]);
        int lo = g_ascii_xdigit_value(word[3 + 2 * i]);
        // g_ascii_xdigit_value gives -1 for a character that is no hex digit, which must not reach
        // the shift.
        g_assert(hi >= 0 && lo >= 0);
        ptr[i] = hi << 4 | lo;
    }
    g_strfreev(args);
}

void ytest_memwrite(YTestState *s, uint64_t addr, const void *data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    const uint8_t *ptr = (const uint8_t *)data;

    if (!size) {
        return;
    }
    // Two digits a byte and the terminating NUL. The bytes 0x0a and 0xff become "0aff", with the
    // high half first to match ytest_memread.
    g_autofree char *enc = (char *)g_malloc(2 * size + 1);
    for (size_t i = 0; i < size; i++) {
        enc[2 * i] = digits[ptr[i] >> 4];
        enc[2 * i + 1] = digits[ptr[i] & 0xf];
    }
    enc[2 * size] = '\0';
    ytest_sendf(s, "write 0x%" PRIx64 " 0x%zx 0x%s\n", addr, size, enc);
    ytest_rsp(s);
}

void ytest_bufread(YTestState *s, uint64_t addr, void *data, size_t size)
{
    ytest_sendf(s, "b64read 0x%" PRIx64 " 0x%zx\n", addr, size);
    gchar **args = ytest_rsp_args(s, 2);
    gsize len;

    // Decoding in place works because base64 output is shorter than its input; the result
    // overwrites the word in args, so it must be copied out before args is freed.
    g_base64_decode_inplace(args[1], &len);
    if (size != len) {
        fprintf(stderr, YTEST_MSG_BUFREAD, size, len);
        // The copy is limited to the smaller length, so data is never overrun; after a short reply
        // the rest of data keeps its old contents.
        len = MIN(len, size);
    }
    memcpy(data, args[1], len);
    g_strfreev(args);
}

void ytest_bufwrite(YTestState *s, uint64_t addr, const void *data, size_t size)
{
    g_autofree gchar *bdata = g_base64_encode((const guchar *)data, size);

    // The line is left open here. The encoded data and the newline follow as separate sends, and
    // the reply is read only once the newline has completed the command.
    ytest_sendf(s, "b64write 0x%" PRIx64 " 0x%zx ", addr, size);
    s->ops.send(s, bdata);
    s->ops.send(s, "\n");
    ytest_rsp(s);
}

void ytest_memset(YTestState *s, uint64_t addr, uint8_t pattern, size_t size)
{
    ytest_sendf(s, "memset 0x%" PRIx64 " 0x%zx 0x%02x\n", addr, size, pattern);
    ytest_rsp(s);
}

static int64_t ytest_clock_rsp(YTestState *s)
{
    gchar **words = ytest_rsp_args(s, 2);
    int64_t clock = g_ascii_strtoll(words[1], nullptr, 0);
    g_strfreev(words);
    return clock;
}

int64_t ytest_clock_step_next(YTestState *s)
{
    ytest_sendf(s, "clock_step\n");
    return ytest_clock_rsp(s);
}

// Sends an explicit step, whereas ytest_clock_step_next sends the command with no number. Both
// return the clock value from the reply.
int64_t ytest_clock_step(YTestState *s, int64_t step)
{
    ytest_sendf(s, "clock_step %" PRIi64 "\n", step);
    return ytest_clock_rsp(s);
}

int64_t ytest_clock_set(YTestState *s, int64_t val)
{
    ytest_sendf(s, "clock_set %" PRIi64 "\n", val);
    return ytest_clock_rsp(s);
}

void ytest_irq_intercept_out(YTestState *s, const char *qom_path)
{
    ytest_sendf(s, "irq_intercept_out %s\n", qom_path);
    ytest_rsp(s);
}

void ytest_irq_intercept_out_named(YTestState *s, const char *qom_path, const char *name)
{
    ytest_sendf(s, "irq_intercept_out %s %s\n", qom_path, name);
    ytest_rsp(s);
}

void ytest_irq_intercept_in(YTestState *s, const char *qom_path)
{
    ytest_sendf(s, "irq_intercept_in %s\n", qom_path);
    ytest_rsp(s);
}

void ytest_set_irq_in(YTestState *s, const char *qom_path, const char *name, int num, int level)
{
    // The words are positional, so a missing name still needs a word of its own to keep num and
    // level in place.
    if (!name) {
        name = "unnamed-gpio-in";
    }
    ytest_sendf(s, "set_irq_in %s %s %d %d\n", qom_path, name, num, level);
    ytest_rsp(s);
}

// The level is the one from the last notice read for that line. The index is checked first, as it
// goes straight into the array.
bool ytest_get_irq(YTestState *s, int num)
{
    g_assert(num >= 0 && num < MAX_IRQ);
    /* A harmless read, so notices queued behind earlier replies are taken in. */
    ytest_inb(s, 0);
    return s->irq_level[num];
}

void ytest_module_load(YTestState *s, const char *prefix, const char *libname)
{
    ytest_sendf(s, "module_load %s %s\n", prefix, libname);
    ytest_rsp(s);
}

uint64_t ytest_rtas_call(YTestState *s, const char *name, uint32_t nargs, uint64_t args,
                         uint32_t nret, uint64_t ret)
{
    ytest_sendf(s, "rtas %s %u 0x%" PRIx64 " %u 0x%" PRIx64 "\n", name, nargs, args, nret, ret);
    ytest_rsp(s);
    return 0;
}

// val is both input and output: its value goes out with the command and is replaced by the third
// reply word. Both reply words are read as base 16, so they count as hex with or without a "0x"
// prefix.
uint64_t ytest_csr_call(YTestState *s, const char *name, uint64_t cpu, int csr, uint64_t *val)
{
    uint64_t res;

    ytest_sendf(s, "csr %s 0x%" PRIx64 " %d 0x%" PRIx64 "\n", name, cpu, csr, *val);
    gchar **args = ytest_rsp_args(s, 3);
    int rc = yova_strtou64(args[1], nullptr, 16, &res);
    g_assert(rc == 0);
    rc = yova_strtou64(args[2], nullptr, 16, val);
    g_assert(rc == 0);
    g_strfreev(args);
    return 0;
}

// Puts the architecture in front, so "boot" on x86_64 becomes "/x86_64/boot". GLib keeps its own
// copy of the path, which is why the string can be freed on return.
void ytest_add_func(const char *str, void (*fn)(void))
{
    g_autofree char *path = g_strdup_printf("/%s/%s", ytest_get_arch(), str);
    g_test_add_func(path, fn);
}

// Ownership of data passes to the test framework, which releases it with data_free_func.
void ytest_add_data_func_full(const char *str, void *data, void (*fn)(const void *),
                              GDestroyNotify data_free_func)
{
    g_autofree char *path = g_strdup_printf("/%s/%s", ytest_get_arch(), str);
    g_test_add_data_func_full(path, data, fn, data_free_func);
}

// Here data is only borrowed and must stay valid until the test has run.
void ytest_add_data_func(const char *str, const void *data, void (*fn)(const void *))
{
    g_autofree char *path = g_strdup_printf("/%s/%s", ytest_get_arch(), str);
    g_test_add_data_func(path, data, fn);
}
