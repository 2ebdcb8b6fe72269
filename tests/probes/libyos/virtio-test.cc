/*
 * The guest virtio core and its MMIO transport against the stand-in's
 * virtio devices, run in-process so a case can read what the device
 * recorded (notification counts) and make it raise interrupts. Covers the
 * status handshake on each transport, the split-ring layout and its flags,
 * notification rules with the event index, index wrap-around, harvesting,
 * the waits, the MMIO register protocol of both versions and the places
 * where the library's queue set-up differs from what a version-2 device
 * expects. The library's assertions are death tests that start their
 * stand-in inside the dying child.
 */
#include <gtest/gtest.h>

#include <inttypes.h>
#include <string.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/virtio-mmio.h"
#include "probes/libyos/virtio-pci.h"
#include "standin/hw/virtio.h"
#include "tests/support/death-text.h"
#include "tests/support/inproc-standin.h"
#include "tests/support/test-clock.h"

namespace virtio_test {

namespace {

constexpr uint64_t MMIO_BASE = 0x0a003e00;
// RAM on this board starts at 1 GiB, so the guest heaps below are placed relative to it.
constexpr uint64_t ARM_RAM = 0x40000000;
constexpr int64_t TIMEOUT_US = 5 * 1000 * 1000;

/* An AArch64 virt board with one device in its MMIO slot, driven by the library. */
class MmioGuest {
public:
    explicit MmioGuest(const std::string &device, uint32_t page_size = 4096,
                       const std::string &extra = "")
        : standin_("aarch64", ("-m 64 -device " + device + ",id=vd " + extra).c_str())
    {
        // Leaves the first MiB of RAM alone: 0x40100000 up to 0x44000000, the end of the 64 MiB.
        alloc_init(&alloc_, ALLOC_NO_FLAGS, ARM_RAM + (1 << 20), ARM_RAM + (64 << 20), 4096);
        // Prepares the library's record without running the handshake; that is left to ready() or
        // to the test itself.
        yvirtio_mmio_init_device(&mmio_, yts(), MMIO_BASE, page_size);
    }
    ~MmioGuest()
    {
        // Queues are released before the allocator that holds their rings. The MMIO record is a
        // plain member and is not freed.
        for (YVirtQueue *vq : queues_) {
            yvirtqueue_cleanup(d()->bus, vq, &alloc_);
        }
        alloc_destroy(&alloc_);
    }
    MmioGuest(const MmioGuest &) = delete;
    MmioGuest &operator=(const MmioGuest &) = delete;

    YTestState *yts() const { return standin_.yts(); }
    YVirtioDevice *d() { return &mmio_.vdev; }
    YVirtioMMIODevice *mmio() { return &mmio_; }
    YGuestAllocator *alloc() { return &alloc_; }
    InprocStandin &standin() { return standin_; }
    StandinVirtioDevice *model()
    {
        return standin_virtio_device_of(
            standin_object_find(standin_.machine(), "/machine/peripheral/vd"));
    }
    // Reads a device register directly, past the library, so that checks do not depend on the code
    // they are checking.
    uint32_t reg(uint64_t off) { return ytest_readl(yts(), MMIO_BASE + off); }

