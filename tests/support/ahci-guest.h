/*
 * A q35 guest with the AHCI controller brought up by the guest driver:
 * booted through ytest_pc_boot with the drives and devices the test names,
 * the controller found, enabled on PCI and as HBA. The drives are raw
 * files the test makes (sparse where large, so no image tool is needed).
 *
 *     TempDir dir;
 *     std::string disk = make_raw_image(dir.path("disk.img"), 1 << 20);
 *     AhciGuest g(ahci_disk_args(disk));
 *     uint8_t port = g.select_port();
 *     ahci_io(g.ahci(), port, CMD_READ_DMA, buf, 512, 0);
 *
 * The destructor frees the ports' memory and the PCI device and shuts the
 * guest down. Also the checker of raw CD sectors, written from ECMA-130.
 */
#ifndef TESTS_SUPPORT_AHCI_GUEST_H
#define TESTS_SUPPORT_AHCI_GUEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/ahci.h"
#include "probes/libyos/libyos-pc.h"
#include "tests/support/build-paths.h"
#include "tests/support/python-peer.h"

/* A raw file of size bytes, holes but for the bytes of data put at offset. */
inline std::string make_raw_image(const std::string &path, uint64_t size,
                                  const std::vector<uint8_t> &data = {}, uint64_t offset = 0)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    if (!data.empty()) {
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), (off_t)offset), (ssize_t)data.size());
    }
    close(fd);
    return path;
}

inline std::vector<uint8_t> read_file_bytes(const std::string &path, uint64_t offset,
                                            size_t len)
{
    std::vector<uint8_t> out(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pread(fd, out.data(), len, (off_t)offset), (ssize_t)len);
    close(fd);
    return out;
}

/*
 * "-drive ... -device ide-hd" for a disk on port (or the first free one);
 * drive_opts go on the drive (",werror=stop").
 */
inline std::string ahci_disk_args(const std::string &file, int port = -1,
                                  const std::string &id = "disk0",
                                  const std::string &drive_opts = "")
{
    std::string args =
        " -drive if=none,id=" + id + ",file=" + file + ",format=raw" + drive_opts;
    args += " -device ide-hd,drive=" + id;
    if (port >= 0) {
        args += ",bus=ide." + std::to_string(port);
    }
    return args;
}

/* A CD drive on port; with a file, its medium. */
inline std::string ahci_cd_args(const std::string &file, int port = -1,
                                const std::string &id = "cd0")
{
    std::string args;
    std::string device = " -device ide-cd";
    if (!file.empty()) {
        args = " -drive if=none,id=" + id + ",file=" + file + ",format=raw,media=cdrom";
        device += ",drive=" + id;
    }
    if (port >= 0) {
        device += ",bus=ide." + std::to_string(port);
    }
    return args + device;
}

class AhciGuest {
public:
    explicit AhciGuest(const std::string &args, bool enable = true)
    {
        ys_ = ytest_pc_boot("-machine q35 -m 256%s", args.c_str());
        ahci_.parent = ys_;
        ahci_.dev = get_ahci_device(ys_->yts, &ahci_.pci_id);
        if (enable) {
            ahci_pci_enable(&ahci_);
            ahci_hba_enable(&ahci_);
        }
    }
    ~AhciGuest()
    {
        ahci_clean_mem(&ahci_);
        free_ahci_device(ahci_.dev);
        ytest_shutdown(ys_);
    }
    AhciGuest(const AhciGuest &) = delete;
    AhciGuest &operator=(const AhciGuest &) = delete;

    AHCIHostState *ahci() { return &ahci_; }
    YTestState *yts() const { return ys_->yts; }

    /* The first started port, its interrupts and received FISes cleared. */
    uint8_t select_port()
    {
        uint8_t port = ahci_port_select(&ahci_);
        ahci_port_clear(&ahci_, port);
        return port;
    }

    /* Guest memory of len bytes, zeroed; freed with the guest's allocator. */
    uint64_t alloc(size_t len)
    {
        uint64_t addr = ahci_alloc(&ahci_, len);
        ytest_memset(ys_->yts, addr, 0, len);
        return addr;
    }

private:
    YOSState *ys_;
    AHCIHostState ahci_ = {};
};

/* tests/support/fixtures/cd-sector.py on raw sectors from first_lba, with their user data. */
inline PeerResult check_cd_sectors(const std::string &raw, uint32_t first_lba,
                                   const std::string &user)
{
    return run_peer({PYTHON3,
                     std::string(YOVA_SOURCE_ROOT) + "/tests/support/fixtures/cd-sector.py",
                     raw, std::to_string(first_lba), user});
}

#endif
