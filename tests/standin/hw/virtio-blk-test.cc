/*
 * The stand-in's virtio block device and its "-drive" option, driven
 * in-process over the AArch64 virt board's MMIO transport (version 2) and
 * the PC's PCI transport with the test's own ring writer: writes that land
 * in the host file at sector × 512, reads of the file's bytes, requests
 * whose header, data and status share or split descriptors, the status of
 * each request kind, read-only and memory drives, and the capacity in the
 * configuration.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "standin/board-messages.h"
#include "standin/options-messages.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/virtio-mmio-rig.h"
#include "tests/support/virtio-pci-rig.h"

namespace virtio_blk_test {

namespace {

constexpr uint64_t F_RO = 1ull << 5, F_FLUSH = 1ull << 9;
constexpr uint64_t F_INDIRECT = 1ull << 28, F_EVENT_IDX = 1ull << 29, F_VERSION_1 = 1ull << 32;
constexpr uint64_t MODERN = F_VERSION_1 | F_INDIRECT | F_EVENT_IDX;
constexpr uint32_t T_IN = 0, T_OUT = 1, T_FLUSH = 4, T_GET_ID = 8;
constexpr uint8_t S_OK = 0, S_IOERR = 1, S_UNSUPP = 2;
constexpr unsigned DISK_SECTORS = 64;

/* A raw disk image whose every byte tells its offset apart from its neighbours'. */
std::string make_disk(const TempDir &dir)
{
    std::string path = dir.path("disk.img");
    std::vector<uint8_t> bytes(DISK_SECTORS * 512);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (uint8_t)(i / 512 * 7 + i);
    }
    g_assert(
        g_file_set_contents(path.c_str(), (const char *)bytes.data(), bytes.size(), nullptr));
    return path;
}

std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, size_t len)
{
    std::vector<uint8_t> out(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), len, offset), (ssize_t)len);
    close(fd);
    return out;
}

/*
 * One request as the driver lays it out: the device-readable bytes (header,
 * then data for a write) and the device-writable bytes (data for a read,
 * then the status) each cut into descriptors at the offsets given.
 */
struct Request {
    uint32_t type;
    uint64_t sector;
    std::vector<uint8_t> out_data;
    uint32_t in_len; /* device-writable bytes before the status */
    std::vector<uint32_t> out_cuts, in_cuts;
    bool indirect = false;
};

struct Reply {
    uint32_t used_len;
    uint8_t status;
    std::vector<uint8_t> data;
};

class BlkDriver {
public:
    BlkDriver(StandinMachine *m, TestVring ring, uint64_t buffers)
        : m_(m), ring_(ring), out_(buffers), in_(buffers + 0x20000), table_(buffers + 0x40000)
    {
    }

    /* Publishes the request; the caller notifies the device. */
    void submit(const Request &r)
    {
        std::vector<uint8_t> out(16);
        memcpy(out.data(), &r.type, 4);
        memcpy(out.data() + 8, &r.sector, 8);
        out.insert(out.end(), r.out_data.begin(), r.out_data.end());
        standin_mem_rw(m_, out_, out.data(), out.size(), true);
        standin_mem_fill(m_, in_, 0xee, r.in_len + 1);
        std::vector<TestVringBuf> bufs;
        cut(bufs, out_, out.size(), r.out_cuts, false);
        cut(bufs, in_, r.in_len + 1, r.in_cuts, true);
        /* Requests complete at once, so descriptors are reused from the start when needed. */
        uint16_t used = r.indirect ? 1 : bufs.size();
        if (next_ + used > ring_.num()) {
            next_ = 0;
        }
        head_ =
            r.indirect ? ring_.add_indirect(table_, bufs, next_) : ring_.add_chain(bufs, next_);
        next_ += used;
        in_len_ = r.in_len;
    }
    /* The completion of the last request: used element, status and data. */
    Reply reply()
    {
        Reply out = {};
        uint16_t idx = ring_.used_idx();
        EXPECT_EQ(idx, ++completed_);
        auto [head, len] = ring_.used_elem(idx - 1);
        EXPECT_EQ(head, head_);
        out.used_len = len;
        out.data.resize(in_len_);
        standin_mem_rw(m_, in_, out.data.data(), in_len_, false);
        out.status = standin_mem_read(m_, in_ + in_len_, 1);
        return out;
    }

private:
    static void cut(std::vector<TestVringBuf> &bufs, uint64_t at, uint32_t len,
                    const std::vector<uint32_t> &cuts, bool write)
    {
        uint32_t from = 0;
        for (uint32_t c : cuts) {
            bufs.push_back({at + from, c - from, write});
            from = c;
        }
        bufs.push_back({at + from, len - from, write});
    }