    /* Started, negotiated with features, queue 0 set up, driver ready. */
    YVirtQueue *ready(uint64_t features)
    {
        // Starting resets the device and drops any earlier negotiation, so features, queue and
        // driver-ready must follow in this order. Queue set-up asserts that the features are
        // settled.
        yvirtio_start_device(d());
        yvirtio_set_features(d(), features);
        YVirtQueue *vq = yvirtqueue_setup(d(), alloc(), 0);
        // Remembered for the destructor, which cleans the queue up; callers must not do it
        // themselves.
        queues_.push_back(vq);
        yvirtio_set_driver_ok(d());
        return vq;
    }

private:
    InprocStandin standin_;
    YGuestAllocator alloc_;
    YVirtioMMIODevice mmio_ = {};
    std::vector<YVirtQueue *> queues_;
};

constexpr uint64_t F_INDIRECT = 1ull << VIRTIO_RING_F_INDIRECT_DESC;
constexpr uint64_t F_EVENT = 1ull << VIRTIO_RING_F_EVENT_IDX;

/* An entropy request of len bytes; returns the head. */
uint32_t rng_request(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq, uint64_t buf,
                     uint32_t len)
{
    // A single descriptor, writable by the device and without a successor. The device serves it
    // during the kick, so a caller may harvest the result straight afterwards, as
    // version_2_queues_reach_the_device_and_move_data does.
    uint32_t head = yvirtqueue_add(yts, vq, buf, len, true, false);
    yvirtqueue_kick(yts, d, vq, head);
    return head;
}

/* ---- Status and features --------------------------------------------- */

TEST(VirtioStatus, mmio_version_1_steps_and_restart)
{
    MmioGuest g("virtio-rng-device");
    EXPECT_EQ(g.mmio()->version, 1u);
    YVirtioDevice *d = g.d();
    yvirtio_reset(d);
    EXPECT_EQ(d->bus->get_status(d), 0);
    yvirtio_set_acknowledge(d);
    EXPECT_EQ(d->bus->get_status(d), 1);
    yvirtio_set_driver(d);
    EXPECT_EQ(d->bus->get_status(d), 3);
    yvirtio_set_features(d, yvirtio_get_features(d) & ~YVIRTIO_F_BAD_FEATURE);
    EXPECT_TRUE(d->features_negotiated);
    yvirtio_set_driver_ok(d);
    // Acknowledge 1, driver 2 and driver-ok 4. The features-ok bit, 8, is missing because version
    // 1 has no such step.
    EXPECT_EQ(d->bus->get_status(d), 7);

    // Starting a running device goes back through reset, so driver-ok disappears and the
    // negotiated mark is cleared with it.
    yvirtio_start_device(d);
    EXPECT_EQ(d->bus->get_status(d), 3);
    EXPECT_FALSE(d->features_negotiated);
}

TEST(VirtioStatusDeathTest, negotiation_comes_first_and_bit_30_is_never_asked)
{
    struct Case {
        // Lambdas without captures convert to this pointer type, so each row can carry its own
        // forbidden call.
        void (*run)(YVirtioDevice *d, YGuestAllocator *alloc);
        const char *message;
    } cases[] = {
        {[](YVirtioDevice *d, YGuestAllocator *) { yvirtio_config_readb(d, 0); },
         "'d->features_negotiated' should be TRUE"},
        {[](YVirtioDevice *d, YGuestAllocator *alloc) { yvirtqueue_setup(d, alloc, 0); },
         "'d->features_negotiated' should be TRUE"},
        {[](YVirtioDevice *d, YGuestAllocator *) {
             // Bit 30 by itself is enough to be refused, whatever the device offers.
             yvirtio_set_features(d, YVIRTIO_F_BAD_FEATURE);
         },
         "!(features & YVIRTIO_F_BAD_FEATURE)"},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                MmioGuest g("virtio-rng-device");
                yvirtio_start_device(g.d());
                c.run(g.d(), g.alloc());
            },
            death_text(c.message));
    }
}

/* ---- Rings ------------------------------------------------------------ */

/* A queue laid out by hand in RAM of a board without devices. */
class RingGuest {
public:
    RingGuest() : standin_("aarch64", "-m 64")
    {
        alloc_init(&alloc_, ALLOC_NO_FLAGS, ARM_RAM + (1 << 20), ARM_RAM + (64 << 20), 4096);
        // With VERSION_1 the rings are little-endian, which readw() below relies on. The record is
        // filled in by hand because no device stands behind it.
        vdev_.features = 1ull << VIRTIO_F_VERSION_1;
        vdev_.bus = &yvirtio_mmio;
    }
    ~RingGuest() { alloc_destroy(&alloc_); }

    YTestState *yts() const { return standin_.yts(); }
    InprocStandin &standin() { return standin_; }
    YGuestAllocator *alloc() { return &alloc_; }
    YVirtioDevice *d() { return &vdev_; }

    // Builds a queue at addr without any transport. All indices start at zero and both the
    // indirect and event flags are off; tests that need them set them afterwards. The result
    // points at this guest's device record, so the guest must outlive it.
    YVirtQueue queue(uint32_t size, uint64_t addr)
    {
        YVirtQueue vq = {};
        vq.vdev = &vdev_;
        vq.size = size;
        vq.free_count = size;
        // Set before yvring_init, which places the used ring at the next multiple of this
        // alignment.
        vq.align = 4096;
        yvring_init(yts(), &alloc_, &vq, addr);
        return vq;
    }
    uint16_t readw(uint64_t addr)
    {
        uint8_t b[2];
        ytest_memread(yts(), addr, b, 2);
        // Put together low byte first: the bytes 34 12 give 0x1234, whatever the order of the
        // host.
        return b[0] | b[1] << 8;
    }

private:
    InprocStandin standin_;
    YGuestAllocator alloc_;
    YVirtioDevice vdev_ = {};
};

