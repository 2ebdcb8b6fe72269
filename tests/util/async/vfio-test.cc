/*
 * The VFIO layer against the simulated VFIO kernel: every failing step of
 * an open (nothing left open or allocated), the device after an open
 * (configuration, BARs, the interrupt), the IOVA allocator over the
 * default and reported ranges, fixed mappings and their lookup, the
 * RAM-block hooks, closing, and the walk of the kernel's range list,
 * including lists too long for the count and malformed chains.
 */
#include "util/async/vfio.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/maps.h"
#include "tests/support/vfio-kernel.h"
#include "util/async/vfio-internal.h"
#include "util/async/vfio-messages.h"

namespace vfio_test {

namespace {

// Read from the system at start-up, so sizes built from it follow the machine. The IOVA tables
// further down write addresses out in full, and a second one-page mapping at 0x11000 after 0x10000
// holds just for 4 KiB pages.
const uint64_t PAGE = getpagesize();

/* Host addresses that nothing touches: the simulation only records them. */
void *fake_host(uint64_t page_index)
{
    // Equal indexes give equal addresses and neighbouring indexes give adjoining pages, so a test
    // can name a page inside a mapping or the first one past it. With 4 KiB pages, index 2 is
    // 0x7e0000002000.
    return (void *)(uintptr_t)(0x7e0000000000ULL + page_index * PAGE);
}

// The VfioKernel has to be constructed and set up before this call, because the open runs all its
// queries against it. Tests that need a working device pass &error_abort; those that expect a
// refusal pass their own Error pointer.
YOVAVFIOState *open_sim(Error **errp = nullptr)
{
    return yova_vfio_open_pci(VfioKernel::DEVICE, errp);
}

// Builds the text the layer reports when a system call fails: the fixed message, a colon and the
// errno text. With EIO the ending is ": Input/output error".
std::string sys_error(const char *msg, int err)
{
    return std::string(msg) + ": " + strerror(err);
}

TEST(VfioOpen, without_the_kernel_interface_the_container_is_missing)
{
    // No VfioKernel is constructed in this test, so the open goes to the machine's real path.
    // Where that node exists the expected ENOENT cannot occur.
    if (access("/dev/vfio/vfio", F_OK) == 0) {
        GTEST_SKIP() << "this machine has /dev/vfio/vfio";
    }
    Error *err = nullptr;
    EXPECT_EQ(open_sim(&err), nullptr);
    EXPECT_EQ(take_error(err), "Failed to open /dev/vfio/vfio: No such file or directory");
}

TEST(VfioOpen, each_failing_step_reports_and_leaves_nothing_open)
{
    // This is a printf format as well as a message: the %s is filled with the sysfs root of the
    // case's own VfioKernel, which does not exist until the loop constructs it.
    const std::string link = "Could not read the link '%s/bus/pci/devices/" +
                             std::string(VfioKernel::DEVICE) + "/iommu_group': ";
    // Each case breaks one step in set_up and builds its message from the same VfioKernel. The
    // last argument of fail_ioctl picks the call to fail by how many go through first: region info
    // is asked for the configuration space, then for BAR 0 to 5, so 1 hits BAR 0 and 6 hits BAR 5.
    const struct {
        const char *name;
        std::function<void(VfioKernel &)> set_up;
        std::function<std::string(VfioKernel &)> message;
    } cases[] = {
        {"version", [](VfioKernel &k) { k.api_version = 1; },
         [](VfioKernel &) { return VFIO_MSG_VERSION; }},
        {"type1 answered no", [](VfioKernel &k) { k.type1_answer = 0; },
         [](VfioKernel &) { return VFIO_MSG_NO_TYPE1; }},
        {"type1 query failed", [](VfioKernel &k) { k.fail_ioctl(VFIO_CHECK_EXTENSION, EPERM); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_NO_TYPE1, EPERM); }},
        {"no group link", [](VfioKernel &k) { k.remove_group_link(); },
         [&](VfioKernel &k) {
             // The returned std::string copies the text before g_autofree releases it at the end
             // of the lambda. The format already ends in a colon and a space, so the errno text is
             // appended directly rather than through sys_error.
             g_autofree char *why = g_strdup_printf(link.c_str(), k.sysfs_root().c_str());
             return std::string("Failed to find iommu group sysfs path: ") + why +
                    strerror(ENOENT);
         }},
        {"link without slash", [](VfioKernel &k) { k.set_group_link("23"); },
         [](VfioKernel &) { return VFIO_MSG_GROUP_NUMBER; }},
        {"link ending in a parent", [](VfioKernel &k) { k.set_group_link("../groups/.."); },
         [](VfioKernel &) { return VFIO_MSG_GROUP_NUMBER; }},
        {"group file missing",
         [](VfioKernel &k) { k.set_group_link("../../../../kernel/iommu_groups/7"); },
         [](VfioKernel &k) {
             // The last part of the link, 7, becomes the file name under the VFIO root. The link
             // itself is well formed, so the open gets as far as the group file and fails there
             // with ENOENT.
             return "Failed to open VFIO group file: " + k.vfio_root() +
                    "/7: " + strerror(ENOENT);
         }},
        {"group status", [](VfioKernel &k) { k.fail_ioctl(VFIO_GROUP_GET_STATUS, EIO); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_GROUP_STATUS, EIO); }},
        {"not viable", [](VfioKernel &k) { k.viable = false; },
         [](VfioKernel &) { return VFIO_MSG_NOT_VIABLE; }},
        {"set container", [](VfioKernel &k) { k.fail_ioctl(VFIO_GROUP_SET_CONTAINER, EBUSY); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_SET_CONTAINER, EBUSY); }},
        {"set iommu", [](VfioKernel &k) { k.fail_ioctl(VFIO_SET_IOMMU, ENODEV); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_SET_IOMMU, ENODEV); }},
        {"iommu info", [](VfioKernel &k) { k.fail_ioctl(VFIO_IOMMU_GET_INFO, EFAULT); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_IOMMU_INFO, EFAULT); }},
        {"iommu info with its capabilities",
         [](VfioKernel &k) {
             // Reported ranges make the information longer than its fixed part, so the open asks a
             // second time to fetch the capabilities. The failure below lets the first query
             // through and hits the second.
             k.iova_ranges = {{0x10000, 0xffffff}};
             k.fail_ioctl(VFIO_IOMMU_GET_INFO, EFAULT, 1, 1);
         },
         [](VfioKernel &) { return sys_error(VFIO_MSG_IOMMU_INFO, EFAULT); }},
        {"device fd", [](VfioKernel &k) { k.fail_ioctl(VFIO_GROUP_GET_DEVICE_FD, ENODEV); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_DEVICE_FD, ENODEV); }},
        {"device info", [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_GET_INFO, EIO); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_DEVICE_INFO, EIO); }},
        {"six regions", [](VfioKernel &k) { k.num_regions = 6; },
         [](VfioKernel &) { return VFIO_MSG_DEVICE_REGIONS; }},
        {"config region",
         [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_GET_REGION_INFO, EINVAL); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_CONFIG_INFO, EINVAL); }},
        {"BAR 0 region",
         [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_GET_REGION_INFO, EINVAL, 1, 1); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_BAR_INFO, EINVAL); }},
        {"BAR 5 region",
         [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_GET_REGION_INFO, EIO, 1, 6); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_BAR_INFO, EIO); }},
        {"command read", [](VfioKernel &k) { k.fail_call(VfioKernel::PREAD, EIO); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_COMMAND_READ, EIO); }},
        {"command write", [](VfioKernel &k) { k.fail_call(VfioKernel::PWRITE, EFAULT); },
         [](VfioKernel &) { return sys_error(VFIO_MSG_COMMAND_WRITE, EFAULT); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VfioKernel k;
        c.set_up(k);
        // Counted after the simulation is constructed and set up, so descriptors it holds itself
        // are part of the baseline and a difference can come only from the open.
        int fds = open_fd_count();
        Error *err = nullptr;
        EXPECT_EQ(open_sim(&err), nullptr);
        EXPECT_EQ(take_error(err), c.message(k));
        EXPECT_EQ(open_fd_count(), fds);
        // The process-wide count is compared with a baseline, while the simulation's own count of
        // descriptors handed out must be exactly zero. A leak shows in either.
        EXPECT_EQ(k.open_descriptors(), 0u);
    }
}