    StandinMachine *m_;
    TestVring ring_;
    uint64_t out_, in_, table_;
    uint16_t head_ = 0, next_ = 0, completed_ = 0;
    uint32_t in_len_ = 0;
};

/* A block device on the AArch64 virt board's MMIO slot, queue 0 running. */
class BlkRig {
public:
    BlkRig(const std::string &drive, uint64_t features = MODERN)
        : drive_(drive),
          rig_("aarch64",
               {"-global", "virtio-mmio.force-legacy=false", "-drive", drive_.c_str()},
               "virtio-blk-device,drive=d0")
    {
        if (!rig_.ok()) {
            return;
        }
        EXPECT_EQ(rig_.negotiate(features), 0xbu);
        driver_.emplace(rig_.m(), rig_.start_queue(0, 16), rig_.buffers());
        rig_.driver_ok();
    }
    MmioRig &mmio() { return rig_; }
    Reply run(const Request &r)
    {
        driver_->submit(r);
        rig_.notify(0);
        return driver_->reply();
    }

private:
    std::string drive_;
    MmioRig rig_;
    std::optional<BlkDriver> driver_;
};

std::string drive_arg(const std::string &file, const char *extra = "")
{
    return string_printf("id=d0,if=none,file=%s,format=raw%s", file.c_str(), extra);
}

std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; i++) {
        out[i] = (uint8_t)(seed + i * 13);
    }
    return out;
}

/* Writes land at sector × 512 and reads return the file, however the chain is cut. */
TEST(VirtioBlk, TransfersWhateverTheDescriptorSplit)
{
    TempDir dir;
    std::string disk = make_disk(dir);
    BlkRig rig(drive_arg(disk));
    ASSERT_TRUE(rig.mmio().ok()) << rig.mmio().error();
    EXPECT_EQ(rig.mmio().reg(VMMIO_R_DEVICE_ID), 2u);
    EXPECT_EQ(rig.mmio().config(0, 4), DISK_SECTORS);
    EXPECT_EQ(rig.mmio().config(4, 4), 0u);
    EXPECT_NE(rig.mmio().features() & F_FLUSH, 0u);
    EXPECT_EQ(rig.mmio().features() & F_RO, 0u);

    /* Cuts of a write's readable part (header and data), of a read's (the header) and
     * of a read's writable part (data and status). */
    static const struct {
        const char *name;
        std::vector<uint32_t> write_cuts, read_cuts, read_in_cuts;
        bool indirect;
    } layouts[] = {
        {"header and data in one, data and status in one", {}, {}, {}, false},
        {"header, data and status apart", {16}, {}, {1024}, false},
        {"odd cuts through header and data", {7, 300}, {7}, {100, 1000}, false},
        {"an indirect table", {16}, {}, {512}, true},
        {"an indirect table with odd cuts", {3, 16, 17}, {8}, {1, 1023}, true},
    };
    uint8_t seed = 1;
    for (const auto &l : layouts) {
        std::vector<uint8_t> data = pattern(1024, seed++);
        Reply r = rig.run({T_OUT, 5, data, 0, l.write_cuts, {}, l.indirect});
        EXPECT_EQ(r.status, S_OK) << l.name;
        EXPECT_EQ(r.used_len, 1u) << l.name;
        EXPECT_EQ(file_bytes(disk, 5 * 512, 1024), data) << l.name;

        r = rig.run({T_IN, 4, {}, 1024, l.read_cuts, l.read_in_cuts, l.indirect});
        EXPECT_EQ(r.status, S_OK) << l.name;
        EXPECT_EQ(r.used_len, 1025u) << l.name;
        EXPECT_EQ(r.data, file_bytes(disk, 4 * 512, 1024)) << l.name;
    }
}

