/*
 * The stand-in's virtio network device, driven in-process with the test's
 * own ring writer: frames looped back by the "hs0" loopback back-end
 * behind a header of the negotiated length, frames that wait for a
 * receive buffer and those dropped (too many waiting, too big for the
 * buffer), the queue count with and without multiple queue pairs, the
 * control queue, the link-status trigger, the socket back-end, and the
 * options the device and "-netdev" refuse.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "standin/hw/virtio.h"
#include "tests/support/socket-pair.h"
#include "tests/support/string-printf.h"
#include "tests/support/virtio-mmio-rig.h"
#include "tests/support/virtio-pci-rig.h"

namespace virtio_net_test {

namespace {

constexpr uint64_t F_MAC = 1ull << 5, F_MRG_RXBUF = 1ull << 15, F_STATUS = 1ull << 16,
                   F_CTRL_VQ = 1ull << 17, F_MQ = 1ull << 22;
constexpr uint64_t F_INDIRECT = 1ull << 28, F_EVENT_IDX = 1ull << 29, F_VERSION_1 = 1ull << 32;
constexpr uint64_t MODERN = F_VERSION_1 | F_INDIRECT | F_EVENT_IDX;
constexpr uint16_t QUEUE_NUM = 16;

std::vector<uint8_t> frame_of(size_t len, uint8_t seed)
{
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) {
        f[i] = (uint8_t)(seed * 31 + i);
    }
    return f;
}

/* The driver's side of a network device's queues, over any transport. */
class NetDriver {
public:
    NetDriver(StandinMachine *m, std::function<void(uint16_t)> notify, size_t hdr_len,
              uint64_t buffers)
        : m_(m), notify_(std::move(notify)), hdr_len_(hdr_len), next_buf_(buffers)
    {
    }
    void add_queue(TestVring ring) { rings_.push_back(ring); }
    TestVring &ring(uint16_t q) { return rings_[q]; }

    /* Posts a receive buffer of len bytes on queue q, without notifying. */
    uint64_t post(uint16_t q, uint32_t len)
    {
        uint64_t at = take(len);
        uint16_t head = ring(q).avail_idx() % QUEUE_NUM;
        ring(q).add_chain({{at, len, true}}, head);
        posted_[q].push_back(at);
        return at;
    }
    /* Sends a frame on queue q: the header and the frame in two descriptors. */
    void send(uint16_t q, const std::vector<uint8_t> &frame)
    {
        uint64_t hdr = take(hdr_len_), data = take(frame.size());
        standin_mem_fill(m_, hdr, 0, hdr_len_);
        standin_mem_rw(m_, data, (void *)frame.data(), frame.size(), true);
        uint16_t first = (ring(q).avail_idx() * 2) % QUEUE_NUM;
        ring(q).add_chain(
            {{hdr, (uint32_t)hdr_len_, false}, {data, (uint32_t)frame.size(), false}}, first);
        notify_(q);
    }
    /* The n-th completion of receive queue q: header and frame. */
    bool received(uint16_t q, uint16_t n, std::vector<uint8_t> *hdr,
                  std::vector<uint8_t> *frame)
    {
        if (ring(q).used_idx() <= n) {
            return false;
        }
        auto [head, len] = ring(q).used_elem(n);
        uint64_t at = posted_[q][n];
        EXPECT_EQ(head, n % QUEUE_NUM);
        hdr->resize(hdr_len_);
        standin_mem_rw(m_, at, hdr->data(), hdr_len_, false);
        frame->resize(len - hdr_len_);
        standin_mem_rw(m_, at + hdr_len_, frame->data(), frame->size(), false);
        return true;
    }
    /* A control command (class, command, data) and its acknowledgement. */
    uint8_t control(uint16_t q, std::vector<uint8_t> cmd)
    {
        uint64_t at = take(cmd.size()), ack = take(1);
        standin_mem_rw(m_, at, cmd.data(), cmd.size(), true);
        standin_mem_fill(m_, ack, 0xee, 1);
        uint16_t first = (ring(q).avail_idx() * 2) % QUEUE_NUM;
        ring(q).add_chain({{at, (uint32_t)cmd.size(), false}, {ack, 1, true}}, first);
        notify_(q);
        return standin_mem_read(m_, ack, 1);
    }

private:
    uint64_t take(size_t len)
    {
        uint64_t at = next_buf_;
        next_buf_ += (len + 63) / 64 * 64;
        return at;
    }