TEST(VfioOpen, a_device_address_that_names_another_directory_is_refused)
{
    // The address becomes one component of the sysfs path ending in /iommu_group, so a slash or a
    // parent reference would lead the lookup to another directory. The error quotes the argument
    // unchanged.
    for (const char *device : {"../0000:00:1f.6", "..", "0000:00:1f.6/../x", ""}) {
        VfioKernel k;
        Error *err = nullptr;
        EXPECT_EQ(yova_vfio_open_pci(device, &err), nullptr);
        EXPECT_EQ(take_error(err), std::string("Invalid PCI device address '") + device + "'");
        EXPECT_EQ(k.open_descriptors(), 0u);
    }
}

TEST(VfioOpen, open_enables_bus_mastering_and_records_the_regions)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);

    // Bit 2 (0x4) of the PCI command register is bus master enable, without which the device
    // cannot start DMA. It is ORed into the value read, so bits that were already set must
    // survive.
    EXPECT_EQ(k.command(), VfioKernel::COMMAND_AT_START | 0x4);
    EXPECT_EQ(s->config_region_info.index, (uint32_t)VFIO_PCI_CONFIG_REGION_INDEX);
    EXPECT_EQ(s->config_region_info.size, VfioKernel::CONFIG_SIZE);
    // The simulation puts the region index in the high bits of the file offset. Configuration
    // space is region 7, after BAR 0 to 5 and the ROM, and the BARs below follow the same scheme.
    EXPECT_EQ(s->config_region_info.offset, 7ULL << VfioKernel::REGION_SHIFT);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(s->bar_region_info[i].index, (uint32_t)i);
        EXPECT_EQ(s->bar_region_info[i].size, k.bar_size[i]);
        EXPECT_EQ(s->bar_region_info[i].offset, (uint64_t)i << VfioKernel::REGION_SHIFT);
    }
    // With no ranges reported, the layer falls back to one default range. Its end is inclusive,
    // whereas the high mark is the first address past it: 0x7fffffffff + 1 = 0x8000000000, or
    // 2^39. Fixed mappings grow up from the low mark and temporary ones down from the high mark.
    ASSERT_EQ(s->iova_range_count, 1);
    EXPECT_EQ(s->iova_ranges[0].start, 0x10000u);
    EXPECT_EQ(s->iova_ranges[0].end, 0x7fffffffffu);
    EXPECT_EQ(s->low_water_mark, 0x10000u);
    EXPECT_EQ(s->high_water_mark, 0x8000000000u);
    /* A program started later must not inherit access to the device. */
    for (int fd : {s->container_fd, s->group_fd, s->device_fd}) {
        EXPECT_TRUE(fd_is_cloexec(fd)) << fd;
    }
    yova_vfio_close(s);
    EXPECT_EQ(k.open_descriptors(), 0u);
}

