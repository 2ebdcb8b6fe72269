/*
 * Services that only the machine emulator itself has: the interactive
 * monitor, record and replay, instruction counting, checkpoint-restart,
 * migration blockers, guest RAM blocks, run state and the big lock.
 *
 * Library code calls them as it would in the emulator; the programs built
 * from this tree link the placeholders of stubs/ instead, which answer with
 * fixed results. Most are constants, a few behave (the clock, the big-lock
 * bookkeeping, the main thread, bottom-half scheduling without replay), and
 * the ones whose callers cannot go on without the real service abort. Callers
 * reach the aborting ones only in situations our programs never create:
 * instruction counting stays off (use_icount is 0), no monitor is ever
 * current, and no backend is told to stop the machine on an I/O error.
 *
 * The big-lock placeholders keep plain, unsynchronised state: they are meant
 * for single-threaded use.
 */
#ifndef UTIL_EMULATOR_H
#define UTIL_EMULATOR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include <glib.h>

#include "util/error.h"

/* Opaque: this header stays free of the event loop's headers. */
enum YOVAClockType : int;
typedef struct AioContext AioContext;
typedef struct YOVABH YOVABH;
typedef void YOVABHFunc(void *opaque);

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct BlockExport BlockExport;
typedef struct Chardev Chardev;
typedef struct Coroutine Coroutine;
typedef struct Monitor Monitor;
typedef struct RAMBlock RAMBlock;
typedef struct RAMBlockNotifier RAMBlockNotifier;
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct YovaOpts YovaOpts;

/* ---- Clocks ---- */

/* The time of day in nanoseconds: the source of the virtual clock here. */
int64_t cpu_get_clock(void);
int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
/* Stops the clock at ns (negative: the time of day again); only tests call it. */
void cpu_clock_test_set(int64_t ns);

/* Owner notification of the main loop's timer lists: wakes the main loop. */
void yova_timer_notify_cb(void *opaque, enum YOVAClockType type);

/* ---- The big lock ---- */

/* Outstanding requests that forbid releasing the big lock. */
extern uint32_t byl_unlock_blocked;

bool byl_locked(void);
void byl_lock_impl(const char *file, int line);
void byl_unlock(void);
/* Counts one more (increase) or one fewer request that forbids unlocking. */
void byl_block_unlock(bool increase);
/* Marks the big lock as held or not; only tests call it. */
void byl_test_set_locked(bool locked);

#define byl_lock() byl_lock_impl(__FILE__, __LINE__)

/*
 * Whether the calling thread's current event-loop context is the main one.
 * Before the main context exists every thread without a context counts.
 */
bool yova_in_main_thread(void);

/* ---- Run state ---- */

/* The one run state runstate_check() reports the machine in. */
#define RUNSTATE_PLACEHOLDER_CURRENT 6

typedef void VMChangeStateHandler(void *opaque, bool running, int state);

bool runstate_check(int state);
bool is_daemonized(void);
VMChangeStateEntry *yova_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void yova_del_vm_change_state_handler(VMChangeStateEntry *e);
/* Ends the process: there is no machine to stop (unless a test installed a hook). */
void yova_system_vmstop_request_prepare(void);
void yova_system_vmstop_request(int state);
/* Test seam: a stop request's preparation calls hook instead (null: ends the process again). */
void runstate_test_set_vmstop_hook(void (*hook)(void));

/* ---- Instruction counting ---- */

/* The instruction-counting mode; stays 0 (off). */
extern int use_icount;

bool icount_configure(YovaOpts *opts, Error **errp);
int64_t icount_get_raw(void);
void icount_start_warp_timer(void);
void icount_account_warp_timer(void);
void icount_notify_exit(void);

/* ---- Record and replay ---- */

/* The record/replay mode; stays 0 (off). */
extern int replay_mode;

bool replay_checkpoint(int checkpoint);
bool replay_events_enabled(void);
uint64_t replay_get_current_icount(void);
int64_t replay_save_clock(int kind, int64_t clock, int64_t raw_icount);
int64_t replay_read_clock(int kind, int64_t raw_icount);
void replay_mutex_lock(void);
void replay_mutex_unlock(void);
void replay_register_char_driver(Chardev *chr);
void replay_chr_be_write(Chardev *s, const uint8_t *buf, int len);
void replay_char_write_event_save(int res, int offset);
void replay_char_write_event_load(int *res, int *offset);
int replay_char_read_all_load(uint8_t *buf);
void replay_char_read_all_save_error(int res);
void replay_char_read_all_save_buf(uint8_t *buf, int offset);
/* Without replay, bottom halves are scheduled at once. */
void replay_bh_schedule_event(YOVABH *bh);
void replay_bh_schedule_oneshot_event(AioContext *ctx, YOVABHFunc *cb, void *opaque);

/* ---- Monitor ---- */

Monitor *monitor_cur(void);
/* Makes mon current for co; returns the previous monitor. */
Monitor *monitor_set_cur(Coroutine *co, Monitor *mon);
int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
int monitor_fdset_dup_fd_add(int64_t fdset_id, int flags);
void monitor_fdset_dup_fd_remove(int dup_fd);
void monitor_fdsets_cleanup(void);
void monitor_init_hmp(Chardev *chr, bool use_readline, Error **errp);
bool ymp_command_available(const char *name);

/* ---- Checkpoint-restart ---- */

bool cpr_is_incoming(void);
bool cpr_exec_is_incoming(void);
void cpr_save_fd(const char *name, int id, int fd);
void cpr_delete_fd(const char *name, int id);
int cpr_find_fd(const char *name, int id);

/* ---- Migration blockers ---- */

/*
 * Registering accepts every reason (0) and records nothing: the reason stays
 * the caller's, and withdrawing it does nothing either.
 */
int migrate_add_blocker(Error **reasonp, Error **errp);
int migrate_add_blocker_normal(Error **reasonp, Error **errp);
int migrate_add_blocker_modes(Error **reasonp, Error **errp, int mode, ...);
void migrate_del_blocker(Error **reasonp);

/* ---- Guest RAM blocks ---- */

typedef int (*RAMBlockIterFunc)(RAMBlock *rb, void *opaque);

/*
 * Hooks told about guest RAM blocks as they come and go (host address,
 * used size, maximum size); users embed the record in their own state.
 */
struct RAMBlockNotifier {
    void (*ram_block_added)(RAMBlockNotifier *n, void *host, size_t size, size_t max_size);
    void (*ram_block_removed)(RAMBlockNotifier *n, void *host, size_t size, size_t max_size);
};

void *yova_ram_get_host_addr(RAMBlock *rb);
uint64_t yova_ram_get_offset(RAMBlock *rb);
uint64_t yova_ram_get_used_length(RAMBlock *rb);
int yova_ram_foreach_block(RAMBlockIterFunc func, void *opaque);
int ram_block_discard_disable(bool state);
void ram_block_notifier_add(RAMBlockNotifier *n);
void ram_block_notifier_remove(RAMBlockNotifier *n);

/* ---- Test protocol ---- */

/*
 * Whether the process runs under the emulator's test protocol. Nothing in
 * the programs built from this tree sets it; code that behaves differently
 * under the protocol reads it, and only tests switch it on.
 */
extern bool ytest_allowed;

/* ---- Block nodes the monitor owns, block exports ---- */

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs);
BlockExport *blk_exp_find_by_blk(BlockBackend *blk);
void blockdev_close_all_bdrv_states(void);

#endif
