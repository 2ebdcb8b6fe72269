/*
 * The driver's side of a virtio PCI device of a stand-in board, for the
 * virtio models' tests: the device at 04.0 with id "vd", its BARs placed as
 * a firmware would, configuration space, the legacy I/O BAR, the modern
 * structures found through the vendor capabilities, MSI-X entries, and
 * queue set-up through the common configuration. Written from the PCI
 * transport's register tables, not from any driver library.
 *
 *   PciRig rig("virtio-blk-pci,drive=d0", "x86_64", {"-drive", "..."});
 *   rig.map();
 *   ASSERT_EQ(rig.negotiate(F_VERSION_1), 0xb);
 */
#ifndef TESTS_SUPPORT_VIRTIO_PCI_RIG_H
#define TESTS_SUPPORT_VIRTIO_PCI_RIG_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/hw/pci.h"
#include "standin/hw/virtio.h"
#include "tests/support/standin-board.h"
#include "tests/support/virtio-vring.h"

constexpr uint8_t DEVFN = 0x20; /* 04.0 */
constexpr uint16_t IO_BASE = 0xc000;
constexpr uint64_t MSIX_BASE = 0xe0000000;
constexpr uint64_t MODERN_BASE = 0xe0010000;

/* Common configuration offsets and the modern BAR's structure types. */
enum : uint64_t {
    C_DFSELECT = 0x00,
    C_DF = 0x04,
    C_GFSELECT = 0x08,
    C_GF = 0x0c,
    C_MSIX = 0x10,
    C_NUMQ = 0x12,
    C_STATUS = 0x14,
    C_Q_SELECT = 0x16,
    C_Q_SIZE = 0x18,
    C_Q_MSIX = 0x1a,
    C_Q_ENABLE = 0x1c,
    C_Q_NOFF = 0x1e,
    C_Q_DESC = 0x20,
    C_Q_AVAIL = 0x28,
    C_Q_USED = 0x30,
};

struct VirtioCap {
    uint8_t offset, type, bar, len;
    uint32_t region_offset, length, multiplier;
};

class PciRig {
public:
    /* The device at 04.0 with id "vd". */
    explicit PciRig(const std::string &device, const char *family = "x86_64",
                    std::vector<const char *> args = {})
        : device_(device + ",id=vd,addr=04.0"),
          board_(family, standin_board_args_with(args, "-device", device_.c_str()))
    {
        if (!board_.ok()) {
            return;
        }
        m_ = board_.machine();
        StandinObject *obj = standin_object_find(m_, "/machine/peripheral/vd");
        dev_ = obj ? standin_virtio_device_of(obj) : nullptr;
        fn_ = obj ? standin_pci_function_of(m_, obj) : nullptr;
    }
    bool ok() const { return dev_ && fn_; }
    const std::string &error() const { return board_.error(); }
    Board &board() { return board_; }
    StandinMachine *m() const { return m_; }
    StandinVirtioDevice *dev() const { return dev_; }
    StandinPciFunction *fn() const { return fn_; }

    uint32_t cfg(uint32_t off, unsigned size)
    {
        return standin_pci_config_read(m_->pci, 0, DEVFN, off, size);
    }
    void set_cfg(uint32_t off, uint32_t v, unsigned size)
    {
        standin_pci_config_write(m_->pci, 0, DEVFN, off, v, size);
    }
    /* BARs as a firmware would place them, decoding on; bus mastering as asked. */
    void map(bool master = true)
    {
        set_cfg(0x10, IO_BASE, 4);
        set_cfg(0x14, MSIX_BASE, 4);
        set_cfg(0x20, MODERN_BASE, 4);
        set_cfg(0x24, 0, 4);
        set_master(master);
    }
    void set_master(bool on) { set_cfg(0x04, on ? 7 : 3, 2); }
    void enable_msix()
    {
        uint8_t cap = fn_->msix.cap;
        set_cfg(cap + 2, cfg(cap + 2, 2) | 0x8000, 2);
    }
    void set_msix_entry(uint16_t v, uint64_t addr, uint32_t data, bool masked)
    {
        uint64_t at = MSIX_BASE + 16ull * v;
        standin_mem_write(m_, at, addr, 8);
        standin_mem_write(m_, at + 8, data, 4);
        standin_mem_write(m_, at + 12, masked ? 1 : 0, 4);
    }
    bool msix_pending(uint16_t v)
    {
        return standin_mem_read(m_, MSIX_BASE + 0x800 + v / 64 * 8, 8) >> (v % 64) & 1;
    }

