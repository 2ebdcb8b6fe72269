/*
 * The stand-in's virtio models, driven in-process through their MMIO
 * registers by a small driver-side ring writer of the test's own, written
 * from the split-virtqueue layout: chains of direct and indirect
 * descriptors, index wrap-around, the event-index rules, the malformed
 * rings that must stop a queue (and nothing more), the legacy page-frame
 * layout, feature negotiation and reset.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "standin/hw/virtio.h"
#include "standin/machine.h"
#include "tests/support/standin-board.h"
#include "tests/support/virtio-mmio-rig.h"
#include "tests/support/virtio-vring.h"

namespace virtio_test {

namespace {

// Sixteen MiB is the bound that the malformed cases probe: a 4-byte buffer at RAM_SIZE - 2 has its
// last two bytes outside.
constexpr uint64_t RAM_SIZE = 16 << 20;
constexpr uint64_t MMIO_BASE = 0x0a003e00;


// The first two bits lie in the low feature word and bit 32 is the lowest bit of the high word,
// which is why start_v1 can write the low word alone.
constexpr uint64_t F_INDIRECT = 1ull << 28;
constexpr uint64_t F_EVENT_IDX = 1ull << 29;
constexpr uint64_t F_VERSION_1 = 1ull << 32;

using Desc = TestVringBuf;

/* An entropy device on an MMIO transport and the driver's side of its one queue. */
class Rig : public TestVirtioMmio {
public:
    // The machine is created in the base initialiser because the base needs it before any member
    // exists; m_ then takes the pointer back from the base.
    explicit Rig(unsigned version, uint16_t num = 8)
        : TestVirtioMmio(standin_machine_new(STANDIN_MACHINE_NONE, RAM_SIZE), MMIO_BASE),
          m_(TestVirtioMmio::m()), num_(num)
    {
        // The object comes before the device because the device is handed it at creation. Its
        // output level 0 is the interrupt line that irq() reads.
        obj_ = standin_object_add(m_, "/machine/virtio-mmio", 0, 1);
        dev_ = standin_virtio_mmio_new(m_, obj_, MMIO_BASE, &standin_virtio_rng_kind, version);
    }
    // Only the machine is freed here; obj_ and dev_ get no release of their own. A copied Rig
    // would free the same machine twice, so copying is deleted.
    ~Rig() { standin_machine_free(m_); }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    StandinVirtioDevice *dev() const { return dev_; }
    bool irq() const { return obj_->out.levels[0]; }

    // The result is the status after the attempt: 0xb (1, 2 and FEATURES_OK 8) when the device
    // accepts the set, 3 when it refuses and FEATURES_OK does not stick.
    uint32_t negotiate(uint64_t f)
    {
        features_ = f;
        return TestVirtioMmio::negotiate(f);
    }

    /* Version 2: rings at fixed places, then QueueReady and DRIVER_OK. */
    void start_v2(uint64_t f)
    {
        // A failed ASSERT returns from this helper only, so the queue stays unconfigured while the
        // calling test carries on.
        ASSERT_EQ(negotiate(f), 0xbu);
        // The three areas are 0x1000 apart. The largest queue here has 16 descriptors of 16 bytes,
        // 0x100 in all, so they cannot overlap.
        ring_ = TestVring(m_, 0x10000, 0x11000, 0x12000, num_);
        // MalformedRings starts the same rig a second time, and indices left over from the first
        // run would be taken for new work by the freshly reset queue.
        ring_.clear();
        // The queue registers act on the selected queue, so the selection comes before all of
        // them.
        set_reg(VMMIO_R_QUEUE_SEL, 0);
        set_reg(VMMIO_R_QUEUE_NUM, num_);
        set_reg(VMMIO_R_QUEUE_DESC, ring_.desc());
        // The high halves are written as zero because each ring address fits in 32 bits.
        set_reg(VMMIO_R_QUEUE_DESC + 4, 0);
        set_reg(VMMIO_R_QUEUE_DRIVER, ring_.avail());
        set_reg(VMMIO_R_QUEUE_DRIVER + 4, 0);
        set_reg(VMMIO_R_QUEUE_DEVICE, ring_.used());
        set_reg(VMMIO_R_QUEUE_DEVICE + 4, 0);
        // Ready is set after the size and the addresses, since from then on the device may use
        // them.
        set_reg(VMMIO_R_QUEUE_READY, 1);
        // 0xf adds DRIVER_OK (4) to the 0xb that negotiation left.
        set_reg(VMMIO_R_STATUS, 0xf);
    }

