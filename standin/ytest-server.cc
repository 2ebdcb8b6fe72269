/*
 * Test-protocol interpreter of the stand-in. Numbers in commands use the
 * automatic base ("0x" for hexadecimal) and must be whole words; replies
 * give values in hexadecimal, clock values in decimal. A malformed command
 * gets a "FAIL" reply and changes nothing.
 */
#include "standin/ytest-server.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <string.h>

#include "standin/hw/virtio.h"
#include "standin/ytest-server-messages.h"
#include "util/cutils.h"
#include "util/host-os.h"

// Reads commands line by line, runs each through a table and sends one reply line for it.
// standin_ytest_feed collects input in t->input, and standin_ytest_run splits a full line into
// words, finds the entry, checks the word count and calls the handler. Handlers do not send: they
// leave their answer in t->reply, which standin_ytest_run sends once they return. Helpers that
// return false or null have already stored the failure there, so the caller must just return.
// Interrupt notices bypass t->reply, so one raised while a handler runs reaches the client before
// that handler's reply.
typedef struct StandinYtestCommand {
    const char *name;
    int min_words; /* including the command */
    int max_words;
    unsigned width; /* access width for the port and memory commands */
    void (*handler)(StandinYtest *t, const StandinYtestCommand *cmd, char **words, int nwords);
} StandinYtestCommand;