/* The status of each request kind and of transfers the drive cannot do. */
TEST(VirtioBlk, RequestStatuses)
{
    TempDir dir;
    std::string disk = make_disk(dir);
    BlkRig rig(drive_arg(disk));
    ASSERT_TRUE(rig.mmio().ok()) << rig.mmio().error();
    std::vector<uint8_t> before = file_bytes(disk, 0, DISK_SECTORS * 512);
    static const struct {
        const char *name;
        uint32_t type;
        uint64_t sector;
        size_t out_len;
        uint32_t in_len;
        uint8_t status;
        uint32_t used_len;
    } cases[] = {
        {"read of the last sector", T_IN, DISK_SECTORS - 1, 0, 512, S_OK, 513},
        {"read past the capacity", T_IN, DISK_SECTORS - 1, 0, 1024, S_IOERR, 1},
        {"read starting past the end", T_IN, DISK_SECTORS + 10, 0, 512, S_IOERR, 1},
        {"read at a sector that overflows", T_IN, ~0ull >> 1, 0, 512, S_IOERR, 1},
        {"write past the capacity", T_OUT, DISK_SECTORS, 512, 0, S_IOERR, 1},
        {"write of part of a sector", T_OUT, 0, 100, 0, S_IOERR, 1},
        {"flush", T_FLUSH, 0, 0, 0, S_OK, 1},
        {"unknown request type", 99, 0, 0, 0, S_UNSUPP, 1},
        {"discard, not offered", 11, 0, 16, 0, S_UNSUPP, 1},
    };
    for (const auto &c : cases) {
        Reply r = rig.run({c.type, c.sector, pattern(c.out_len, 3), c.in_len, {}, {}, false});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.used_len, c.used_len) << c.name;
    }
    /* Nothing of the refused writes reached the file. */
    EXPECT_EQ(file_bytes(disk, 0, DISK_SECTORS * 512), before);

    /* GET_ID: the drive's id, zero-padded to 20 bytes; a shorter buffer gets its part. */
    Reply id = rig.run({T_GET_ID, 0, {}, 20, {}, {}, false});
    EXPECT_EQ(id.status, S_OK);
    EXPECT_EQ(id.used_len, 21u);
    std::vector<uint8_t> expect(20, 0);
    expect[0] = 'd';
    expect[1] = '0';
    EXPECT_EQ(id.data, expect);
    Reply part = rig.run({T_GET_ID, 0, {}, 1, {}, {}, false});
    EXPECT_EQ(part.status, S_OK);
    EXPECT_EQ(part.used_len, 2u);
    EXPECT_EQ(part.data, std::vector<uint8_t>{'d'});
}

TEST(VirtioBlk, ReadOnlyDrive)
{
    TempDir dir;
    std::string disk = make_disk(dir);
    std::vector<uint8_t> before = file_bytes(disk, 0, DISK_SECTORS * 512);
    BlkRig rig(drive_arg(disk, ",readonly=on"), MODERN | F_RO);
    ASSERT_TRUE(rig.mmio().ok()) << rig.mmio().error();
    EXPECT_NE(rig.mmio().features() & F_RO, 0u);
    Reply w = rig.run({T_OUT, 2, pattern(512, 9), 0, {}, {}, false});
    EXPECT_EQ(w.status, S_IOERR);
    Reply r = rig.run({T_IN, 2, {}, 512, {}, {}, false});
    EXPECT_EQ(r.status, S_OK);
    EXPECT_EQ(r.data, file_bytes(disk, 2 * 512, 512));
    EXPECT_EQ(file_bytes(disk, 0, DISK_SECTORS * 512), before);
}

/* "null-co://" is a gigabyte of memory that reads as zeros until written. */
TEST(VirtioBlk, MemoryDrive)
{
    BlkRig rig("id=d0,if=none,file=null-co://,file.read-zeroes=on,format=raw");
    ASSERT_TRUE(rig.mmio().ok()) << rig.mmio().error();
    uint64_t capacity = rig.mmio().config(0, 4) | (uint64_t)rig.mmio().config(4, 4) << 32;
    EXPECT_EQ(capacity, (1ull << 30) / 512);
    Reply zero = rig.run({T_IN, capacity - 2, {}, 1024, {}, {}, false});
    EXPECT_EQ(zero.status, S_OK);
    EXPECT_EQ(zero.data, std::vector<uint8_t>(1024, 0));
    std::vector<uint8_t> data = pattern(1536, 5);
    EXPECT_EQ(rig.run({T_OUT, capacity - 3, data, 0, {}, {}, false}).status, S_OK);
    Reply back = rig.run({T_IN, capacity - 3, {}, 1536, {}, {}, false});
    EXPECT_EQ(back.data, data);
    EXPECT_EQ(rig.run({T_IN, capacity, {}, 512, {}, {}, false}).status, S_IOERR);
}