TEST(VirtioRing, a_queue_of_size_1_gets_no_links_and_zeroed_rings)
{
    RingGuest g;
    uint64_t addr = guest_alloc(g.alloc(), 8192);
    // A pattern other than zero, so that both untouched and cleared fields can be recognised.
    ytest_memset(g.yts(), addr, 0xaa, 8192);
    g.standin().take_commands();
    YVirtQueue vq = g.queue(1, addr);
    /* Six 16-bit writes: avail flags, idx, used_event; used flags, idx, avail_event. */
    EXPECT_EQ(g.standin().take_commands().size(), 6u);
    // One 16-byte descriptor comes first, so the available ring is at 16. It ends at 16 + 2 + 2 +
    // 2 + 2 = 24, and rounding up to the alignment puts the used ring at 4096.
    EXPECT_EQ(vq.avail, addr + 16);
    EXPECT_EQ(vq.used, addr + 4096);
    // The descriptor still holds the fill pattern: a queue of one has no successor to link to, so
    // nothing was written there.
    EXPECT_EQ(ytest_readq(g.yts(), addr), 0xaaaaaaaaaaaaaaaaULL);
    // For size 1 used_event follows flags, index and one 2-byte slot, at avail + 6. The
    // avail_event follows flags, index and one 8-byte element, at used + 12.
    for (uint64_t field :
         {vq.avail, vq.avail + 2, vq.avail + 4 + 2, vq.used, vq.used + 2, vq.used + 4 + 8}) {
        EXPECT_EQ(g.readw(field), 0) << std::hex << field;
    }
}

TEST(VirtioRing, descriptors_are_linked_and_flagged_as_added)
{
    RingGuest g;
    uint64_t addr = guest_alloc(g.alloc(), 3 * 4096);
    YVirtQueue vq = g.queue(4, addr);
    // The next field is at byte 14 of each descriptor. Entries 0 to 2 point to 1 to 3; the last of
    // the four has no successor and is not checked.
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(g.readw(addr + 16 * i + 14), i + 1);
    }
    struct {
        bool write, next;
        // NEXT is 1 and WRITE is 2, so both together give 3.
        uint16_t flags;
    } cases[] = {{true, true, 3}, {false, false, 0}, {true, false, 2}, {false, true, 1}};
    for (const auto &c : cases) {
        uint32_t idx =
            yvirtqueue_add(g.yts(), &vq, 0x1000 * (vq.next_free + 1), 64, c.write, c.next);
        EXPECT_EQ(g.readw(addr + 16 * idx + 12), c.flags);
        EXPECT_EQ(ytest_readq(g.yts(), addr + 16 * idx), 0x1000u * (idx + 1));
    }
    EXPECT_EQ(vq.free_count, 0u);
    // next_free runs on to the queue size and does not return to 0 when the descriptors are used
    // up.
    EXPECT_EQ(vq.next_free, 4u);
}

TEST(VirtioRing, an_indirect_table_of_one_entry)
{
    RingGuest g;
    YVRingIndirectTable *t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 1);
    // A table's last entry carries no NEXT flag, and with one element the first entry is also the
    // last.
    EXPECT_EQ(g.readw(t->desc + 12), 0);
    EXPECT_EQ(g.readw(t->desc + 14), 0);
    yvring_indirect_desc_add(g.d(), g.yts(), t, 0x5000, 32, true);
    // WRITE alone: adding an entry must not bring in a NEXT flag that the set-up left out.
    EXPECT_EQ(g.readw(t->desc + 12), VRING_DESC_F_WRITE);
    EXPECT_EQ(t->index, 1);
    // Releases the host-side record; the table itself is guest memory and stays with the
    // allocator.
    g_free(t);

    t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 3);
    EXPECT_EQ(g.readw(t->desc + 12), VRING_DESC_F_NEXT);
    // With three elements, entry 1 (at 16) links to 2 and entry 2 (at 32) ends the chain with
    // flags 0.
    EXPECT_EQ(g.readw(t->desc + 16 + 14), 2);
    EXPECT_EQ(g.readw(t->desc + 32 + 12), 0);
    g_free(t);
}