// Declared apart from its definition because GCC takes the attribute only on a declaration. It
// makes the compiler check the arguments against the format.
static void standin_ytest_replyf(StandinYtest *t, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

// Replaces the whole reply instead of adding to it, so the last call in a handler decides what is
// sent.
static void standin_ytest_replyf(StandinYtest *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_string_vprintf(t->reply, fmt, ap);
    va_end(ap);
}

// Seconds since the server was created. start_time is in microseconds: with a start of 5,000,000
// and a clock of 6,500,000,000 ns the result is 1.5.
static double standin_ytest_elapsed(StandinYtest *t)
{
    return (yova_host_monotonic_ns() / 1000 - t->start_time) / (double)G_TIME_SPAN_SECOND;
}

// Adds a line to the log only; the client sees nothing of it. Without a log it returns before
// formatting anything.
void standin_ytest_log_event(StandinYtest *t, const char *fmt, ...)
{
    if (!t->log) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    fprintf(t->log, "[I +%f] %s\n", standin_ytest_elapsed(t), text);
    // Flushed line by line, so the log is up to date even if the process ends abruptly.
    fflush(t->log);
}

/* Sends one line (a reply or a notice), logging it first. */
static void standin_ytest_send_line(StandinYtest *t, const char *text, size_t len)
{
    if (t->log) {
        fprintf(t->log, "[S +%f] %.*s\n", standin_ytest_elapsed(t), (int)len, text);
        fflush(t->log);
    }
    // Text and newline are joined first so that they go out in a single call.
    g_autoptr(GString) line = g_string_new_len(text, len);
    g_string_append_c(line, '\n');
    // The first failure is final: later lines are still logged but no longer sent, and
    // standin_ytest_feed stops reading commands.
    if (!t->output_lost && !t->output(t->output_opaque, line->str, line->len)) {
        t->output_lost = true;
    }
}

// Callback that standin_ytest_new registers with the machine. It sends at once and leaves t->reply
// alone, so a reply being built is not disturbed.
static void standin_ytest_notice(void *opaque, bool level, int line)
{
    StandinYtest *t = (StandinYtest *)opaque;
    g_autofree char *text = g_strdup_printf("IRQ %s %d", level ? "raise" : "lower", line);
    standin_ytest_send_line(t, text, strlen(text));
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "10" is ten.
static bool standin_parse_u64(const char *word, uint64_t *value)
{
    return yova_strtou64(word, nullptr, 0, value) == 0;
}

static void standin_ytest_bad_args(StandinYtest *t, const StandinYtestCommand *cmd)
{
    standin_ytest_replyf(t, STANDIN_YTEST_BAD_ARGS, cmd->name);
}

// Largest value that fits the width in bytes: 1 gives 0xff, 2 gives 0xffff. Width 8 is handled
// apart because shifting a 64-bit value by 64 is undefined.
static uint64_t standin_width_max(unsigned width)
{
    return width >= 8 ? UINT64_MAX : (UINT64_C(1) << (8 * width)) - 1;
}

static void standin_cmd_endianness(StandinYtest *t, const StandinYtestCommand *, char **, int)
{
    standin_ytest_replyf(t, "OK %s", t->machine->big_endian ? "big" : "little");
}

// Serves outb, outw and outl, which differ only in the width of their table entry. A value too
// wide is refused, not cut: "outb 0x80 0x100" fails.
static void standin_cmd_out(StandinYtest *t, const StandinYtestCommand *cmd, char **words, int)
{
    uint64_t port, value;
    // Ports are 16 bits wide. Each number is compared only after its own parse has succeeded.
    if (!standin_parse_u64(words[1], &port) || port > 0xffff ||
        !standin_parse_u64(words[2], &value) || value > standin_width_max(cmd->width)) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    standin_port_write(t->machine, port, value, cmd->width);
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_in(StandinYtest *t, const StandinYtestCommand *cmd, char **words, int)
{
    uint64_t port;
    if (!standin_parse_u64(words[1], &port) || port > 0xffff) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    uint64_t value = standin_port_read(t->machine, port, cmd->width);
    // Two digits per byte, padded with zeros: inw reading 0x1f replies "OK 0x001f".
    standin_ytest_replyf(t, "OK 0x%0*" PRIx64, (int)cmd->width * 2, value);
}

/* False after replying when the access would run past the top of the address space. */
static bool standin_ytest_range(StandinYtest *t, uint64_t addr, uint64_t size)
{
    // Needs addresses that are already parsed, so callers check their words first and a malformed
    // command is reported as such.
    if (!standin_range_valid(addr, size)) {
        standin_ytest_replyf(t, STANDIN_YTEST_PAST_END);
        return false;
    }
    return true;
}

// Serves writeb to writeq. Words and value are checked before the range, and memory is touched
// only after both.
static void standin_cmd_write(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                              int)
{
    uint64_t addr, value;
    if (!standin_parse_u64(words[1], &addr) || !standin_parse_u64(words[2], &value) ||
        value > standin_width_max(cmd->width)) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    if (!standin_ytest_range(t, addr, cmd->width)) {
        return;
    }
    standin_guest_write(t->machine, addr, value, cmd->width);
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_read(StandinYtest *t, const StandinYtestCommand *cmd, char **words, int)
{
    uint64_t addr;
    if (!standin_parse_u64(words[1], &addr)) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    if (!standin_ytest_range(t, addr, cmd->width)) {
        return;
    }
    uint64_t value = standin_guest_read(t->machine, addr, cmd->width);
    // The digits follow the width here too, so readq gives 16 of them even for zero.
    standin_ytest_replyf(t, "OK 0x%0*" PRIx64, (int)cmd->width * 2, value);
}

/*
 * Address and size of a bulk command (memset included: a fill is as slow
 * as a copy of its size); false after replying when malformed, too large
 * or running past the top of the address space.
 */
static bool standin_bulk_args(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                              uint64_t *addr, uint64_t *size)
{
    // Fills both results through the pointers; they are to be used only when the function returns
    // true.
    if (!standin_parse_u64(words[1], addr) || !standin_parse_u64(words[2], size)) {
        standin_ytest_bad_args(t, cmd);
        return false;
    }
    // Checked before callers allocate a buffer of this size, so the cap also limits the memory one
    // command can take.
    if (*size > STANDIN_YTEST_MAX_TRANSFER) {
        standin_ytest_replyf(t, STANDIN_YTEST_TOO_LARGE);
        return false;
    }
    return standin_ytest_range(t, *addr, *size);
}

// Builds the reply in place, since two digits per byte are simpler to store than to format.
static void standin_cmd_memread(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                                int)
{
    static constexpr char digits[] = "0123456789abcdef";
    uint64_t addr, size;
    if (!standin_bulk_args(t, cmd, words, &addr, &size)) {
        return;
    }
    g_autofree uint8_t *data = (uint8_t *)g_malloc(size);
    standin_mem_transfer(t->machine, addr, data, size, false);

    // Five characters for "OK 0x" and two per byte: the bytes 0a ff make 9 characters, "OK
    // 0x0aff". GLib keeps the terminator behind them, and the loop fills each of the other
    // positions.
    g_string_set_size(t->reply, 5 + 2 * size);
    char *p = t->reply->str;
    memcpy(p, "OK 0x", 5);
    for (uint64_t i = 0; i < size; i++) {
        // The high half of the byte comes first.
        p[5 + 2 * i] = digits[data[i] >> 4];
        p[6 + 2 * i] = digits[data[i] & 0xf];
    }
}

// Decodes into a buffer of its own and writes memory only after the last digit has proved valid,
// so a bad digit in the middle leaves guest memory as it was.
static void standin_cmd_memwrite(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                                 int)
{
    uint64_t addr, size;
    if (!standin_bulk_args(t, cmd, words, &addr, &size)) {
        return;
    }
    const char *hex = words[3];
    // The text must match the size exactly: size 2 needs 6 characters such as "0x0aff", and size 0
    // needs a bare "0x". This also keeps the loop below inside the string.
    if (!g_str_has_prefix(hex, "0x") || strlen(hex) != 2 + 2 * size) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    // g_malloc(0) returns null, so an empty transfer asks for one byte to get a real pointer.
    g_autofree uint8_t *data = (uint8_t *)g_malloc(size ? size : 1);
    for (uint64_t i = 0; i < size; i++) {
        int hi = g_ascii_xdigit_value(hex[2 + 2 * i]);
        int lo = g_ascii_xdigit_value(hex[3 + 2 * i]);
        // g_ascii_xdigit_value gives -1 for a character that is no hexadecimal digit.
        if (hi < 0 || lo < 0) {
            standin_ytest_bad_args(t, cmd);
            return;
        }
        data[i] = hi << 4 | lo;
    }
    standin_mem_transfer(t->machine, addr, data, size, true);
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_b64read(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                                int)
{
    uint64_t addr, size;
    if (!standin_bulk_args(t, cmd, words, &addr, &size)) {
        return;
    }
    // At least one byte, so the pointer is not null for size 0.
    g_autofree uint8_t *data = (uint8_t *)g_malloc(size ? size : 1);
    standin_mem_rw(t->machine, addr, data, size, false);
    g_autofree char *b64 = g_base64_encode(data, size);
    standin_ytest_replyf(t, "OK %s", b64);
}

static void standin_cmd_b64write(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                                 int)
{
    uint64_t addr, size;
    gsize len = 0;
    if (!standin_bulk_args(t, cmd, words, &addr, &size)) {
        return;
    }
    // Decodes over the word itself, so there is no buffer to free; the word list lives until the
    // reply is sent. An empty word, left by a trailing space, skips the decoder, which does not
    // accept empty text, and leaves len at 0 to match size 0.
    guchar *data = words[3][0] ? g_base64_decode_inplace(words[3], &len) : nullptr;
    // Compares decoded bytes, not characters: "AAAA" is right for size 3.
    if (len != size) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    standin_mem_rw(t->machine, addr, data, size, true);
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_memset(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                               int)
{
    uint64_t addr, size, pattern;
    // The pattern is a single byte. It is checked before address and size, so its error wins when
    // several words are wrong.
    if (!standin_parse_u64(words[3], &pattern) || pattern > 0xff) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    if (!standin_bulk_args(t, cmd, words, &addr, &size)) {
        return;
    }
    standin_mem_fill(t->machine, addr, pattern, size);
    standin_ytest_replyf(t, "OK");
}

/*
 * Without a step the clock runs to the next timer deadline; the stand-in
 * has no timers, so it stays. The clock never goes back.
 */
static void standin_cmd_clock_step(StandinYtest *t, const StandinYtestCommand *cmd,
                                   char **words, int nwords)
{
    int64_t step = 0;
    // The second word is optional, so the count is tested before it is read. Negative steps are
    // refused.
    if (nwords > 1 && (yova_strtoi64(words[1], nullptr, 0, &step) < 0 || step < 0)) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    int64_t now = t->machine->clock_ns;
    // The sum would overflow a signed integer, which is undefined, so it stops at the maximum:
    // with 5 ns left, a step of 10 gives INT64_MAX. The subtraction relies on the clock not being
    // negative.
    int64_t target = step > INT64_MAX - now ? INT64_MAX : now + step;
    standin_ytest_replyf(t, "OK %" PRIi64, standin_clock_advance_to(t->machine, target));
}

static void standin_cmd_clock_set(StandinYtest *t, const StandinYtestCommand *cmd, char **words,
                                  int)
{
    int64_t value;
    if (yova_strtoi64(words[1], nullptr, 0, &value) < 0) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    // Replies with the time the machine returns, which need not be the value asked for.
    standin_ytest_replyf(t, "OK %" PRIi64, standin_clock_advance_to(t->machine, value));
}

// Looks an object up by path. On null the failure reply is already stored, and callers only
// return.
static StandinObject *standin_ytest_object(StandinYtest *t, const char *path)
{
    StandinObject *obj = standin_object_find(t->machine, path);
    if (!obj) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_OBJECT, path);
    }
    return obj;
}

static void standin_ytest_intercept(StandinYtest *t, StandinObject *obj, const char *name,
                                    bool in)
{
    // A null name asks for the unnamed group; the error below then shows the default name for the
    // direction.
    StandinGpioGroup *group = standin_object_gpio(obj, name, in);
    if (!group) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_GPIO,
                             name ? name
                             : in ? STANDIN_GPIO_IN_NAME
                                  : STANDIN_GPIO_OUT_NAME,
                             obj->path);
        return;
    }
    // False means that an interception is in place already.
    if (!standin_gpio_intercept(t->machine, group)) {
        standin_ytest_replyf(t, STANDIN_YTEST_INTERCEPT_TWICE);
        return;
    }
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_intercept_out(StandinYtest *t, const StandinYtestCommand *,
                                      char **words, int nwords)
{
    StandinObject *obj = standin_ytest_object(t, words[1]);
    if (obj) {
        // The third word names a group of lines; without it the unnamed group is taken.
        standin_ytest_intercept(t, obj, nwords > 2 ? words[2] : nullptr, false);
    }
}

static void standin_cmd_intercept_in(StandinYtest *t, const StandinYtestCommand *, char **words,
                                     int)
{
    StandinObject *obj = standin_ytest_object(t, words[1]);
    if (obj) {
        // This command has no word for a group name, so the unnamed input group is used.
        standin_ytest_intercept(t, obj, nullptr, true);
    }
}

static void standin_cmd_set_irq_in(StandinYtest *t, const StandinYtestCommand *cmd,
                                   char **words, int)
{
    int64_t line, level;
    StandinObject *obj = standin_ytest_object(t, words[1]);
    if (!obj) {
        return;
    }
    StandinGpioGroup *group = standin_object_gpio(obj, words[2], true);
    if (!group) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_GPIO, words[2], obj->path);
        return;
    }
    // With 4 lines in the group, 0 to 3 are accepted. The level has no such limit: any value but 0
    // raises the line.
    if (yova_strtoi64(words[3], nullptr, 0, &line) < 0 || line < 0 || line >= group->count ||
        yova_strtoi64(words[4], nullptr, 0, &level) < 0) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    standin_gpio_set_in(t->machine, obj, line, level != 0);
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_module_load(StandinYtest *t, const StandinYtestCommand *, char **, int)
{
    // The word count is checked before this runs, so a command with missing words gets the
    // argument error instead.
    standin_ytest_replyf(t, STANDIN_YTEST_NO_MODULES);
}

/* "rtas NAME NARGS ARGS NRET RETS": a firmware call of the board. */
static void standin_cmd_rtas(StandinYtest *t, const StandinYtestCommand *cmd, char **words, int)
{
    uint64_t nargs, args, nret, rets;
    // Comes before the argument check: a machine without this hook gives the same reply whatever
    // the numbers are.
    if (!t->machine->rtas) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_RTAS);
        return;
    }
    // Counts are in cells of 4 bytes. Limiting them to 32 bits first keeps 4 * nargs from
    // wrapping: the largest is 0x3fffffffc. Only then can the range checks be relied on.
    if (!standin_parse_u64(words[2], &nargs) || nargs > UINT32_MAX ||
        !standin_parse_u64(words[3], &args) || !standin_parse_u64(words[4], &nret) ||
        nret > UINT32_MAX || !standin_parse_u64(words[5], &rets) ||
        !standin_range_valid(args, 4 * nargs) || !standin_range_valid(rets, 4 * nret)) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    if (!t->machine->rtas(t->machine, words[1], nargs, args, nret, rets)) {
        // The length is limited before the cast, so it fits the int that "%.*s" expects and a long
        // name does not swell the reply.
        standin_ytest_replyf(t, STANDIN_YTEST_NO_RTAS_CALL,
                             (int)MIN(strlen(words[1]), (size_t)STANDIN_YTEST_MAX_QUOTED),
                             words[1]);
        return;
    }
    standin_ytest_replyf(t, "OK");
}

