/*
 * Persistent-reservation managers: lookup and the query over the "objects"
 * container, and "pr-manager-helper" against a fake helper in python3
 * (tests/support/pr-helper-peer.h): the handshake and the status events,
 * commands from a "host_device" node on a loop device as the helper
 * receives them (padded CDB, the descriptor on the first chunk only, the
 * parameter list), IN data and residual, CHECK CONDITION sense, headers
 * refused before anything is sent, reconnection attempts with their pause
 * (through the seam's sleep entry), and the communication failures:
 * a vanished helper, a closed or short reply, and data sizes the command
 * cannot take, which must never reach past the caller's buffer.
 */
#include "scsi/pr-manager.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/passthrough.h"
#include "crypto/secret.h"
#include "scsi/pr-manager-helper.h"
#include "scsi/pr-manager-messages.h"
#include "scsi/utils.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/host-os.h"
#include "tests/support/loop-device.h"
#include "tests/support/pr-helper-peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-pr-manager.h"
#include "tests/support/yom.h"
#include "yom/user-creatable.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace pr_manager_test {

namespace {

// Guards events, which record_event fills through the emit hook and take_events empties, so an
// event may come from another thread than the one running the test.
std::mutex events_lock;
std::vector<std::string> events;

// Flattens an event into one line that a matcher can compare whole, such as
// "PR_MANAGER_STATUS_CHANGED pr0 false" for a manager pr0 whose data says connected is false.
void record_event(const char *event, YDict *dict)
{
    YDict *data = ydict_get_ydict(dict, "data");
    std::lock_guard<std::mutex> guard(events_lock);
    events.push_back(std::string(event) + " " + ydict_get_str(data, "id") + " " +
                     (ydict_get_bool(data, "connected") ? "true" : "false"));
}

// Swapping with an empty vector hands over the recorded lines and clears the store in one step
// under the lock. Each call therefore returns what was recorded since the previous one, and
// calling it without using the result discards the backlog.
std::vector<std::string> take_events()
{
    std::lock_guard<std::mutex> guard(events_lock);
    std::vector<std::string> out;
    out.swap(events);
    return out;
}

/* The device number of /dev/null, whose descriptor the direct calls pass. */
std::string null_rdev()
{
    // st_rdev is the number of the device the node stands for, while st_dev would be that of the
    // filesystem holding the node. The decimal form matches how the fake helper reports the
    // descriptor it received.
    struct stat st = {};
    EXPECT_EQ(stat("/dev/null", &st), 0);
    return std::to_string(st.st_rdev);
}

// Both counters are atomic because the sleep entry may be called off the test's own thread. They
// add up until a test resets them.
std::atomic<int> sleeps;
std::atomic<int64_t> slept_ns;

// Reports a completed sleep at once, so the retries of a command cost no real time while their
// number and total length can still be checked.
int counting_nanosleep(const struct timespec *req, struct timespec *)
{
    sleeps++;
    slept_ns += req->tv_sec * 1000000000LL + req->tv_nsec;
    return 0;
}

/* A PERSISTENT RESERVE header over buffers of exactly the sizes asked (for ASan). */
struct PrIo {
    // xfer goes big-endian into CDB bytes 7 and 8, so 24 gives 00 18 and 8193 gives 20 01. It is
    // separate from data_len, which lets a test make the CDB disagree with the buffer, as with 16
    // bytes asked over a 15-byte buffer.
    PrIo(uint8_t opcode, uint16_t xfer, size_t data_len, size_t sense_cap)
    {
        cdb = {opcode, 0x01, 0, 0, 0, 0, 0, (uint8_t)(xfer >> 8), (uint8_t)xfer, 0};
        // g_malloc returns NULL for a size of zero, hence the one-byte minimum. The 0xee fill
        // marks bytes that nobody has written, which the tests look for after a refusal, a short
        // reply or a failure.
        data = static_cast<uint8_t *>(g_malloc(data_len ? data_len : 1));
        memset(data, 0xee, data_len);
        sense = static_cast<uint8_t *>(g_malloc(sense_cap ? sense_cap : 1));
        memset(sense, 0xee, sense_cap);
        hdr.interface_id = 'S';
        // The header holds plain pointers into this object's own vector and heap buffers. It is
        // valid only while the PrIo lives, so helpers take a PrIo by reference.
        hdr.cmdp = cdb.data();
        hdr.cmd_len = cdb.size();
        hdr.dxferp = data;
        hdr.dxfer_len = data_len;
        // The direction follows the opcode: 0x5f sends the buffer and any other opcode fills it.
        // Tests of a wrong direction overwrite this field afterwards.
        hdr.dxfer_direction = opcode == 0x5f ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
        hdr.sbp = sense;
        hdr.mx_sb_len = sense_cap;
    }
    ~PrIo()
    {
        g_free(data);
        g_free(sense);
    }
    std::vector<uint8_t> cdb;
    uint8_t *data;
    uint8_t *sense;
    // This initializer runs before the constructor body, so the fields the body does not set, such
    // as status and resid, start at zero.
    struct sg_io_hdr hdr = {};
};

// Keeps the shared state of a test in order: the event hook and the sleep counters are reset for
// each test, and the ids of objects put under the objects container are kept so that TearDown can
// remove what is left of them.
class PrManager : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        yom_test_init();
        bdrv_init();
        // Drops what an earlier test may have left, before the hook starts recording for this one.
        take_events();
        yapi_event_emit_test_hook = record_event;
        sleeps = 0;
        slept_ns = 0;
        fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    }

    void TearDown() override
    {
        // The hook goes first, so that nothing emitted while the objects are removed lands in the
        // shared list.
        yapi_event_emit_test_hook = nullptr;
        // An id may be listed although its object was never created or is already gone, and it may
        // be listed several times when a test creates "pr0" in a loop. Resolving each id again and
        // skipping a null result covers all these cases.
        for (const std::string &id : ids_) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id.c_str());
            if (obj) {
                object_unparent(obj);
            }
        }
        close(fd_);
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    PRManager *create_helper(const char *id, const std::string &path, Error **errp)
    {
        // The id is noted before the creation is tried, so cleanup does not depend on the outcome.
        // On failure the result is null and errp carries the reason.
        ids_.push_back(id);
        Object *obj = object_new_with_props(TYPE_PR_MANAGER_HELPER, object_get_objects_root(),
                                            id, errp, "path", path.c_str(), NULL);
        return obj ? PR_MANAGER(obj) : nullptr;
    }

    /* A helper in mode with its manager "pr0", the handshake seen. */
    PRManager *connected(PrHelperPeer &helper)
    {
        EXPECT_TRUE(helper.ready());
        PRManager *pr = create_helper("pr0", helper.path(), &error_abort);
        // Taking the handshake record here makes the next helper.next() return the first command.
        // The connection event is dropped likewise, so a test that starts from this method sees
        // later status changes alone.
        EXPECT_EQ(helper.next(), "handshake 00000000");
        take_events();
        return pr;
    }

    TempDir dir_;
    std::vector<std::string> ids_;
    int fd_ = -1;
};