    /* Version 1: the legacy page-frame layout, page and alignment as given. */
    void start_v1(uint32_t page_size, uint32_t align, uint32_t pfn)
    {
        // The legacy layout has no VERSION_1 to accept, so the features are fixed here. The rings
        // are not cleared, which holds because each caller starts a new rig once.
        features_ = F_INDIRECT | F_EVENT_IDX;
        set_reg(VMMIO_R_STATUS, 0);
        set_reg(VMMIO_R_STATUS, 3);
        set_reg(VMMIO_R_DRIVER_FEATURES_SEL, 0);
        set_reg(VMMIO_R_DRIVER_FEATURES, (uint32_t)features_);
        // The page size has to be known before the page frame is written, since the ring address
        // is their product.
        set_reg(VMMIO_R_GUEST_PAGE_SIZE, page_size);
        set_reg(VMMIO_R_QUEUE_SEL, 0);
        set_reg(VMMIO_R_QUEUE_NUM, num_);
        set_reg(VMMIO_R_QUEUE_ALIGN, align);
        set_reg(VMMIO_R_QUEUE_PFN, pfn);
        // With 8 entries, a page size and alignment of 4096 and frame 0x10, the table is at
        // 0x10000, the available ring at 0x10080 and its end at 0x10096, which rounds up to a used
        // ring at 0x11000. The 6 extra bytes are the flags, the index and used_event.
        uint64_t desc = (uint64_t)pfn * page_size;
        uint64_t avail = desc + 16ull * num_;
        uint64_t avail_end = avail + 6 + 2ull * num_;
        ring_ = TestVring(m_, desc, avail, (avail_end + align - 1) / align * align, num_);
        // 7 is ACKNOWLEDGE, DRIVER and DRIVER_OK. The legacy sequence has no FEATURES_OK step.
        set_reg(VMMIO_R_STATUS, 7);
    }

    TestVring &ring() { return ring_; }
    // The table can be any guest address, so the same call fills the queue's own table and
    // indirect ones. In flags, 1 is NEXT, 2 is WRITE and 4 is INDIRECT.
    void write_desc(uint64_t table, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags,
                    uint16_t next)
    {
        ring_.write_desc(table, i, addr, len, flags, next);
    }
    // The chain is also published, so a test only has to notify afterwards. The returned head is
    // the id the device must put in the used ring, and first chooses which descriptor that is.
    uint16_t add_chain(const std::vector<Desc> &bufs, uint16_t first = 0)
    {
        return ring_.add_chain(bufs, first);
    }
    uint16_t add_indirect(uint64_t table, const std::vector<Desc> &bufs, uint16_t first = 0)
    {
        return ring_.add_indirect(table, bufs, first);
    }
    // Used directly by the cases that write descriptors by hand, including heads that no valid
    // chain could have.
    uint16_t publish(uint16_t head) { return ring_.publish(head); }
    void set_avail_idx(uint16_t idx) { ring_.set_avail_idx(idx); }
    void set_used_event(uint16_t v) { ring_.set_used_event(v); }
    void set_avail_flags(uint16_t v) { ring_.set_avail_flags(v); }
    uint16_t avail_event() { return ring_.avail_event(); }
    uint16_t used_idx() { return ring_.used_idx(); }
    // The pair is the head id and the number of bytes the device wrote.
    std::pair<uint32_t, uint32_t> used_elem(uint16_t idx) { return ring_.used_elem(idx); }
    // The value written is the queue number. The device does its work inside this register write,
    // so the tests read the used ring straight after it without waiting.
    void notify() { set_reg(VMMIO_R_QUEUE_NOTIFY, 0); }
    uint64_t desc() const { return ring_.desc(); }
    uint64_t used() const { return ring_.used(); }

private:
    StandinMachine *m_;
    StandinObject *obj_;
    StandinVirtioDevice *dev_;
    uint16_t num_;
    uint64_t features_ = 0;
    TestVring ring_;
};