TEST(VfioOpen, a_configuration_read_interrupted_once_is_retried)
{
    VfioKernel k;
    k.fail_call(VfioKernel::PREAD, EINTR);
    YOVAVFIOState *s = open_sim(&error_abort);

    // One interrupted read and one that succeeded. The command check that follows shows that the
    // value written back was built from the successful read.
    EXPECT_EQ(k.calls(VfioKernel::PREAD), 2u);
    EXPECT_EQ(k.command(), VfioKernel::COMMAND_AT_START | 0x4);
    yova_vfio_close(s);
}

TEST(VfioDevice, interrupt_is_wired_to_the_notifier)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);

    ASSERT_EQ(yova_vfio_pci_init_irq(s, &e, VFIO_PCI_MSIX_IRQ_INDEX, &error_abort), 0);
    VfioKernel::IrqSet set = k.last_irq_set(VFIO_PCI_MSIX_IRQ_INDEX);
    // 0x24 is VFIO_IRQ_SET_ACTION_TRIGGER (0x20) with VFIO_IRQ_SET_DATA_EVENTFD (0x4): the payload
    // is an eventfd that the kernel signals when the interrupt fires.
    EXPECT_EQ(set.flags, 0x24u);
    EXPECT_EQ(set.index, (uint32_t)VFIO_PCI_MSIX_IRQ_INDEX);
    EXPECT_EQ(set.start, 0u);
    EXPECT_EQ(set.count, 1u);
    EXPECT_EQ(set.fds, std::vector<int32_t>{event_notifier_get_fd(&e)});
    // The registered descriptor is checked above; this proves the path end to end. The simulation
    // signals the eventfd and the notifier sees it as pending.
    EXPECT_TRUE(k.raise_irq(VFIO_PCI_MSIX_IRQ_INDEX));
    EXPECT_TRUE(event_notifier_test_and_clear(&e));

    event_notifier_cleanup(&e);
    yova_vfio_close(s);
}

TEST(VfioDevice, interrupt_failures)
{
    // The return value is the negative errno of the failing call. A vector without eventfd support
    // fails no call, so that case returns -EINVAL and its message carries no errno text.
    const struct {
        const char *name;
        std::function<void(VfioKernel &)> set_up;
        int ret;
        std::string message;
    } cases[] = {
        {"no eventfd", [](VfioKernel &k) { k.irq_flags[VFIO_PCI_MSIX_IRQ_INDEX] = 0; }, -EINVAL,
         VFIO_MSG_IRQ_NO_EVENTFD},
        {"info", [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_GET_IRQ_INFO, EIO); }, -EIO,
         sys_error(VFIO_MSG_IRQ_INFO, EIO)},
        {"set", [](VfioKernel &k) { k.fail_ioctl(VFIO_DEVICE_SET_IRQS, EBUSY); }, -EBUSY,
         sys_error(VFIO_MSG_IRQ_SETUP, EBUSY)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VfioKernel k;
        YOVAVFIOState *s = open_sim(&error_abort);
        EventNotifier e;
        ASSERT_EQ(event_notifier_init(&e, 0), 0);
        // Applied after the open has succeeded, so the change affects the interrupt set-up alone.
        c.set_up(k);
        Error *err = nullptr;
        EXPECT_EQ(yova_vfio_pci_init_irq(s, &e, VFIO_PCI_MSIX_IRQ_INDEX, &err), c.ret);
        EXPECT_EQ(take_error(err), c.message);
        // -1 means that no eventfd was left registered for the vector, so the notifier can be
        // cleaned up without the device still pointing at it.
        EXPECT_EQ(k.irq_fd(VFIO_PCI_MSIX_IRQ_INDEX), -1);
        event_notifier_cleanup(&e);
        yova_vfio_close(s);
    }
}