/* Both outputs absent still advance; an unchanged used index costs exactly one read. */
TEST(VirtioRing, get_buf_takes_one_element_per_call)
{
    RingGuest g;
    uint64_t addr = guest_alloc(g.alloc(), 3 * 4096);
    YVirtQueue vq = g.queue(4, addr);
    // The test plays the device: it raises the used index to 1, written as little-endian bytes.
    // The element itself is left as it is, since no output is asked for.
    const uint8_t used_idx[2] = {1, 0};
    ytest_memwrite(g.yts(), vq.used + 2, used_idx, 2);
    EXPECT_TRUE(yvirtqueue_get_buf(g.yts(), &vq, nullptr, nullptr));
    EXPECT_EQ(vq.last_used, 1);
    g.standin().take_commands();
    // Marker values, so that a write to the outputs on the failing call would show.
    uint32_t idx = 77, len = 77;
    EXPECT_FALSE(yvirtqueue_get_buf(g.yts(), &vq, &idx, &len));
    g_autofree char *read_idx = g_strdup_printf("read 0x%" PRIx64 " 0x2\n", vq.used + 2);
    // Comparing the whole record proves that neither the used element nor any other field is read
    // when the index has not moved.
    EXPECT_EQ(g.standin().take_commands(), (std::vector<std::string>{read_idx}));
    EXPECT_EQ(idx, 77u);
    EXPECT_EQ(vq.last_used, 1);
}

TEST(VirtioRingDeathTest, indirect_and_event_rules)
{
    struct Case {
        void (*run)(RingGuest &g, YVirtQueue *vq);
        const char *message;
    } cases[] = {
        {[](RingGuest &g, YVirtQueue *) {
             // The table has room for one entry, so the second add is the one that must fail.
             YVRingIndirectTable *t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 1);
             yvring_indirect_desc_add(g.d(), g.yts(), t, 0, 1, false);
             yvring_indirect_desc_add(g.d(), g.yts(), t, 0, 1, false);
         },
         "indirect->index < indirect->elem"},
        {[](RingGuest &g, YVirtQueue *vq) {
             YVRingIndirectTable *t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 1);
             yvring_indirect_desc_add(g.d(), g.yts(), t, 0, 1, false);
             // Undoes the flag that the loop below sets for all rows. The table was filled
             // beforehand, so the flag is the one condition not met.
             vq->indirect = false;
             yvirtqueue_add_indirect(g.yts(), vq, t);
         },
         "vq->indirect"},
        {[](RingGuest &g, YVirtQueue *vq) {
             // Eight entries against a queue of four. All eight are filled so that the size check
             // fails and not the one for an incomplete table.
             YVRingIndirectTable *t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 8);
             for (int i = 0; i < 8; i++) {
                 yvring_indirect_desc_add(g.d(), g.yts(), t, 0, 1, false);
             }
             yvirtqueue_add_indirect(g.yts(), vq, t);
         },
         "vq->size >= indirect->elem"},
        {[](RingGuest &g, YVirtQueue *vq) {
             YVRingIndirectTable *t = yvring_indirect_desc_setup(g.yts(), g.d(), g.alloc(), 2);
             // One of two entries is filled, which leaves the index at 1 and the element count at
             // 2.
             yvring_indirect_desc_add(g.d(), g.yts(), t, 0, 1, false);
             yvirtqueue_add_indirect(g.yts(), vq, t);
         },
         "indirect->index == indirect->elem"},
        {[](RingGuest &g, YVirtQueue *vq) { yvirtqueue_set_used_event(g.yts(), vq, 1); },
         "vq->event"},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                RingGuest g;
                YVirtQueue vq = g.queue(4, guest_alloc(g.alloc(), 3 * 4096));
                vq.indirect = true;
                c.run(g, &vq);
            },
            death_text(c.message));
    }
}

/* ---- Notification, on an identity device that consumes nothing ------- */