bool nonzero(StandinMachine *m, uint64_t addr, size_t len)
{
    std::vector<uint8_t> buf(len);
    standin_mem_rw(m, addr, buf.data(), len, false);
    for (uint8_t b : buf) {
        if (b) {
            return true;
        }
    }
    return false;
}

constexpr uint64_t MODERN = F_VERSION_1 | F_INDIRECT | F_EVENT_IDX;
constexpr uint64_t BUF = 0x20000;

TEST(VirtioMmio, Identification)
{
    for (unsigned version : {1u, 2u}) {
        Rig rig(version);
        EXPECT_EQ(rig.reg(VMMIO_R_MAGIC), 0x74726976u);
        EXPECT_EQ(rig.reg(VMMIO_R_VERSION), version);
        EXPECT_EQ(rig.reg(VMMIO_R_DEVICE_ID), 4u);
        uint64_t f = rig.features();
        EXPECT_EQ(f & (F_INDIRECT | F_EVENT_IDX), F_INDIRECT | F_EVENT_IDX);
        // Bit 32 is turned into a bool before the comparison: VERSION_1 must be offered by version
        // 2 and withheld by version 1.
        EXPECT_EQ(!!(f & F_VERSION_1), version == 2) << version;
        EXPECT_EQ(rig.reg(VMMIO_R_QUEUE_NUM_MAX), 256u);
    }
    /* An empty slot still answers its magic and version. */
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, RAM_SIZE);
    StandinObject *obj = standin_object_add(m, "/machine/virtio-mmio", 0, 1);
    // With no device kind there is nothing to return, yet the registers are mapped all the same. A
    // device id of 0 tells the driver the slot is empty.
    EXPECT_EQ(standin_virtio_mmio_new(m, obj, MMIO_BASE, nullptr, 2), nullptr);
    EXPECT_EQ(standin_mem_read(m, MMIO_BASE + VMMIO_R_MAGIC, 4), 0x74726976u);
    EXPECT_EQ(standin_mem_read(m, MMIO_BASE + VMMIO_R_VERSION, 4), 2u);
    EXPECT_EQ(standin_mem_read(m, MMIO_BASE + VMMIO_R_DEVICE_ID, 4), 0u);
    standin_machine_free(m);
}

TEST(VirtioMmio, EntropyFillsBufferOverVersion2)
{
    Rig rig(2);
    rig.start_v2(MODERN);
    ASSERT_EQ(rig.reg(VMMIO_R_QUEUE_READY), 1u);
    // Checked beforehand, because a buffer that already held data would let the later check pass
    // without the device writing.
    EXPECT_FALSE(nonzero(rig.m(), BUF, 64));
    uint16_t head = rig.add_chain({{BUF, 64, true}});
    rig.notify();
    ASSERT_EQ(rig.used_idx(), 1);
    EXPECT_EQ(rig.used_elem(0), std::make_pair((uint32_t)head, 64u));
    EXPECT_TRUE(nonzero(rig.m(), BUF, 64));
    EXPECT_TRUE(rig.irq());
    // Bit 0 reports a used buffer. Acknowledging it must also lower the line, as the next check
    // shows.
    EXPECT_EQ(rig.reg(VMMIO_R_INTERRUPT_STATUS), 1u);
    rig.ack();
    EXPECT_FALSE(rig.irq());
    EXPECT_EQ(rig.dev()->vqs[0].notifications, 1u);
    /* The page-frame register does not exist in this version. */
    rig.set_reg(VMMIO_R_QUEUE_PFN, 0x55);
    EXPECT_EQ(rig.reg(VMMIO_R_QUEUE_PFN), 0u);
}

