/*
 * Points the emulator driver at the stand-in under one family's name for
 * the life of the guard ("ppc64" runs build/.../yova-system-ppc64), and
 * back at what it named before.
 */
#ifndef TESTS_SUPPORT_STANDIN_FAMILY_H
#define TESTS_SUPPORT_STANDIN_FAMILY_H

#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/build-paths.h"

class StandinFamily {
public:
    explicit StandinFamily(const char *family)
    {
        const char *old = getenv("YTEST_YOVA_BINARY");
        if (old) {
            old_ = old;
        }
        std::string path = std::string(YTEST_STANDIN_DIR) + "/yova-system-" + family;
        setenv("YTEST_YOVA_BINARY", path.c_str(), 1);
    }
    ~StandinFamily()
    {
        if (old_) {
            setenv("YTEST_YOVA_BINARY", old_->c_str(), 1);
        } else {
            unsetenv("YTEST_YOVA_BINARY");
        }
    }
    StandinFamily(const StandinFamily &) = delete;
    StandinFamily &operator=(const StandinFamily &) = delete;

private:
    std::optional<std::string> old_;
};

#endif
