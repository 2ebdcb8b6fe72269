/*
 * A start-up constructor in a file of its own, registering into the list
 * that module-test.cc runs: constructors of separate files land in one list.
 */
#include <gtest/gtest.h>

#include "tests/util/module-init-test.h"
#include "util/module.h"

namespace module_init_c_test {

static int init_c_runs;

static void init_c(void)
{
    init_c_runs++;
    module_init_test_log(&module_init_test_ran, MODULE_INIT_TEST_C);
}

static void __attribute__((constructor)) register_c(void)
{
    module_init_test_log(&module_init_test_registered, MODULE_INIT_TEST_C);
    register_module_init(init_c, MODULE_INIT_RESERVED_0);
}

TEST(ModuleInitC, init_function_runs_once_however_often_its_list_runs)
{
    module_call_init(MODULE_INIT_RESERVED_0);
    module_call_init(MODULE_INIT_RESERVED_0);
    EXPECT_EQ(init_c_runs, 1);
}

} // namespace module_init_c_test