    uint64_t io(uint16_t off, unsigned size)
    {
        return standin_port_read(m_, IO_BASE + off, size);
    }
    void set_io(uint16_t off, uint64_t v, unsigned size)
    {
        standin_port_write(m_, IO_BASE + off, v, size);
    }
    uint64_t common(uint64_t off, unsigned size)
    {
        return standin_mem_read(m_, MODERN_BASE + off, size);
    }
    void set_common(uint64_t off, uint64_t v, unsigned size)
    {
        standin_mem_write(m_, MODERN_BASE + off, v, size);
    }
    void set_common64(uint64_t off, uint64_t v)
    {
        set_common(off, (uint32_t)v, 4);
        set_common(off + 4, v >> 32, 4);
    }
    uint8_t isr() { return standin_mem_read(m_, MODERN_BASE + find_cap(3).region_offset, 1); }

    std::vector<VirtioCap> caps()
    {
        std::vector<VirtioCap> out;
        int guard = 0;
        for (uint8_t at = cfg(0x34, 1); at && guard++ < 48; at = cfg(at + 1, 1)) {
            if (cfg(at, 1) != 0x09) {
                continue;
            }
            VirtioCap c = {};
            c.offset = at;
            c.len = cfg(at + 2, 1);
            c.type = cfg(at + 3, 1);
            c.bar = cfg(at + 4, 1);
            c.region_offset = cfg(at + 8, 4);
            c.length = cfg(at + 12, 4);
            c.multiplier = c.type == 2 ? cfg(at + 16, 4) : 0;
            out.push_back(c);
        }
        return out;
    }
    VirtioCap find_cap(uint8_t type)
    {
        for (const VirtioCap &c : caps()) {
            if (c.type == type) {
                return c;
            }
        }
        ADD_FAILURE() << "no capability of type " << (int)type;
        return {};
    }

    /* Modern set-up: FEATURES_OK with the features given; returns the status read back. */
    uint8_t negotiate(uint64_t features)
    {
        set_common(C_STATUS, 0, 1);
        set_common(C_STATUS, 3, 1);
        set_common(C_GFSELECT, 0, 4);
        set_common(C_GF, (uint32_t)features, 4);
        set_common(C_GFSELECT, 1, 4);
        set_common(C_GF, features >> 32, 4);
        set_common(C_STATUS, 0xb, 1);
        return common(C_STATUS, 1);
    }
    /* Queue q of num entries at fixed places, enabled; then DRIVER_OK. */
    TestVring start_queue(uint16_t q, uint16_t num, uint16_t vector)
    {
        uint64_t base = 0x100000 + 0x10000ull * q;
        TestVring ring(m_, base, base + 0x1000, base + 0x2000, num);
        ring.clear();
        set_common(C_Q_SELECT, q, 2);
        set_common(C_Q_SIZE, num, 2);
        set_common(C_Q_MSIX, vector, 2);
        set_common64(C_Q_DESC, ring.desc());
        set_common64(C_Q_AVAIL, ring.avail());
        set_common64(C_Q_USED, ring.used());
        set_common(C_Q_ENABLE, 1, 2);
        set_common(C_STATUS, 0xf, 1);
        return ring;
    }
    void notify(uint16_t q)
    {
        VirtioCap n = find_cap(2);
        set_common(C_Q_SELECT, q, 2);
        uint64_t off = common(C_Q_NOFF, 2) * n.multiplier;
        standin_mem_write(m_, MODERN_BASE + n.region_offset + off, q, 2);
    }

private:
    std::string device_;
    Board board_;
    StandinMachine *m_ = nullptr;
    StandinVirtioDevice *dev_ = nullptr;
    StandinPciFunction *fn_ = nullptr;
};

#endif
