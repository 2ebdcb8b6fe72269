/*
 * Golden files: text a test produces compared with a file in the source
 * tree. With YOVA_UPDATE_GOLDEN=1 the file is written from the test's text
 * first (check the difference by hand before committing it).
 *
 *     EXPECT_EQ(out, test_golden("tests/block/monitor/golden/yova-io-cmds-help.txt", out));
 */
#ifndef TESTS_SUPPORT_GOLDEN_H
#define TESTS_SUPPORT_GOLDEN_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/build-paths.h"

/* The golden file's text (path relative to the source tree); a missing file fails the test. */
inline std::string test_golden(const std::string &path, const std::string &actual)
{
    std::string full = std::string(YOVA_SOURCE_ROOT) + "/" + path;
    if (getenv("YOVA_UPDATE_GOLDEN")) {
        std::ofstream(full) << actual;
    }
    std::ifstream f(full);
    EXPECT_TRUE(f.is_open()) << "no golden file " << full;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

#endif
