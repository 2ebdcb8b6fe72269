/*
 * The driver's side of the virtio MMIO transport of a stand-in board (the
 * Arm, AArch64 or RISC-V virt slot), for the virtio models' tests: 32-bit
 * registers, feature negotiation, version-2 queue set-up through QueueDesc,
 * QueueDriver, QueueDevice and QueueReady, notifications, the interrupt
 * status and the device configuration. Written from the transport's
 * register table, not from any driver library. The device is the board's
 * "-device" with id "vd".
 *
 *   MmioRig rig("aarch64", {"-global", "virtio-mmio.force-legacy=false"},
 *               "virtio-rng-device");
 *   ASSERT_EQ(rig.negotiate(F_VERSION_1), 0xb);
 *   TestVring ring = rig.start_queue(0, 8);
 */
#ifndef TESTS_SUPPORT_VIRTIO_MMIO_RIG_H
#define TESTS_SUPPORT_VIRTIO_MMIO_RIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "standin/board.h"
#include "standin/hw/virtio.h"
#include "standin/inventory.h"
#include "tests/support/standin-board.h"
#include "tests/support/virtio-vring.h"

/* MMIO register offsets, from the transport's register table. */
enum : uint64_t {
    VMMIO_R_MAGIC = 0x00,
    VMMIO_R_VERSION = 0x04,
    VMMIO_R_DEVICE_ID = 0x08,
    VMMIO_R_DEVICE_FEATURES = 0x10,
    VMMIO_R_DEVICE_FEATURES_SEL = 0x14,
    VMMIO_R_DRIVER_FEATURES = 0x20,
    VMMIO_R_DRIVER_FEATURES_SEL = 0x24,
    VMMIO_R_GUEST_PAGE_SIZE = 0x28,
    VMMIO_R_QUEUE_SEL = 0x30,
    VMMIO_R_QUEUE_NUM_MAX = 0x34,
    VMMIO_R_QUEUE_NUM = 0x38,
    VMMIO_R_QUEUE_ALIGN = 0x3c,
    VMMIO_R_QUEUE_PFN = 0x40,
    VMMIO_R_QUEUE_READY = 0x44,
    VMMIO_R_QUEUE_NOTIFY = 0x50,
    VMMIO_R_INTERRUPT_STATUS = 0x60,
    VMMIO_R_INTERRUPT_ACK = 0x64,
    VMMIO_R_STATUS = 0x70,
    VMMIO_R_QUEUE_DESC = 0x80,
    VMMIO_R_QUEUE_DRIVER = 0x90,
    VMMIO_R_QUEUE_DEVICE = 0xa0,
    VMMIO_R_CONFIG_GENERATION = 0xfc,
    VMMIO_R_CONFIG = 0x100,
};

/* The registers of one transport at base in a machine's memory. */
class TestVirtioMmio {
public:
    TestVirtioMmio() = default;
    TestVirtioMmio(StandinMachine *m, uint64_t base) : m_(m), base_(base) {}

    StandinMachine *m() const { return m_; }
    uint32_t reg(uint64_t off) { return standin_mem_read(m_, base_ + off, 4); }
    void set_reg(uint64_t off, uint32_t v) { standin_mem_write(m_, base_ + off, v, 4); }
    uint64_t config(uint32_t off, unsigned size)
    {
        return standin_mem_read(m_, base_ + VMMIO_R_CONFIG + off, size);
    }
    uint32_t isr() { return reg(VMMIO_R_INTERRUPT_STATUS); }
    void ack() { set_reg(VMMIO_R_INTERRUPT_ACK, isr()); }

    uint64_t features()
    {
        set_reg(VMMIO_R_DEVICE_FEATURES_SEL, 0);
        uint64_t f = reg(VMMIO_R_DEVICE_FEATURES);
        set_reg(VMMIO_R_DEVICE_FEATURES_SEL, 1);
        return f | (uint64_t)reg(VMMIO_R_DEVICE_FEATURES) << 32;
    }
    /* Reset, then status up to FEATURES_OK; returns the status read back. */
    uint32_t negotiate(uint64_t f)
    {
        set_reg(VMMIO_R_STATUS, 0);
        set_reg(VMMIO_R_STATUS, 1);
        set_reg(VMMIO_R_STATUS, 3);
        set_reg(VMMIO_R_DRIVER_FEATURES_SEL, 0);
        set_reg(VMMIO_R_DRIVER_FEATURES, (uint32_t)f);
        set_reg(VMMIO_R_DRIVER_FEATURES_SEL, 1);
        set_reg(VMMIO_R_DRIVER_FEATURES, f >> 32);
        set_reg(VMMIO_R_STATUS, 0xb);
        return reg(VMMIO_R_STATUS);
    }
    /* Version 2: the rings of queue q (num entries) where given, made ready. */
    void set_queue(uint16_t q, const TestVring &ring)
    {
        set_reg(VMMIO_R_QUEUE_SEL, q);
        set_reg(VMMIO_R_QUEUE_NUM, ring.num());
        set_pair(VMMIO_R_QUEUE_DESC, ring.desc());
        set_pair(VMMIO_R_QUEUE_DRIVER, ring.avail());
        set_pair(VMMIO_R_QUEUE_DEVICE, ring.used());
        set_reg(VMMIO_R_QUEUE_READY, 1);
    }
    void driver_ok() { set_reg(VMMIO_R_STATUS, 0xf); }
    void notify(uint16_t q) { set_reg(VMMIO_R_QUEUE_NOTIFY, q); }

private:
    void set_pair(uint64_t off, uint64_t v)
    {
        set_reg(off, (uint32_t)v);
        set_reg(off + 4, v >> 32);
    }

    StandinMachine *m_ = nullptr;
    uint64_t base_ = 0;
};

/* The board's transport with the device "-device DEVICE,id=vd" in it. */
class MmioRig : public TestVirtioMmio {
public:
    /* Version 1 of the transport unless the arguments choose version 2. */
    MmioRig(const char *family, std::vector<const char *> args, const std::string &device)
        : device_(device + ",id=vd"),
          board_(family, standin_board_args_with(args, "-device", device_.c_str()))
    {
        if (!board_.ok()) {
            return;
        }
        StandinMachine *m = board_.machine();
        static_cast<TestVirtioMmio &>(*this) =
            TestVirtioMmio(m, m->family->virt.virtio_mmio_base);
        StandinObject *obj = standin_object_find(m, "/machine/peripheral/vd");
        dev_ = obj ? standin_virtio_device_of(obj) : nullptr;
        slot_ = standin_object_find(m, STANDIN_VIRTIO_MMIO_PATH);
    }
    bool ok() const { return dev_ != nullptr; }
    const std::string &error() const { return board_.error(); }
    Board &board() { return board_; }
    StandinVirtioDevice *dev() const { return dev_; }
    bool irq() const { return slot_->out.levels[0]; }

    /* Queue q of num entries at fixed places in RAM, made ready. */
    TestVring start_queue(uint16_t q, uint16_t num)
    {
        uint64_t at = m()->ram_base + 0x100000 + 0x10000ull * q;
        TestVring ring(m(), at, at + 0x1000, at + 0x2000, num);
        ring.clear();
        set_queue(q, ring);
        return ring;
    }
    /* Guest RAM free for buffers, above the rings. */
    uint64_t buffers() const { return m()->ram_base + 0x800000; }

private:
    std::string device_;
    Board board_;
    StandinVirtioDevice *dev_ = nullptr;
    StandinObject *slot_ = nullptr;
};

#endif