class KickGuest : public MmioGuest {
public:
    KickGuest() : MmioGuest("virtio-balloon-device")
    {
        // Accepts everything offered except the refused bit 30, which brings in the event index
        // that the notification tests need.
        vq_ = ready(yvirtio_get_features(d()) & ~YVIRTIO_F_BAD_FEATURE);
    }
    YVirtQueue *vq() { return vq_; }
    // Counted by the device for queue 0, so it shows kicks that arrived, not kicks the library was
    // asked for.
    uint64_t notifications() { return model()->vqs[0].notifications; }
    // Plays the device's part in the rings, for fields a driver would only read.
    void set16(uint64_t addr, uint16_t v) { ytest_writew(yts(), addr, v); }

private:
    YVirtQueue *vq_;
};

TEST(VirtioKick, no_notify_and_the_event_index_decide)
{
    KickGuest g;
    YVirtQueue *vq = g.vq();
    // The rest of the test writes avail_event, which has a meaning only when the event index was
    // negotiated.
    ASSERT_TRUE(vq->event);
    // The field sits behind the used ring's flags, its index and one 8-byte element for each queue
    // entry.
    uint64_t avail_event = vq->used + 4 + 8 * vq->size;

    /* NO_NOTIFY wins whatever avail_event says. */
    g.set16(vq->used, VRING_USED_F_NO_NOTIFY);
    g.set16(avail_event, 0);
    // The request is empty because the device never looks at it. Even so the available index goes
    // from 0 to 1, as the ring is updated whether or not a notification follows.
    yvirtqueue_kick(g.yts(), g.d(), vq, yvirtqueue_add(g.yts(), vq, 0, 0, false, false));
    EXPECT_EQ(g.notifications(), 0u);

    /* The old index is 1: avail_event 5 holds the notification back, 2 too, 2 then lets it. */
    g.set16(vq->used, 0);
    g.set16(avail_event, 5);
    yvirtqueue_kick(g.yts(), g.d(), vq, yvirtqueue_add(g.yts(), vq, 0, 0, false, false));
    EXPECT_EQ(g.notifications(), 0u);
    // The second kick moved the index from 1 to 2, so the third starts at 2. It equals
    // avail_event, and this is the one notification counted.
    g.set16(avail_event, 2);
    yvirtqueue_kick(g.yts(), g.d(), vq, yvirtqueue_add(g.yts(), vq, 0, 0, false, false));
    EXPECT_EQ(g.notifications(), 1u);
}

TEST(VirtioKick, the_available_index_wraps_and_slots_follow_it)
{
    KickGuest g;
    YVirtQueue *vq = g.vq();
    // Placed in guest memory to bring the ring to the edge without 65535 requests. The kick takes
    // the index from there, not from a copy of its own.
    g.set16(vq->avail + 2, 65535);
    // avail_event is matched to the old index so that the kick across the wrap is still let
    // through.
    g.set16(vq->used + 4 + 8 * vq->size, 65535);
    uint32_t head = yvirtqueue_add(g.yts(), vq, 0, 0, false, false);
    yvirtqueue_kick(g.yts(), g.d(), vq, head);
    EXPECT_EQ(ytest_readw(g.yts(), vq->avail + 2), 0);
    // The slot comes from the index before the increment. With a queue of 128, for example, 65535
    // % 128 is 127, the last slot, and the next request lands in slot 0.
    EXPECT_EQ(ytest_readw(g.yts(), vq->avail + 4 + 2 * (65535 % vq->size)), head);
    head = yvirtqueue_add(g.yts(), vq, 0, 0, false, false);
    // The old index is now 0, so avail_event has to follow it or the second kick would be held
    // back.
    g.set16(vq->used + 4 + 8 * vq->size, 0);
    yvirtqueue_kick(g.yts(), g.d(), vq, head);
    EXPECT_EQ(ytest_readw(g.yts(), vq->avail + 2), 1);
    EXPECT_EQ(ytest_readw(g.yts(), vq->avail + 4), head);
    EXPECT_EQ(g.notifications(), 2u);
}

/* ---- Waits ------------------------------------------------------------ */

