/*
 * The I/O command interpreter: the command table, line splitting and
 * dispatch with its checks, help, the helpers every command shares (number
 * and pattern parsing, buffers and vectors, timing, the hexadecimal dump and
 * the statistics report) and the commands.
 *
 * The table is filled once by init_yovaio_commands before main and lives
 * until exit; it is kept in byte order of the names, so help and completion
 * list it as it stands. Everything runs in the main thread: getopt's state is
 * global, and dispatch resets it before each command.
 *
 * Asynchronous commands (aio_read, aio_write, aio_discard) return once
 * their request is submitted; its context lives until the completion, which
 * reports from whichever later command runs the event loop.
 */
#include "block/monitor/yova-io-cmds.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/accounting.h"
#include "block/io/block-backend-aio.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "block/monitor/image-info-dump.h"
#include "block/monitor/yova-io-cmds-messages.h"
#include "config/yova-option-ydict.h"
#include "util/async/main-loop.h"
#include "util/async/timer.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/memalign.h"
#include "util/osdep.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"

// Distance between the aligned start of an allocation and the address commands work with in
// misalign mode. yovaio_buffer_length, yovaio_buffer_start, yova_io_free and
// yova_io_alloc_from_file must all apply the same shift, otherwise the address that is registered
// or freed is not the one that was allocated.
static constexpr size_t YOVAIO_MISALIGN_BYTES = 16;

// Read when a buffer is allocated and again when it is freed. It must not change while a buffer is
// alive, including those of asynchronous requests in flight, because yova_io_free uses it to find
// the original address.
bool yovaio_misalign;
// Goes up by one for an asynchronous request that fails or whose data does not match the pattern.
// The command has already returned 0 by then, so its return value cannot carry the failure.
int yovaio_aio_failures;
// Array of ncmds entries, sorted by name. Adding a command may move the array and reorders it, so
// a pointer from find_command does not survive yovaio_add_command.
cmdinfo_t *cmdtab;
int ncmds;

/* ---- Table ---- */

static int compare_cmdname(const void *a, const void *b)
{
    // Plain byte comparison, so a name that is the prefix of another comes first: read before
    // readv.
    return strcmp(((const cmdinfo_t *)a)->name, ((const cmdinfo_t *)b)->name);
}

// Copies the entry, so *ci may go away afterwards, but the strings and functions it points to are
// shared and must live as long as the table. A name that is already present is not refused; which
// of the two entries a lookup then finds depends on where qsort leaves them.
void yovaio_add_command(const cmdinfo_t *ci)
{
    /* A command that needs permissions needs a backend to hold them. */
    assert(ci->perm == 0 || (ci->flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) == 0);
    // Starts from a null table, which g_renew treats as a fresh allocation. The count is raised in
    // the same step, so the new slot is the last one.
    cmdtab = g_renew(cmdinfo_t, cmdtab, ++ncmds);
    cmdtab[ncmds - 1] = *ci;
    // Sorting after each addition keeps the table in order whenever this returns, so the listing
    // loops need no sort of their own.
    qsort(cmdtab, ncmds, sizeof(*cmdtab), compare_cmdname);
}

// Linear search for the exact name or the second name, case-sensitive; abbreviations do not match.
// "r" equals no first name and reaches read through its second name. The result points into cmdtab
// and belongs to the table.
static const cmdinfo_t *find_command(const char *cmd)
{
    for (const cmdinfo_t *ct = cmdtab; ct < cmdtab + ncmds; ct++) {
        if (strcmp(ct->name, cmd) == 0 || (ct->altname && strcmp(ct->altname, cmd) == 0)) {
            return ct;
        }
    }
    return nullptr;
}

// Calls fn for the commands whose first name starts with input, in table order; second names are
// not offered. "re" gives read, readv, remove_break, reopen, resume, and an empty input gives the
// whole table. fn must not add commands, since that could move the array under the loop.
void yovaio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque)
{
    size_t len = strlen(input);

    for (const cmdinfo_t *ct = cmdtab; ct < cmdtab + ncmds; ct++) {
        if (strncmp(input, ct->name, len) == 0) {
            fn(ct->name, opaque);
        }
    }
}

void yovaio_command_usage(const cmdinfo_t *ci)
{
    printf(YOVAIO_MSG_USAGE, ci->name, ci->args, ci->oneline);
}

/* ---- Dispatch ---- */

static bool init_check_command(BlockBackend *blk, const cmdinfo_t *ct)
{
    // Either flag lets a command run without a backend, so such a command must cope with a null
    // blk.
    if (ct->flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) {
        return true;
    }
    if (!blk) {
        fprintf(stderr, YOVAIO_MSG_NO_FILE);
        return false;
    }
    return true;
}

// Compares the words after the command name with the entry's limits, where a maximum of -1 means
// no upper limit. Options and their values count as words: "truncate -m off 1M" has three, the
// most truncate takes. Commands with fixed limits may therefore index argv up to their minimum
// without checking again.
static bool check_argument_count(const cmdinfo_t *ct, int argc, char **argv)
{
    int n = argc - 1;

    if (ct->argmax == -1) {
        if (n >= ct->argmin) {
            return true;
        }
        fprintf(stderr, YOVAIO_MSG_ARGC_AT_LEAST, n, argv[0], ct->argmin);
        return false;
    }
    if (n >= ct->argmin && n <= ct->argmax) {
        return true;
    }
    if (ct->argmin == ct->argmax) {
        fprintf(stderr, YOVAIO_MSG_ARGC_EXACT, n, argv[0], ct->argmin);
    } else {
        fprintf(stderr, YOVAIO_MSG_ARGC_BETWEEN, n, argv[0], ct->argmin, ct->argmax);
    }
    return false;
}

/* Raises the backend's permissions to what the command needs; they stay raised. */
static int raise_permissions(BlockBackend *blk, const cmdinfo_t *ct)
{
    uint64_t orig_perm, orig_shared_perm;
    Error *local_err = nullptr;

    // blk_set_perm replaces the whole set, so the current permissions are read first: the old ones
    // are kept by the OR below and the shared set is passed back unchanged.
    blk_get_perm(blk, &orig_perm, &orig_shared_perm);
    // Non-zero when a needed bit is missing. With write held and write plus resize needed, resize
    // remains and the set is raised; with both held nothing is done.
    if ((ct->perm & ~orig_perm) == 0) {
        return 0;
    }
    int ret = blk_set_perm(blk, orig_perm | ct->perm, orig_shared_perm, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
    }
    return ret;
}

// Runs a command in a fixed order: backend and argument checks, permissions, getopt reset, then
// the command's function, whose result is returned as it is. If an earlier step fails, the
// function is not called.
static int command(BlockBackend *blk, const cmdinfo_t *ct, int argc, char **argv)
{
    if (!init_check_command(blk, ct) || !check_argument_count(ct, argc, argv)) {
        return -EINVAL;
    }
    // Holds because yovaio_add_command refuses entries that need permissions and may also run
    // without a backend, and the check above has turned away a null blk for the others.
    assert(blk || !ct->perm);
    // With the backend not available the permission step is skipped, not treated as an error; the
    // command still runs and meets the condition itself.
    if (ct->perm && blk_is_available(blk)) {
        int ret = raise_permissions(blk, ct);
        if (ret < 0) {
            return ret;
        }
    }
    // Zero rather than one makes the GNU getopt start afresh, including its place inside a group
    // of letters and its record of moved arguments. Without this, a command that stopped in the
    // middle of its options would disturb the parsing of the next one.
    optind = 0;
    return ct->cfunc(blk, argc, argv);
}

/* Splits at spaces only; runs of spaces give no empty arguments. */
static char **breakline(char *input, int *count)
{
    int c = 0;
    char **rval = g_new0(char *, 1);
    char *p;

    // strsep writes terminators into input and returns pointers into it, so the array built here
    // is usable only as long as that string lives. Two spaces in a row yield an empty piece, which
    // the test below drops.
    while ((p = strsep(&input, " ")) != nullptr) {
        if (!*p) {
            continue;
        }
        c++;
        // One slot more than the count keeps the array null-terminated like a regular argv.
        rval = g_renew(char *, rval, c + 1);
        rval[c - 1] = p;
        rval[c] = nullptr;
    }
    *count = c;
    return rval;
}

// Runs one command line. An empty line, or one of spaces only, is a success that does nothing; an
// unknown name gives -EINVAL; otherwise the command's own result comes back.
int yovaio_command(BlockBackend *blk, const char *cmd)
{
    // Splitting cuts the string up, so it works on a copy. The arguments point into this copy,
    // which is freed on return: a command whose request completes later must keep parsed values,
    // not argv pointers.
    g_autofree char *input = g_strdup(cmd);
    int c;
    // Only the array is freed here; the strings in it belong to input. getopt may reorder the
    // array without harm to this.
    g_autofree char **v = breakline(input, &c);

    if (c == 0) {
        return 0;
    }
    const cmdinfo_t *ct = find_command(v[0]);
    if (!ct) {
        fprintf(stderr, YOVAIO_MSG_NOT_FOUND, v[0]);
        return -EINVAL;
    }
    return command(blk, ct, c, v);
}

/* ---- Numbers, patterns, buffers ---- */

int64_t cvtnum(const char *s)
{
    uint64_t value;
    int err = yova_strtosz(s, nullptr, &value);

    if (err < 0) {
        return err;
    }
    // Negative results are reserved for errors, so the largest number accepted is 2^63 - 1; 2^63
    // itself gives -ERANGE although it fits the unsigned value.
    if (value > INT64_MAX) {
        return -ERANGE;
    }
    return value;
}

// rc is a negative result of cvtnum. The text goes to standard output, like the messages of the
// commands, while dispatch errors go to standard error.
void print_cvtnum_err(int64_t rc, const char *arg)
{
    switch (rc) {
    case -EINVAL:
        printf(YOVAIO_MSG_CVTNUM_EINVAL, arg);
        break;
    case -ERANGE:
        printf(YOVAIO_MSG_CVTNUM_ERANGE, arg);
        break;
    default:
        printf(YOVAIO_MSG_CVTNUM_OTHER, strerror(-rc));
        break;
    }
}

// Returns the byte, 0 to 255, or -1 after printing the reason, so the result must be kept in an
// int until it is checked. Base 0 lets strtol take decimal, hexadecimal and octal: 205, 0xcd and
// 0315 are the same byte.
int parse_pattern(const char *arg)
{
    char *endptr = nullptr;
    // strtol signals overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long pattern = strtol(arg, &endptr, 0);

    // The end pointer is tested twice: a character left over means trailing junk, and an end equal
    // to the start means there were no digits, as with an empty argument.
    if (errno || pattern < 0 || pattern > UCHAR_MAX || *endptr != '\0' || endptr == arg) {
        printf(YOVAIO_MSG_BAD_PATTERN, arg);
        return -1;
    }
    return pattern;
}

// Bytes to allocate for len usable ones. In misalign mode 4096 becomes 4112, so that the shifted
// start still has 4096 bytes after it.
static size_t yovaio_buffer_length(size_t len)
{
    return yovaio_misalign ? len + YOVAIO_MISALIGN_BYTES : len;
}

// Returns the aligned start, before any shift. Without a backend the node passed for the alignment
// is null, as it is for a backend without a root node.
static void *yovaio_buffer_new(BlockBackend *blk, size_t len)
{
    return yova_blockalign(blk ? blk_bs(blk) : nullptr, yovaio_buffer_length(len));
}