TEST(VfioDevice, bar_mapping_is_clipped_and_reaches_the_device)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    const uint64_t bar0 = k.bar_size[0];

    // Asks for 1 MiB starting one page into BAR 0, more than is left there. The mapping has to
    // stop at the end of the BAR: one of 0x4000 bytes with 4 KiB pages would give 0x3000.
    auto *p = static_cast<uint8_t *>(
        yova_vfio_pci_map_bar(s, 0, PAGE, 0x100000, PROT_READ | PROT_WRITE, &error_abort));
    ASSERT_NE(p, nullptr);
    MapsEntry m = maps_lookup(p);
    EXPECT_EQ(m.start, (uintptr_t)p);
    EXPECT_EQ(m.end - m.start, bar0 - PAGE);
    // The trailing "s" marks a shared mapping. In a private one the writes below would stay in the
    // process's own copy and not reach the device.
    EXPECT_EQ(m.perms, "rw-s");
    // Writes the first and last byte of the clipped mapping. Index 0 must appear at BAR offset
    // PAGE and the last index at bar0 - 1, which checks both the offset and the length.
    p[0] = 0xa5;
    p[bar0 - PAGE - 1] = 0x5a;
    EXPECT_EQ(k.bar(0)[PAGE], 0xa5);
    EXPECT_EQ(k.bar(0)[bar0 - 1], 0x5a);
    // Takes the offset and the unclipped size given to the map call, so the unmap has to arrive at
    // the same clipped length on its own.
    yova_vfio_pci_unmap_bar(s, 0, p, PAGE, 0x100000);
    EXPECT_EQ(maps_lookup(p).perms, "unmapped");
    yova_vfio_pci_unmap_bar(s, 0, nullptr, 0, 0x1000); /* nothing to do */

    k.fail_call(VfioKernel::MMAP, ENOMEM);
    Error *err = nullptr;
    EXPECT_EQ(yova_vfio_pci_map_bar(s, 2, 0, PAGE, PROT_READ, &err), nullptr);
    EXPECT_EQ(take_error(err), sys_error(VFIO_MSG_MAP_BAR, ENOMEM));
    yova_vfio_close(s);
}

/* ---- The IOVA allocator ---- */

struct MapStep {
    bool temporary;
    // Length in pages; the loop multiplies by PAGE to get the byte size it requests.
    uint64_t pages;
    uint64_t iova;       /* expected on success */
    const char *message; /* expected failure, or null */
};

// Fixed requests take the lowest fit at or above the low mark, temporary ones the highest fit
// below the high mark. In the default range one temporary page lands at 0x8000000000 - 0x1000 =
// 0x7ffffff000, and two more pages at 0x7fffffd000.
TEST(VfioIova, allocation_over_default_and_reported_ranges)
{
    // The upper limit for temporary mappings, 2^39. A request of TOP / PAGE pages covers all 2^39
    // bytes, 0x10000 more than the zone between the two marks holds, so it fails on the water
    // marks.
    const uint64_t TOP = 0x8000000000ULL;
    // Two failures are told apart. After 8 fixed and 8 temporary pages in a 16-page range the
    // marks meet at 0x18000, and a further page gets the water-mark message. A request for 32
    // pages from the same fresh range passes the mark check, since the high mark starts at 2^39
    // whatever is reported, and then finds no range long enough.
    const struct {
        const char *name;
        // Both ends are inclusive, and an empty list selects the default range. In the gap case
        // two pages do not fit in 0x10000-0x10fff, so the mapping goes to 0x100000. The single
        // page after it lands at 0x102000, as the raised mark has left the first range behind.
        std::vector<vfio_iova_range> ranges;
        // Run in order against one open device, so each expected address depends on where the
        // earlier steps left the marks.
        std::vector<MapStep> steps;
    } cases[] = {
        {"default range",
         {},
         {{false, 1, 0x10000, nullptr},
          {false, 1, 0x11000, nullptr},
          {true, 1, 0x7ffffff000, nullptr},
          {true, 2, 0x7fffffd000, nullptr}}},
        {"gap below: the raised mark stays",
         {{0x10000, 0x10fff}, {0x100000, 0x7fffffffff}},
         {{false, 2, 0x100000, nullptr}, {false, 1, 0x102000, nullptr}}},
        {"first range taken while it fits",
         {{0x10000, 0x11fff}, {0x100000, 0x7fffffffff}},
         {{false, 1, 0x10000, nullptr},
          {false, 2, 0x100000, nullptr},
          {false, 1, 0x102000, nullptr}}},
        {"range above 2^39 never holds temporaries",
         {{0x10000, 0xfffff}, {0x10000000000, 0x1ffffffffff}},
         {{true, 1, 0xff000, nullptr}, {true, 1, 0xfe000, nullptr}}},
        {"free zone too small",
         {},
         {{false, TOP / PAGE, 0, VFIO_MSG_WATER_MARK},
          {true, TOP / PAGE, 0, VFIO_MSG_WATER_MARK}}},
        {"zone exhausted by both kinds",
         {{0x10000, 0x1ffff}},
         {{false, 8, 0x10000, nullptr},
          {true, 8, 0x18000, nullptr},
          {false, 1, 0, VFIO_MSG_WATER_MARK},
          {true, 1, 0, VFIO_MSG_WATER_MARK}}},
        {"no range fits",
         {{0x10000, 0x1ffff}},
         {{false, 32, 0, VFIO_MSG_NO_FIXED_IOVA}, {true, 32, 0, VFIO_MSG_NO_TEMP_IOVA}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VfioKernel k;
        // Has to precede the open, which reads the range list once and sets the marks from it.
        k.iova_ranges = c.ranges;
        YOVAVFIOState *s = open_sim(&error_abort);
        uint64_t next = 0;
        for (const MapStep &step : c.steps) {
            SCOPED_TRACE(step.pages);
            uint64_t iova = 0;
            Error *err = nullptr;
            void *host = fake_host(next);
            // The extra page keeps host ranges apart, so no request falls inside an earlier fixed
            // mapping and gets its IOVA back instead of a new one. Requests of 1, 1 and 2 pages
            // start at host pages 0, 2 and 4. It advances before the failure check, so refused
            // steps use up host pages too.
            next += step.pages + 1;
            int ret =
                yova_vfio_dma_map(s, host, step.pages * PAGE, step.temporary, &iova, &err);
            if (step.message) {
                EXPECT_EQ(ret, -ENOMEM);
                EXPECT_EQ(take_error(err), step.message);
                continue;
            }
            ASSERT_EQ(ret, 0) << take_error(err);
            EXPECT_EQ(iova, step.iova);
            // The allocator's answer is not enough: the simulated device must also be able to
            // reach the whole length at that IOVA.
            EXPECT_NE(k.dma(iova, step.pages * PAGE), nullptr);
        }
        yova_vfio_close(s);
        EXPECT_EQ(k.dma_faults(), 0u);
    }
}

TEST(VfioIova, reset_recycles_the_temporary_zone)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    uint64_t iova;

    /* Nothing temporary yet: nothing to ask the kernel (it refuses size 0). */
    EXPECT_EQ(yova_vfio_dma_reset_temporary(s), 0);
    EXPECT_EQ(k.ioctl_count(VFIO_IOMMU_UNMAP_DMA), 0u);

    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(0), PAGE, false, &iova, &error_abort), 0);
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(yova_vfio_dma_map(s, fake_host(i), PAGE, true, &iova, &error_abort), 0);
    }
    // Each temporary mapping lowers the high mark by its size, so the third page ends up three
    // pages below 2^39.
    EXPECT_EQ(iova, 0x8000000000ULL - 3 * PAGE);
    EXPECT_EQ(k.dma_table().size(), 4u);

    EXPECT_EQ(yova_vfio_dma_reset_temporary(s), 0);
    EXPECT_EQ(s->high_water_mark, 0x8000000000ULL);
    ASSERT_EQ(k.dma_table().size(), 1u); /* the fixed one stays */
    EXPECT_EQ(k.dma_table()[0].iova, 0x10000u);
    // The kernel refuses a MAP_DMA that overlaps a live mapping, so getting the topmost page again
    // shows that the reset removed the old mapping as well as moving the mark.
    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(9), PAGE, true, &iova, &error_abort), 0);
    EXPECT_EQ(iova, 0x7ffffff000u);

    /* A failed reset reports and keeps the mark. */
    k.fail_ioctl(VFIO_IOMMU_UNMAP_DMA, EIO);
    {
        // The reset takes no Error pointer, so its failure text goes to standard error and is
        // captured there.
        CapturedOutput out(STDERR_FILENO);
        EXPECT_EQ(yova_vfio_dma_reset_temporary(s), -EIO);
        EXPECT_NE(out.take().find(sys_error("VFIO_UNMAP_DMA failed", EIO)), std::string::npos);
    }
    // The kernel still holds the mapping at 0x7ffffff000 after the failed unmap. If the mark went
    // back to the top, the next temporary map would collide with it; it takes the page below
    // instead.
    EXPECT_EQ(s->high_water_mark, 0x7ffffff000u);
    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(11), PAGE, true, &iova, &error_abort), 0);
    EXPECT_EQ(iova, 0x7fffffe000u);
    yova_vfio_close(s);
}