TEST_F(PrManager, creation_connects_with_the_handshake_and_says_so)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "good");
    ASSERT_TRUE(helper.ready());
    PRManager *pr = create_helper("pr0", helper.path(), &error_abort);
    EXPECT_EQ(helper.next(), "handshake 00000000");
    // ElementsAre demands exactly one event, so announcing the same connection twice would fail as
    // well as not announcing it.
    EXPECT_THAT(take_events(), testing::ElementsAre("PR_MANAGER_STATUS_CHANGED pr0 true"));
    EXPECT_TRUE(pr_manager_is_connected(pr));
    g_autofree char *path = object_property_get_str(OBJECT(pr), "path", &error_abort);
    EXPECT_EQ(path, helper.path());
}

TEST_F(PrManager, creation_without_a_listener_fails_and_leaves_nothing)
{
    ErrorCatch err;
    EXPECT_EQ(create_helper("pr0", dir_.path("nobody.sock"), &err.err), nullptr);
    EXPECT_FALSE(err.text().empty());
    // A failed creation must not leave a half-made object under the container, where a later
    // lookup or query could find it.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "pr0"), nullptr);
}

TEST_F(PrManager, lookup_and_query_over_the_objects)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "good");
    PRManager *pr = connected(helper);
    Object *test = test_pr_manager_create("pr1");
    ids_.push_back("pr1");
    // Drops the creator's reference. The object stays alive through the objects container, as the
    // query below still lists it.
    object_unref(test);
    ids_.push_back("sec0");
    // A secret sits in the same container as the managers. It gives the lookup an id that exists
    // but has the wrong type, and the query an object that it has to pass over.
    ASSERT_NE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "sec0",
                                    &error_abort, "data", "x", NULL),
              nullptr);

    EXPECT_EQ(pr_manager_lookup("pr0", &error_abort), pr);
    const struct {
        const char *id;
        std::string message;
    } refused[] = {{"none", string_printf(PR_MSG_NO_MANAGER, "none")},
                   {"sec0", string_printf(PR_MSG_NOT_A_MANAGER, "sec0")}};
    std::string image = dir_.path("disk.img");
    // The file exists, so the failed opens below cannot be blamed on a missing image, and the
    // message compared is that of the manager lookup.
    ASSERT_TRUE(g_file_set_contents(image.c_str(), "", 0, nullptr));
    for (const auto &r : refused) {
        ErrorCatch err;
        EXPECT_EQ(pr_manager_lookup(r.id, &err.err), nullptr);
        EXPECT_EQ(err.text(), r.message);

        /* The host file driver refuses to open with it. */
        err.clear();
        TestOpts opts = {{"driver", "file"}, {"filename", image.c_str()}, {"pr-manager", r.id}};
        EXPECT_EQ(bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &err.err),
                  nullptr);
        EXPECT_EQ(err.text(), r.message);
    }

    PRManagerInfoList *list = ymp_query_pr_managers(&error_abort);
    std::vector<std::string> seen;
    for (PRManagerInfoList *l = list; l; l = l->next) {
        seen.push_back(std::string(l->value->id) + (l->value->connected ? " up" : " down"));
    }
    yapi_free_PRManagerInfoList(list);
    // The exact match shows three things at once: both managers are listed, they come in the order
    // of creation here, and sec0 is absent.
    EXPECT_THAT(seen, testing::ElementsAre("pr0 up", "pr1 up"));

    /* After a drop the helper reports itself down. */
    helper.stop();
    // Stopping the helper is followed by a command, whose failure makes the manager notice the
    // loss and drop its channel. The replaced sleep keeps the retries from taking real seconds.
    PrIo io(0x5e, 8, 8, 18);
    ScopedHostOs seam;
    yova_host_os.nanosleep = counting_nanosleep;
    EXPECT_LT(pr_manager_helper_run(pr, fd_, &io.hdr), 0);
    list = ymp_query_pr_managers(&error_abort);
    ASSERT_NE(list, nullptr);
    // The head of the list is pr0, as the order checked above shows. The ASSERT before it keeps an
    // empty list from being dereferenced.
    EXPECT_FALSE(list->value->connected);
    yapi_free_PRManagerInfoList(list);
}