/* Test-only: how many notifications a virtio device's queue has received. */
static void standin_cmd_virtio_notifications(StandinYtest *t, const StandinYtestCommand *cmd,
                                             char **words, int)
{
    StandinVirtioDevice *dev = standin_virtio_device_find(t->machine, words[1]);
    uint64_t queue;
    if (!dev) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_VIRTIO, words[1]);
        return;
    }
    // The queue number indexes dev->vqs below, so it has to be under nqueues.
    if (!standin_parse_u64(words[2], &queue) || queue >= dev->nqueues) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    standin_ytest_replyf(t, "OK 0x%" PRIx64, dev->vqs[queue].notifications);
}

/*
 * Test-only: a block device's new capacity in sectors, or a network
 * device's link (1 up, 0 down), after an optional virtual-clock delay;
 * then the configuration-change interrupt.
 */
static void standin_cmd_virtio_config_change(StandinYtest *t, const StandinYtestCommand *cmd,
                                             char **words, int nwords)
{
    StandinVirtioDevice *dev = standin_virtio_device_find(t->machine, words[1]);
    uint64_t value;
    // Stays 0 when the fourth word is left out.
    int64_t delay = 0;
    if (!dev) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_VIRTIO, words[1]);
        return;
    }
    if (!standin_parse_u64(words[2], &value) ||
        (nwords > 3 && (yova_strtoi64(words[3], nullptr, 0, &delay) < 0 || delay < 0))) {
        standin_ytest_bad_args(t, cmd);
        return;
    }
    // False means this device's configuration cannot be changed with the request.
    if (!standin_virtio_config_trigger(dev, value, delay)) {
        standin_ytest_replyf(t, STANDIN_YTEST_NO_CONFIG_CHANGE, words[1]);
        return;
    }
    standin_ytest_replyf(t, "OK");
}