TEST(VirtioWait, a_condition_that_holds_returns_even_with_no_time)
{
    MmioGuest g("virtio-rng-device");
    YVirtQueue *vq = g.ready(0);
    uint64_t buf = guest_alloc(g.alloc(), 16);
    uint32_t head = rng_request(g.yts(), g.d(), vq, buf, 16);
    // A limit of zero leaves no time for polling. The request was completed during the kick, and
    // the wait looks for its condition before it looks at the clock.
    yvirtio_wait_used_elem(g.yts(), g.d(), vq, head, nullptr, 0);

    // The buffer holds random bytes, so the status is overwritten with a known one. A value of
    // 0xff would count as not yet written, as the next test shows.
    ytest_writeb(g.yts(), buf, 0x00);
    EXPECT_EQ(yvirtio_wait_status_byte_no_isr(g.yts(), g.d(), vq, buf, 0), 0);
    // A second request, so that there is a fresh queue interrupt for the last wait to find.
    rng_request(g.yts(), g.d(), vq, buf, 16);
    yvirtio_wait_queue_isr(g.yts(), g.d(), vq, 0);
}

TEST(VirtioWaitDeathTest, an_expired_wait_fails)
{
    EXPECT_DEATH(
        {
            MmioGuest g("virtio-balloon-device");
            YVirtQueue *vq = g.ready(0);
            uint64_t byte = guest_alloc(g.alloc(), 1);
            ytest_writeb(g.yts(), byte, 0xff);
            TestHostClock clock;
            clock.set_step(NANOSECONDS_PER_SECOND);
            yvirtio_wait_status_byte_no_isr(g.yts(), g.d(), vq, byte, TIMEOUT_US);
        },
        death_text(YVIRTIO_MSG_WAIT_EXPIRED));
}

/* ---- MMIO ------------------------------------------------------------- */

std::string writel(uint64_t reg, uint64_t value)
{
    g_autofree char *text =
        g_strdup_printf("writel 0x%" PRIx64 " 0x%" PRIx64 "\n", MMIO_BASE + reg, value);
    return text;
}

TEST(VirtioMmio, version_1_offers_and_takes_the_low_half_only)
{
    MmioGuest g("virtio-rng-device");
    g.standin().take_commands();
    uint64_t features = yvirtio_get_features(g.d());
    EXPECT_EQ(features >> 32, 0u);
    EXPECT_NE(features & F_INDIRECT, 0u);
    // Calls the transport directly with bit 32 added. The value read back is the plain offer, so
    // the upper half was dropped on the way.
    g.d()->bus->set_features(g.d(), features | (1ull << VIRTIO_F_VERSION_1));
    EXPECT_EQ(g.d()->bus->get_guest_features(g.d()), features);
    for (const std::string &cmd : g.standin().take_commands()) {
        // Selector 1 addresses bits 32 to 63. Version 1 must never select it, neither when reading
        // the offer nor when writing the choice.
        EXPECT_NE(cmd, writel(YVIRTIO_MMIO_HOST_FEATURES_SEL, 1));
        EXPECT_NE(cmd, writel(YVIRTIO_MMIO_GUEST_FEATURES_SEL, 1));
    }
}

TEST(VirtioMmio, version_2_offers_version_1_and_remembers_the_low_half)
{
    MmioGuest g("virtio-rng-device", 4096, "-global virtio-mmio.force-legacy=false");
    EXPECT_EQ(g.mmio()->version, 2u);
    uint64_t features = yvirtio_get_features(g.d());
    EXPECT_NE(features & (1ull << VIRTIO_F_VERSION_1), 0u);
    yvirtio_start_device(g.d());
    yvirtio_set_features(g.d(), features);
    // Acknowledge 1, driver 2 and features-ok 8; driver-ok later adds 4 and makes 15.
    EXPECT_EQ(g.d()->bus->get_status(g.d()), 11);
    EXPECT_EQ(g.d()->bus->get_guest_features(g.d()), features & 0xffffffffu);
    // The device received all 64 bits although the library's own getter reports the low 32, so
    // VERSION_1 has to be checked on this side.
    EXPECT_EQ(g.model()->guest_features, features);
    yvirtio_set_driver_ok(g.d());
    EXPECT_EQ(g.d()->bus->get_status(g.d()), 15);
}

TEST(VirtioMmio, the_page_frame_is_the_table_address_in_pages_of_the_board)
{
    for (uint32_t page : {512u, 4096u}) {
        MmioGuest g("virtio-rng-device", page);
        YVirtQueue *vq = g.ready(0);
        EXPECT_EQ(vq->align, page);
        // The frame number depends on the page size: a table at 0x40101000 is frame 0x40101 with
        // 4096-byte pages and 0x200808 with 512-byte pages. The trailing page is text for a
        // failure message, not a shift.
        EXPECT_EQ(g.reg(YVIRTIO_MMIO_QUEUE_PFN), vq->desc / page) << page;
        // The device multiplies the frame back with the page size it was told, and finds the used
        // ring from the alignment. Both addresses match only if library and device agree on the
        // two values.
        EXPECT_EQ(g.model()->vqs[0].desc, vq->desc);
        EXPECT_EQ(g.model()->vqs[0].used, vq->used);
    }
}