/* A new capacity shows in the configuration with a configuration-change interrupt. */
TEST(VirtioBlk, CapacityChangeOverMmio)
{
    TempDir dir;
    BlkRig rig(drive_arg(make_disk(dir)));
    ASSERT_TRUE(rig.mmio().ok()) << rig.mmio().error();
    uint32_t generation = rig.mmio().reg(VMMIO_R_CONFIG_GENERATION);
    EXPECT_FALSE(rig.mmio().irq());
    standin_virtio_blk_set_capacity(rig.mmio().dev(), DISK_SECTORS / 2);
    EXPECT_EQ(rig.mmio().config(0, 4), DISK_SECTORS / 2);
    EXPECT_NE(rig.mmio().reg(VMMIO_R_CONFIG_GENERATION), generation);
    EXPECT_TRUE(rig.mmio().irq());
    EXPECT_EQ(rig.mmio().isr(), 2u);
    /* The drive still holds more, but the device stops at its capacity. */
    EXPECT_EQ(rig.run({T_IN, DISK_SECTORS / 2, {}, 512, {}, {}, false}).status, S_IOERR);

    /* A capacity beyond the drive: what lies past the drive's end fails, offsets never wrap. */
    standin_virtio_blk_set_capacity(rig.mmio().dev(), ~0ull);
    EXPECT_EQ(rig.mmio().config(4, 4), (uint32_t)((~0ull / 512) >> 32));
    EXPECT_EQ(rig.run({T_IN, DISK_SECTORS, {}, 512, {}, {}, false}).status, S_IOERR);
    EXPECT_EQ(rig.run({T_IN, (~0ull / 512) - 1, {}, 512, {}, {}, false}).status, S_IOERR);
    EXPECT_EQ(rig.run({T_IN, 1ull << 55, {}, 512, {}, {}, false}).status, S_IOERR);
    EXPECT_EQ(rig.run({T_IN, 0, {}, 512, {}, {}, false}).status, S_OK);
}

/* The capacity over both PCI interfaces: legacy configuration at 0x14, modern structure. */
TEST(VirtioBlk, CapacityOverPci)
{
    TempDir dir;
    std::string drive = drive_arg(make_disk(dir));
    PciRig rig("virtio-blk-pci,drive=d0", "x86_64", {"-drive", drive.c_str()});
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    EXPECT_EQ(rig.cfg(0x02, 2), 0x1001u);
    EXPECT_EQ(rig.cfg(0x2e, 2), 2u);
    EXPECT_EQ(rig.io(0x14, 4), DISK_SECTORS);
    EXPECT_EQ(rig.io(0x18, 4), 0u);
    VirtioCap device = rig.find_cap(4);
    EXPECT_GE(device.length, 8u);
    EXPECT_EQ(standin_mem_read(rig.m(), MODERN_BASE + device.region_offset, 8), DISK_SECTORS);
}

/*
 * A legacy device on the big-endian ppc64 guest: the ring, the request
 * header and the configuration are in the guest's byte order; each
 * configuration field reads the same whatever the width of the accesses.
 */