TEST_F(PrManager, a_node_command_reaches_the_helper_with_the_device)
{
    std::string image = dir_.path("disk.img");
    std::string zeroes(1 << 20, '\0');
    ASSERT_TRUE(g_file_set_contents(image.c_str(), zeroes.data(), zeroes.size(), nullptr));
    LoopDevice loop(image);
    REQUIRE_LOOP_DEVICE(loop);
    struct stat st;
    ASSERT_EQ(stat(loop.path().c_str(), &st), 0);

    PrHelperPeer helper(dir_.path("pr.sock"), "good");
    // The returned manager is not needed, since the node finds it by the id "pr0" in its options.
    connected(helper);
    TestOpts opts = {
        {"driver", "host_device"}, {"filename", loop.path().c_str()}, {"pr-manager", "pr0"}};
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);

    PrIo out(0x5f, 24, 24, 32);
    // Distinct byte values 0 to 23 make a shifted, reordered or cut parameter list visible in the
    // helper's record.
    for (int i = 0; i < 24; i++) {
        out.data[i] = i;
    }
    // Starts as a failure, so a coroutine that never reached the ioctl cannot pass for success.
    int ret = -1;
    test_co_run([&] {
        GraphRdlockGuard guard;
        ret = bdrv_co_ioctl(bs, SG_IO, &out.hdr);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.hdr.status, SCSI_STATUS_GOOD);
    EXPECT_EQ(out.hdr.resid, 0);
    // The ten CDB bytes arrive padded with zeroes to sixteen, with the length 24 as 00 18 in bytes
    // 7 and 8. Comparing the device number with that of the loop device proves that the descriptor
    // passed on is the node's own.
    EXPECT_EQ(helper.next(), "cmd 5f010000000000001800000000000000 " + hex(out.data, 24) + " " +
                                 std::to_string(st.st_rdev) + " 1");
    bdrv_unref(bs);
}

TEST_F(PrManager, in_data_lands_in_the_buffer_with_the_residual)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "good", 8);
    PRManager *pr = connected(helper);
    PrIo in(0x5e, 20, 20, 32);
    EXPECT_EQ(pr_manager_helper_run(pr, fd_, &in.hdr), 0);
    // Length 20 is 0x14 in the CDB. The dash stands where an OUT command shows its parameter list,
    // as an IN command sends none.
    EXPECT_EQ(helper.next(), "cmd 5e010000000000001400000000000000 - " + null_rdev() + " 1");
    // The helper returns 8 bytes for a command that allows 20. They appear as 40 to 47, the other
    // 12 keep their fill, and those 12 are the residual.
    EXPECT_EQ(hex(in.data, 20), "404142434445464"
                                "7eeeeeeeeeeeeeeeeeeeeeeee");
    EXPECT_EQ(in.hdr.resid, 12);
    EXPECT_EQ(in.hdr.status, SCSI_STATUS_GOOD);
}

