/*
 * The driver's side of one split virtqueue in a stand-in machine's RAM,
 * written from the virtqueue layout for the virtio models' tests (not from
 * any driver library): descriptors, direct and indirect chains, the
 * available ring with used_event, and reads of the used ring with
 * avail_event. Addresses are guest-physical; accesses little-endian, or
 * in the guest's byte order for a legacy device (guest_order()).
 *
 *   TestVring ring(m, 0x10000, 0x11000, 0x12000, 8);
 *   uint16_t head = ring.add_chain({{0x20000, 64, true}});
 *   ... notify the device ...
 *   EXPECT_EQ(ring.used_elem(0), std::make_pair((uint32_t)head, 64u));
 */
#ifndef TESTS_SUPPORT_VIRTIO_VRING_H
#define TESTS_SUPPORT_VIRTIO_VRING_H

#include <stdint.h>

#include <utility>
#include <vector>

#include "standin/machine.h"

struct TestVringBuf {
    uint64_t addr;
    uint32_t len;
    bool write; /* device-writable */
};

class TestVring {
public:
    static constexpr uint16_t F_NEXT = 1, F_WRITE = 2, F_INDIRECT = 4;

    TestVring() = default;
    TestVring(StandinMachine *m, uint64_t desc, uint64_t avail, uint64_t used, uint16_t num)
        : m_(m), desc_(desc), avail_(avail), used_(used), num_(num)
    {
    }
    /* Legacy layout: every field in the guest's byte order (big-endian on ppc64). */
    void guest_order() { guest_order_ = true; }
    /* The rings start empty, as a driver sets them up. */
    void clear()
    {
        standin_mem_fill(m_, desc_, 0, 16ull * num_);
        standin_mem_fill(m_, avail_, 0, 6 + 2ull * num_);
        standin_mem_fill(m_, used_, 0, 6 + 8ull * num_);
    }

    void write_desc(uint64_t table, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags,
                    uint16_t next)
    {
        uint64_t at = table + 16ull * i;
        wr(at, addr, 8);
        wr(at + 8, len, 4);
        wr(at + 12, flags, 2);
        wr(at + 14, next, 2);
    }
    /* Chains the buffers from descriptor `first` of the ring's own table and publishes it. */
    uint16_t add_chain(const std::vector<TestVringBuf> &bufs, uint16_t first = 0)
    {
        for (size_t i = 0; i < bufs.size(); i++) {
            bool more = i + 1 < bufs.size();
            write_desc(desc_, first + i, bufs[i].addr, bufs[i].len,
                       (more ? F_NEXT : 0) | (bufs[i].write ? F_WRITE : 0),
                       more ? first + i + 1 : 0);
        }
        return publish(first);
    }
    /* One indirect descriptor at `first`, its table of the buffers at `table`. */
    uint16_t add_indirect(uint64_t table, const std::vector<TestVringBuf> &bufs,
                          uint16_t first = 0)
    {
        for (size_t i = 0; i < bufs.size(); i++) {
            bool more = i + 1 < bufs.size();
            write_desc(table, i, bufs[i].addr, bufs[i].len,
                       (more ? F_NEXT : 0) | (bufs[i].write ? F_WRITE : 0), more ? i + 1 : 0);
        }
        write_desc(desc_, first, table, 16 * bufs.size(), F_INDIRECT, 0);
        return publish(first);
    }
    uint16_t publish(uint16_t head)
    {
        uint16_t idx = avail_idx();
        wr(avail_ + 4 + 2 * (idx % num_), head, 2);
        wr(avail_ + 2, (uint16_t)(idx + 1), 2);
        return head;
    }
    void set_avail_idx(uint16_t idx) { wr(avail_ + 2, idx, 2); }
    uint16_t avail_idx() const { return rd(avail_ + 2, 2); }
    void set_avail_flags(uint16_t v) { wr(avail_, v, 2); }
    void set_used_event(uint16_t v) { wr(avail_ + 4 + 2 * num_, v, 2); }
    uint16_t used_flags() const { return rd(used_, 2); }
    uint16_t used_idx() const { return rd(used_ + 2, 2); }
    uint16_t avail_event() const { return rd(used_ + 4 + 8 * num_, 2); }
    /* The used element at a used index: head and bytes written. */
    std::pair<uint32_t, uint32_t> used_elem(uint16_t idx) const
    {
        uint64_t at = used_ + 4 + 8ull * (idx % num_);
        return {rd(at, 4), rd(at + 4, 4)};
    }

    uint64_t desc() const { return desc_; }
    uint64_t avail() const { return avail_; }
    uint64_t used() const { return used_; }
    uint16_t num() const { return num_; }

private:
    void wr(uint64_t addr, uint64_t value, unsigned size)
    {
        if (guest_order_) {
            standin_guest_write(m_, addr, value, size);
        } else {
            standin_mem_write(m_, addr, value, size);
        }
    }
    uint64_t rd(uint64_t addr, unsigned size) const
    {
        return guest_order_ ? standin_guest_read(m_, addr, size)
                            : standin_mem_read(m_, addr, size);
    }

    StandinMachine *m_ = nullptr;
    bool guest_order_ = false;
    uint64_t desc_ = 0, avail_ = 0, used_ = 0;
    uint16_t num_ = 0;
};

#endif