/* ---- Fixed mappings ---- */

TEST(VfioFixed, an_address_inside_a_fixed_mapping_makes_no_ioctl)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    uint64_t iova;

    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(0), 4 * PAGE, false, &iova, &error_abort), 0);
    // Snapshot of the ioctls made so far. The count must not move, as requests inside a known
    // mapping are answered from the layer's own record.
    size_t ioctls = k.ioctls().size();
    // The flag makes no difference here: even a temporary request gets the address inside the
    // fixed mapping. Host page 2 of a mapping at 0x10000 gives 0x12000 with 4 KiB pages.
    for (bool temporary : {false, true}) {
        ASSERT_EQ(yova_vfio_dma_map(s, fake_host(2), PAGE, temporary, &iova, &error_abort), 0);
        EXPECT_EQ(iova, 0x10000 + 2 * PAGE);
    }
    // The IOVA pointer may be null when the caller has no use for the address.
    EXPECT_EQ(yova_vfio_dma_map(s, fake_host(3), PAGE, false, nullptr, &error_abort), 0);
    EXPECT_EQ(k.ioctls().size(), ioctls);
    yova_vfio_close(s);
}

TEST(VfioFixed, unmap_removes_the_whole_mapping_that_holds_the_address)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);

    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(0), 2 * PAGE, false, nullptr, &error_abort), 0);
    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(4), 3 * PAGE, false, nullptr, &error_abort), 0);
    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(16), PAGE, true, nullptr, &error_abort), 0);

    // Host pages 2 and 7 are the first ones past the two fixed mappings, 0-1 and 4-6, so an
    // off-by-one at the end would show. Page 16 is mapped but temporary, and such mappings are not
    // in the record that unmap searches.
    for (void *outside : {fake_host(2), fake_host(7), fake_host(16), (void *)nullptr}) {
        yova_vfio_dma_unmap(s, outside);
        EXPECT_EQ(s->nr_mappings, 2);
        EXPECT_EQ(k.dma_table().size(), 3u);
    }
    // Page 5 is the middle of the mapping of pages 4 to 6; any address inside stands for the whole
    // mapping, and all three pages go.
    yova_vfio_dma_unmap(s, fake_host(5));
    ASSERT_EQ(s->nr_mappings, 1);
    EXPECT_EQ(s->mappings[0].host, fake_host(0));
    EXPECT_EQ(k.dma_table().size(), 2u);
    EXPECT_EQ(s->low_water_mark, 0x10000 + 5 * PAGE); /* fixed space is not given back */
    yova_vfio_dma_unmap(s, fake_host(1));
    EXPECT_EQ(s->nr_mappings, 0);
    // Removing the last entry also releases the array, leaving a null pointer with a count of
    // zero.
    EXPECT_EQ(s->mappings, nullptr);
    yova_vfio_close(s);
}

