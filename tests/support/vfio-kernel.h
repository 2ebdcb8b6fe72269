/*
 * A simulation of the kernel's VFIO interface (the type-1 IOMMU and one
 * vfio-pci device in one IOMMU group), put behind the host-OS seam for the
 * life of the object, for machines without VFIO.
 *
 * It hands out real descriptors: eventfds for containers and the group, a
 * memfd for the device, whose configuration space and six BARs lie at
 * region offsets inside it, so pread, pwrite and mmap reach them
 * unchanged. The seam's VFIO root is an empty directory of its own and its
 * sysfs root a tree holding the device's "iommu_group" link; opens of
 * "<vfio root>/vfio" and "<vfio root>/<group>" come here, everything else
 * goes on to the calls that were in the seam before.
 *
 * The ioctls follow <linux/vfio.h>: each checks argsz against the size of
 * the fields it reads, capability chains are written after the fixed
 * structure when argsz leaves room (else argsz says how much is needed),
 * MAP_DMA refuses overlaps (EEXIST), IOVAs outside the usable ranges
 * (EINVAL) and, with a limit set, more live mappings (ENOSPC), and
 * UNMAP_DMA drops every mapping inside its range. Every ioctl is logged
 * and any can be made to fail with a chosen errno.
 *
 * For a device model, it offers the BAR and configuration memory, the
 * eventfds wired to the interrupts, and DMA translation through the
 * container's table, which counts every access outside it.
 *
 * One simulation at a time. The ioctls may come from several threads (a
 * mutex serialises them); set it up before the first open.
 */
#ifndef TESTS_SUPPORT_VFIO_KERNEL_H
#define TESTS_SUPPORT_VFIO_KERNEL_H

#include <linux/vfio.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/host-os.h"
#include "tests/support/temp-dir.h"

class VfioKernel {
public:
    /* The device's address and its IOMMU group. */
    static constexpr const char DEVICE[] = "0000:00:1f.6";
    static constexpr const char GROUP[] = "23";
    /* The configuration space's size; region i starts at i << REGION_SHIFT. */
    static constexpr uint64_t CONFIG_SIZE = 256;
    static constexpr unsigned REGION_SHIFT = 28;
    /* The command register's bits as the device comes up. */
    static constexpr uint16_t COMMAND_AT_START = 0x0102;

    /* The device answers at address device (DEVICE when not given). */
    explicit VfioKernel(const char *device = DEVICE);
    ~VfioKernel();
    VfioKernel(const VfioKernel &) = delete;
    VfioKernel &operator=(const VfioKernel &) = delete;

    /* ---- What the kernel and device report (set before opening) ---- */
    int api_version = VFIO_API_VERSION;
    int type1_answer = 1; /* VFIO_CHECK_EXTENSION(VFIO_TYPE1_IOMMU) */
    bool viable = true;
    uint32_t num_regions = VFIO_PCI_NUM_REGIONS;
    uint64_t bar_size[6] = {0x4000, 0, 0x2000, 0, 0, 0};
    uint32_t irq_flags[VFIO_PCI_NUM_IRQS];
    uint32_t irq_count[VFIO_PCI_NUM_IRQS];
    /* Usable ranges; none: no range capability, every IOVA usable. */
    std::vector<vfio_iova_range> iova_ranges;
    /* Live DMA mappings per container; 0: no limit. */
    size_t max_mappings = 0;
    /*
     * When not empty, IOMMU_GET_INFO answers these bytes (as much as the
     * caller's argsz holds), its argsz field included, whatever it says.
     */
    std::vector<uint8_t> info_override;

    /* The "iommu_group" link: a new target, or none at all. */
    void set_group_link(const std::string &target);
    void remove_group_link();

    /* ---- Faults ---- */
    /* After skip more calls of request, the next times fail with err. */
    void fail_ioctl(unsigned long request, int err, int times = 1, int skip = 0);
    enum Call { PREAD, PWRITE, MMAP, CALLS };
    /* The next times calls on a device descriptor fail with err. */
    void fail_call(Call call, int err, int times = 1);