/* Completions come in; only the queue bit is taken. */
TEST(VirtioMmio, a_queue_poll_leaves_a_configuration_change_pending)
{
    MmioGuest g("virtio-rng-device");
    YVirtQueue *vq = g.ready(0);
    uint64_t buf = guest_alloc(g.alloc(), 8);
    rng_request(g.yts(), g.d(), vq, buf, 8);
    standin_virtio_config_changed(g.model());
    // Bit 0 is the queue interrupt and bit 1 the configuration change, so both pending read as 3.
    EXPECT_EQ(g.reg(YVIRTIO_MMIO_INTERRUPT_STATUS), 3u);
    EXPECT_TRUE(g.d()->bus->get_queue_isr_status(g.d(), vq));
    // The poll acknowledged bit 0 alone. On legacy PCI without MSI-X the same poll would have
    // taken both, because reading the ISR there clears it whole.
    EXPECT_EQ(g.reg(YVIRTIO_MMIO_INTERRUPT_STATUS), 2u);
    EXPECT_FALSE(g.d()->bus->get_queue_isr_status(g.d(), vq));
    yvirtio_wait_config_isr(g.d(), 0 + TIMEOUT_US);
    EXPECT_EQ(g.reg(YVIRTIO_MMIO_INTERRUPT_STATUS), 0u);
}

/* A change the device makes 1 µs of guest time later: the wait steps the clock to it. */
struct DelayedChange {
    StandinMachine *m;
    StandinVirtioDevice *dev;
    // An absolute time on the guest clock, in nanoseconds.
    int64_t at_ns;
    bool done;
};

void delayed_change(void *opaque)
{
    DelayedChange *c = (DelayedChange *)opaque;
    // The clock may jump past the exact time in one step, hence the >=. The done flag keeps the
    // change from being raised again on later steps.
    if (!c->done && c->m->clock_ns >= c->at_ns) {
        c->done = true;
        standin_virtio_config_changed(c->dev);
    }
}

TEST(VirtioMmio, the_configuration_wait_steps_the_guest_clock)
{
    MmioGuest g("virtio-rng-device");
    g.ready(0);
    StandinMachine *m = g.standin().machine();
    // 1000 ns after the present guest time.
    DelayedChange change = {m, g.model(), m->clock_ns + 1000, false};
    // The hook is given the address of the local record, which must stay valid for as long as the
    // wait is stepping the clock.
    standin_clock_hook_add(m, delayed_change, &change);
    // Nothing is pending yet. The change comes about only because the wait advances guest time
    // between polls; without that it would run into its limit.
    yvirtio_wait_config_isr(g.d(), TIMEOUT_US);
    EXPECT_TRUE(change.done);
    EXPECT_GE(m->clock_ns, change.at_ns);
    EXPECT_EQ(g.reg(YVIRTIO_MMIO_INTERRUPT_STATUS), 0u);
}

/*
 * A version-2 device has no page-frame register: its queue reaches it
 * through the size, the three area addresses and QueueReady, and then
 * moves data.
 */
TEST(VirtioMmio, version_2_queues_reach_the_device_and_move_data)
{
    MmioGuest g("virtio-rng-device", 4096, "-global virtio-mmio.force-legacy=false");
    YVirtQueue *vq = g.ready(yvirtio_get_features(g.d()) & ~YVIRTIO_F_BAD_FEATURE);
    EXPECT_EQ(g.reg(YVIRTIO_MMIO_QUEUE_READY), 1u);
    // A reference into the device's state, filled from what the library wrote to the registers.
    // The three areas are given separately in version 2, so each is compared by itself.
    const StandinVirtq &model = g.model()->vqs[0];
    EXPECT_TRUE(model.ready);
    EXPECT_EQ(model.num, vq->size);
    EXPECT_EQ(model.desc, vq->desc);
    EXPECT_EQ(model.avail, vq->avail);
    EXPECT_EQ(model.used, vq->used);

    uint64_t buf = guest_alloc(g.alloc(), 8);
    uint32_t head = rng_request(g.yts(), g.d(), vq, buf, 8);
    uint32_t idx = ~0u, len = 0;
    // Harvested without a wait, since the device has done its work by the time the kick returns.
    ASSERT_TRUE(yvirtqueue_get_buf(g.yts(), vq, &idx, &len));
    EXPECT_EQ(idx, head);
    EXPECT_EQ(len, 8u);
    EXPECT_TRUE(g.d()->bus->get_queue_isr_status(g.d(), vq));
}