TEST(VfioFixed, a_refused_map_leaves_no_entry_and_keeps_the_mark)
{
    // The two refusals arise differently: EFAULT is injected into the first map, while ENOSPC
    // comes from the simulation itself once two mappings have filled its limit.
    const struct {
        const char *name;
        size_t limit;
        int err;
    } cases[] = {{"fault", 0, EFAULT}, {"per-container limit", 2, ENOSPC}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VfioKernel k;
        k.max_mappings = c.limit;
        YOVAVFIOState *s = open_sim(&error_abort);
        int good = c.limit ? (int)c.limit : 0;
        for (int i = 0; i < good; i++) {
            ASSERT_EQ(
                yova_vfio_dma_map(s, fake_host(2 * i), PAGE, false, nullptr, &error_abort), 0);
        }
        if (c.err != ENOSPC) {
            k.fail_ioctl(VFIO_IOMMU_MAP_DMA, c.err);
        }
        Error *err = nullptr;
        EXPECT_EQ(yova_vfio_dma_map(s, fake_host(100), PAGE, false, nullptr, &err), -c.err);
        EXPECT_EQ(take_error(err), sys_error(VFIO_MSG_MAP_DMA, c.err));
        EXPECT_EQ(s->nr_mappings, good);
        // The address space chosen for the refused mapping stays used up, since the mark moves
        // before the kernel answers. With two good mappings and 4 KiB pages it stands at 0x13000,
        // not 0x12000.
        EXPECT_EQ(s->low_water_mark, 0x10000 + (good + 1) * PAGE);
        yova_vfio_close(s);
    }
}

/* The mapping a linear scan finds for addr, and the index of the last start at or below it. */
IOVAMapping *scan_mapping(YOVAVFIOState *s, uintptr_t addr, int *index)
{
    *index = -1;
    // Relies on the array being sorted by host address: the last match is then the nearest start
    // at or below addr. The index stays -1 when addr lies before every mapping.
    for (int i = 0; i < s->nr_mappings; i++) {
        if ((uintptr_t)s->mappings[i].host <= addr) {
            *index = i;
        }
    }
    if (*index < 0) {
        return nullptr;
    }
    IOVAMapping *m = &s->mappings[*index];
    // The end is exclusive. On a miss the index is still set: with one mapping of pages 1 and 2,
    // an address in page 3 gives null and index 0, the entry after which a new mapping would go.
    return addr < (uintptr_t)m->host + m->size ? m : nullptr;
}

TEST(VfioFixed, lookups_agree_with_a_linear_scan_after_random_inserts)
{
    // A fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(68);
    for (int n = 1; n <= 5; n++) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(testing::Message() << n << " mappings, round " << round);
            VfioKernel k;
            YOVAVFIOState *s = open_sim(&error_abort);
            /* n mappings of 1 to 3 pages with gaps of 1 to 2 pages, inserted shuffled. */
            std::vector<std::pair<uint64_t, uint64_t>> spans;
            // Starting at page 1 or 2 leaves page 0 in front of all mappings, so the lookups cover
            // the -1 index.
            uint64_t page = 1 + rng() % 2;
            for (int i = 0; i < n; i++) {
                uint64_t pages = 1 + rng() % 3;
                spans.push_back({page, pages});
                // Skips the mapping and a gap of one or two pages: 3 pages at page 1 put the next
                // start at 5 or 6. The gaps give the lookups misses between entries too.
                page += pages + 1 + rng() % 2;
            }
            std::shuffle(spans.begin(), spans.end(), rng);
            for (auto [first, pages] : spans) {
                ASSERT_EQ(yova_vfio_dma_map(s, fake_host(first), pages * PAGE, false, nullptr,
                                            &error_abort),
                          0);
            }
            ASSERT_EQ(s->nr_mappings, n);
            for (int i = 1; i < n; i++) {
                // The + 1 turns the strict comparison into "ends at or before the next start",
                // which checks order and absence of overlap together.
                EXPECT_LT((uintptr_t)s->mappings[i - 1].host + s->mappings[i - 1].size,
                          (uintptr_t)s->mappings[i].host + 1);
            }
            /* Every page from before the first to after the last, and mid-page points. */
            for (uint64_t p = 0; p <= page + 1; p++) {
                // The first byte, the middle and the last byte of each page, so an error of one
                // byte at either edge of a mapping is caught.
                for (uint64_t within : {(uint64_t)0, PAGE / 2, PAGE - 1}) {
                    uintptr_t addr = (uintptr_t)fake_host(p) + within;
                    int want_index, got_index;
                    IOVAMapping *want = scan_mapping(s, addr, &want_index);
                    // The lookup walks the shared mapping array, so it is called with the state's
                    // lock held, as concurrent maps and unmaps may move entries.
                    yova_mutex_lock(&s->lock);
                    IOVAMapping *got = yova_vfio_find_mapping(s, (void *)addr, &got_index);
                    yova_mutex_unlock(&s->lock);
                    EXPECT_EQ(got, want) << std::hex << addr;
                    // Compared on misses as well, because the index matters there too: it tells
                    // where a new entry belongs in the sorted array.
                    EXPECT_EQ(got_index, want_index) << std::hex << addr;
                }
            }
            yova_vfio_close(s);
        }
    }
}