    StandinMachine *m_;
    std::function<void(uint16_t)> notify_;
    size_t hdr_len_;
    uint64_t next_buf_;
    std::vector<TestVring> rings_;
    std::map<uint16_t, std::vector<uint64_t>> posted_;
};

/* A network device on the AArch64 board's MMIO slot (version 2), its three queues running. */
class MmioNet {
public:
    explicit MmioNet(std::vector<const char *> args = {"-netdev", "loopback,id=hs0"},
                     const char *device = "virtio-net-device,netdev=hs0")
        : rig_("aarch64", with_v2(args), device),
          net_(
              rig_.m(), [this](uint16_t q) { rig_.notify(q); }, 12, 0)
    {
        if (!rig_.ok()) {
            return;
        }
        net_ = NetDriver(
            rig_.m(), [this](uint16_t q) { rig_.notify(q); }, 12, rig_.buffers());
        EXPECT_EQ(rig_.negotiate(MODERN | F_STATUS | F_CTRL_VQ), 0xbu);
        for (uint16_t q = 0; q < 3; q++) {
            net_.add_queue(rig_.start_queue(q, QUEUE_NUM));
        }
        rig_.driver_ok();
    }
    MmioRig &rig() { return rig_; }
    NetDriver &net() { return net_; }
    StandinVirtioNetStats stats() { return standin_virtio_net_stats(rig_.dev()); }

private:
    static std::vector<const char *> with_v2(std::vector<const char *> args)
    {
        args.insert(args.begin(), {"-global", "virtio-mmio.force-legacy=false"});
        return args;
    }
    MmioRig rig_;
    NetDriver net_;
};