static void standin_cmd_csr(StandinYtest *t, const StandinYtestCommand *, char **, int)
{
    standin_ytest_replyf(t, STANDIN_YTEST_NO_CSR);
}

/* Word counts include the command; width is the access size of port and memory commands. */
static const StandinYtestCommand standin_ytest_commands[] = {
    {.name = "endianness",
     .min_words = 1,
     .max_words = 1,
     .width = 0,
     .handler = standin_cmd_endianness},
    {.name = "outb", .min_words = 3, .max_words = 3, .width = 1, .handler = standin_cmd_out},
    {.name = "outw", .min_words = 3, .max_words = 3, .width = 2, .handler = standin_cmd_out},
    {.name = "outl", .min_words = 3, .max_words = 3, .width = 4, .handler = standin_cmd_out},
    {.name = "inb", .min_words = 2, .max_words = 2, .width = 1, .handler = standin_cmd_in},
    {.name = "inw", .min_words = 2, .max_words = 2, .width = 2, .handler = standin_cmd_in},
    {.name = "inl", .min_words = 2, .max_words = 2, .width = 4, .handler = standin_cmd_in},
    {.name = "writeb",
     .min_words = 3,
     .max_words = 3,
     .width = 1,
     .handler = standin_cmd_write},
    {.name = "writew",
     .min_words = 3,
     .max_words = 3,
     .width = 2,
     .handler = standin_cmd_write},
    {.name = "writel",
     .min_words = 3,
     .max_words = 3,
     .width = 4,
     .handler = standin_cmd_write},
    {.name = "writeq",
     .min_words = 3,
     .max_words = 3,
     .width = 8,
     .handler = standin_cmd_write},
    {.name = "readb", .min_words = 2, .max_words = 2, .width = 1, .handler = standin_cmd_read},
    {.name = "readw", .min_words = 2, .max_words = 2, .width = 2, .handler = standin_cmd_read},
    {.name = "readl", .min_words = 2, .max_words = 2, .width = 4, .handler = standin_cmd_read},
    {.name = "readq", .min_words = 2, .max_words = 2, .width = 8, .handler = standin_cmd_read},
    {.name = "read",
     .min_words = 3,
     .max_words = 3,
     .width = 0,
     .handler = standin_cmd_memread},
    {.name = "write",
     .min_words = 4,
     .max_words = 4,
     .width = 0,
     .handler = standin_cmd_memwrite},
    {.name = "b64read",
     .min_words = 3,
     .max_words = 3,
     .width = 0,
     .handler = standin_cmd_b64read},
    {.name = "b64write",
     .min_words = 4,
     .max_words = 4,
     .width = 0,
     .handler = standin_cmd_b64write},
    {.name = "memset",
     .min_words = 4,
     .max_words = 4,
     .width = 0,
     .handler = standin_cmd_memset},
    {.name = "clock_step",
     .min_words = 1,
     .max_words = 2,
     .width = 0,
     .handler = standin_cmd_clock_step},
    {.name = "clock_set",
     .min_words = 2,
     .max_words = 2,
     .width = 0,
     .handler = standin_cmd_clock_set},
    {.name = "irq_intercept_out",
     .min_words = 2,
     .max_words = 3,
     .width = 0,
     .handler = standin_cmd_intercept_out},
    {.name = "irq_intercept_in",
     .min_words = 2,
     .max_words = 2,
     .width = 0,
     .handler = standin_cmd_intercept_in},
    {.name = "set_irq_in",
     .min_words = 5,
     .max_words = 5,
     .width = 0,
     .handler = standin_cmd_set_irq_in},
    {.name = "module_load",
     .min_words = 3,
     .max_words = 3,
     .width = 0,
     .handler = standin_cmd_module_load},
    {.name = "rtas", .min_words = 6, .max_words = 6, .width = 0, .handler = standin_cmd_rtas},
    {.name = "csr", .min_words = 5, .max_words = 5, .width = 0, .handler = standin_cmd_csr},
    {.name = "virtio_notifications",
     .min_words = 3,
     .max_words = 3,
     .width = 0,
     .handler = standin_cmd_virtio_notifications},
    {.name = "virtio_config_change",
     .min_words = 3,
     .max_words = 4,
     .width = 0,
     .handler = standin_cmd_virtio_config_change},
};