// Turns the aligned start into the address handed to the commands; yova_io_free does the reverse.
static void *yovaio_buffer_start(void *buf)
{
    return yovaio_misalign ? (char *)buf + YOVAIO_MISALIGN_BYTES : buf;
}

/* Registers all the bytes of the buffer, misaligned head included; a failure is fatal. */
static void yovaio_register(BlockBackend *blk, void *buf, size_t len)
{
    blk_register_buf(blk, buf, yovaio_buffer_length(len), &error_abort);
}

// Gives a buffer of len bytes filled with pattern, registered with the backend on request. The
// caller must release it with yova_io_free, passing the same len and the same registration flag;
// in misalign mode the result is not the start of the allocation, so no other release function
// will do.
void *yova_io_alloc(BlockBackend *blk, size_t len, int pattern, bool register_buf)
{
    void *buf = yovaio_buffer_new(blk, len);
    // The fill covers the hidden head as well, so no byte of the allocation is left uninitialised.
    memset(buf, pattern, yovaio_buffer_length(len));
    if (register_buf) {
        yovaio_register(blk, buf, len);
    }
    return yovaio_buffer_start(buf);
}

// Undoes yova_io_alloc in reverse: back to the aligned start, unregister, free. len must be the
// length given at allocation, because the range to unregister is computed from it again. p must
// not be null, since in misalign mode it is shifted without a test.
void yova_io_free(BlockBackend *blk, void *p, size_t len, bool unregister_buf)
{
    if (yovaio_misalign) {
        p = (char *)p - YOVAIO_MISALIGN_BYTES;
    }
    if (unregister_buf) {
        blk_unregister_buf(blk, p, yovaio_buffer_length(len));
    }
    yova_vfree(p);
}

/* Repeats the first `filled` bytes of buf until len bytes are covered. */
static void repeat_to_fill(char *buf, size_t filled, size_t len)
{
    // With 3 bytes filled and a length of 8 it copies 3 bytes to offset 3 and 2 bytes to offset 6.
    // filled must not be 0 when len is larger, or the loop would not advance;
    // yova_io_alloc_from_file refuses an empty file for that reason.
    for (size_t off = filled; off < len; off += filled) {
        memcpy(buf + off, buf, std::min(filled, len - off));
    }
}

// Fills a buffer of len bytes from a file: a longer file is cut off, a shorter one is repeated.
// Returns null after printing the reason. The caller frees the result as for yova_io_alloc.
void *yova_io_alloc_from_file(BlockBackend *blk, size_t len, const char *file_name,
                              bool register_buf)
{
    FILE *f = fopen(file_name, "r");
    if (!f) {
        perror(file_name);
        return nullptr;
    }
    // Allocated unregistered at first, so the failure path below has nothing to unregister;
    // registration follows once the contents have been read.
    char *buf = (char *)yova_io_alloc(blk, len, 0, false);
    size_t got = fread(buf, 1, len, f);
    // The stream's error state has to be taken before fclose, after which the stream may not be
    // used.
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        // An empty file has nothing to repeat and counts as a failure, except for a length of 0,
        // which needs no data.
        perror(file_name);
    } else if (got == 0 && len > 0) {
        fprintf(stderr, YOVAIO_MSG_FILE_EMPTY, file_name);
        failed = true;
    }
    if (failed) {
        yova_io_free(blk, buf, len, false);
        return nullptr;
    }
    if (register_buf) {
        // yovaio_register expects the aligned start, so the shift is taken back. yova_io_free
        // unregisters exactly that address.
        yovaio_register(blk, (char *)buf - (yovaio_misalign ? YOVAIO_MISALIGN_BYTES : 0), len);
    }
    repeat_to_fill(buf, got, len);
    return buf;
}

// Turns nr_iov length texts into one contiguous buffer and a vector of consecutive slices of it.
// Lengths 512 and 1024 give a buffer of 1536 bytes with slices at 0 and 512. Null means the reason
// was printed and yiov was not touched; on success the caller releases the buffer with
// yova_io_free, using yiov's size, and destroys the vector.
void *create_iovec(BlockBackend *blk, YOVAIOVector *yiov, char **argv, int nr_iov, int pattern,
                   bool register_buf)
{
    g_autofree size_t *sizes = g_new0(size_t, nr_iov);
    size_t count = 0;

    // The lengths are checked in full before anything is allocated, so the error returns in this
    // loop have only the size array to drop, which frees itself.
    for (int i = 0; i < nr_iov; i++) {
        int64_t len = cvtnum(argv[i]);
        if (len < 0) {
            print_cvtnum_err(len, argv[i]);
            return nullptr;
        }
        if (len > BDRV_REQUEST_MAX_BYTES) {
            printf(YOVAIO_MSG_ARG_TOO_BIG, argv[i], (unsigned long)BDRV_REQUEST_MAX_BYTES);
            return nullptr;
        }
        // Compares with the room that is left rather than adding first. len is within the limit by
        // the test above, so the subtraction cannot go below zero and count stays within the limit
        // too.
        if (count > (size_t)(BDRV_REQUEST_MAX_BYTES - len)) {
            printf(YOVAIO_MSG_TOTAL_TOO_BIG, (unsigned long)BDRV_REQUEST_MAX_BYTES);
            return nullptr;
        }
        sizes[i] = len;
        count += len;
    }

    yova_iovec_init(yiov, nr_iov);
    char *buf = (char *)yova_io_alloc(blk, count, pattern, register_buf);
    char *p = buf;
    for (int i = 0; i < nr_iov; i++) {
        yova_iovec_add(yiov, p, sizes[i]);
        p += sizes[i];
    }
    return buf;
}

// Completion for requests that are waited for: opaque is the int that yovaio_wait watches. That
// int must be NOT_DONE before submission and must outlive the request.
void aio_rw_done(void *opaque, int ret)
{
    *(int *)opaque = ret;
}

/* ---- Time and reports ---- */