/* Direct chains of 1 to 3 descriptors and indirect tables of 1 to 16 entries. */
TEST(VirtioRing, ChainsAndIndirectTables)
{
    // Sixteen entries let the longest indirect table below match the queue size exactly.
    Rig rig(2, 16);
    rig.start_v2(MODERN);
    // Carried across both loops, because the used index counts completions over the life of the
    // queue: 3 direct chains and 16 indirect ones take it to 19.
    uint16_t expect_used = 0;
    for (unsigned n = 1; n <= 3; n++) {
        std::vector<Desc> bufs;
        uint32_t total = 0;
        for (unsigned i = 0; i < n; i++) {
            bufs.push_back({BUF + 0x100 * i, 8 * (i + 1), true});
            total += 8 * (i + 1);
        }
        /* A readable descriptor first in the longest chain: it is read, not written. */
        if (n == 3) {
            // The readable descriptor has to be the first, as one after a writable descriptor is
            // malformed. The three lengths 8, 16 and 24 make 48, and the used length drops to 40.
            bufs[0].write = false;
            total -= 8;
        }
        // Starting at descriptor 5 keeps the reported id from matching a default of 0.
        uint16_t head = rig.add_chain(bufs, 5);
        rig.notify();
        ASSERT_EQ(rig.used_idx(), ++expect_used) << n;
        EXPECT_EQ(rig.used_elem(expect_used - 1), std::make_pair((uint32_t)head, total)) << n;
    }
    for (unsigned n = 1; n <= 16; n++) {
        std::vector<Desc> bufs;
        for (unsigned i = 0; i < n; i++) {
            bufs.push_back({BUF + 0x40 * i, 16, true});
        }
        // Only one descriptor of the queue is used, and n % 16 moves it through 1 to 15 and then
        // 0. The table at 0x30000 can be rewritten each round because the previous notify has
        // finished with it.
        uint16_t head = rig.add_indirect(0x30000, bufs, n % 16);
        rig.notify();
        ASSERT_EQ(rig.used_idx(), ++expect_used) << n;
        EXPECT_EQ(rig.used_elem(expect_used - 1), std::make_pair((uint32_t)head, 16 * n)) << n;
    }
}

TEST(VirtioRing, IndicesWrapAt65536)
{
    Rig rig(2, 4);
    rig.start_v2(MODERN);
    // The device's position and the driver's available index must start at the same value; a gap
    // larger than the queue size of 4 would break the queue.
    standin_virtq_set_start_index(rig.dev(), 0, 65534);
    rig.set_avail_idx(65534);
    rig.set_used_event(65533);
    for (uint16_t i = 0; i < 5; i++) {
        rig.add_chain({{BUF, 4, true}}, i % 4);
        rig.notify();
        // The sum is an int and is cut to 16 bits on assignment, so the rounds expect 65535, 0, 1,
        // 2 and 3.
        uint16_t idx = 65534 + i + 1;
        ASSERT_EQ(rig.used_idx(), idx);
        // When idx is 0, idx - 1 is -1, which becomes 65535 as the uint16_t argument and so names
        // the entry written just before the wrap.
        EXPECT_EQ(rig.used_elem(idx - 1).first, i % 4u);
        // The device asks to be notified at the next available index it has not consumed, and that
        // value wraps too.
        EXPECT_EQ(rig.avail_event(), idx);
    }
    EXPECT_EQ(rig.used_idx(), 3);
    EXPECT_FALSE(rig.dev()->vqs[0].broken);
}

TEST(VirtioRing, EventIndexSuppressesInterrupt)
{
    Rig rig(2);
    rig.start_v2(MODERN);
    /* Ask for an interrupt only once used passes 5. */
    rig.set_used_event(5);
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    EXPECT_EQ(rig.used_idx(), 1);
    EXPECT_FALSE(rig.irq());
    // avail_event moves on even when the interrupt is held back; the two directions are
    // independent.
    EXPECT_EQ(rig.avail_event(), 1);
    // Used goes from 1 to 2 next. The event 1 lies in that step, so the interrupt is due, whereas
    // 5 lay outside the step from 0 to 1.
    rig.set_used_event(1);
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    EXPECT_EQ(rig.used_idx(), 2);
    EXPECT_TRUE(rig.irq());
    EXPECT_EQ(rig.avail_event(), 2);
}

TEST(VirtioRing, NoInterruptFlagWithoutEventIndex)
{
    Rig rig(2);
    rig.start_v2(F_VERSION_1);
    // Flag 1 in the available ring asks for no interrupts. It counts here because the event index
    // was not negotiated.
    rig.set_avail_flags(1);
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    EXPECT_EQ(rig.used_idx(), 1);
    EXPECT_FALSE(rig.irq());
    // Clearing the flag raises nothing for the completion already made; the interrupt has to come
    // from the next chain.
    rig.set_avail_flags(0);
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    EXPECT_TRUE(rig.irq());
    /* Without the feature the device leaves avail_event alone. */
    EXPECT_EQ(rig.avail_event(), 0);
    // The first two bytes of the used ring are its flags, where 1 tells the driver that it need
    // not notify. They stay 0 until the switch below is set.
    EXPECT_EQ(standin_mem_read(rig.m(), rig.used(), 2), 0u);
    rig.dev()->no_notify_switch = true;
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    EXPECT_EQ(standin_mem_read(rig.m(), rig.used(), 2), 1u);
}