TEST_F(PrManager, check_condition_copies_the_sense_up_to_the_capacity)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "check");
    PRManager *pr = connected(helper);
    // The copied length is the smaller of the caller's capacity and the 96 bytes taken from the
    // reply: 32 with room for 32, and 96 with room for 252.
    const struct {
        size_t cap, copied;
    } cases[] = {{32, 32}, {252, 96}};
    for (const auto &c : cases) {
        PrIo in(0x5e, 8, 8, c.cap);
        // The call succeeds although the command failed, because the exchange with the helper
        // worked. The failure is told by the status and the sense in the header.
        EXPECT_EQ(pr_manager_helper_run(pr, fd_, &in.hdr), 0);
        EXPECT_EQ(in.hdr.status, SCSI_STATUS_CHECK_CONDITION);
        EXPECT_EQ(in.hdr.driver_status, SG_ERR_DRIVER_SENSE);
        EXPECT_EQ(in.hdr.sb_len_wr, c.copied);
        for (size_t i = 0; i < c.cap; i++) {
            // The sense counts up from 0x80, so its last copied byte is at most 0xdf and cannot be
            // mistaken for the 0xee fill that must follow it.
            EXPECT_EQ(in.sense[i], i < c.copied ? 0x80 + i : 0xee) << i;
        }
        helper.next();
    }
}

TEST_F(PrManager, bad_headers_are_refused_before_anything_is_sent)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "good", 4);
    PRManager *pr = connected(helper);
    // A refusal returns -EINVAL and leaves the caller's header and sense as they were. A
    // communication failure differs from it by filling in a status and sense.
    auto refused = [&](PrIo &io) {
        struct sg_io_hdr before = io.hdr;
        EXPECT_EQ(pr_manager_helper_run(pr, fd_, &io.hdr), -EINVAL);
        EXPECT_EQ(memcmp(&before, &io.hdr, sizeof(before)), 0);
        EXPECT_EQ(io.sense[0], 0xee);
    };
    // The 9000-byte buffer could hold the 8193 bytes asked, so this refusal is about the size
    // itself and not about a short buffer.
    PrIo big(0x5e, 8193, 9000, 18);
    refused(big);
    PrIo wrong_dir(0x5e, 8, 8, 18);
    wrong_dir.hdr.dxfer_direction = SG_DXFER_TO_DEV;
    refused(wrong_dir);
    PrIo out_wrong_dir(0x5f, 8, 8, 18);
    out_wrong_dir.hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    refused(out_wrong_dir);
    // 0 and 17 lie just outside the 1 to 16 bytes that fit in the padded CDB.
    for (int len : {0, 17}) {
        PrIo cdb_len(0x5e, 8, 8, 18);
        cdb_len.hdr.cmd_len = len;
        refused(cdb_len);
    }
    // The CDB allows 16 bytes but the buffer has 15, so a full reply would run one byte past its
    // end.
    PrIo longer(0x5e, 16, 15, 18);
    refused(longer);

    /* Nothing reached the helper: the next command is the first it sees. */
    PrIo good(0x5e, 4, 4, 18);
    EXPECT_EQ(pr_manager_helper_run(pr, fd_, &good.hdr), 0);
    EXPECT_EQ(helper.next(), "cmd 5e010000000000000400000000000000 - " + null_rdev() + " 1");
    // No status event means that the refusals left the channel connected, and that the good
    // command used it without reconnecting.
    EXPECT_TRUE(take_events().empty());
}

