/*
 * Commands of two threads through one "pr-manager-helper" at once: the
 * manager's mutex keeps each command's CDB, descriptor and parameter list
 * together on the wire, so the helper never sees the bytes of one command
 * inside another's. The helper here is a thread of the test speaking the
 * wire protocol (a child process cannot be started under ThreadSanitizer
 * from a multi-threaded program): it checks that every parameter byte
 * carries its command's tag and that each CDB came with one descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "scsi/pr-manager-helper.h"
#include "scsi/utils.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/error.h"
#include "util/oslib-posix.h"
#include "yom/user-creatable.h"

namespace pr_manager_helper_mt_test {

namespace {

constexpr int COMMANDS = 40;
constexpr int PARAMS = 512;

bool read_exact(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

/* What the in-process helper saw. */
struct HelperLog {
    int commands = 0;
    int mixed = 0;  /* commands whose parameter bytes were not all their tag */
    int no_fd = 0;  /* CDB chunks without exactly one descriptor */
    int broken = 0; /* protocol errors */
};

void helper_thread(int listen_fd, HelperLog *log)
{
    int conn = accept(listen_fd, nullptr, nullptr);
    uint32_t flags = 0;
    if (conn < 0 || write(conn, &flags, 4) != 4 || !read_exact(conn, &flags, 4)) {
        log->broken++;
        return;
    }
    for (int i = 0; i < 2 * COMMANDS; i++) {
        uint8_t cdb[16];
        struct iovec iov = {cdb, sizeof(cdb)};
        int *fds = nullptr;
        size_t nfds = 0;
        ssize_t n = yova_recvmsg_fds(conn, &iov, 1, &fds, &nfds, 0);
        if (n <= 0 || (n < 16 && !read_exact(conn, cdb + n, 16 - n))) {
            log->broken++;
            break;
        }
        log->no_fd += nfds != 1;
        for (size_t j = 0; j < nfds; j++) {
            close(fds[j]);
        }
        free(fds);
        std::vector<uint8_t> params((cdb[7] << 8) | cdb[8]);
        if (!read_exact(conn, params.data(), params.size())) {
            log->broken++;
            break;
        }
        for (uint8_t b : params) {
            if (b != cdb[1]) {
                log->mixed++;
                break;
            }
        }
        log->commands++;
        uint8_t reply[104] = {};
        if (write(conn, reply, sizeof(reply)) != sizeof(reply)) {
            log->broken++;
            break;
        }
    }
    close(conn);
}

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
    std::string path = dir.path("pr.sock");
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listen_fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(listen_fd, 1), 0);
    HelperLog log;
    std::thread helper(helper_thread, listen_fd, &log);

    Object *obj = object_new_with_props(TYPE_PR_MANAGER_HELPER, object_get_objects_root(),
                                        "prmt", &error_abort, "path", path.c_str(), NULL);
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int failures[2] = {0, 0};
    std::thread a(send_commands, PR_MANAGER(obj), fd, 0x11, &failures[0]);
    std::thread b(send_commands, PR_MANAGER(obj), fd, 0x12, &failures[1]);
    a.join();
    b.join();
    helper.join();

    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(log.commands, 2 * COMMANDS);
    EXPECT_EQ(log.mixed, 0);
    EXPECT_EQ(log.no_fd, 0);
    EXPECT_EQ(log.broken, 0);
    close(fd);
    close(listen_fd);
    object_unparent(obj);
}

} // namespace

} // namespace pr_manager_helper_mt_test
