/*
 * Record and replay is off (replay_mode is 0): checkpoints always pass, no
 * event is recorded and bottom halves are scheduled directly. The clock and
 * character-device hooks are reached only while recording or replaying, so
 * they abort.
 */
#include "util/emulator.h"

#include "util/async/aio.h"

#include <stdlib.h>

int replay_mode;

bool replay_checkpoint(int)
{
    return true;
}

bool replay_events_enabled(void)
{
    return false;
}

uint64_t replay_get_current_icount(void)
{
    return 0;
}

int64_t replay_save_clock(int, int64_t, int64_t)
{
    abort();
}

int64_t replay_read_clock(int, int64_t)
{
    abort();
}

void replay_mutex_lock(void) {}

void replay_mutex_unlock(void) {}

void replay_register_char_driver(Chardev *) {}

void replay_chr_be_write(Chardev *, const uint8_t *, int)
{
    abort();
}

void replay_char_write_event_save(int, int)
{
    abort();
}

void replay_char_write_event_load(int *, int *)
{
    abort();
}

int replay_char_read_all_load(uint8_t *)
{
    abort();
}

void replay_char_read_all_save_error(int)
{
    abort();
}

void replay_char_read_all_save_buf(uint8_t *, int)
{
    abort();
}

void replay_bh_schedule_event(YOVABH *bh)
{
    yova_bh_schedule(bh);
}

void replay_bh_schedule_oneshot_event(AioContext *ctx, YOVABHFunc *cb, void *opaque)
{
    aio_bh_schedule_oneshot_full(ctx, cb, opaque, "cb");
}
