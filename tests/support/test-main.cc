/*
 * Shared main of every test program. Death tests use the "threadsafe" style:
 * start-up constructors may already have started helper threads (the
 * "call_rcu" thread), and forking a threaded process without re-executing it
 * is not safe.
 */
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
/*
 * GLib is not built with the thread sanitizer, and its own locks do not go
 * through the POSIX calls the sanitizer watches: accesses GLib makes to its
 * own structures (a main context that another thread attaches a source to)
 * would be reported as races. The project's code is still checked.
 */
extern "C" const char *__tsan_default_suppressions(void)
{
    return "called_from_lib:libglib-2.0.so\n";
}
#endif

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