TEST(VfioFixed, close_undoes_every_mapping_and_resets_the_device_once)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(
            yova_vfio_dma_map(s, fake_host(4 * i), 2 * PAGE, false, nullptr, &error_abort), 0);
    }
    ASSERT_EQ(k.dma_table().size(), 3u);
    int fds = open_fd_count();

    yova_vfio_close(s);
    // One unmap per recorded mapping, done while the container is still open; otherwise the kernel
    // would have to drop them when the container goes, which the next check rules out.
    EXPECT_EQ(k.ioctl_count(VFIO_IOMMU_UNMAP_DMA), 3u);
    EXPECT_EQ(k.dropped_at_close(), 0u); /* none left for the container's end */
    EXPECT_EQ(k.resets(), 1);
    EXPECT_EQ(k.open_descriptors(), 0u);
    // The three are the container, group and device descriptors.
    EXPECT_EQ(open_fd_count(), fds - 3);
    yova_vfio_close(nullptr);
}

TEST(VfioFixed, ram_block_hooks_map_and_unmap_the_whole_block)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    // The notifier is embedded in the state, so passing n is enough for a hook to find its device.
    // The test calls the hooks directly, in place of the RAM-block code.
    RAMBlockNotifier *n = &s->ram_hooks;

    // The last two arguments are the used and the maximum size. The maximum is what gets mapped,
    // so the block can grow later without a new mapping.
    n->ram_block_added(n, fake_host(0), PAGE, 4 * PAGE);
    ASSERT_EQ(s->nr_mappings, 1);
    EXPECT_EQ(s->mappings[0].size, 4 * PAGE);
    ASSERT_EQ(k.dma_table().size(), 1u);
    EXPECT_EQ(k.dma_table()[0].size, 4 * PAGE);

    k.fail_ioctl(VFIO_IOMMU_MAP_DMA, EIO);
    {
        // The hook returns nothing and has no Error pointer, so a failed map shows up as a message
        // on standard error and a mapping count that does not change.
        CapturedOutput out(STDERR_FILENO);
        n->ram_block_added(n, fake_host(8), PAGE, 2 * PAGE);
        g_autofree char *head = g_strdup_printf(VFIO_MSG_RAM_BLOCK_MAP, fake_host(8), 2 * PAGE);
        EXPECT_NE(out.take().find(std::string(head) + sys_error(VFIO_MSG_MAP_DMA, EIO)),
                  std::string::npos);
    }
    EXPECT_EQ(s->nr_mappings, 1);

    // A block without a host address is ignored, and the existing mapping stays.
    n->ram_block_removed(n, nullptr, PAGE, 4 * PAGE);
    EXPECT_EQ(s->nr_mappings, 1);
    n->ram_block_removed(n, fake_host(0), PAGE, 4 * PAGE);
    EXPECT_EQ(s->nr_mappings, 0);
    EXPECT_TRUE(k.dma_table().empty());
    yova_vfio_close(s);
}

TEST(VfioFixed, the_device_reaches_mapped_memory_and_nothing_else)
{
    VfioKernel k;
    YOVAVFIOState *s = open_sim(&error_abort);
    // Real memory is needed here, unlike the made-up addresses elsewhere, because the simulated
    // device writes through the mapping.
    void *buf =
        mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buf, MAP_FAILED);
    uint64_t iova;
    ASSERT_EQ(yova_vfio_dma_map(s, buf, 2 * PAGE, false, &iova, &error_abort), 0);

    // An address in the second page shows that the offset into the mapping is carried over, and
    // not just its start.
    auto *dev = static_cast<uint8_t *>(k.dma(iova + PAGE + 100, 8));
    ASSERT_NE(dev, nullptr);
    memcpy(dev, "from dev", 8);
    EXPECT_EQ(memcmp(static_cast<uint8_t *>(buf) + PAGE + 100, "from dev", 8), 0);
    EXPECT_EQ(k.dma_faults(), 0u);

    EXPECT_EQ(k.dma(iova + 2 * PAGE - 8, 16), nullptr); /* runs past the end */
    // Each failed access adds one fault: one running over the end, one ending just before the
    // start and one beginning just past the end make three, and the access after the unmap is the
    // fourth.
    EXPECT_EQ(k.dma(iova - 8, 8), nullptr);
    EXPECT_EQ(k.dma(iova + 2 * PAGE, 1), nullptr);
    EXPECT_EQ(k.dma_faults(), 3u);

    yova_vfio_dma_unmap(s, buf);
    EXPECT_EQ(k.dma(iova, 1), nullptr);
    EXPECT_EQ(k.dma_faults(), 4u);
    yova_vfio_close(s);
    munmap(buf, 2 * PAGE);
}

/* ---- The kernel's range list ---- */