TEST(VirtioBlk, LegacyOnBigEndianGuest)
{
    TempDir dir;
    std::string disk = make_disk(dir);
    std::string drive = drive_arg(disk);
    PciRig rig("virtio-blk-pci,drive=d0,virtio-mode=legacy", "ppc64",
               {"-drive", drive.c_str()});
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(rig.m()->big_endian);
    rig.map();
    /* sPAPR reaches PCI I/O ports through a window in memory. */
    constexpr uint64_t SPAPR_IO = 0x200000000000 + IO_BASE;
    auto io = [&](uint16_t off, unsigned size) {
        return standin_mem_read(rig.m(), SPAPR_IO + off, size);
    };
    auto set_io = [&](uint16_t off, uint64_t v, unsigned size) {
        standin_mem_write(rig.m(), SPAPR_IO + off, v, size);
    };
    /* The capacity's bytes on the bus, most significant first, one byte or four at a time. */
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; i++) {
        bytes.push_back(io(0x14 + i, 1));
    }
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, DISK_SECTORS}));
    EXPECT_EQ(io(0x14, 4), 0u);
    EXPECT_EQ(io(0x18, 4), (uint32_t)DISK_SECTORS << 24);

    /* Legacy set-up: features, the queue's page frame, DRIVER_OK. */
    set_io(0x12, 3, 1);
    set_io(0x04, 0, 4);
    set_io(0x0e, 0, 2);
    uint16_t num = io(0x0c, 2);
    uint64_t base = 0x200000;
    uint64_t avail = base + 16ull * num;
    TestVring ring(rig.m(), base, avail, (avail + 6 + 2ull * num + 4095) / 4096 * 4096, num);
    ring.guest_order();
    ring.clear();
    set_io(0x08, base / 4096, 4);
    set_io(0x12, 7, 1);

    /* A one-sector write at sector 2, its header in the guest's order. */
    uint64_t hdr = 0x300000, data = 0x301000, status = 0x302000;
    std::vector<uint8_t> sent = pattern(512, 11);
    standin_guest_write(rig.m(), hdr, T_OUT, 4);
    standin_guest_write(rig.m(), hdr + 4, 0, 4);
    standin_guest_write(rig.m(), hdr + 8, 2, 8);
    standin_mem_rw(rig.m(), data, sent.data(), sent.size(), true);
    standin_mem_fill(rig.m(), status, 0xee, 1);
    uint16_t head = ring.add_chain({{hdr, 16, false}, {data, 512, false}, {status, 1, true}});
    set_io(0x10, 0, 2);
    ASSERT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(ring.used_elem(0), std::make_pair((uint32_t)head, 1u));
    EXPECT_EQ(standin_mem_read(rig.m(), status, 1), S_OK);
    EXPECT_EQ(file_bytes(disk, 2 * 512, 512), sent);
}

/* "-drive" and "drive=": what the stand-in refuses, with the reason. */
TEST(VirtioBlk, DriveOptionErrors)
{
    TempDir dir;
    std::string disk = make_disk(dir);
    std::string good = drive_arg(disk);
    std::string missing = drive_arg(dir.path("none.img"));
    std::string zeroes_on_file = drive_arg(disk, ",file.read-zeroes=on");
    std::string readonly_bad = drive_arg(disk, ",readonly=maybe");
    std::string qcow2 = string_printf("id=d0,if=none,file=%s,format=qcow2", disk.c_str());
    std::string no_id = string_printf("if=none,file=%s", disk.c_str());
    std::string sd_with_id = string_printf("if=sd,id=x,file=%s", disk.c_str());
    static const char *const device = "virtio-blk-pci,drive=d0";
    const struct {
        std::vector<const char *> args;
        std::string error;
    } cases[] = {
        {{"-drive", no_id.c_str()}, "'-drive': parameter 'id' is missing"},
        {{"-drive", qcow2.c_str()}, "'-drive " + qcow2 + "' is not supported"},
        {{"-drive", "id=d0,if=none,format=raw"}, "'-drive': parameter 'file' is missing"},
        {{"-drive", "id=d0,if=ide,file=null-co://"},
         "'-drive id=d0,if=ide,file=null-co://' is not supported"},
        {{"-drive", zeroes_on_file.c_str()},
         "'-drive': unexpected parameter 'file.read-zeroes'"},
        {{"-drive", readonly_bad.c_str()}, "'readonly maybe' is not supported"},
        {{"-drive", sd_with_id.c_str()}, "'-drive': unexpected parameter 'id'"},
        {{"-drive", missing.c_str(), "-device", device}, "none.img"},
        {{"-drive", good.c_str(), "-drive", good.c_str(), "-device", device},
         "two drives with id 'd0'"},
        {{"-device", device}, "no drive with id 'd0'"},
        {{"-drive", good.c_str(), "-device", "virtio-blk-pci"},
         "'virtio-blk': parameter 'drive' is missing"},
    };
    for (const auto &c : cases) {
        Board b("x86_64", c.args);
        EXPECT_FALSE(b.ok()) << c.error;
        EXPECT_NE(b.error().find(c.error), std::string::npos) << b.error();
    }
    Board fine("x86_64", {"-drive", good.c_str(), "-device", device});
    EXPECT_TRUE(fine.ok()) << fine.error();
}

} // namespace

} // namespace virtio_blk_test