TEST(VirtioMmioDeathTest, set_up_twice_expired_waits_and_bad_windows)
{
    // The transport's set-up function is called directly for a queue already in use. Version 1
    // notices by a page frame that is not zero; the next case is version 2, which notices by
    // QueueReady.
    EXPECT_DEATH(
        {
            MmioGuest g("virtio-rng-device");
            g.ready(0);
            g.d()->bus->virtqueue_setup(g.d(), g.alloc(), 0);
        },
        death_text("ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_PFN) == 0"));
    EXPECT_DEATH(
        {
            MmioGuest g("virtio-rng-device", 4096, "-global virtio-mmio.force-legacy=false");
            g.ready(yvirtio_get_features(g.d()) & ~YVIRTIO_F_BAD_FEATURE);
            g.d()->bus->virtqueue_setup(g.d(), g.alloc(), 0);
        },
        death_text("ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_READY) == 0"));
    /* Pending, but the time is already up before the first poll. */
    EXPECT_DEATH(
        {
            MmioGuest g("virtio-rng-device");
            g.ready(0);
            standin_virtio_config_changed(g.model());
            TestHostClock clock;
            clock.set_step(NANOSECONDS_PER_SECOND);
            yvirtio_wait_config_isr(g.d(), 0);
        },
        death_text(YVIRTIO_MSG_WAIT_EXPIRED));
    // The window lies in plain RAM, where no device answers with the magic value.
    EXPECT_DEATH(
        {
            InprocStandin standin("aarch64", "-m 64");
            YVirtioMMIODevice dev = {};
            yvirtio_mmio_init_device(&dev, standin.yts(), ARM_RAM + 0x1000, 4096);
        },
        death_text("magic == ('v' | 'i' << 8 | 'r' << 16 | 't' << 24)"));
    EXPECT_DEATH(
        {
            InprocStandin standin("aarch64", "-m 64");
            ytest_writel(standin.yts(), ARM_RAM + 0x1000, 0x74726976);
            ytest_writel(standin.yts(), ARM_RAM + 0x1004, 3);
            YVirtioMMIODevice dev = {};
            yvirtio_mmio_init_device(&dev, standin.yts(), ARM_RAM + 0x1000, 4096);
        },
        death_text("dev->version == 1 || dev->version == 2"));
    // The expected text is a regular expression that spans the message and the assertion after it,
    // so it is not passed through death_text().
    EXPECT_DEATH(
        {
            MmioGuest g("virtio-rng-device");
            g.mmio()->obj.get_driver(g.mmio(), "pci-bus");
        },
        "pci-bus not present in virtio-mmio\n.*code should not be reached");
}

TEST(VirtioMmio, the_node_answers_its_device_and_starts_it)
{
    MmioGuest g("virtio-rng-device");
    EXPECT_EQ(g.mmio()->obj.get_driver(g.mmio(), "virtio-bus"), g.d());
    EXPECT_EQ(g.d()->device_type, VIRTIO_ID_RNG);
    g.standin().take_commands();
    // A second record for the same window, made so that the initialisation can be recorded by
    // itself. It is only initialised; the device is started through the first record.
    YVirtioMMIODevice again = {};
    yvirtio_mmio_init_device(&again, g.yts(), MMIO_BASE, 512);
    auto init = g.standin().take_commands();
    // The page size is the last thing written during initialisation, with the value the caller
    // gave.
    EXPECT_EQ(init.back(), writel(YVIRTIO_MMIO_GUEST_PAGE_SIZE, 512));
    // Leaves the status at 1, so that the 3 read at the end must come from start_hw.
    yvirtio_set_acknowledge(g.d());
    g.mmio()->obj.start_hw(&g.mmio()->obj);
    EXPECT_EQ(g.d()->bus->get_status(g.d()), 3);
}

} // namespace

} // namespace virtio_test