TEST(VfioRanges, a_chain_with_other_capabilities_gives_the_reported_ranges)
{
    VfioKernel k;
    k.max_mappings = 1000; /* puts a DMA-available capability first */
    // The ranges adjoin, as 0xfeefffff + 1 is 0xfef00000, yet they must be kept as two entries
    // rather than merged.
    k.iova_ranges = {{0x1000, 0xfeefffff}, {0xfef00000, 0x7fffffffff}};
    YOVAVFIOState *s = open_sim(&error_abort);
    ASSERT_EQ(s->iova_range_count, 2);
    EXPECT_EQ(s->iova_ranges[0].start, 0x1000u);
    EXPECT_EQ(s->iova_ranges[1].end, 0x7fffffffffu);
    yova_vfio_close(s);
}

TEST(VfioRanges, more_than_255_ranges_keep_the_first_255)
{
    VfioKernel k;
    for (uint64_t i = 0; i < 300; i++) {
        // Starts are 0x100000 apart and each range is 0x80000 long, so no two adjoin and every one
        // needs its own entry.
        k.iova_ranges.push_back({0x100000 * (i + 1), 0x100000 * (i + 1) + 0x7ffff});
    }
    YOVAVFIOState *s = open_sim(&error_abort);
    ASSERT_EQ(s->iova_range_count, 255);
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(s->iova_ranges[i].start, k.iova_ranges[i].start);
        EXPECT_EQ(s->iova_ranges[i].end, k.iova_ranges[i].end);
    }
    uint64_t iova;
    ASSERT_EQ(yova_vfio_dma_map(s, fake_host(0), PAGE, false, &iova, &error_abort), 0);
    EXPECT_EQ(iova, 0x100000u);
    yova_vfio_close(s);
}

/* An information block: the fixed part, then the chain bytes at its end. */
std::vector<uint8_t> info_block(uint32_t argsz, uint32_t cap_offset,
                                const std::vector<uint32_t> &chain_words)
{
    vfio_iommu_type1_info info = {};
    // Set by the caller independently of the real block size, so a case can claim more or fewer
    // bytes than it supplies.
    info.argsz = argsz;
    info.flags = VFIO_IOMMU_INFO_PGSIZES | VFIO_IOMMU_INFO_CAPS;
    info.iova_pgsizes = PAGE;
    info.cap_offset = cap_offset;
    // Capability offsets count from the start of the block, so the first chain word sits at
    // sizeof(info), which the cases call B.
    std::vector<uint8_t> block(sizeof(info) + chain_words.size() * 4);
    memcpy(block.data(), &info, sizeof(info));
    memcpy(block.data() + sizeof(info), chain_words.data(), chain_words.size() * 4);
    return block;
}

TEST(VfioRanges, malformed_chains_keep_the_default_range)
{
    const uint32_t B = sizeof(vfio_iommu_type1_info); /* 24 */
    /* A range capability (id 1, version 1) with one range [0x200000, 0x2fffff]. */
    auto range_cap = [](uint32_t next, uint32_t count) {
        // Eight 32-bit words, 32 bytes in all: id with version, offset of the next capability,
        // range count, padding, then start and end as 64-bit values with the low word first.
        return std::vector<uint32_t>{1 | (1 << 16), next, count, 0, 0x200000, 0, 0x2fffff, 0};
    };
    // How the sizes go wrong: a header at B + 28 needs 8 bytes but 4 remain before B + 32; two
    // ranges need 16 + 2 * 16 = 48 bytes, not 32; and 0x80000000 * 16 is 2^35, which is 0 in 32
    // bits and would seem to fit. In the loop cases the next offset does not move forward, so the
    // walk has to end there.
    const struct {
        const char *name;
        std::vector<uint8_t> block;
        // When false, the open must still succeed and use the default range: a bad chain is not an
        // error. An argsz beyond the bytes supplied does not spoil a chain that is itself
        // complete.
        bool ranges_taken;
    } cases[] = {
        {"well formed", info_block(B + 32, B, range_cap(0, 1)), true},
        {"offset past argsz", info_block(B + 32, B + 4096, range_cap(0, 1)), false},
        {"offset inside the last header", info_block(B + 32, B + 28, range_cap(0, 1)), false},
        {"range list past argsz", info_block(B + 32, B, range_cap(0, 2)), false},
        {"range count wraps the size", info_block(B + 32, B, range_cap(0, 0x80000000)), false},
        {"no ranges", info_block(B + 32, B, range_cap(0, 0)), false},
        {"chain loops on itself", info_block(B + 8, B, {3 | (1 << 16), B}), false},
        {"chain goes back", info_block(B + 16, B + 8, {3 | (1 << 16), 0, 3 | (1 << 16), B}),
         false},
        {"argsz larger than the answer", info_block(B + 4096, B, range_cap(0, 1)), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VfioKernel k;
        k.info_override = c.block;
        YOVAVFIOState *s = open_sim(&error_abort);
        ASSERT_EQ(s->iova_range_count, 1);
        // The count is 1 either way, so the bounds are what tell the reported range from the
        // default one.
        EXPECT_EQ(s->iova_ranges[0].start, c.ranges_taken ? 0x200000u : 0x10000u);
        EXPECT_EQ(s->iova_ranges[0].end, c.ranges_taken ? 0x2fffffu : 0x7fffffffffu);
        yova_vfio_close(s);
    }
}

} // namespace

} // namespace vfio_test
