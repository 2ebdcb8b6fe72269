/*
 * The main loop, initialised once per test process: tests that need the
 * main context or the I/O-handler context as GLib sources call
 * test_main_loop_init() first. The calling thread (the test's main thread)
 * becomes the main context's home and has SIGIO, SIGALRM, SIGBUS and
 * SIGUSR1 blocked from then on.
 */
#ifndef TESTS_SUPPORT_MAIN_LOOP_H
#define TESTS_SUPPORT_MAIN_LOOP_H

#include <gtest/gtest.h>

#include "util/async/main-loop.h"
#include "util/module.h"

inline void test_main_loop_init(void)
{
    static bool done;

    if (!done) {
        module_call_init(MODULE_INIT_OBJECT_TYPE);
        ASSERT_EQ(yova_init_main_loop(&error_abort), 0);
        done = true;
    }
}

#endif