/* Malformed rings stop the queue with NEEDS_RESET and a reason; nothing else happens. */
TEST(VirtioRing, MalformedRings)
{
    struct Case {
        const char *name;
        uint64_t features;
        // A plain function pointer, so the builders capture nothing and work only through the rig,
        // which is already started when they run.
        void (*build)(Rig &rig);
        const char *reason;
    };
    static const Case cases[] = {
        {"loop", MODERN,
         [](Rig &r) {
             // Descriptors 0 and 1 point at each other. Walking them never ends by itself, so the
             // limit of 8 descriptors is what stops it.
             r.write_desc(r.desc(), 0, BUF, 4, 1 | 2, 1);
             r.write_desc(r.desc(), 1, BUF, 4, 1 | 2, 0);
             r.publish(0);
         },
         "chain longer than the queue size"},
        {"next past size", MODERN,
         [](Rig &r) {
             // Valid indices are 0 to 7, so 8 is the first one outside.
             r.write_desc(r.desc(), 0, BUF, 4, 1 | 2, 8);
             r.publish(0);
         },
         "next index past the queue size"},
        {"head past size", MODERN, [](Rig &r) { r.publish(8); },
         "head index past the queue size"},
        {"indirect with next", MODERN,
         [](Rig &r) {
             // The table itself is well formed, which leaves the NEXT flag on the outer descriptor
             // as the only fault.
             r.write_desc(0x30000, 0, BUF, 4, 2, 0);
             r.write_desc(r.desc(), 0, 0x30000, 16, 4 | 1, 1);
             r.publish(0);
         },
         "indirect descriptor also flagged NEXT"},
        {"nested indirect", MODERN,
         [](Rig &r) {
             r.write_desc(0x30000, 0, 0x31000, 16, 4, 0);
             r.write_desc(r.desc(), 0, 0x30000, 16, 4, 0);
             r.publish(0);
         },
         "indirect table inside an indirect table"},
        {"indirect length zero", MODERN,
         [](Rig &r) {
             r.write_desc(r.desc(), 0, 0x30000, 0, 4, 0);
             r.publish(0);
         },
         "indirect table length not a non-zero multiple of 16"},
        {"indirect length 24", MODERN,
         [](Rig &r) {
             // 24 bytes is one and a half descriptors; the case before it covers the empty table.
             r.write_desc(r.desc(), 0, 0x30000, 24, 4, 0);
             r.publish(0);
         },
         "indirect table length not a non-zero multiple of 16"},
        {"indirect without feature", F_VERSION_1,
         [](Rig &r) {
             r.write_desc(0x30000, 0, BUF, 4, 2, 0);
             r.write_desc(r.desc(), 0, 0x30000, 16, 4, 0);
             r.publish(0);
         },
         "indirect descriptor without the feature"},
        {"readable after writable", MODERN,
         [](Rig &r) {
             r.add_chain({{BUF, 4, true}, {BUF + 8, 4, false}});
         },
         "readable descriptor after a writable one"},
        {"address past RAM", MODERN,
         [](Rig &r) {
             r.add_chain({{RAM_SIZE - 2, 4, true}});
         },
         "buffer outside guest RAM"},
        {"length past RAM", MODERN,
         [](Rig &r) {
             // The start is valid, but adding 16 MiB to it ends 0x20000 bytes past RAM.
             r.add_chain({{BUF, (uint32_t)RAM_SIZE, true}});
         },
         "buffer outside guest RAM"},
        {"huge address", MODERN,
         [](Rig &r) {
             // The address is 2^64 - 2, and adding 16 wraps round to 14. A range check that only
             // compared the sum with the RAM size would accept it.
             r.add_chain({{~0ull - 1, 16, true}});
         },
         "buffer outside guest RAM"},
        {"indirect table past RAM", MODERN,
         [](Rig &r) {
             // The first of the two entries is the last 16 bytes of RAM and the second lies
             // beyond, so the table's whole length has to be checked and not just its start.
             r.write_desc(r.desc(), 0, RAM_SIZE - 16, 32, 4, 0);
             r.publish(0);
         },
         "indirect table outside guest RAM"},
        {"avail index jump", MODERN, [](Rig &r) { r.set_avail_idx(9); },
         "available index moved by more than the queue size"},
    };
    for (const Case &c : cases) {
        Rig rig(2);
        rig.start_v2(c.features);
        c.build(rig);
        rig.notify();
        EXPECT_EQ(rig.used_idx(), 0) << c.name;
        EXPECT_TRUE(rig.dev()->vqs[0].broken) << c.name;
        EXPECT_EQ(rig.reg(VMMIO_R_STATUS) & 0x40, 0x40u) << c.name;
        // 2 is the configuration-change bit, which announces NEEDS_RESET (0x40). The used-buffer
        // bit stays clear because nothing was completed.
        EXPECT_EQ(rig.reg(VMMIO_R_INTERRUPT_STATUS), 2u) << c.name;
        ASSERT_NE(rig.dev()->broken_reason, nullptr) << c.name;
        EXPECT_STREQ(rig.dev()->broken_reason, c.reason) << c.name;
        /* A stopped queue stays stopped, even once the ring is mended. */
        rig.set_avail_idx(0);
        rig.add_chain({{BUF, 4, true}});
        rig.notify();
        EXPECT_EQ(rig.used_idx(), 0) << c.name;
        /* A reset brings it back. */
        rig.start_v2(c.features);
        // Exactly 0xf also shows that NEEDS_RESET is gone.
        EXPECT_EQ(rig.reg(VMMIO_R_STATUS), 0xfu) << c.name;
        rig.add_chain({{BUF, 4, true}});
        rig.notify();
        EXPECT_EQ(rig.used_idx(), 1) << c.name;
    }
}

