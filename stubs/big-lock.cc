/*
 * Bookkeeping of the emulator's big lock. Nothing here takes a lock: the
 * flag says whether the lock counts as held (only the test hook sets it) and
 * the counter checks that unlock-forbidding requests stay balanced. Plain
 * state, for single-threaded use.
 */
#include "util/emulator.h"

#include <assert.h>

static bool byl_is_locked;
uint32_t byl_unlock_blocked;

bool byl_locked(void)
{
    return byl_is_locked;
}

void byl_test_set_locked(bool locked)
{
    byl_is_locked = locked;
}

void byl_lock_impl(const char *, int) {}

void byl_unlock(void)
{
    assert(!byl_unlock_blocked);
}

void byl_block_unlock(bool increase)
{
    uint32_t new_value;

    assert(byl_locked());
    /* Unsigned arithmetic: a decrease at 0 wraps and trips the check below. */
    new_value = byl_unlock_blocked + (increase ? 1u : UINT32_MAX);
    assert((new_value > byl_unlock_blocked) == increase);
    byl_unlock_blocked = new_value;
}
