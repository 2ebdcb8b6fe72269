/*
 * The I/O command interpreter: text command lines ("read -v 0 512") turned
 * into one operation on a block backend, with the outcome and its timing
 * printed on standard output.
 *
 * The command table is filled by a start-up constructor before main, so
 * every program that links the block library carries all the commands; a
 * front end drives the interpreter by calling yovaio_command once per line,
 * with its backend or with none when no image is open.
 *
 * Main thread only and not re-entrant: the table, the getopt state,
 * yovaio_misalign and yovaio_aio_failures are process globals.
 */
#ifndef YOVA_IO_CMDS_H
#define YOVA_IO_CMDS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "block/io/block-backend.h"
#include "util/iov.h"

/* Either flag lets a command run without a backend. */
#define CMD_FLAG_GLOBAL 0x80000000u
#define CMD_NOFILE_OK 0x01u

typedef int (*cfunc_t)(BlockBackend *blk, int argc, char **argv);
typedef void (*helpfunc_t)(void);

typedef struct cmdinfo {
    const char *name;
    const char *altname;
    cfunc_t cfunc;
    int argmin;
    int argmax; /* -1: no limit */
    uint32_t flags;
    const char *args; /* synopsis; null: none */
    const char *oneline;
    helpfunc_t help;
    uint64_t perm;
} cmdinfo_t;

/* What a result variable holds while an asynchronous request runs. */
#define NOT_DONE 0x7fffffff

/* Every I/O buffer handed out 16 bytes past an aligned start. */
extern bool yovaio_misalign;

/*
 * Completions of aio_read, aio_write and aio_discard that found a failure:
 * the request's error, or an aio_read's data other than its pattern. The
 * commands returned 0 at submission; a front end whose exit status reports
 * failed commands counts these too.
 */
extern int yovaio_aio_failures;

/* The table, in byte order of the names. */
extern cmdinfo_t *cmdtab;
extern int ncmds;

void yovaio_add_command(const cmdinfo_t *ci);
int yovaio_command(BlockBackend *blk, const char *cmd);
void yovaio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque);
void yovaio_command_usage(const cmdinfo_t *ci);

/* Shared helpers of the commands; all print on standard output. */
int64_t cvtnum(const char *s);
void print_cvtnum_err(int64_t rc, const char *arg);
/* The byte 0..255, or -1 after printing why the text is no pattern byte. */
int parse_pattern(const char *arg);
void *yova_io_alloc(BlockBackend *blk, size_t len, int pattern, bool register_buf);
void yova_io_free(BlockBackend *blk, void *p, size_t len, bool unregister_buf);
void *yova_io_alloc_from_file(BlockBackend *blk, size_t len, const char *file_name,
                              bool register_buf);
void *create_iovec(BlockBackend *blk, YOVAIOVector *yiov, char **argv, int nr_iov, int pattern,
                   bool register_buf);
void aio_rw_done(void *opaque, int ret);
struct timespec tsub(struct timespec t2, struct timespec t1);
void timestr(const struct timespec *tv, char *ts, size_t size, bool machine);
void cvtstr(double value, char *str, size_t size);
void dump_buffer(const void *buffer, int64_t offset, int64_t len);
void print_report(const char *op, const struct timespec *t, int64_t offset, int64_t count,
                  int64_t total, bool machine);

/* The monotonic time, read through the host clock seam so tests can step it. */
struct timespec yovaio_now(void);

#endif