TEST(VirtioRing, LegacyMalformedRingOnlyStopsQueue)
{
    Rig rig(1);
    rig.start_v1(4096, 4096, 0x10);
    rig.publish(8);
    rig.notify();
    // Legacy devices have no NEEDS_RESET status, so the driver sees neither a status bit nor an
    // interrupt, and the stop shows only in the model's own state.
    EXPECT_TRUE(rig.dev()->vqs[0].broken);
    EXPECT_EQ(rig.reg(VMMIO_R_STATUS) & 0x40, 0u);
    EXPECT_EQ(rig.reg(VMMIO_R_INTERRUPT_STATUS), 0u);
}

/* Version 1: the page frame reads back and the used ring follows QueueAlign. */
TEST(VirtioMmio, Version1PageFrame)
{
    for (uint32_t page : {512u, 4096u}) {
        Rig rig(1);
        // Frame 0x200 with 512-byte pages and frame 0x40 with 4096-byte pages name the same
        // address, 0x40000.
        uint32_t pfn = 0x40000 / page;
        rig.start_v1(page, page, pfn);
        EXPECT_EQ(rig.reg(VMMIO_R_QUEUE_PFN), pfn) << page;
        // A reference to the live queue, so the later checks of ready see what the register writes
        // changed.
        const StandinVirtq &vq = rig.dev()->vqs[0];
        EXPECT_EQ(vq.desc, 0x40000u) << page;
        // The used ring lands at 0x40200 for 512 and at 0x41000 for 4096.
        EXPECT_EQ(vq.used % page, 0u) << page;
        EXPECT_EQ(vq.used, rig.used()) << page;
        uint16_t head = rig.add_chain({{BUF, 64, true}});
        rig.notify();
        ASSERT_EQ(rig.used_idx(), 1) << page;
        EXPECT_EQ(rig.used_elem(0), std::make_pair((uint32_t)head, 64u)) << page;
        /* Version 2's registers are absent. */
        rig.set_reg(VMMIO_R_QUEUE_READY, 0);
        EXPECT_EQ(rig.reg(VMMIO_R_QUEUE_READY), 0u);
        EXPECT_TRUE(vq.ready);
        /* A page frame of 0 stops the queue. */
        rig.set_reg(VMMIO_R_QUEUE_PFN, 0);
        EXPECT_FALSE(vq.ready);
    }
}