    /* ---- What happened ---- */
    struct Ioctl {
        unsigned long request;
        int result;
        int err; /* errno of a failed call, else 0 */
    };
    std::vector<Ioctl> ioctls() const;
    size_t ioctl_count(unsigned long request) const;
    /* Calls of pread, pwrite, mmap on device descriptors, failed ones too. */
    size_t calls(Call call) const;
    int resets() const;
    /* Descriptors of the simulation still open. */
    size_t open_descriptors() const;

    struct DmaMapping {
        uint64_t iova;
        uint64_t size;
        uint64_t vaddr;
    };
    /* The table of the container the group is in (empty when none), by IOVA. */
    std::vector<DmaMapping> dma_table() const;
    /* Mappings a closing container still held. */
    size_t dropped_at_close() const;

    struct IrqSet {
        uint32_t flags, index, start, count;
        std::vector<int32_t> fds;
    };
    /* The last SET_IRQS of each index (count 0 when none came). */
    IrqSet last_irq_set(unsigned index) const;
    /* The eventfd wired to an interrupt, or -1; raising writes to it. */
    int irq_fd(unsigned index, unsigned sub = 0) const;
    bool raise_irq(unsigned index, unsigned sub = 0) const;

    /* ---- The device's memory, as the device sees it ---- */
    uint8_t *config() { return regions_[VFIO_PCI_CONFIG_REGION_INDEX]; }
    uint8_t *bar(int index) { return regions_[index]; }
    /* Fixes the regions now (a device model writes its registers before the first open). */
    void lay_out();
    uint16_t command() const;
    /*
     * The host memory behind [iova, iova + len) when one mapping of the
     * container holds it all, else null, counted as a fault.
     */
    void *dma(uint64_t iova, size_t len);
    size_t dma_faults() const;

    std::string vfio_root() const { return dir_.path("dev-vfio"); }
    std::string sysfs_root() const { return dir_.path("sys"); }

private:
    enum Kind { CONTAINER, GROUP_FILE, DEVICE_FILE };
    struct Container {
        bool has_group = false;
        bool iommu_set = false;
        std::map<uint64_t, DmaMapping> table; /* by iova */
    };
    struct Object {
        Kind kind;
        std::shared_ptr<Container> container; /* a container's own, or a group's */
    };

    static int sim_open(const char *path, int flags, mode_t mode);
    static int sim_close(int fd);
    static int sim_ioctl(int fd, unsigned long request, void *arg);
    static ssize_t sim_pread(int fd, void *buf, size_t count, off_t offset);
    static ssize_t sim_pwrite(int fd, const void *buf, size_t count, off_t offset);
    static void *sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);

    bool injected(Call call, int fd);
    int handle(Object &obj, int fd, unsigned long request, void *arg);
    int container_ioctl(Object &obj, unsigned long request, void *arg);
    int group_ioctl(Object &obj, unsigned long request, void *arg);
    int device_ioctl(unsigned long request, void *arg);
    int iommu_info(Container &c, void *arg);
    int map_dma(Container &c, void *arg);
    int unmap_dma(Container &c, void *arg);
    void lay_out_regions();
    int region_info(void *arg);
    int set_irqs(void *arg);
    std::vector<uint8_t> info_chain() const;
    bool iova_usable(uint64_t first, uint64_t last) const;
    Container *attached() const;

    static VfioKernel *current_;

    std::string device_;
    ScopedHostOs seam_;
    YovaHostOs below_; /* the seam as it was */
    TempDir dir_;
    int memfd_ = -1;
    uint8_t *regions_[VFIO_PCI_NUM_REGIONS] = {};
    uint64_t region_size_[VFIO_PCI_NUM_REGIONS] = {};

    mutable std::mutex lock_;
    std::map<int, Object> objects_;
    std::shared_ptr<Container> group_container_;
    bool group_open_ = false;
    struct Fault {
        int err, times, skip;
    };
    std::map<unsigned long, Fault> ioctl_faults_;
    std::pair<int, int> call_faults_[CALLS] = {};
    size_t call_counts_[CALLS] = {};
    std::vector<Ioctl> log_;
    int resets_ = 0;
    size_t dropped_ = 0;
    size_t dma_faults_ = 0;
    IrqSet irq_sets_[VFIO_PCI_NUM_IRQS];
    std::map<std::pair<unsigned, unsigned>, int> irq_fds_;
};

#endif