TEST(VirtioNet, LoopbackReturnsTheFrameBehindAZeroedHeader)
{
    MmioNet n;
    ASSERT_TRUE(n.rig().ok()) << n.rig().error();
    EXPECT_EQ(n.rig().reg(VMMIO_R_DEVICE_ID), 1u);
    uint64_t f = n.rig().features();
    EXPECT_EQ(f & (F_MAC | F_MRG_RXBUF | F_STATUS | F_CTRL_VQ | F_MQ),
              F_MAC | F_MRG_RXBUF | F_STATUS | F_CTRL_VQ);
    /* The stand-in's own MAC address and the link up. */
    EXPECT_EQ(n.rig().config(0, 4), 0x564f5902u);
    EXPECT_EQ(n.rig().config(4, 2), 0x0141u);
    EXPECT_EQ(n.rig().config(6, 2), 1u);

    n.net().post(0, 2048);
    n.rig().notify(0);
    std::vector<uint8_t> sent = frame_of(60, 1);
    n.net().send(1, sent);
    EXPECT_EQ(n.net().ring(1).used_idx(), 1);
    EXPECT_EQ(n.net().ring(1).used_elem(0).second, 0u);
    std::vector<uint8_t> hdr, frame;
    ASSERT_TRUE(n.net().received(0, 0, &hdr, &frame));
    EXPECT_EQ(n.net().ring(0).used_elem(0).second, 12u + 60u);
    /* Zeroed but for num_buffers, which is 1: one buffer per frame. */
    EXPECT_EQ(hdr, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(frame, sent);
    EXPECT_TRUE(n.rig().irq());
}

/* Frames wait for a receive buffer up to a bound; beyond it they are dropped and counted. */
TEST(VirtioNet, FramesWaitForBuffersThenDrop)
{
    MmioNet n;
    ASSERT_TRUE(n.rig().ok()) << n.rig().error();
    std::vector<uint8_t> first = frame_of(100, 2), second = frame_of(1514, 3);
    n.net().send(1, first);
    n.net().send(1, second);
    EXPECT_EQ(n.net().ring(0).used_idx(), 0);
    n.net().post(0, 2048);
    n.net().post(0, 2048);
    n.rig().notify(0);
    std::vector<uint8_t> hdr, frame;
    ASSERT_TRUE(n.net().received(0, 0, &hdr, &frame));
    EXPECT_EQ(frame, first);
    ASSERT_TRUE(n.net().received(0, 1, &hdr, &frame));
    EXPECT_EQ(frame, second);
    EXPECT_EQ(n.stats().dropped_waiting, 0u);

    /* 64 KiB of waiting frames hold 42 of 1514 bytes; the rest are dropped. */
    for (int i = 0; i < 50; i++) {
        n.net().send(1, frame_of(1514, i));
    }
    EXPECT_EQ(n.stats().dropped_waiting, 50u - 65536 / (1514 + 4));
}

/* A frame larger than the posted buffer is dropped; the buffer takes the next frame. */
TEST(VirtioNet, FrameTooBigForTheBufferIsDropped)
{
    MmioNet n;
    ASSERT_TRUE(n.rig().ok()) << n.rig().error();
    n.net().post(0, 12 + 64);
    n.rig().notify(0);
    n.net().send(1, frame_of(65, 4));
    EXPECT_EQ(n.stats().dropped_too_big, 1u);
    EXPECT_EQ(n.net().ring(0).used_idx(), 0);
    std::vector<uint8_t> small = frame_of(64, 5);
    n.net().send(1, small);
    std::vector<uint8_t> hdr, frame;
    ASSERT_TRUE(n.net().received(0, 0, &hdr, &frame));
    EXPECT_EQ(frame, small);
}

/* The link status in the configuration, changed with a configuration-change interrupt. */
TEST(VirtioNet, LinkTrigger)
{
    MmioNet n;
    ASSERT_TRUE(n.rig().ok()) << n.rig().error();
    EXPECT_FALSE(n.rig().irq());
    standin_virtio_net_set_link(n.rig().dev(), false);
    EXPECT_EQ(n.rig().config(6, 2), 0u);
    EXPECT_TRUE(n.rig().irq());
    EXPECT_EQ(n.rig().isr(), 2u);
    n.rig().ack();
    standin_virtio_net_set_link(n.rig().dev(), true);
    EXPECT_EQ(n.rig().config(6, 2), 1u);
}

/* The socket back-end: frames to the peer with their length, the peer's on the first pair. */
TEST(VirtioNet, SocketBackEnd)
{
    UnixSocketPair sp;
    std::string netdev = string_printf("socket,id=hs0,fd=%d", sp.fd[1]);
    MmioNet n({"-netdev", netdev.c_str()});
    ASSERT_TRUE(n.rig().ok()) << n.rig().error();
    sp.release(1);
    std::vector<uint8_t> sent = frame_of(60, 6);
    n.net().send(1, sent);
    uint8_t got[4 + 60];
    ASSERT_EQ(read(sp.fd[0], got, sizeof(got)), (ssize_t)sizeof(got));
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), (std::vector<uint8_t>{0, 0, 0, 60}));
    EXPECT_EQ(std::vector<uint8_t>(got + 4, got + sizeof(got)), sent);

    std::vector<uint8_t> in = frame_of(70, 7);
    uint8_t len[4] = {0, 0, 0, 70};
    ASSERT_EQ(write(sp.fd[0], len, 4), 4);
    ASSERT_EQ(write(sp.fd[0], in.data(), in.size()), 70);
    /* The frame waits in the back-end until a buffer is posted. */
    standin_clock_advance_to(n.rig().m(), 1000);
    EXPECT_EQ(n.net().ring(0).used_idx(), 0);
    n.net().post(0, 2048);
    n.rig().notify(0);
    std::vector<uint8_t> hdr, frame;
    ASSERT_TRUE(n.net().received(0, 0, &hdr, &frame));
    EXPECT_EQ(frame, in);
}

/* Legacy I/O BAR set-up of queue q in the page-frame layout (alignment 4096). */
TestVring legacy_queue(PciRig &rig, uint16_t q)
{
    rig.set_io(0x0e, q, 2);
    uint16_t num = rig.io(0x0c, 2);
    uint64_t base = 0x200000 + 0x10000ull * q;
    uint64_t avail = base + 16ull * num;
    uint64_t used = (avail + 6 + 2ull * num + 4095) / 4096 * 4096;
    TestVring ring(rig.m(), base, avail, used, num);
    ring.clear();
    rig.set_io(0x08, base / 4096, 4);
    return ring;
}