struct timespec yovaio_now(void)
{
    // A monotonic clock, so a change of the wall clock during a request does not distort its time.
    // 1500000000 ns become 1 s and 500000000 ns.
    int64_t ns = yova_host_monotonic_ns();
    return {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
}

// Returns t2 - t1; t2 must not be the earlier one. For 2.1 s minus 1.9 s the nanoseconds give
// -800000000, so a second is borrowed: 200000000 ns and 2 - 1 - 1 = 0 s. Both are passed by value,
// so the caller's times stay as they are.
struct timespec tsub(struct timespec t2, struct timespec t1)
{
    t2.tv_nsec -= t1.tv_nsec;
    if (t2.tv_nsec < 0) {
        t2.tv_nsec += 1000000000;
        t2.tv_sec--;
    }
    t2.tv_sec -= t1.tv_sec;
    return t2;
}

// A time of a second or more is written as hours, minutes and seconds: 3725.5 s gives
// "1:02:05.50". Half a second gives "00.50 sec", or "0:00:00.50" for machine output, which keeps
// that form throughout so a parser sees one layout.
void timestr(const struct timespec *tv, char *ts, size_t size, bool machine)
{
    double frac_sec = tv->tv_nsec / 1e9;

    if (tv->tv_sec || machine) {
        unsigned int secs = tv->tv_sec;
        snprintf(ts, size, "%u:%02u:%05.2f", secs / 3600, (secs % 3600) / 60,
                 (secs % 60) + frac_sec);
    } else {
        snprintf(ts, size, "%05.2f sec", frac_sec);
    }
}

void cvtstr(double value, char *str, size_t size)
{
    static const struct {
        double threshold;
        const char *suffix;
    } units[] = {
        {0x1p60, " EiB"}, {0x1p50, " PiB"}, {0x1p40, " TiB"},
        {0x1p30, " GiB"}, {0x1p20, " MiB"}, {0x1p10, " KiB"},
    };
    const char *suffix = " bytes";

    // The units run from largest to smallest, so the first threshold reached is the right one. A
    // new unit must be inserted in that order.
    auto it = std::find_if(std::begin(units), std::end(units),
                           [value](const auto &u) { return value >= u.threshold; });
    if (it != std::end(units)) {
        // The limit is cut by the four characters of a suffix such as " KiB", so the strcat below
        // cannot run past the end. The other branch reserves six for " bytes".
        snprintf(str, size - 4, "%.3f", value / it->threshold);
        suffix = it->suffix;
    } else {
        snprintf(str, size - 6, "%f", value);
    }

    // Zero decimals are overwritten by the suffix: "1.000" becomes "1 KiB" and "512.000000"
    // becomes "512 bytes". Other values keep their decimals and get the suffix appended.
    char *trim = strstr(str, ".000");
    if (trim) {
        strcpy(trim, suffix);
    } else {
        strcat(str, suffix);
    }
}

// Prints 16 bytes to a line, as hexadecimal and as text. offset only labels the lines; buffer is
// read from its start. 20 bytes at offset 512 give a line labelled 00000200 with 16 bytes and one
// labelled 00000210 with 4; a length of 0 prints nothing.
void dump_buffer(const void *buffer, int64_t offset, int64_t len)
{
    const uint8_t *p = (const uint8_t *)buffer;

    for (int64_t i = 0; i < len; i += 16) {
        int64_t n = std::min<int64_t>(16, len - i);
        printf("%08" PRIx64 ":  ", offset + i);
        for (int64_t j = 0; j < n; j++) {
            printf("%02x ", p[i + j]);
        }
        printf(" ");
        for (int64_t j = 0; j < n; j++) {
            // The bytes are unsigned, which keeps the argument of isalnum in its permitted range
            // for values of 128 and up. What is not a letter or digit shows as a dot.
            putchar(isalnum(p[i + j]) ? p[i + j] : '.');
        }
        printf("\n");
    }
}

// count is what was asked for and total what was transferred; the rates are computed from total.
// One call reports one request, so the operation count is fixed at 1. Machine output leaves out
// op, count and offset.
void print_report(const char *op, const struct timespec *t, int64_t offset, int64_t count,
                  int64_t total, bool machine)
{
    char s1[64], s2[64], ts[64];
    double secs = t->tv_sec + t->tv_nsec / 1e9;

    timestr(t, ts, sizeof(ts), machine);
    if (machine) {
        printf(YOVAIO_MSG_REPORT_MACHINE, (long)total, 1, ts, total / secs, 1 / secs);
        return;
    }
    cvtstr((double)total, s1, sizeof(s1));
    cvtstr(total / secs, s2, sizeof(s2));
    printf(YOVAIO_MSG_REPORT_LINE1, op, (long)total, (long)count, (long)offset);
    printf(YOVAIO_MSG_REPORT_LINE2, s1, 1, ts, s2, 1 / secs);
}

/* ---- Help ---- */

static void help_oneline(const char *cmd, const cmdinfo_t *ct)
{
    // Shows the name as the user typed it when there is one, so "help r" describes read under the
    // name r.
    printf("%s ", cmd ? cmd : ct->name);
    // Commands without arguments may have a null args, which must not reach %s.
    if (ct->args) {
        printf("%s ", ct->args);
    }
    printf("-- %s\n", ct->oneline);
}

// Without an argument it lists the table as it is sorted; with one it looks the command up by
// either name and adds the long text if the entry has one. An unknown name gives -EINVAL. Dispatch
// admits at most one argument, so argv[1] is the last to look at.
static int help_f(BlockBackend *, int argc, char **argv)
{
    if (argc == 1) {
        for (const cmdinfo_t *ct = cmdtab; ct < cmdtab + ncmds; ct++) {
            help_oneline(nullptr, ct);
        }
        printf(YOVAIO_MSG_HELP_CLOSING);
        return 0;
    }
    const cmdinfo_t *ct = find_command(argv[1]);
    if (!ct) {
        printf(YOVAIO_MSG_HELP_NOT_FOUND, argv[1]);
        return -EINVAL;
    }
    help_oneline(argv[1], ct);
    if (ct->help) {
        ct->help();
    }
    return 0;
}

/*
 * The long help texts: a summary, an example, a paragraph and the options,
 * between empty lines.
 */
static void read_help(void)
{
    printf("\n"
           " reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'read -v 512 1k' - dumps 1 kilobyte read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " -b, -- read from the VM state rather than the virtual disk\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -l, -- length for pattern verification (only with -P)\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use a pattern to verify read data\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           " -s, -- start offset for pattern verification (only with -P)\n"
           " -v, -- dump buffer to standard output\n"
           "\n");
}

static void readv_help(void)
{
    printf("\n"
           " reads a range of bytes from the given offset into multiple buffers\n"
           "\n"
           " Example:\n"
           " 'readv -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " Uses multiple iovec buffers if more than one byte range is specified.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -P, -- use a pattern to verify read data\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           " -v, -- dump buffer to standard output\n"
           "\n");
}

// The 0xcdcdcdcd in the text is the default byte 0xcd repeated. That default is set in WriteArgs,
// vector_rw and aio_write_f, and the help texts of write, writev and aio_write have to follow it.
static void write_help(void)
{
    printf("\n"
           " writes a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'write 512 1k' - writes 1 kilobyte at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -b, -- write to the VM state rather than the virtual disk\n"
           " -c, -- write compressed data with blk_write_compressed\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -n, -- with -z, don't allow slow fallback\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use different pattern to fill file\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           " -s, -- use a pattern file to fill the write buffer\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_pwrite_zeroes\n"
           "\n");
}

static void writev_help(void)
{
    printf("\n"
           " writes a range of bytes from the given offset source from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -P, -- use different pattern to fill file\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           "\n");
}

static void aio_read_help(void)
{
    printf("\n"
           " asynchronously reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'aio_read -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " The read is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " Note that due to its asynchronous nature, this command will be\n"
           " considered successful once the request is submitted, independently\n"
           " of potential I/O errors or pattern mismatches.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -P, -- use a pattern to verify read data\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           " -v, -- dump buffer to standard output\n"
           "\n");
}

static void aio_write_help(void)
{
    printf("\n"
           " asynchronously writes a range of bytes from the given offset source\n"
           " from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " The write is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " Note that due to its asynchronous nature, this command will be\n"
           " considered successful once the request is submitted, independently\n"
           " of potential I/O errors or pattern mismatches.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -P, -- use different pattern to fill file\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -r, -- register I/O buffer\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_aio_pwrite_zeroes\n"
           "\n");
}

static void discard_help(void)
{
    printf("\n"
           " discards a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
           "\n"
           " Discards a segment of the currently open file.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

static void aio_discard_help(void)
{
    printf("\n"
           " asynchronously discards a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'aio_discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
           "\n"
           " Discards a segment of the currently open file.\n"
           " The discard is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " Note that due to its asynchronous nature, this command will be\n"
           " considered successful once the request is submitted, independently\n"
           " of potential I/O errors.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

static void reopen_help(void)
{
    printf(
        "\n"
        " Changes the open options of an already opened image\n"
        "\n"
        " Example:\n"
        " 'reopen -o lazy-refcounts=on' - activates lazy refcount writeback on a qcow2 image\n"
        "\n"
        " -r, -- Reopen the image read-only\n"
        " -w, -- Reopen the image read-write\n"
        " -c, -- Change the cache mode to the given value\n"
        " -o, -- Changes block driver options (cf. 'open' command)\n"
        "\n");
}

// The example's number is filled in from SIGTERM, so it fits the host the program runs on.
static void sigraise_help(void)
{
    printf("\n"
           " raises the given signal\n"
           "\n"
           " Example:\n"
           " 'sigraise %i' - raises SIGTERM\n"
           "\n"
           " Invokes raise(signal), where \"signal\" is the mandatory integer argument\n"
           " given to sigraise.\n"
           "\n",
           SIGTERM);
}

/* ---- Commands ---- */

static int aio_flush_f(BlockBackend *blk, int, char **)
{
    // The flush is recorded in the backend's statistics as an operation of 0 bytes that lasts as
    // long as the drain.
    BlockAcctCookie cookie;

    block_acct_start(blk_get_stats(blk), &cookie, 0, BLOCK_ACCT_FLUSH);
    // The completions of requests still in flight run inside this call, so their reports and error
    // texts appear before aio_flush returns. Their failures do not change its result of 0; they
    // show in yovaio_aio_failures.
    blk_drain_all();
    block_acct_done(blk_get_stats(blk), &cookie);
    return 0;
}

/*
 * The backend's root node, for the commands that work on it directly; a
 * backend without medium refuses them rather than handing a null node on.
 */
static BlockDriverState *yovaio_root(BlockBackend *blk, const char *cmd)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        printf(YOVAIO_MSG_NO_MEDIUM, cmd, strerror(ENOMEDIUM));
    }
    return bs;
}

/* The number an argument gives, or its negative parse errno after printing why. */
static int64_t parse_number(const char *arg)
{
    int64_t value = cvtnum(arg);
    if (value < 0) {
        print_cvtnum_err(value, arg);
    }
    return value;
}

/* The usage line of the command argv[0] names (as typed, or its second name). */
static int usage_of(const char *cmd)
{
    // The lookup cannot fail: dispatch found the running command by this same argv[0], and getopt
    // leaves that element in place when it moves arguments.
    yovaio_command_usage(find_command(cmd));
    return -EINVAL;
}

/* Parses the offset and length texts of a request; false after printing why not. */
static bool parse_offset_length(char **args, int64_t *offset, int64_t *count, int *err)
{
    *offset = parse_number(args[0]);
    // The sign alone separates a number from an error. *err is written only on failure, and args
    // must hold at least two texts, which callers ensure by their own count or by the limits in
    // the command table.
    if (*offset < 0) {
        *err = *offset;
        return false;
    }
    *count = parse_number(args[1]);
    if (*count < 0) {
        *err = *count;
        return false;
    }
    return true;
}

/* The VM-state area is addressed in whole sectors; false after printing which value is not. */
static bool check_sector_aligned(int64_t offset, int64_t count)
{
    // The mask works because the sector size is a power of two. With 512-byte sectors 1000 & 511
    // leaves 488 and is refused, while 1024 leaves 0.
    if (offset & (BDRV_SECTOR_SIZE - 1)) {
        printf(YOVAIO_MSG_OFFSET_NOT_ALIGNED, (long)offset);
        return false;
    }
    if (count & (BDRV_SECTOR_SIZE - 1)) {
        printf(YOVAIO_MSG_COUNT_NOT_ALIGNED, (long)count);
        return false;
    }
    return true;
}

/* Offset of the first byte of buf[0, len) that is not the pattern byte; -1 when all are. */
static int64_t pattern_mismatch(const void *buf, int64_t len, int pattern)
{
    const uint8_t *p = (const uint8_t *)buf;
    const uint8_t *end = p + len;
    // An empty range has no byte that differs, so a length of 0 gives -1 and counts as a match.
    const uint8_t *it = std::find_if(p, end, [pattern](uint8_t b) { return b != pattern; });
    return it == end ? -1 : it - p;
}

// What read's options ask for. pattern_offset and pattern_count are positions in the data read,
// not in the image; without -l the count is filled in by read_f once the length is known.
struct ReadArgs {
    bool Cflag = false, qflag = false, vflag = false;
    bool Pflag = false, sflag = false, lflag = false, bflag = false;
    int pattern = 0;
    int64_t pattern_offset = 0, pattern_count = 0;
    BdrvRequestFlags flags = {};
};

/* Reads read's options; a negative errno after printing why they are wrong. */
static int read_parse_options(int argc, char **argv, ReadArgs *a)
{
    int c;
    // On return 0 optind stands at the first word that is not an option, and the command takes its
    // offset and length from there. An unknown letter or a missing value comes back as '?' and
    // ends in the usage line.
    while ((c = getopt(argc, argv, "bCl:pP:qrs:v")) != -1) {
        switch (c) {
        case 'b':
            a->bflag = true;
            break;
        case 'C':
            a->Cflag = true;
            break;
        case 'l':
            a->lflag = true;
            // A parse error is itself the negative errno to return, so the value is stored first
            // and then tested.
            a->pattern_count = parse_number(optarg);
            if (a->pattern_count < 0) {
                return a->pattern_count;
            }
            break;
        case 'p':
            break; /* ignored for backwards compatibility */
        case 'P':
            a->Pflag = true;
            a->pattern = parse_pattern(optarg);
            if (a->pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            a->qflag = true;
            break;
        case 'r':
            a->flags = BdrvRequestFlags(a->flags | BDRV_REQ_REGISTERED_BUF);
            break;
        case 's':
            a->sflag = true;
            a->pattern_offset = parse_number(optarg);
            if (a->pattern_offset < 0) {
                return a->pattern_offset;
            }
            break;
        case 'v':
            a->vflag = true;
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    return 0;
}

// Reads one range and waits for it. The arguments are checked completely before the buffer is
// allocated, so the early returns have nothing to free; after that the buffer is released on both
// paths. The result is 0, a negative errno, or -EINVAL when the data does not match the pattern.
static int read_f(BlockBackend *blk, int argc, char **argv)
{
    ReadArgs a;
    int64_t offset, count;
    int ret = read_parse_options(argc, argv, &a);

    if (ret < 0) {
        return ret;
    }
    // Exactly an offset and a length must remain. getopt moves options to the front, so options
    // typed after the numbers are accepted too.
    if (optind != argc - 2) {
        return usage_of(argv[0]);
    }
    if (!parse_offset_length(argv + optind, &offset, &count, &ret)) {
        return ret;
    }
    if (count > BDRV_REQUEST_MAX_BYTES) {
        printf(YOVAIO_MSG_LENGTH_TOO_BIG, (unsigned long)BDRV_REQUEST_MAX_BYTES,
               argv[optind + 1]);
        return -EINVAL;
    }
    if (!a.Pflag && (a.lflag || a.sflag)) {
        return usage_of(argv[0]);
    }
    // By default the check runs from the pattern offset to the end of the data: a length of 4096
    // with -s 512 verifies 3584 bytes. Without -P the offset is 0 and the range is the whole read,
    // which passes the test below.
    if (!a.lflag) {
        a.pattern_count = count - a.pattern_offset;
    }
    /* Both are parsed sizes of up to 2^63 - 1: their sum may not fit, their difference does. */
    if (a.pattern_count < 0 || a.pattern_offset > count ||
        a.pattern_count > count - a.pattern_offset) {
        // With a length of 4096, -s 4000 and -l 200 are refused, since only 96 bytes remain after
        // the offset.
        printf(YOVAIO_MSG_PATTERN_RANGE);
        return -EINVAL;
    }
    bool registered = a.flags & BDRV_REQ_REGISTERED_BUF;
    if (a.bflag) {
        if (!check_sector_aligned(offset, count)) {
            return -EINVAL;
        }
        if (registered) {
            printf(YOVAIO_MSG_VMSTATE_REGISTERED);
            return -EINVAL;
        }
    }
    // The filler 0xab makes bytes that the read leaves untouched recognisable in a dump.
    void *buf = yova_io_alloc(blk, count, 0xab, registered);
    int64_t total = count;
    struct timespec t1 = yovaio_now();
    if (a.bflag) {
        // The VM-state call's own result becomes the number of bytes in the report, in place of
        // the length asked for.
        ret = total = blk_load_vmstate(blk, (uint8_t *)buf, offset, count);
    } else {
        ret = blk_pread(blk, offset, count, buf, a.flags);
    }
    // Taken before the check and the dump, so their time is not counted as part of the read.
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(YOVAIO_MSG_READ_FAILED, strerror(-ret));
        yova_io_free(blk, buf, count, registered);
        return ret;
    }
    ret = 0;
    // A mismatch sets the result but does not end the command: the dump and the statistics still
    // follow, and the buffer is freed below.
    if (a.Pflag &&
        pattern_mismatch((char *)buf + a.pattern_offset, a.pattern_count, a.pattern) >= 0) {
        printf(YOVAIO_MSG_PATTERN_FAILED, (long)(offset + a.pattern_offset),
               (long)a.pattern_count);
        ret = -EINVAL;
    }
    if (!a.qflag) {
        // The dump lies inside the test for -q, so -q suppresses -v as well.
        if (a.vflag) {
            dump_buffer(buf, offset, count);
        }
        struct timespec t = tsub(t2, t1);
        print_report("read", &t, offset, count, total, a.Cflag);
    }
    yova_io_free(blk, buf, count, registered);
    return ret;
}

// What write's options ask for; the initial values describe a plain write of the byte 0xcd. The
// letters that map straight to a request flag are kept in flags, the others as booleans.
struct WriteArgs {
    bool bflag = false, cflag = false, Cflag = false, qflag = false;
    bool Pflag = false, zflag = false, sflag = false;
    int pattern = 0xcd;
    const char *file_name = nullptr;
    BdrvRequestFlags flags = {};

    bool has(BdrvRequestFlags f) const { return flags & f; }
    // Combining two values of the enumeration gives an integer in C++, which has to be converted
    // back.
    void add(BdrvRequestFlags f) { flags = BdrvRequestFlags(flags | f); }
};

static int write_parse_options(int argc, char **argv, WriteArgs *a)
{
    int c;
    while ((c = getopt(argc, argv, "bcCfnpP:qrs:uz")) != -1) {
        switch (c) {
        case 'b':
            a->bflag = true;
            break;
        case 'c':
            a->cflag = true;
            break;
        case 'C':
            a->Cflag = true;
            break;
        case 'f':
            a->add(BDRV_REQ_FORCE_UNIT_ACCESS);
            break;
        case 'n':
            a->add(BDRV_REQ_NO_FALLBACK);
            break;
        case 'p':
            break; /* ignored for backwards compatibility */
        case 'P':
            a->Pflag = true;
            a->pattern = parse_pattern(optarg);
            if (a->pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            a->qflag = true;
            break;
        case 'r':
            a->add(BDRV_REQ_REGISTERED_BUF);
            break;
        case 's':
            a->sflag = true;
            // Points into the argument string, which lives until the command returns; the file is
            // read before that.
            a->file_name = optarg;
            break;
        case 'u':
            a->add(BDRV_REQ_ALLOW_UNMAP);
            break;
        case 'z':
            a->zflag = true;
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    return 0;
}

/* The option conflicts write refuses, in the order it checks them; the first one's text. */
static const char *write_option_conflict(const WriteArgs &a)
{
    if (a.bflag && a.zflag) {
        return YOVAIO_MSG_WRITE_B_AND_Z;
    }
    if (a.has(BDRV_REQ_FORCE_UNIT_ACCESS) && (a.bflag || a.cflag)) {
        return YOVAIO_MSG_WRITE_F_AND_B_OR_C;
    }
    if (a.has(BDRV_REQ_NO_FALLBACK) && !a.zflag) {
        return YOVAIO_MSG_WRITE_N_NEEDS_Z;
    }
    if (a.has(BDRV_REQ_ALLOW_UNMAP) && !a.zflag) {
        return YOVAIO_MSG_WRITE_U_NEEDS_Z;
    }
    // The booleans add up as integers, so any two of the three sources give 2. None at all is fine
    // and leaves the default pattern.
    if (a.zflag + a.Pflag + a.sflag > 1) {
        return YOVAIO_MSG_WRITE_ONE_SOURCE;
    }
    return nullptr;
}

/*
 * The write itself, one of its four ways: 0 or more, or a negative errno.
 * *total is count, except for the VM-state area, which tells what it took.
 */
static int write_request(BlockBackend *blk, const WriteArgs &a, int64_t offset, int64_t count,
                         void *buf, int64_t *total)
{
    *total = count;
    // -b is tested first, so it decides when -c is given too; -b with -z cannot arrive here
    // because write_option_conflict refuses it.
    if (a.bflag) {
        int ret = blk_save_vmstate(blk, (const uint8_t *)buf, offset, count);
        *total = ret;
        return ret;
    }
    if (a.zflag) {
        return blk_pwrite_zeroes(blk, offset, count,
                                 BdrvRequestFlags(a.flags | BDRV_REQ_WRITE_ZEROES));
    }
    // This call takes no flags, so a request for -f could not be passed on; the conflict check
    // refuses -f with -c beforehand.
    if (a.cflag) {
        return blk_pwrite_compressed(blk, offset, count, buf);
    }
    return blk_pwrite(blk, offset, count, buf, a.flags);
}

// Checks the options against each other, then the numbers, then prepares the data, writes and
// reports. A conflict is therefore reported even if the offset or length is malformed too. The
// result is 0 or a negative errno.
static int write_f(BlockBackend *blk, int argc, char **argv)
{
    WriteArgs a;
    int64_t offset, count;
    int ret = write_parse_options(argc, argv, &a);

    if (ret < 0) {
        return ret;
    }
    if (optind != argc - 2) {
        return usage_of(argv[0]);
    }
    if (const char *conflict = write_option_conflict(a)) {
        printf("%s", conflict);
        return -EINVAL;
    }
    if (!parse_offset_length(argv + optind, &offset, &count, &ret)) {
        return ret;
    }
    // -n lifts the limit. It requires -z, which the conflict check has enforced by now, and a zero
    // write allocates no buffer, so a very large length costs no memory here.
    if (count > BDRV_REQUEST_MAX_BYTES && !a.has(BDRV_REQ_NO_FALLBACK)) {
        printf(YOVAIO_MSG_LENGTH_TOO_BIG_NO_N, (unsigned long)BDRV_REQUEST_MAX_BYTES,
               argv[optind + 1]);
        return -EINVAL;
    }
    // Compressed writes share the whole-sector rule of the VM-state area.
    if ((a.bflag || a.cflag) && !check_sector_aligned(offset, count)) {
        return -EINVAL;
    }
    bool registered = a.has(BDRV_REQ_REGISTERED_BUF);
    if (a.zflag && registered) {
        printf(YOVAIO_MSG_ZERO_REGISTERED);
        return -EINVAL;
    }
    // Stays null for a zero write, which has no data of its own; the release at the end tests for
    // that.
    void *buf = nullptr;
    if (!a.zflag) {
        buf = a.sflag ? yova_io_alloc_from_file(blk, count, a.file_name, registered)
                      : yova_io_alloc(blk, count, a.pattern, registered);
        // The reason has been printed by the function that reads the file.
        if (!buf) {
            return -EINVAL;
        }
    }
    struct timespec t1 = yovaio_now();
    int64_t total;
    ret = write_request(blk, a, offset, count, buf, &total);
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(YOVAIO_MSG_WRITE_FAILED, strerror(-ret));
    } else {
        // A write may answer a positive number, such as the byte count of the VM-state area; the
        // command reports success as 0.
        ret = 0;
        if (!a.qflag) {
            struct timespec t = tsub(t2, t1);
            print_report("wrote", &t, offset, count, total, a.Cflag);
        }
    }
    if (buf) {
        yova_io_free(blk, buf, count, registered);
    }
    return ret;
}

/* Reads the -C and -q options of discard and aio_discard; -EINVAL after the usage line. */
static int discard_parse_options(int argc, char **argv, bool *Cflag, bool *qflag)
{
    // Cflag and qflag are only ever set to true here, so the caller must have initialised both to
    // false.
    int c;
    while ((c = getopt(argc, argv, "Cq")) != -1) {
        switch (c) {
        case 'C':
            *Cflag = true;
            break;
        case 'q':
            *qflag = true;
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    // Exactly two words must remain, which lets the callers read argv[optind] and argv[optind + 1]
    // without a further check.
    if (optind != argc - 2) {
        return usage_of(argv[0]);
    }
    return 0;
}

// Discards one range and waits for it. No data is involved, so there is no buffer to release, and
// the error paths return directly.
static int discard_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int64_t offset, bytes;
    int ret = discard_parse_options(argc, argv, &Cflag, &qflag);

    if (ret < 0) {
        return ret;
    }
    if (!parse_offset_length(argv + optind, &offset, &bytes, &ret)) {
        return ret;
    }
    if (bytes > BDRV_REQUEST_MAX_BYTES) {
        printf(YOVAIO_MSG_LENGTH_TOO_BIG, (unsigned long)BDRV_REQUEST_MAX_BYTES,
               argv[optind + 1]);
        return -EINVAL;
    }

    struct timespec t1 = yovaio_now();
    ret = blk_pdiscard(blk, offset, bytes, {});
    struct timespec t2 = yovaio_now();
    if (ret < 0) {
        printf(YOVAIO_MSG_DISCARD_FAILED, strerror(-ret));
        return ret;
    }
    if (!qflag) {
        struct timespec t = tsub(t2, t1);
        print_report("discard", &t, offset, bytes, bytes, Cflag);
    }
    return 0;
}

static int flush_f(BlockBackend *blk, int, char **)
{
    // Prints nothing when the flush fails; the error reaches the caller only as the return value.
    return blk_flush(blk);
}

static int truncate_f(BlockBackend *blk, int argc, char **argv)
{
    PreallocMode prealloc = PREALLOC_MODE_OFF;
    int c;

    while ((c = getopt(argc, argv, "m:")) != -1) {
        switch (c) {
        case 'm':
            // The value just past the last mode doubles as the answer for an unknown name. No
            // error object is requested, so the text below is the one message the user sees.
            prealloc = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, optarg,
                                                     PREALLOC_MODE__MAX, nullptr);
            if (prealloc == PREALLOC_MODE__MAX) {
                error_report(YOVAIO_MSG_BAD_PREALLOC, optarg);
                return -EINVAL;
            }
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    /* No length left after the options: it counts as junk, named by the first argument. */
    if (optind >= argc) {
        // argv[1] exists because dispatch requires at least one argument. In "truncate -m off" the
        // option uses up both words, and the message names "-m".
        print_cvtnum_err(-EINVAL, argv[1]);
        return -EINVAL;
    }
    int64_t offset = parse_number(argv[optind]);
    if (offset < 0) {
        return offset;
    }

    Error *local_err = nullptr;
    // On failure local_err holds the reason; it is printed here and the errno is passed on.
    int ret = blk_truncate(blk, offset, false, prealloc, {}, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
    }
    return ret;
}

static int length_f(BlockBackend *blk, int, char **)
{
    // The length and the error share one signed value, so the sign is tested before it is
    // formatted. 1536 bytes print as "1.500 KiB".
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        printf(YOVAIO_MSG_GETLENGTH_FAILED, strerror(-size));
        return size;
    }
    char s1[64];
    cvtstr(size, s1, sizeof(s1));
    printf(YOVAIO_MSG_LENGTH, s1);
    return 0;
}

/*
 * The allocation status at offset, with the run length merged over the
 * following runs of the same status; an error of a later run only ends
 * the merge.
 */
static int map_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int64_t num;
    int firstret = bdrv_is_allocated(bs, offset, bytes, &num);
    if (firstret < 0) {
        return firstret;
    }
    *pnum = num;
    // Each round asks about what follows the last run. For runs of 64 KiB allocated, 64 KiB
    // allocated and 128 KiB not, the first two merge to 128 KiB and the third ends the loop.
    // Callers get the status of the first run, and a first run of 0 is returned unmerged.
    while (num > 0 && bytes > num) {
        offset += num;
        bytes -= num;
        int ret = bdrv_is_allocated(bs, offset, bytes, &num);
        // An error is negative and so differs from the first status, which ends the merge like a
        // change of status. If it persists, the caller's next query starts at that place and
        // reports it.
        if (ret != firstret || num == 0) {
            break;
        }
        *pnum += num;
    }
    return firstret;
}

// Walks the image from 0 to its length and prints one line for each merged run, so neighbouring
// lines differ in status unless a later query interrupted the merge. An empty image prints nothing
// and succeeds.
static int map_f(BlockBackend *blk, int, char **)
{
    int64_t bytes = blk_getlength(blk);
    if (bytes < 0) {
        error_report(YOVAIO_MSG_MAP_LENGTH_FAILED, strerror(-bytes));
        return bytes;
    }
    if (bytes == 0) {
        return 0;
    }
    /* A backend with a length has a root node. */
    BlockDriverState *bs = blk_bs(blk);
    for (int64_t offset = 0; bytes > 0;) {
        int64_t num;
        int ret = map_is_allocated(bs, offset, bytes, &num);
        if (ret < 0) {
            error_report(YOVAIO_MSG_MAP_STATUS_FAILED, strerror(-ret));
            return ret;
        }
        // A run of 0 with bytes still to cover would leave offset where it is and repeat the query
        // without end, so it is turned into an error.
        if (num == 0) {
            error_report(YOVAIO_MSG_MAP_UNEXPECTED_END);
            return -EIO;
        }
        char s1[64], s2[64];
        cvtstr(num, s1, sizeof(s1));
        cvtstr(offset, s2, sizeof(s2));
        printf(YOVAIO_MSG_MAP_LINE, s1, (unsigned long)num,
               ret ? YOVAIO_MSG_MAP_ALLOCATED : YOVAIO_MSG_MAP_NOT_ALLOCATED, s2,
               (unsigned long)offset);
        offset += num;
        bytes -= num;
    }
    return 0;
}

/* ---- Zones ---- */

static int zone_report_f(BlockBackend *blk, int, char **argv)
{
    // There are no options, and dispatch requires exactly two arguments, so they are taken by
    // position.
    int64_t offset = parse_number(argv[1]);
    if (offset < 0) {
        return offset;
    }
    int64_t val = parse_number(argv[2]);
    if (val < 0) {
        return val;
    }
    // The count has to fit a 32-bit variable below: 4294967295 is accepted, 4294967296 is not.
    if (val > UINT32_MAX) {
        printf(YOVAIO_MSG_ZONES_TOO_MANY);
        return -ERANGE;
    }

    /*
     * A device reports no more zones than it has: the descriptors asked
     * for beyond that are never allocated, so a large count cannot
     * exhaust memory.
     */
    BlockDriverState *bs = blk_bs(blk);
    // Asking for 1000 zones on a node with 16 gives 16 descriptors. A node that states no zones,
    // or no node, allows one, and a request for 0 stays 0.
    uint32_t nr_zones =
        std::min<uint64_t>(val, std::max<uint32_t>(bs ? bs->bl.nr_zones : 0, 1));
    g_autofree BlockZoneDescriptor *zones = g_new0(BlockZoneDescriptor, nr_zones);
    // The count is passed by address and read again as the bound of the loop below: on return it
    // tells how many descriptors to print.
    int ret = blk_zone_report(blk, offset, &nr_zones, zones);
    if (ret < 0) {
        printf(YOVAIO_MSG_ZONE_REPORT_FAILED, strerror(-ret));
        return ret;
    }
    for (uint32_t i = 0; i < nr_zones; i++) {
        // The descriptors are in bytes; the shift turns them into the sectors the line shows.
        printf(YOVAIO_MSG_ZONE_LINE, (unsigned long)(zones[i].start >> BDRV_SECTOR_BITS),
               (unsigned long)(zones[i].length >> BDRV_SECTOR_BITS),
               (unsigned long)(zones[i].cap >> BDRV_SECTOR_BITS),
               (unsigned long)(zones[i].wp >> BDRV_SECTOR_BITS), (unsigned)zones[i].state,
               (unsigned)zones[i].type);
    }
    return ret;
}

// Shared body of the four zone operations, which differ in the operation code and the error text.
// failed is used as a format and must take exactly one string. The two numbers stand right after
// the command name because these commands have no options.
static int zone_mgmt(BlockBackend *blk, char **argv, BlockZoneOp op, const char *failed)
{
    int64_t offset, len;
    int ret;
    if (!parse_offset_length(argv + 1, &offset, &len, &ret)) {
        return ret;
    }
    ret = blk_zone_mgmt(blk, op, offset, len);
    if (ret < 0) {
        printf(failed, strerror(-ret));
    }
    return ret;
}

static int zone_open_f(BlockBackend *blk, int, char **argv)
{
    return zone_mgmt(blk, argv, BLK_ZO_OPEN, YOVAIO_MSG_ZONE_OPEN_FAILED);
}

static int zone_close_f(BlockBackend *blk, int, char **argv)
{
    return zone_mgmt(blk, argv, BLK_ZO_CLOSE, YOVAIO_MSG_ZONE_CLOSE_FAILED);
}

static int zone_finish_f(BlockBackend *blk, int, char **argv)
{
    return zone_mgmt(blk, argv, BLK_ZO_FINISH, YOVAIO_MSG_ZONE_FINISH_FAILED);
}

static int zone_reset_f(BlockBackend *blk, int, char **argv)
{
    return zone_mgmt(blk, argv, BLK_ZO_RESET, YOVAIO_MSG_ZONE_RESET_FAILED);
}

/* ---- Vector requests through the asynchronous interface ---- */

/* Runs the main loop until the request that stores its result in *ret has completed. */
static int yovaio_wait(int *ret)
{
    // The request completes inside the main loop, where its callback overwrites the marker, so the
    // loop has to be run rather than just waited for. Other pending requests may complete and
    // print their reports here too. If the callback has already run, the loop is skipped.
    while (*ret == NOT_DONE) {
        main_loop_wait(false);
    }
    return *ret;
}

/* The options of readv and writev (and of the asynchronous forms). */
struct VectorArgs {
    bool Cflag = false, qflag = false, vflag = false, Pflag = false;
    // Has no default, since the commands differ: vector_rw sets 0xcd for a write and 0xab for a
    // read before parsing the options.
    int pattern;
    BdrvRequestFlags flags = {};

    bool registered() const { return flags & BDRV_REQ_REGISTERED_BUF; }
    void add(BdrvRequestFlags f) { flags = BdrvRequestFlags(flags | f); }
};

/* Reads the options of readv ("CP:qrv") or writev ("CfP:qr"); -EINVAL after the reason. */
static int vector_parse_options(int argc, char **argv, const char *optstring, VectorArgs *a)
{
    int c;
    // optstring decides which cases can be reached: f exists for writev only and v for readv only,
    // so one switch serves both. Other letters end in the usage line.
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'C':
            a->Cflag = true;
            break;
        case 'f':
            a->add(BDRV_REQ_FORCE_UNIT_ACCESS);
            break;
        case 'P':
            a->Pflag = true;
            a->pattern = parse_pattern(optarg);
            if (a->pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            a->qflag = true;
            break;
        case 'r':
            a->add(BDRV_REQ_REGISTERED_BUF);
            break;
        case 'v':
            a->vflag = true;
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    // At least an offset and one length must remain; unlike read and write, further lengths are
    // welcome and become further slices of the vector.
    if (optind > argc - 2) {
        return usage_of(argv[0]);
    }
    return 0;
}

/* readv and writev: one vector request, waited for. */
static int vector_rw(BlockBackend *blk, int argc, char **argv, bool write)
{
    VectorArgs a;
    a.pattern = write ? 0xcd : 0xab;
    int ret = vector_parse_options(argc, argv, write ? "CfP:qr" : "CP:qrv", &a);
    if (ret < 0) {
        return ret;
    }
    int64_t offset = parse_number(argv[optind]);
    if (offset < 0) {
        return offset;
    }
    // Steps over the offset, so that what remains from optind on is the list of lengths.
    optind++;

    YOVAIOVector yiov;
    // A read buffer is filled with 0xab even when -P gives another byte. Were it filled with the
    // expected pattern, a read that delivered nothing would pass the check.
    void *buf = create_iovec(blk, &yiov, &argv[optind], argc - optind, write ? a.pattern : 0xab,
                             a.registered());
    if (!buf) {
        return -EINVAL;
    }
    // A local variable can take the result because the function does not return before yovaio_wait
    // has seen the completion.
    int async_ret = NOT_DONE;
    struct timespec t1 = yovaio_now();
    if (write) {
        blk_aio_pwritev(blk, offset, &yiov, a.flags, aio_rw_done, &async_ret);
    } else {
        blk_aio_preadv(blk, offset, &yiov, a.flags, aio_rw_done, &async_ret);
    }
    ret = yovaio_wait(&async_ret);
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(write ? YOVAIO_MSG_WRITEV_FAILED : YOVAIO_MSG_READV_FAILED, strerror(-ret));
    } else {
        ret = 0;
        // A vector read is checked over its full size; there is no counterpart to read's -s and
        // -l. A mismatch sets the result, and the report still follows.
        if (!write && a.Pflag && pattern_mismatch(buf, yiov.size, a.pattern) >= 0) {
            printf(YOVAIO_MSG_PATTERN_FAILED_VECTOR, (long)offset, yiov.size);
            ret = -EINVAL;
        }
        if (!a.qflag) {
            if (a.vflag) {
                dump_buffer(buf, offset, yiov.size);
            }
            struct timespec t = tsub(t2, t1);
            print_report(write ? "wrote" : "read", &t, offset, yiov.size, yiov.size, a.Cflag);
        }
    }
    // The buffer goes first, because its length is taken from the vector that the next line
    // destroys.
    yova_io_free(blk, buf, yiov.size, a.registered());
    yova_iovec_destroy(&yiov);
    return ret;
}

static int readv_f(BlockBackend *blk, int argc, char **argv)
{
    return vector_rw(blk, argc, argv, false);
}

static int writev_f(BlockBackend *blk, int argc, char **argv)
{
    return vector_rw(blk, argc, argv, true);
}

/*
 * zone_append takes one option call only: any option sets the print flag,
 * so a single length needs -p (dispatch wants three or four arguments).
 */
static int zone_append_f(BlockBackend *blk, int argc, char **argv)
{
    bool pflag = getopt(argc, argv, "p") != -1;
    if (optind > argc - 2) {
        /* An option after the lengths leaves none once getopt has moved it. */
        return usage_of(argv[0]);
    }
    int64_t offset = parse_number(argv[optind]);
    if (offset < 0) {
        return offset;
    }
    optind++;

    YOVAIOVector yiov;
    void *buf = create_iovec(blk, &yiov, &argv[optind], argc - optind, 0xcd, false);
    if (!buf) {
        return -EINVAL;
    }
    int async_ret = NOT_DONE;
    // offset is passed by address and printed afterwards: the completion leaves the position of
    // the append in it. Like the vector and async_ret it is local, so the wait below must come
    // before any return.
    blk_aio_zone_append(blk, &offset, &yiov, {}, aio_rw_done, &async_ret);
    int ret = yovaio_wait(&async_ret);
    if (ret < 0) {
        printf(YOVAIO_MSG_ZONE_APPEND_FAILED, strerror(-ret));
    } else if (pflag) {
        printf(YOVAIO_MSG_ZONE_APPEND_SECTOR, (unsigned long)(offset >> BDRV_SECTOR_BITS));
    }
    yova_io_free(blk, buf, yiov.size, false);
    yova_iovec_destroy(&yiov);
    // Success answers 1 rather than 0, so a caller has to look for a negative value to recognise a
    // failure.
    return ret < 0 ? ret : 1;
}

/* ---- Asynchronous commands: they report from their completion ---- */

/* One aio_read, aio_write or aio_discard, alive until its completion (zero-filled). */
struct aio_ctx {
    BlockBackend *blk;
    YOVAIOVector yiov; /* zero writes and discards use only its size */
    int64_t offset;
    // Null for zero writes and discards. aio_ctx_free takes a non-null buffer as the sign that the
    // vector was built as well.
    char *buf;
    bool qflag, vflag, Cflag, Pflag, zflag;
    // Opened just before submission and closed by the completion, as done or as failed. Zero
    // writes leave it zero-filled.
    BlockAcctCookie acct;
    int pattern;
    BdrvRequestFlags flags;
    struct timespec t1;
};

// For use once the request has ended. The buffer and the vector exist together or not at all; the
// buffer is released first because its length is the vector's size. The registration flag is read
// from the request flags, the same place it was taken from at allocation.
static void aio_ctx_free(aio_ctx *ctx)
{
    if (ctx->buf) {
        yova_io_free(ctx->blk, ctx->buf, ctx->yiov.size, ctx->flags & BDRV_REQ_REGISTERED_BUF);
        yova_iovec_destroy(&ctx->yiov);
    }
    g_free(ctx);
}

// Completion of aio_read: checks, accounts, reports, and frees the context on both paths. It runs
// from the event loop and has nobody to return an error to, so failures are printed and counted.
static void aio_read_done(void *opaque, int ret)
{
    aio_ctx *ctx = (aio_ctx *)opaque;
    BlockAcctStats *stats = blk_get_stats(ctx->blk);
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(YOVAIO_MSG_READV_FAILED, strerror(-ret));
        block_acct_failed(stats, &ctx->acct);
        yovaio_aio_failures++;
        aio_ctx_free(ctx);
        return;
    }
    // A mismatch counts as a failure of the command, but the request itself succeeded and is
    // accounted as done below.
    if (ctx->Pflag && pattern_mismatch(ctx->buf, ctx->yiov.size, ctx->pattern) >= 0) {
        printf(YOVAIO_MSG_PATTERN_FAILED_VECTOR, (long)ctx->offset, ctx->yiov.size);
        yovaio_aio_failures++;
    }
    block_acct_done(stats, &ctx->acct);
    if (!ctx->qflag) {
        struct timespec t = tsub(t2, ctx->t1);
        if (ctx->vflag) {
            dump_buffer(ctx->buf, ctx->offset, ctx->yiov.size);
        }
        print_report("read", &t, ctx->offset, ctx->yiov.size, ctx->yiov.size, ctx->Cflag);
    }
    aio_ctx_free(ctx);
}

/* Counts the request the command refuses as an invalid one of its kind. */
static void aio_invalid(BlockBackend *blk, BlockAcctType type, const char *message)
{
    // message is null when the reason has already been printed, as after a bad length in
    // create_iovec.
    if (message) {
        printf("%s", message);
    }
    block_acct_invalid(blk_get_stats(blk), type);
}

/* aio_read's and aio_write's options; 1 when -i ended the command at once. */
static int aio_parse_options(int argc, char **argv, const char *optstring, aio_ctx *ctx,
                             BlockAcctType type, const char *inject)
{
    int c;
    // The result has three meanings: 0 to go on, a negative errno after a printed reason, and 1
    // when -i has done its work. The callers turn the 1 into a success without submitting
    // anything.
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'f':
            ctx->flags = BdrvRequestFlags(ctx->flags | BDRV_REQ_FORCE_UNIT_ACCESS);
            break;
        case 'i':
            // Takes effect as soon as it is met: options and numbers behind it are not looked at,
            // so "aio_read -i 0 512" just counts one invalid read.
            aio_invalid(ctx->blk, type, inject);
            return 1;
        case 'P':
            ctx->Pflag = true;
            ctx->pattern = parse_pattern(optarg);
            if (ctx->pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q':
            ctx->qflag = true;
            break;
        case 'r':
            ctx->flags = BdrvRequestFlags(ctx->flags | BDRV_REQ_REGISTERED_BUF);
            break;
        case 'u':
            ctx->flags = BdrvRequestFlags(ctx->flags | BDRV_REQ_ALLOW_UNMAP);
            break;
        case 'v':
            ctx->vflag = true;
            break;
        case 'z':
            ctx->zflag = true;
            break;
        default:
            return usage_of(argv[0]);
        }
    }
    if (optind > argc - 2) {
        return usage_of(argv[0]);
    }
    return 0;
}

// Zero-filling matters: the buffer is null, the flags are empty and the booleans false until set,
// and the completions and aio_ctx_free rely on that.
static aio_ctx *aio_ctx_new(BlockBackend *blk, int pattern)
{
    aio_ctx *ctx = g_new0(aio_ctx, 1);
    ctx->blk = blk;
    ctx->pattern = pattern;
    return ctx;
}

/* Parses the offset and builds the vector; false after counting an invalid request. */
static bool aio_prepare_vector(aio_ctx *ctx, int argc, char **argv, BlockAcctType type,
                               int fill)
{
    ctx->offset = parse_number(argv[optind]);
    // A bad offset returns without touching the statistics; a bad length, found below, is the case
    // that counts as an invalid request.
    if (ctx->offset < 0) {
        return false;
    }
    optind++;
    ctx->buf = (char *)create_iovec(ctx->blk, &ctx->yiov, &argv[optind], argc - optind, fill,
                                    ctx->flags & BDRV_REQ_REGISTERED_BUF);
    // create_iovec left the vector untouched, so after a false result the context owns nothing and
    // the caller may release it with a plain g_free.
    if (!ctx->buf) {
        aio_invalid(ctx->blk, type, nullptr);
        return false;
    }
    return true;
}

// Parses, builds the vector and submits; aio_read_done does the rest. Up to the submission the
// context belongs to this function, which frees it on each early return.
static int aio_read_f(BlockBackend *blk, int argc, char **argv)
{
    aio_ctx *ctx = aio_ctx_new(blk, 0);
    int ret =
        aio_parse_options(argc, argv, "CiP:qrv", ctx, BLOCK_ACCT_READ, YOVAIO_MSG_INJECT_READ);
    if (ret == 0 && !aio_prepare_vector(ctx, argc, argv, BLOCK_ACCT_READ, 0xab)) {
        ret = -EINVAL;
    }
    if (ret != 0) {
        g_free(ctx);
        // The 1 that stands for -i becomes a plain success for the caller.
        return ret > 0 ? 0 : ret;
    }

    // The start time and the accounting record must be in place before the submission, because the
    // completion reads both.
    ctx->t1 = yovaio_now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, ctx->yiov.size, BLOCK_ACCT_READ);
    // From here on the context belongs to aio_read_done, which frees it, so it must not be touched
    // after this call.
    blk_aio_preadv(blk, ctx->offset, &ctx->yiov, ctx->flags, aio_read_done, ctx);
    return 0;
}

// Completion for both forms of aio_write. The report uses only the vector's size, which a zero
// write sets by hand, so one function serves both; aio_ctx_free then tells by the buffer whether
// there is data to release.
static void aio_write_done(void *opaque, int ret)
{
    aio_ctx *ctx = (aio_ctx *)opaque;
    BlockAcctStats *stats = blk_get_stats(ctx->blk);
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(YOVAIO_MSG_AIO_WRITE_FAILED, strerror(-ret));
        block_acct_failed(stats, &ctx->acct);
        yovaio_aio_failures++;
    } else {
        /* A zero write opened no record; closing it changes nothing. */
        block_acct_done(stats, &ctx->acct);
        if (!ctx->qflag) {
            struct timespec t = tsub(t2, ctx->t1);
            print_report("wrote", &t, ctx->offset, ctx->yiov.size, ctx->yiov.size, ctx->Cflag);
        }
    }
    aio_ctx_free(ctx);
}

/* aio_write's option conflicts, in the order it checks them. */
static const char *aio_write_conflict(const aio_ctx *ctx, int lengths)
{
    // lengths is the number of words after the offset. A zero write is submitted as a single
    // range, so it cannot take a list.
    if (ctx->zflag && lengths > 1) {
        return YOVAIO_MSG_Z_ONE_LENGTH;
    }
    if ((ctx->flags & BDRV_REQ_ALLOW_UNMAP) && !ctx->zflag) {
        return YOVAIO_MSG_WRITE_U_NEEDS_Z;
    }
    if (ctx->zflag && ctx->Pflag) {
        return YOVAIO_MSG_Z_AND_P;
    }
    if (ctx->zflag && (ctx->flags & BDRV_REQ_REGISTERED_BUF)) {
        return YOVAIO_MSG_ZERO_REGISTERED;
    }
    return nullptr;
}

static int aio_write_f(BlockBackend *blk, int argc, char **argv)
{
    aio_ctx *ctx = aio_ctx_new(blk, 0xcd);
    int ret = aio_parse_options(argc, argv, "CfiP:qruz", ctx, BLOCK_ACCT_WRITE,
                                YOVAIO_MSG_INJECT_WRITE);
    if (ret != 0) {
        g_free(ctx);
        return ret > 0 ? 0 : ret;
    }
    // What remains after the options, less the offset. aio_parse_options has made sure that this
    // is at least 1.
    if (const char *conflict = aio_write_conflict(ctx, argc - optind - 1)) {
        printf("%s", conflict);
        g_free(ctx);
        return -EINVAL;
    }

    if (ctx->zflag) {
        int64_t count;
        if (!parse_offset_length(argv + optind, &ctx->offset, &count, &ret)) {
            g_free(ctx);
            return ret;
        }
        // No vector is built: its size alone is set because the completion reports it. The buffer
        // stays null, which keeps aio_ctx_free from destroying a vector that was never
        // initialised.
        ctx->yiov.size = count;
        ctx->t1 = yovaio_now();
        blk_aio_pwrite_zeroes(blk, ctx->offset, count,
                              BdrvRequestFlags(ctx->flags | BDRV_REQ_WRITE_ZEROES),
                              aio_write_done, ctx);
        return 0;
    }
    // The fill is the pattern given with -P, or the 0xcd the context was created with.
    if (!aio_prepare_vector(ctx, argc, argv, BLOCK_ACCT_WRITE, ctx->pattern)) {
        g_free(ctx);
        return -EINVAL;
    }
    ctx->t1 = yovaio_now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, ctx->yiov.size, BLOCK_ACCT_WRITE);
    blk_aio_pwritev(blk, ctx->offset, &ctx->yiov, ctx->flags, aio_write_done, ctx);
    return 0;
}

// Completion of aio_discard: accounts, reports unless -q was given, and frees the context.
static void aio_discard_done(void *opaque, int ret)
{
    aio_ctx *ctx = (aio_ctx *)opaque;
    BlockAcctStats *stats = blk_get_stats(ctx->blk);
    struct timespec t2 = yovaio_now();

    if (ret < 0) {
        printf(YOVAIO_MSG_AIO_DISCARD_FAILED, strerror(-ret));
        block_acct_failed(stats, &ctx->acct);
        yovaio_aio_failures++;
    } else {
        block_acct_done(stats, &ctx->acct);
        if (!ctx->qflag) {
            struct timespec t = tsub(t2, ctx->t1);
            print_report("discarded ", &t, ctx->offset, ctx->yiov.size, ctx->yiov.size,
                         ctx->Cflag);
        }
    }
    // A discard has neither buffer nor vector, so freeing the context itself is enough.
    g_free(ctx);
}

/* No upper limit on the length here, unlike discard: the request path splits it. */
static int aio_discard_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int64_t offset, bytes;
    int ret = discard_parse_options(argc, argv, &Cflag, &qflag);

    if (ret < 0) {
        return ret;
    }
    if (!parse_offset_length(argv + optind, &offset, &bytes, &ret)) {
        return ret;
    }
    // Created only after the arguments have been accepted, so the returns above have nothing to
    // free.
    aio_ctx *ctx = aio_ctx_new(blk, 0);
    ctx->Cflag = Cflag;
    ctx->qflag = qflag;
    ctx->offset = offset;
    ctx->yiov.size = bytes;
    ctx->t1 = yovaio_now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, bytes, BLOCK_ACCT_UNMAP);
    // aio_discard_done now owns the context and frees it; nothing here may use it afterwards.
    blk_aio_pdiscard(blk, offset, bytes, aio_discard_done, ctx);
    return 0;
}

static int info_f(BlockBackend *blk, int, char **argv)
{
    BlockDriverState *bs = yovaio_root(blk, argv[0]);
    if (!bs) {
        return -ENOMEDIUM;
    }
    // Holds the graph's read lock until the function returns, so it covers the driver fields and
    // the information calls below.
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bs->drv && bs->drv->format_name) {
        printf(YOVAIO_MSG_INFO_FORMAT, bs->drv->format_name);
    }
    // Printed under the same label as the format name, so a driver that has both gives two lines.
    if (bs->drv && bs->drv->protocol_name) {
        printf(YOVAIO_MSG_INFO_FORMAT, bs->drv->protocol_name);
    }

