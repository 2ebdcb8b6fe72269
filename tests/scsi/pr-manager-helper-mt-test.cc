/*
 * Commands of two threads through one "pr-manager-helper" at once: the
 * manager's mutex keeps each command's CDB, descriptor and parameter list
 * together on the wire, so the fake helper (tests/support/pr-helper-peer.h)
 * never sees the bytes of one command inside another's.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "scsi/pr-manager-helper.h"
#include "scsi/utils.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/pr-helper-peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "yom/user-creatable.h"
#include "util/error.h"

namespace {

constexpr int COMMANDS = 40;
/* Small enough that every line the helper prints fits in its output pipe until read. */
constexpr int PARAMS = 64;

void send_commands(PRManager *pr, int fd, uint8_t tag, int *failures)
{
    std::vector<uint8_t> params(PARAMS, tag);
    std::vector<uint8_t> sense(18);
    for (int i = 0; i < COMMANDS; i++) {
        uint8_t cdb[10] = {0x5f, tag, 0, 0, 0, 0, 0, PARAMS >> 8, PARAMS & 0xff, 0};
        struct sg_io_hdr hdr = {};
        hdr.interface_id = 'S';
        hdr.cmdp = cdb;
        hdr.cmd_len = sizeof(cdb);
        hdr.dxferp = params.data();
        hdr.dxfer_len = params.size();
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        hdr.sbp = sense.data();
        hdr.mx_sb_len = sense.size();
        if (pr_manager_helper_run(pr, fd, &hdr) != 0 || hdr.status != SCSI_STATUS_GOOD) {
            (*failures)++;
        }
    }
}

TEST(PrManagerHelperThreads, concurrent_commands_never_interleave_on_the_wire)
{
    yom_test_init();
    TempDir dir;
    PrHelperPeer helper(dir.path("pr.sock"), "good");
    ASSERT_TRUE(helper.ready());
    Object *obj =
        object_new_with_props(TYPE_PR_MANAGER_HELPER, object_get_objects_root(), "prmt",
                              &error_abort, "path", helper.path().c_str(), NULL);
    ASSERT_EQ(helper.next(), "handshake 00000000");
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);

    int failures[2] = {0, 0};
    std::thread a(send_commands, PR_MANAGER(obj), fd, 0x11, &failures[0]);
    std::thread b(send_commands, PR_MANAGER(obj), fd, 0x12, &failures[1]);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);

    int seen[2] = {0, 0};
    for (int i = 0; i < 2 * COMMANDS; i++) {
        std::string line = helper.next();
        ASSERT_EQ(line.substr(0, 6), "cmd 5f") << line;
        std::string tag = line.substr(6, 2);
        ASSERT_TRUE(tag == "11" || tag == "12") << line;
        std::string expected_params;
        for (int j = 0; j < PARAMS; j++) {
            expected_params += tag;
        }
        EXPECT_EQ(line.substr(4 + 33, PARAMS * 2), expected_params) << line.substr(0, 80);
        EXPECT_EQ(line.substr(line.size() - 2), " 1");
        seen[tag == "12"]++;
    }
    EXPECT_EQ(seen[0], COMMANDS);
    EXPECT_EQ(seen[1], COMMANDS);
    close(fd);
    object_unparent(obj);
}

} // namespace