/* The header is 10 bytes only on a legacy device without mergeable buffers. */
TEST(VirtioNet, HeaderLengthFollowsNegotiation)
{
    static const struct {
        const char *mode;
        uint64_t features;
        size_t hdr_len;
    } cases[] = {
        {"modern", MODERN | F_CTRL_VQ, 12},
        {"legacy", F_CTRL_VQ, 10},
        {"legacy", F_CTRL_VQ | F_MRG_RXBUF, 12},
    };
    for (const auto &c : cases) {
        std::string device = std::string("virtio-net-pci,netdev=hs0,virtio-mode=") + c.mode;
        PciRig rig(device, "x86_64", {"-netdev", "loopback,id=hs0"});
        ASSERT_TRUE(rig.ok()) << rig.error();
        rig.map();
        bool modern = c.features & F_VERSION_1;
        std::vector<TestVring> rings;
        if (modern) {
            ASSERT_EQ(rig.negotiate(c.features), 0xb);
            rings = {rig.start_queue(0, QUEUE_NUM, 0xffff),
                     rig.start_queue(1, QUEUE_NUM, 0xffff)};
        } else {
            rig.set_io(0x12, 3, 1);
            rig.set_io(0x04, (uint32_t)c.features, 4);
            rings = {legacy_queue(rig, 0), legacy_queue(rig, 1)};
            rig.set_io(0x12, 7, 1);
        }
        auto notify = [&](uint16_t q) {
            if (modern) {
                rig.notify(q);
            } else {
                rig.set_io(0x10, q, 2);
            }
        };
        uint16_t num = rings[0].num();
        NetDriver net(rig.m(), notify, c.hdr_len, 0x400000);
        for (TestVring &r : rings) {
            net.add_queue(TestVring(rig.m(), r.desc(), r.avail(), r.used(), num));
        }
        /* Buffers and chains of the driver stay within the first QUEUE_NUM entries. */
        net.post(0, 2048);
        notify(0);
        std::vector<uint8_t> sent = frame_of(60, 8);
        net.send(1, sent);
        std::vector<uint8_t> hdr, frame;
        ASSERT_TRUE(net.received(0, 0, &hdr, &frame)) << c.mode << " " << c.hdr_len;
        EXPECT_EQ(net.ring(0).used_elem(0).second, c.hdr_len + 60) << c.mode;
        EXPECT_EQ(frame, sent) << c.mode << " " << c.hdr_len;
    }
}

