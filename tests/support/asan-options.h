/*
 * AddressSanitizer options for a child the test starts: a death test's
 * child (the "threadsafe" style executes the program again, so the child
 * reads them at its start) or another program. With
 * allocator_may_return_null the sanitizer's allocator fails a request it
 * cannot serve by returning null, as the C library would, instead of
 * stopping the program, so the code's own failure path is what is seen.
 *
 *     AllocatorMayReturnNull may_fail;            // for the scope's children
 *     EXPECT_EXIT(..., testing::ExitedWithCode(0), "...");
 *
 *     run_peer(args, {.env = {asan_options_may_return_null()}});
 */
#ifndef TESTS_SUPPORT_ASAN_OPTIONS_H
#define TESTS_SUPPORT_ASAN_OPTIONS_H

#include <stdlib.h>

#include <string>

/* The environment's ASAN_OPTIONS with failing allocations returning null (leaks not looked for). */
inline std::string asan_options_may_return_null_value(void)
{
    const char *old = getenv("ASAN_OPTIONS");
    return std::string(old ? old : "") + (old && *old ? ":" : "") +
           "allocator_may_return_null=1:detect_leaks=0";
}

/* The same as a "NAME=value" entry of an environment. */
inline std::string asan_options_may_return_null(void)
{
    return "ASAN_OPTIONS=" + asan_options_may_return_null_value();
}

/* Sets those options in this process's environment until the scope ends. */
class AllocatorMayReturnNull {
public:
    AllocatorMayReturnNull()
    {
        const char *old = getenv("ASAN_OPTIONS");
        had_ = old != nullptr;
        saved_ = old ? old : "";
        setenv("ASAN_OPTIONS", asan_options_may_return_null_value().c_str(), 1);
    }
    ~AllocatorMayReturnNull()
    {
        if (had_) {
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    AllocatorMayReturnNull(const AllocatorMayReturnNull &) = delete;
    AllocatorMayReturnNull &operator=(const AllocatorMayReturnNull &) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

#endif