    BlockDriverInfo bdi;
    int ret = bdrv_get_info(bs, &bdi);
    // The names above have been printed by then; a failure here returns its errno without a
    // message of its own.
    if (ret) {
        return ret;
    }
    char s1[64], s2[64];
    cvtstr(bdi.cluster_size, s1, sizeof(s1));
    cvtstr(bdi.vm_state_offset, s2, sizeof(s2));
    printf(YOVAIO_MSG_INFO_CLUSTER, s1);
    printf(YOVAIO_MSG_INFO_VM_STATE, s2);

    Error *local_err = nullptr;
    ImageInfoSpecific *spec_info = bdrv_get_specific_info(bs, &local_err);
    // The error object decides, not the result: a null result without an error means the node has
    // no specific information and is a success.
    if (local_err) {
        error_report_err(local_err);
        return -EIO;
    }
    if (spec_info) {
        /* The printer writes through its own calls: what printf buffered goes first. */
        fflush(stdout);
        bdrv_image_info_specific_dump(spec_info, YOVAIO_MSG_INFO_SPECIFIC, 0);
        yapi_free_ImageInfoSpecific(spec_info);
    }
    return 0;
}

// Adds up the allocated bytes in a range of count bytes, 512 when no count is given. Of 3072 bytes
// in runs of 1024 allocated, 1024 not and 1024 allocated it reports 2048/3072. The end of the node
// shortens the range instead of failing as it does in map.
static int alloc_f(BlockBackend *blk, int argc, char **argv)
{
    BlockDriverState *bs = yovaio_root(blk, argv[0]);
    int64_t start, offset, count = 512;

    if (!bs) {
        return -ENOMEDIUM;
    }
    start = parse_number(argv[1]);
    if (start < 0) {
        return start;
    }
    // argc includes the command name, so 3 means that both the offset and the count were given.
    if (argc == 3) {
        count = parse_number(argv[2]);
        if (count < 0) {
            return count;
        }
    }

    int64_t remaining = count, sum_alloc = 0;
    offset = start;
    while (remaining) {
        int64_t num;
        int ret = bdrv_is_allocated(bs, offset, remaining, &num);
        if (ret < 0) {
            printf(YOVAIO_MSG_IS_ALLOCATED_FAILED, strerror(-ret));
            return ret;
        }
        if (num == 0) {
            /* The end of the node: only what lay before it counts. */
            count -= remaining;
            break;
        }
        if (ret) {
            sum_alloc += num;
        }
        offset += num;
        remaining -= num;
    }

    char s1[64];
    cvtstr(start, s1, sizeof(s1));
    printf(YOVAIO_MSG_ALLOC_REPORT, (long)sum_alloc, (long)count, s1);
    return 0;
}

