/*
 * A loop device over a file for one test, detached when the object goes:
 *
 *     LoopDevice loop(image_path);     // or (image_path, 4096) for 4096-byte sectors
 *     REQUIRE_LOOP_DEVICE(loop);
 *     open(loop.path().c_str(), O_RDWR);
 *
 * Setting one up needs root and losetup; without either the test is
 * skipped (REQUIRE_LOOP_DEVICE says why).
 */
#ifndef TESTS_SUPPORT_LOOP_DEVICE_H
#define TESTS_SUPPORT_LOOP_DEVICE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/peer.h"

class LoopDevice {
public:
    /* sector_size 0 takes losetup's default (512). */
    explicit LoopDevice(const std::string &file, int sector_size = 0)
    {
        if (geteuid() != 0) {
            why_ = "loop devices need root";
            return;
        }
        if (!peer_installed("losetup")) {
            why_ = "losetup is not installed";
            return;
        }
        std::vector<std::string> args = {"losetup", "--find", "--show", file};
        if (sector_size) {
            args.insert(args.end(), {"--sector-size", std::to_string(sector_size)});
        }
        PeerResult r = run_peer(args);
        if (!r.ok()) {
            why_ = "losetup failed: " + r.err;
            return;
        }
        path_ = r.out.substr(0, r.out.find('\n'));
    }

    ~LoopDevice()
    {
        if (!path_.empty()) {
            PeerResult r = run_peer({"losetup", "-d", path_});
            EXPECT_TRUE(r.ok()) << r;
        }
    }

    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    bool ready() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    const std::string &why_not() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

#define REQUIRE_LOOP_DEVICE(loop) \
    do { \
        if (!(loop).ready()) { \
            GTEST_SKIP() << (loop).why_not(); \
        } \
    } while (0)

#endif
