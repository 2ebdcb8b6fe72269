/*
 * Shared by the three test files whose start-up constructors register into
 * MODULE_INIT_RESERVED_0: each records when its constructor registered and
 * when its init function ran, so the tests can compare the two orders.
 */
#ifndef TESTS_UTIL_MODULE_INIT_TEST_H
#define TESTS_UTIL_MODULE_INIT_TEST_H

enum { MODULE_INIT_TEST_A = 1, MODULE_INIT_TEST_B, MODULE_INIT_TEST_C };

/*
 * Plain zero-initialised arrays: constructors of other files may run before
 * any C++ object of this program is constructed.
 */
typedef struct ModuleInitTestLog {
    int ids[8];
    int n;
} ModuleInitTestLog;

static inline void module_init_test_log(ModuleInitTestLog *log, int id)
{
    if (log->n < 8) {
        log->ids[log->n] = id;
    }
    log->n++;
}

extern ModuleInitTestLog module_init_test_registered;
extern ModuleInitTestLog module_init_test_ran;

#endif
