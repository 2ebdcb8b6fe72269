/*
 * The two futex operations the event and the lock counter sleep and wake
 * with. No private flag: the words may live in memory shared with a child.
 */
#ifndef UTIL_FUTEX_H
#define UTIL_FUTEX_H

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static inline void yova_futex_wake(void *word, int count)
{
    syscall(SYS_futex, word, FUTEX_WAKE, count, NULL, NULL, 0);
}

/*
 * Sleeps while *word holds expected. Returns after a wake-up, or at once
 * when the word already differs; an interrupted sleep is resumed. Any other
 * failure means the word is not usable and aborts the process.
 */
static inline void yova_futex_wait(void *word, unsigned int expected)
{
    for (;;) {
        if (syscall(SYS_futex, word, FUTEX_WAIT, expected, NULL, NULL, 0) == 0) {
            return;
        }
        if (errno == EAGAIN) {
            return;
        }
        if (errno != EINTR) {
            abort();
        }
    }
}

#endif