// Runs one complete line and sends one reply, for an empty or unknown command as well. The line is
// the buffer of t->input, which must stay unchanged until this returns.
static void standin_ytest_run(StandinYtest *t, char *line, size_t len)
{
    if (t->log) {
        fprintf(t->log, "[R +%f] %.*s\n", standin_ytest_elapsed(t), (int)len, line);
        fflush(t->log);
    }
    // Position len is where the GString keeps its terminator, so this stays inside the buffer.
    line[len] = '\0';
    // Splits at each single space: two in a row produce an empty word, which counts towards the
    // limits. An empty line produces no words at all.
    g_auto(GStrv) words = g_strsplit(line, " ", 0);
    int nwords = g_strv_length(words);

    // Clears what the previous command left.
    g_string_truncate(t->reply, 0);
    const StandinYtestCommand *cmd = nullptr;
    for (const StandinYtestCommand &c : standin_ytest_commands) {
        // With no words, words[0] is the null that ends the list and must not reach strcmp.
        if (nwords > 0 && strcmp(c.name, words[0]) == 0) {
            cmd = &c;
            break;
        }
    }
    if (!cmd) {
        const char *name = nwords > 0 ? words[0] : "";
        standin_ytest_replyf(t, STANDIN_YTEST_UNKNOWN,
                             (int)MIN(strlen(name), (size_t)STANDIN_YTEST_MAX_QUOTED), name);
    } else if (nwords < cmd->min_words || nwords > cmd->max_words) {
        // Handlers rely on this check: they read words up to min_words without testing, and only
        // the optional ones need nwords.
        standin_ytest_bad_args(t, cmd);
    } else {
        cmd->handler(t, cmd, words, nwords);
    }
    standin_ytest_send_line(t, t->reply->str, t->reply->len);
}