/* ---- reopen ---- */

/* Any option is accepted: the node's driver judges them. */
static const YovaOptDesc reopen_opts_desc[] = {{}};

// Shared by successive reopen commands, which is why ReopenOptsReset has to empty it. With
// merge_lists several -o arguments gather in one set without an id, the one reopen_options looks
// up.
static YovaOptsList reopen_opts = {
    .name = "reopen",
    .implied_opt_name = nullptr,
    .merge_lists = true,
    .head = {},
    .desc = reopen_opts_desc,
};

/*
 * Empties the option list when the command ends, but for the two option
 * errors that keep it (see ReopenArgs::keep_options).
 */
struct ReopenOptsReset {
    bool keep = false;
    // A destructor, so the list is emptied on whichever path reopen_f returns, successful or not,
    // unless keep was set.
    ~ReopenOptsReset()
    {
        if (!keep) {
            yova_opts_reset(&reopen_opts);
        }
    }
};

// The state the node should have after the reopen. reopen_f fills flags and writethrough from the
// current state and the options change them, so what the user does not mention stays as it is.
struct ReopenArgs {
    int flags;
    bool writethrough;
    bool has_rw_option = false;
    bool has_cache_option = false;
    /*
     * A bad -c or a second -r/-w ends the command with what earlier -o
     * arguments gathered still in the list: those options take part in
     * the next reopen.
     */
    bool keep_options = false;
};