/* The outcome of a communication failure, as the caller sees it. */
void expect_lun_comm_failure(PrIo &io, size_t cap)
{
    EXPECT_EQ(io.hdr.status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(io.hdr.driver_status, SG_ERR_DRIVER_SENSE);
    // Fixed-format sense takes 18 bytes. A smaller capacity cuts it and the reported length
    // follows, so a capacity of 10 gives 10 bytes.
    size_t n = std::min<size_t>(cap, 18);
    EXPECT_EQ(io.hdr.sb_len_wr, n);
    uint8_t expected[18];
    scsi_build_sense(expected, sense_code_LUN_COMM_FAILURE);
    EXPECT_EQ(hex(io.sense, n), hex(expected, n));
    // These literal bytes pin the sense key and the two additional codes, so the comparison above
    // does not rest on scsi_build_sense alone.
    EXPECT_EQ(expected[2], 0x0b);
    EXPECT_EQ(expected[12], 0x08);
    EXPECT_EQ(expected[13], 0x00);
}

TEST_F(PrManager, a_vanished_helper_costs_five_attempts_with_pauses)
{
    PrHelperPeer helper(dir_.path("pr.sock"), "good");
    PRManager *pr = connected(helper);
    helper.stop();
    ScopedHostOs seam;
    yova_host_os.nanosleep = counting_nanosleep;

    /*
     * The first command finds the old channel dead when it sends and drops
     * it (an attempt without a connect, so without a pause); the next
     * command connects five times in vain.
     */
    const struct {
        size_t cap;
        int pauses;
    } cases[] = {{32, 4}, {10, 5}};
    for (const auto &c : cases) {
        size_t cap = c.cap;
        sleeps = 0;
        slept_ns = 0;
        PrIo in(0x5e, 8, 8, cap);
        EXPECT_LT(pr_manager_helper_run(pr, fd_, &in.hdr), 0);
        EXPECT_EQ(sleeps, c.pauses);
        // Each pause is one second, so four of them add up to 4000000000 ns.
        EXPECT_EQ(slept_ns, c.pauses * 1000000000LL);
        expect_lun_comm_failure(in, cap);
        // With a capacity of 10, index 18 would be outside the buffer, so the check for an
        // untouched byte needs the larger one.
        if (cap > 18) {
            EXPECT_EQ(in.sense[18], 0xee);
        }
    }
    /* The first command's write failed and dropped the channel once. */
    EXPECT_THAT(take_events(), testing::ElementsAre("PR_MANAGER_STATUS_CHANGED pr0 false"));
}

TEST_F(PrManager, a_closed_or_short_reply_drops_the_channel)
{
    ScopedHostOs seam;
    yova_host_os.nanosleep = counting_nanosleep;
    for (const char *mode : {"close", "short"}) {
        SCOPED_TRACE(mode);
        // Each mode gets its own socket path, so the second helper does not meet a socket file
        // left by the first.
        PrHelperPeer helper(dir_.path(std::string(mode) + ".sock"), mode);
        PRManager *pr = connected(helper);
        PrIo in(0x5e, 8, 8, 18);
        EXPECT_EQ(pr_manager_helper_run(pr, fd_, &in.hdr), -EINVAL);
        expect_lun_comm_failure(in, 18);
        // Nothing may reach the data buffer from a reply that was not received in full.
        EXPECT_EQ(in.data[0], 0xee);
        EXPECT_FALSE(pr_manager_is_connected(pr));
        /* A closed socket may refuse the command itself: reconnections come and go. */
        std::vector<std::string> seen = take_events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "PR_MANAGER_STATUS_CHANGED pr0 false");
        // Frees the id "pr0" for the next mode.
        object_unparent(OBJECT(pr));
    }
}

TEST_F(PrManager, a_data_size_the_command_cannot_take_is_a_communication_failure)
{
    // The buffer holds 8 bytes. 9 is one too many, -1 would turn huge if taken as unsigned,
    // 0x7fffffff is the largest positive value of 32 bits, and 4 would fit but answers an OUT
    // command, which takes no data back.
    const struct {
        uint8_t opcode;
        int size;
    } cases[] = {{0x5e, 9}, {0x5e, -1}, {0x5e, 0x7fffffff}, {0x5f, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        PrHelperPeer helper(dir_.path("size.sock"), "size", c.size);
        PRManager *pr = connected(helper);
        PrIo io(c.opcode, 8, 8, 18);
        EXPECT_EQ(pr_manager_helper_run(pr, fd_, &io.hdr), -EINVAL);
        helper.next();
        expect_lun_comm_failure(io, 18);
        // For 0x5f the buffer is the source of the parameter list, so the check for untouched data
        // is made for the IN command alone.
        if (c.opcode == 0x5e) {
            EXPECT_EQ(hex(io.data, 8), "eeeeeeeeeeeeeeee");
        }
        EXPECT_FALSE(pr_manager_is_connected(pr));
        // A single event shows that the bad size drops the channel and that the command is not
        // tried again over a new one.
        EXPECT_THAT(take_events(), testing::ElementsAre("PR_MANAGER_STATUS_CHANGED pr0 false"));
        // The next row uses the same id and the same socket path, so both have to be cleared away
        // here.
        object_unparent(OBJECT(pr));
        unlink(helper.path().c_str());
    }
}

} // namespace

} // namespace pr_manager_test