/* Takes the part of a line that precedes its newline (or the input's end). */
static void standin_ytest_take(StandinYtest *t, const char *data, size_t len)
{
    // The rest of a line already refused is skipped, so it gets one reply however many pieces it
    // comes in.
    if (t->discarding) {
        return;
    }
    // t->input never grows past the limit, so the subtraction cannot wrap, whereas a sum with len
    // could. With 10 bytes of room, 10 fit and 11 are refused.
    if (len > STANDIN_YTEST_MAX_LINE - t->input->len) {
        g_string_truncate(t->input, 0);
        t->discarding = true;
        standin_ytest_send_line(t, STANDIN_YTEST_LINE_TOO_LONG,
                                strlen(STANDIN_YTEST_LINE_TOO_LONG));
        return;
    }
    g_string_append_len(t->input, data, len);
}

void standin_ytest_feed(StandinYtest *t, const char *data, size_t len)
{
    while (len && !t->output_lost) {
        const char *eol = (const char *)memchr(data, '\n', len);
        // The newline is left out here and stepped over by part++ below: "inb 0x60\nin" gives a
        // line of 8 bytes, advances by 9 and keeps "in" for the next call.
        size_t part = eol ? (size_t)(eol - data) : len;
        standin_ytest_take(t, data, part);
        if (eol) {
            // A line that grew too long has been answered by standin_ytest_take, so its end only
            // clears the state.
            if (!t->discarding) {
                standin_ytest_run(t, t->input->str, t->input->len);
            }
            g_string_truncate(t->input, 0);
            t->discarding = false;
            part++;
        }
        data += part;
        len -= part;
    }
}