/* Reads the options; a negative errno after printing why they are wrong. */
static int reopen_parse(const cmdinfo_t *ct, int argc, char **argv, ReopenArgs *a)
{
    int c;
    while ((c = getopt(argc, argv, "c:o:rw")) != -1) {
        switch (c) {
        case 'c':
            // Writes the cache bits into flags and the cache mode into writethrough, on top of the
            // values taken from the node.
            if (bdrv_parse_cache_mode(optarg, &a->flags, &a->writethrough) < 0) {
                error_report(YOVAIO_MSG_REOPEN_BAD_CACHE, optarg);
                a->keep_options = true;
                return -EINVAL;
            }
            a->has_cache_option = true;
            break;
        case 'o':
            if (!yova_opts_parse_noisily(&reopen_opts, optarg, false)) {
                return -EINVAL;
            }
            break;
        case 'r':
        case 'w':
            if (a->has_rw_option) {
                error_report(YOVAIO_MSG_REOPEN_ONE_RW);
                a->keep_options = true;
                return -EINVAL;
            }
            // Changes just the read-write bit; the other flags, including those from an earlier
            // -c, are kept.
            a->flags = c == 'w' ? a->flags | BDRV_O_RDWR : a->flags & ~BDRV_O_RDWR;
            a->has_rw_option = true;
            break;
        default:
            yovaio_command_usage(ct);
            return -EINVAL;
        }
    }
    // reopen takes options only, so any other word is refused. Dispatch does not catch this, as
    // the command has no upper limit on its arguments.
    if (optind != argc) {
        yovaio_command_usage(ct);
        return -EINVAL;
    }
    return 0;
}

