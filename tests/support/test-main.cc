/*
 * Shared main of every test program. Death tests use the "threadsafe" style:
 * start-up constructors may already have started helper threads (the
 * "call_rcu" thread), and forking a threaded process without re-executing it
 * is not safe.
 */
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