StandinYtest *standin_ytest_new(StandinMachine *m, const char *log_path, StandinOutputFn output,
                                void *opaque, Error **errp)
{
    FILE *log = nullptr;
    if (log_path) {
        /* Appending: the log may be the driver's own standard error. */
        log = fopen(log_path, "a");
        // The log is opened before anything is allocated, so a failure has nothing to undo.
        if (!log) {
            error_setg_file_open(errp, errno, log_path);
            return nullptr;
        }
    }
    StandinYtest *t = g_new0(StandinYtest, 1);
    t->machine = m;
    t->log = log;
    t->start_time = yova_host_monotonic_ns() / 1000;
    t->input = g_string_new(nullptr);
    t->reply = g_string_new(nullptr);
    t->output = output;
    t->output_opaque = opaque;
    // Registered last, once the fields a notice uses are set. The machine now holds a pointer to
    // t, which standin_ytest_free has to withdraw.
    standin_machine_set_notice(m, standin_ytest_notice, t);
    return t;
}

void standin_ytest_free(StandinYtest *t)
{
    if (!t) {
        return;
    }
    // Done first, so the machine cannot call back with freed memory. The machine must therefore
    // still exist at this point.
    standin_machine_set_notice(t->machine, nullptr, nullptr);
    if (t->log) {
        fclose(t->log);
    }
    g_string_free(t->input, true);
    g_string_free(t->reply, true);
    g_free(t);
}
