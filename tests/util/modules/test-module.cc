/*
 * A loadable module for the module loader's tests, built under several names.
 *
 *   TEST_MODULE_ID       names the exported marker function test_module_<id>,
 *                        which tells the tests whether symbols were bound
 *                        globally
 *   TEST_MODULE_NOTE     what the init function reports to the test program
 *   TEST_MODULE_NO_STAMP builds a module without the build stamp and without
 *                        the dummy symbol, like an object of another program
 *   YOVA_BUILD_ID        the build the module claims to belong to
 */
#include "util/module.h"

#ifndef TEST_MODULE_NO_STAMP
YOVA_MODULE_COMMON
#endif

/* Lives in the test program, which exports its symbols to modules. */
extern "C" void module_test_note(const char *note);

extern "C" __attribute__((visibility("default"))) void YOVA_MODULE_CAT(test_module_,
                                                                       TEST_MODULE_ID)(void)
{
}

static void test_module_init(void)
{
    module_test_note(TEST_MODULE_NOTE);
}

module_init(test_module_init, MODULE_INIT_RESERVED_7)