/* With MQ and 4 pairs: 9 queues, pair-wise loopback, and the control queue's answers. */
TEST(VirtioNet, MultipleQueuePairsAndControlQueue)
{
    PciRig rig("virtio-net-pci,netdev=hs0,queue-pairs=4", "x86_64",
               {"-netdev", "loopback,id=hs0"});
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    ASSERT_EQ(rig.negotiate(MODERN | F_CTRL_VQ | F_MQ), 0xb);
    EXPECT_EQ(rig.common(C_NUMQ, 2), 9u);
    VirtioCap device = rig.find_cap(4);
    EXPECT_EQ(standin_mem_read(rig.m(), MODERN_BASE + device.region_offset + 8, 2), 4u);
    NetDriver net(
        rig.m(), [&](uint16_t q) { rig.notify(q); }, 12, 0x400000);
    for (uint16_t q = 0; q < 9; q++) {
        net.add_queue(rig.start_queue(q, QUEUE_NUM, 0xffff));
    }
    EXPECT_EQ(net.control(8, {4, 0, 4, 0}), 0);
    EXPECT_EQ(standin_virtio_net_stats(rig.dev()).active_pairs, 4);
    EXPECT_EQ(net.control(8, {4, 0, 5, 0}), 1);
    EXPECT_EQ(net.control(8, {4, 0, 0, 0}), 1);
    EXPECT_EQ(net.control(8, {0, 0, 1}), 1);
    EXPECT_EQ(standin_virtio_net_stats(rig.dev()).active_pairs, 4);

    /* A frame sent on pair 2 comes back on pair 2 only. */
    net.post(0, 2048);
    net.post(4, 2048);
    rig.notify(0);
    rig.notify(4);
    std::vector<uint8_t> sent = frame_of(80, 9);
    net.send(5, sent);
    std::vector<uint8_t> hdr, frame;
    EXPECT_EQ(net.ring(0).used_idx(), 0);
    ASSERT_TRUE(net.received(4, 0, &hdr, &frame));
    EXPECT_EQ(frame, sent);

    /* Without MQ: three queues, and the pair setting is refused. */
    PciRig single("virtio-net-pci,netdev=hs0", "x86_64", {"-netdev", "loopback,id=hs0"});
    ASSERT_TRUE(single.ok()) << single.error();
    single.map();
    EXPECT_EQ(single.negotiate(MODERN | F_CTRL_VQ), 0xb);
    EXPECT_EQ(single.common(C_NUMQ, 2), 3u);
    NetDriver one(
        single.m(), [&](uint16_t q) { single.notify(q); }, 12, 0x400000);
    for (uint16_t q = 0; q < 3; q++) {
        one.add_queue(single.start_queue(q, QUEUE_NUM, 0xffff));
    }
    EXPECT_EQ(one.control(2, {4, 0, 1, 0}), 1);

    /* MQ offered but not taken: the control queue is queue 2, and pair 0 still loops. */
    PciRig unused("virtio-net-pci,netdev=hs0,queue-pairs=4", "x86_64",
                  {"-netdev", "loopback,id=hs0"});
    ASSERT_TRUE(unused.ok()) << unused.error();
    unused.map();
    EXPECT_EQ(unused.negotiate(MODERN | F_CTRL_VQ), 0xb);
    NetDriver three(
        unused.m(), [&](uint16_t q) { unused.notify(q); }, 12, 0x400000);
    for (uint16_t q = 0; q < 3; q++) {
        three.add_queue(unused.start_queue(q, QUEUE_NUM, 0xffff));
    }
    EXPECT_EQ(three.control(2, {4, 0, 1, 0}), 1);
    three.post(0, 2048);
    unused.notify(0);
    three.send(1, sent);
    ASSERT_TRUE(three.received(0, 0, &hdr, &frame));
    EXPECT_EQ(frame, sent);
}

TEST(VirtioNet, OptionErrors)
{
    static const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"-netdev", "loopback,id=hs0,fd=3"}, "'-netdev': unexpected parameter 'fd'"},
        {{"-netdev", "loopback"}, "'-netdev': parameter 'id' is missing"},
        {{"-netdev", "tap,id=hs0"}, "'-netdev tap,id=hs0' is not supported"},
        {{"-netdev", "loopback,id=hs0", "-netdev", "loopback,id=hs0"},
         "two netdevs with id 'hs0'"},
        {{"-device", "virtio-net-pci,netdev=hs1"}, "no netdev with id 'hs1'"},
        {{"-device", "virtio-net-pci,mac=02:00:00:00:00"},
         "'mac 02:00:00:00:00' is not supported"},
        {{"-device", "virtio-net-pci,mac=02:00:00:00:00:0g"},
         "'mac 02:00:00:00:00:0g' is not supported"},
        {{"-device", "virtio-net-pci,queue-pairs=0"}, "'queue-pairs 0' is not supported"},
        {{"-device", "virtio-net-pci,queue-pairs=17"}, "'queue-pairs 17' is not supported"},
        {{"-device", "virtio-net-pci,speed=10"}, "unexpected parameter 'speed'"},
    };
    for (const auto &c : cases) {
        Board b("x86_64", c.args);
        EXPECT_FALSE(b.ok()) << c.error;
        EXPECT_NE(b.error().find(c.error), std::string::npos) << b.error();
    }
    Board mac("x86_64", {"-device", "virtio-net-pci,id=n,mac=0A:bc:00:11:22:33"});
    ASSERT_TRUE(mac.ok()) << mac.error();
    StandinVirtioDevice *dev =
        standin_virtio_device_of(standin_object_find(mac.machine(), "/machine/peripheral/n"));
    EXPECT_EQ(standin_virtio_config_read(dev, 0, 4, false), 0x00bc0au | 0x11u << 24);
}

} // namespace

} // namespace virtio_net_test