/*
 * The options the node is reopened with: those given with -o, plus
 * read-only and the cache options from the flags unless -o named them
 * (naming them and giving -r/-w or -c as well is refused). Null after
 * printing the conflict.
 */
static YDict *reopen_options(const ReopenArgs &a)
{
    // Without any -o there is no set to find, and an empty dictionary takes its place. The caller
    // owns the dictionary returned.
    YovaOpts *yopts = yova_opts_find(&reopen_opts, nullptr);
    YDict *opts = yopts ? yova_opts_to_ydict(yopts, nullptr) : ydict_new();

    if (ydict_haskey(opts, BDRV_OPT_READ_ONLY)) {
        if (a.has_rw_option) {
            error_report(YOVAIO_MSG_REOPEN_RW_AND_READ_ONLY);
            ydict_unref(opts);
            return nullptr;
        }
    } else {
        // The current or requested mode is written out explicitly. The option says read-only and
        // the flag says read-write, hence the negation.
        ydict_put_bool(opts, BDRV_OPT_READ_ONLY, !(a.flags & BDRV_O_RDWR));
    }

    // Naming either cache option with -o keeps both values from the flags out; the one not named
    // is then not filled in here.
    if (ydict_haskey(opts, BDRV_OPT_CACHE_DIRECT) ||
        ydict_haskey(opts, BDRV_OPT_CACHE_NO_FLUSH)) {
        if (a.has_cache_option) {
            error_report(YOVAIO_MSG_REOPEN_CACHE_AND_OPTIONS);
            ydict_unref(opts);
            return nullptr;
        }
    } else {
        ydict_put_bool(opts, BDRV_OPT_CACHE_DIRECT, a.flags & BDRV_O_CACHE_DIRECT);
        ydict_put_bool(opts, BDRV_OPT_CACHE_NO_FLUSH, a.flags & BDRV_O_CACHE_NO_FLUSH);
    }
    return opts;
}

