/*
 * A start-up constructor in a file of its own, registering into the list
 * that module-test.cc runs: constructors of separate files land in one list.
 */
#include <gtest/gtest.h>

#include "tests/util/module-init-test.h"
#include "util/module.h"

namespace module_init_b_test {

static int init_b_runs;

static void init_b(void)
{
    init_b_runs++;
    module_init_test_log(&module_init_test_ran, MODULE_INIT_TEST_B);
}

static void __attribute__((constructor)) register_b(void)
{
    module_init_test_log(&module_init_test_registered, MODULE_INIT_TEST_B);
    register_module_init(init_b, MODULE_INIT_RESERVED_0);
}

TEST(ModuleInitB, init_function_runs_once_however_often_its_list_runs)
{
    module_call_init(MODULE_INIT_RESERVED_0);
    module_call_init(MODULE_INIT_RESERVED_0);
    EXPECT_EQ(init_b_runs, 1);
}

} // namespace module_init_b_test