TEST(VirtioMmio, FeaturesOkRefusedForUnofferedFeature)
{
    Rig rig(2);
    // Bit 40 is not offered, and one such bit makes the device refuse the whole set. The second
    // attempt shows that the refusal does not stick to the device.
    EXPECT_EQ(rig.negotiate(MODERN | 1ull << 40), 3u);
    EXPECT_EQ(rig.negotiate(MODERN), 0xbu);
}

TEST(VirtioMmio, ResetClearsEverything)
{
    Rig rig(2);
    rig.start_v2(MODERN);
    rig.add_chain({{BUF, 4, true}});
    rig.notify();
    // The interrupt must be pending before the reset, or the checks that it was cleared would
    // prove nothing.
    ASSERT_TRUE(rig.irq());
    rig.set_reg(VMMIO_R_STATUS, 0);
    EXPECT_EQ(rig.reg(VMMIO_R_STATUS), 0u);
    EXPECT_EQ(rig.reg(VMMIO_R_INTERRUPT_STATUS), 0u);
    EXPECT_FALSE(rig.irq());
    EXPECT_EQ(rig.dev()->guest_features, 0u);
    rig.set_reg(VMMIO_R_QUEUE_SEL, 0);
    EXPECT_EQ(rig.reg(VMMIO_R_QUEUE_READY), 0u);
    const StandinVirtq &vq = rig.dev()->vqs[0];
    // The OR is zero only if all three addresses are.
    EXPECT_EQ(vq.desc | vq.avail | vq.used, 0u);
    EXPECT_EQ(vq.last_avail, 0);
    EXPECT_EQ(vq.used_idx, 0);
}

} // namespace

namespace {

/* The virt boards' slot: where it sits, its version, and a device in it. */
TEST(VirtioMmio, BoardSlot)
{
    static const struct {
        const char *family;
        std::vector<const char *> args;
        uint64_t base;
        // A device_id of 0 means the slot is there but empty, which is also expected when the
        // entropy device sits on PCI instead.
        uint32_t version, device_id;
    } cases[] = {
        {"aarch64", {}, 0x0a003e00, 1, 0},
        {"aarch64", {"-device", "virtio-rng-device"}, 0x0a003e00, 1, 4},
        {"riscv64", {"-device", "virtio-balloon-device,id=b"}, 0x10008000, 1, 5},
        /* The Arm family's virt board is the AArch64 one, with its PCI host too. */
        {"arm", {"-M", "virt", "-device", "virtio-rng-device"}, 0x0a003e00, 1, 4},
        {"arm", {"-M", "virt", "-device", "virtio-rng-pci,addr=04.0"}, 0x0a003e00, 1, 0},
        {"aarch64",
         {"-chardev", "null,id=chr", "-device", "vhost-user-gpio-device,id=gpio0,chardev=chr",
          "-global", "virtio-mmio.force-legacy=false"},
         0x0a003e00,
         2,
         41},
    };
    for (const auto &c : cases) {
        // Each case builds a whole board from its command line, so the slot is reached through the
        // board's own wiring and not through a Rig.
        Board b(c.family, c.args);
        ASSERT_TRUE(b.ok()) << b.error();
        StandinMachine *m = b.machine();
        EXPECT_EQ(standin_mem_read(m, c.base + VMMIO_R_MAGIC, 4), 0x74726976u) << c.family;
        EXPECT_EQ(standin_mem_read(m, c.base + VMMIO_R_VERSION, 4), c.version) << c.family;
        EXPECT_EQ(standin_mem_read(m, c.base + VMMIO_R_DEVICE_ID, 4), c.device_id) << c.family;
    }
    /* The Arm family's SoC boards have no slot. */
    Board soc("arm", {"-M", "raspi2b", "-device", "virtio-rng-device"});
    EXPECT_EQ(soc.error(), "the machine has no virtio-mmio transport");
    Board two("aarch64", {"-device", "virtio-rng-device", "-device", "virtio-rng-device"});
    EXPECT_EQ(two.error(), "the machine's virtio-mmio transport already holds a device");
    Board pc("x86_64", {"-device", "virtio-rng-device"});
    EXPECT_EQ(pc.error(), "the machine has no virtio-mmio transport");
    // The transport's force-legacy property is accepted above; an unknown one must make the board
    // fail.
    Board global("aarch64", {"-global", "virtio-mmio.other=1"});
    EXPECT_FALSE(global.ok());
}

} // namespace

} // namespace virtio_test