// Takes the current flags, applies the options, gives up write permissions if the result is
// read-only, and hands the node to the reopen queue. The write-cache setting of the backend
// follows last. A node without medium is refused at the start.
static int reopen_f(BlockBackend *blk, int argc, char **argv)
{
    // Declared first so that its destructor covers every return below.
    ReopenOptsReset reset;
    BlockDriverState *bs = yovaio_root(blk, argv[0]);
    if (!bs) {
        return -ENOMEDIUM;
    }
    ReopenArgs a = {bdrv_get_flags(bs), !blk_enable_write_cache(blk)};
    int ret = reopen_parse(find_command("reopen"), argc, argv, &a);
    if (ret < 0) {
        reset.keep = a.keep_options;
        return ret;
    }

    // Tested before anything is changed: the write-cache mode may not switch while a device is
    // attached, but a reopen that keeps the mode passes.
    if (!a.writethrough != blk_enable_write_cache(blk) && blk_get_attached_dev(blk)) {
        error_report(YOVAIO_MSG_REOPEN_DEVICE_ATTACHED);
        return -EBUSY;
    }

    // Earlier write commands leave their permissions raised, and a node going read-only could not
    // grant them. Requests are drained first, then the two write bits are dropped before the
    // reopen. A later command that needs them raises them again in dispatch.
    if (!(a.flags & BDRV_O_RDWR)) {
        uint64_t orig_perm, orig_shared_perm;

        bdrv_drain(bs);
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        blk_set_perm(blk, orig_perm & ~(BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED),
                     orig_shared_perm, &error_abort);
    }

    YDict *opts = reopen_options(a);
    if (!opts) {
        return -EINVAL;
    }

    Error *local_err = nullptr;
    BlockReopenQueue *brq = bdrv_reopen_queue(nullptr, bs, opts, true);
    bdrv_reopen_multiple(brq, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return -EINVAL;
    }
    // Applied only after the reopen has succeeded, so a failure leaves the write-cache mode as it
    // was.
    blk_set_enable_write_cache(blk, !a.writethrough);
    return 0;
}

/* ---- Debug breakpoints of the root node ---- */

static int break_f(BlockBackend *blk, int, char **argv)
{
    // The first argument is the event and the second the tag. The tag is the handle by which
    // remove_break, wait_break and resume refer to it later.
    int ret = bdrv_debug_breakpoint(blk_bs(blk), argv[1], argv[2]);
    if (ret < 0) {
        printf(YOVAIO_MSG_BREAK_FAILED, strerror(-ret));
    }
    return ret;
}

static int remove_break_f(BlockBackend *blk, int, char **argv)
{
    int ret = bdrv_debug_remove_breakpoint(blk_bs(blk), argv[1]);
    if (ret < 0) {
        printf(YOVAIO_MSG_REMOVE_BREAK_FAILED, argv[1], strerror(-ret));
    }
    return ret;
}

static int resume_f(BlockBackend *blk, int, char **argv)
{
    int ret = bdrv_debug_resume(blk_bs(blk), argv[1]);
    if (ret < 0) {
        printf(YOVAIO_MSG_RESUME_FAILED, strerror(-ret));
    }
    return ret;
}

static int wait_break_f(BlockBackend *blk, int, char **argv)
{
    // Runs the backend's event loop until a request is suspended under this tag, which also lets
    // the request get that far. There is no time limit: if no request reaches the breakpoint, the
    // command does not return.
    while (!bdrv_debug_is_suspended(blk_bs(blk), argv[1])) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    return 0;
}

static int abort_f(BlockBackend *, int, char **)
{
    abort();
}

static void sleep_cb(void *opaque)
{
    *(bool *)opaque = true;
}

/*
 * The expiry is checked for overflow: a count of milliseconds whose expiry
 * in nanoseconds does not fit 64 bits is refused like a malformed count,
 * rather than arming a timer in the past.
 */
static int sleep_f(BlockBackend *, int, char **argv)
{
    const char *end;
    long ms;
    int64_t ns, expire;

    // The checks run from left to right, each relying on the one before: the text parses, nothing
    // follows it, it is not negative, then the two overflow tests. 1500 becomes 1500000000 ns.
    // 9223372036855 ms fails in the multiplication; 9223372036854 ms passes it and fails when the
    // current time is added.
    if (yova_strtol(argv[1], &end, 0, &ms) < 0 || *end || ms < 0 ||
        __builtin_mul_overflow((int64_t)ms, (int64_t)1000000, &ns) ||
        __builtin_add_overflow(yova_clock_get_ns(YOVA_CLOCK_HOST), ns, &expire)) {
        printf(YOVAIO_MSG_SLEEP_BAD, argv[1]);
        return -EINVAL;
    }

    bool expired = false;
    YOVATimer timer;
    // Timer and flag are local variables, so the function must neither return before the callback
    // has run nor leave the timer registered; the loop and the two calls after it see to that.
    timer_init_full(&timer, nullptr, YOVA_CLOCK_HOST, SCALE_NS, 0, sleep_cb, &expired);
    timer_mod_ns(&timer, expire);
    while (!expired) {
        // Waiting by running the main loop lets asynchronous requests complete and report during
        // the sleep.
        main_loop_wait(true);
    }
    timer_del(&timer);
    timer_deinit(&timer);
    return 0;
}

/*
 * A failing raise (a signal number the C library refuses) answers its errno
 * rather than 0, so 0 means the signal was raised and the process survived.
 */
static int sigraise_f(BlockBackend *, int, char **argv)
{
    int64_t sig = cvtnum(argv[1]);

    if (sig < 0) {
        print_cvtnum_err(sig, argv[1]);
        return sig;
    }
    // Tested while the number still has 64 bits: raise takes an int, and 2^32 + 15 would be
    // narrowed to 15 and raise that signal.
    if (sig > NSIG) {
        printf(YOVAIO_MSG_SIGNAL_TOO_LARGE, argv[1]);
        return -EINVAL;
    }
    // A signal that ends the process does not flush the stdio buffers, so output printed so far
    // would be lost.
    fflush(stdout);
    fflush(stderr);
    if (raise(sig) != 0) {
        return -errno;
    }
    return 0;
}

/* ---- The table ---- */

static const char WRITE_ARGS[] = "[-bcCfnqruz] [-P pattern | -s source_file] off len";
static const char REOPEN_ARGS[] = "[(-r|-w)] [-c cache] [-o options]";
static const char READ_ONELINE[] = "reads a number of bytes at a specified offset";
static const char WRITE_ONELINE[] = "writes a number of bytes at a specified offset";

/* In the order of registration; the table sorts itself. */
static const cmdinfo_t yovaio_commands[] = {
    {"help", "?", help_f, 0, 1, CMD_FLAG_GLOBAL, "[command]", "help for one or all commands",
     nullptr, 0},
    {"read", "r", read_f, 2, -1, 0, "[-abCqrv] [-P pattern [-s off] [-l len]] off len",
     READ_ONELINE, read_help, 0},
    {"readv", nullptr, readv_f, 2, -1, 0, "[-Cqrv] [-P pattern] off len [len..]", READ_ONELINE,
     readv_help, 0},
    {"write", "w", write_f, 2, -1, 0, WRITE_ARGS, WRITE_ONELINE, write_help, BLK_PERM_WRITE},
    {"writev", nullptr, writev_f, 2, -1, 0, "[-Cfqr] [-P pattern] off len [len..]",
     WRITE_ONELINE, writev_help, BLK_PERM_WRITE},
    {"aio_read", nullptr, aio_read_f, 2, -1, 0, "[-Ciqrv] [-P pattern] off len [len..]",
     "asynchronously reads a number of bytes", aio_read_help, 0},
    {"aio_write", nullptr, aio_write_f, 2, -1, 0, "[-Cfiqruz] [-P pattern] off len [len..]",
     "asynchronously writes a number of bytes", aio_write_help, BLK_PERM_WRITE},
    {"aio_flush", nullptr, aio_flush_f, 0, 0, 0, nullptr,
     "completes all outstanding aio requests", nullptr, 0},
    {"flush", "f", flush_f, 0, 0, 0, nullptr, "flush all in-core file state to disk", nullptr,
     0},
    {"zone_report", "zrp", zone_report_f, 2, 2, 0, "offset number", "report zone information",
     nullptr, 0},
    {"zone_open", "zo", zone_open_f, 2, 2, 0, "offset len",
     "explicit open a range of zones in zone block device", nullptr, 0},
    {"zone_close", "zc", zone_close_f, 2, 2, 0, "offset len",
     "close a range of zones in zone block device", nullptr, 0},
    {"zone_finish", "zf", zone_finish_f, 2, 2, 0, "offset len",
     "finish a range of zones in zone block device", nullptr, 0},
    {"zone_reset", "zrs", zone_reset_f, 2, 2, 0, "offset len",
     "reset a zone write pointer in zone block device", nullptr, 0},
    {"zone_append", "zap", zone_append_f, 3, 4, 0, "offset len [len..]",
     "append write a number of bytes at a specified offset", nullptr, 0},
    {"truncate", "t", truncate_f, 1, 3, 0, "[-m prealloc_mode] off",
     "truncates the current file at the given offset", nullptr,
     BLK_PERM_WRITE | BLK_PERM_RESIZE},
    {"length", "l", length_f, 0, 0, 0, nullptr, "gets the length of the current file", nullptr,
     0},
    {"info", "i", info_f, 0, 0, 0, nullptr, "prints information about the current file",
     nullptr, 0},
    {"discard", "d", discard_f, 2, -1, 0, "[-Cq] off len",
     "discards a number of bytes at a specified offset", discard_help, BLK_PERM_WRITE},
    {"aio_discard", nullptr, aio_discard_f, 2, -1, 0, "[-Cq] off len",
     "asynchronously discards a number of bytes", aio_discard_help, BLK_PERM_WRITE},
    {"alloc", "a", alloc_f, 1, 2, 0, "offset [count]",
     "checks if offset is allocated in the file", nullptr, 0},
    {"map", nullptr, map_f, 0, 0, 0, "", "prints the allocated areas of a file", nullptr, 0},
    {"reopen", nullptr, reopen_f, 0, -1, 0, REOPEN_ARGS, "reopens an image with new options",
     reopen_help, 0},
    {"break", nullptr, break_f, 2, 2, 0, "event tag",
     "sets a breakpoint on event and tags the stopped request as tag", nullptr, 0},
    {"remove_break", nullptr, remove_break_f, 1, 1, 0, "tag", "remove a breakpoint by tag",
     nullptr, 0},
    {"resume", nullptr, resume_f, 1, 1, 0, "tag", "resumes the request tagged as tag", nullptr,
     0},
    {"wait_break", nullptr, wait_break_f, 1, 1, 0, "tag",
     "waits for the suspension of a request", nullptr, 0},
    {"abort", nullptr, abort_f, 0, 0, CMD_NOFILE_OK, nullptr,
     "simulate a program crash using abort(3)", nullptr, 0},
    {"sleep", nullptr, sleep_f, 1, 1, CMD_NOFILE_OK, nullptr,
     "waits for the given value in milliseconds", nullptr, 0},
    {"sigraise", nullptr, sigraise_f, 1, 1, CMD_NOFILE_OK, "signal", "raises a signal",
     sigraise_help, 0},
};

// Runs before main through the constructor attribute, so the table is complete when the first
// command arrives. The table pointer and count start as zero by static initialisation, which is
// what the first addition expects.
static void __attribute__((constructor)) init_yovaio_commands(void)
{
    for (const cmdinfo_t &ci : yovaio_commands) {
        yovaio_add_command(&ci);
    }
}
