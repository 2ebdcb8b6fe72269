/*
 * The VFIO layer: opening a PCI device in a private type-1 container, its
 * configuration space and BARs, its interrupt, and the IOVA allocator with
 * the kernel's DMA mappings.
 *
 * An open either succeeds whole or leaves nothing behind: every descriptor
 * it opened is closed and every allocation freed before it returns null.
 * The kernel refuses overlapping DMA mappings, so the allocator's job is to
 * keep the fixed zone (below low_water_mark, only growing) and the
 * temporary zone (from high_water_mark up to 2^39, recycled by a reset)
 * inside the usable ranges and apart from each other.
 */
#include "util/async/vfio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "util/error-report.h"
#include "util/host-os.h"
#include "util/osdep.h"
#include "util/trace.h"
#include "util/async/vfio-internal.h"
#include "util/async/vfio-messages.h"

/* The PCI command register and its bus-master bit. */
#define VFIO_PCI_COMMAND 4
// Without this bit the device may not start memory transactions, so DMA would fail however well
// the mappings are set up.
#define VFIO_PCI_COMMAND_MASTER 0x4

/* iova_range_count is eight bits wide; later (higher) ranges are dropped. */
#define VFIO_MAX_IOVA_RANGES 255

/*
 * A mask test rather than a division: the check sits on the path of every
 * DMA mapping, hits of fixed mappings included.
 */
static inline bool vfio_page_aligned(uint64_t v)
{
    // Works because a page size is a power of two: with 4096 the mask is 0xfff, so 0x3000 gives 0
    // and passes while 0x3200 leaves 0x200 and fails. Zero counts as aligned.
    return (v & (yova_real_host_page_size() - 1)) == 0;
}

/* ---- Opening ---- */

/*
 * Undoes a partial open when it goes out of scope, unless the open got
 * through: every descriptor taken so far and the usable ranges.
 */
class VfioOpenUndo {
public:
    explicit VfioOpenUndo(YOVAVFIOState *s) : s_(s) {}
    ~VfioOpenUndo()
    {
        if (kept_) {
            return;
        }
        // Closes in the reverse of the order in which the open took them. A descriptor that was
        // not reached is still -1 and is skipped.
        for (int *fd : {&s_->device_fd, &s_->group_fd, &s_->container_fd}) {
            if (*fd >= 0) {
                yova_host_os.close(*fd);
                *fd = -1;
            }
        }
        g_free(s_->iova_ranges);
        s_->iova_ranges = NULL;
        s_->iova_range_count = 0;
    }
    // From here on the descriptors and ranges belong to the state, and yova_vfio_close releases
    // them.
    void keep() { kept_ = true; }
    // A copy would close the same descriptors a second time, perhaps after their numbers had been
    // reused.
    VfioOpenUndo(const VfioOpenUndo &) = delete;
    VfioOpenUndo &operator=(const VfioOpenUndo &) = delete;

private:
    YOVAVFIOState *s_;
    bool kept_ = false;
};

/* errno after a call that failed (-1), 0 after one that merely said no. */
static int vfio_errno_of(int ret)
{
    // VFIO_CHECK_EXTENSION answers 0 for "not supported" without touching errno, so a value left
    // by some earlier call must not reach the message.
    return ret < 0 ? errno : 0;
}

/*
 * The device address becomes a sysfs path component and the name the
 * group is asked for: it must not climb out of the devices directory.
 */
static bool vfio_device_name_ok(const char *device)
{
    return *device && !strchr(device, '/') && strcmp(device, ".") != 0 &&
           strcmp(device, "..") != 0;
}

/* The path of the device's IOMMU group file; null with errp set. */
static char *sysfs_find_group_file(const char *device, Error **errp)
{
    // For a PCI device this entry is a symbolic link whose last component is the number of its
    // IOMMU group.
    g_autofree char *link = yova_host_sysfs_path("bus/pci/devices/%s/iommu_group", device);
    char target[PATH_MAX];
    // readlink does not terminate what it writes, so one byte of the buffer is held back for the
    // terminator.
    ssize_t len = yova_host_os.readlink(link, target, sizeof(target) - 1);

    if (len < 0) {
        g_autofree char *why = g_strdup_printf(VFIO_MSG_READ_LINK, link, strerror(errno));
        error_setg(errp, VFIO_MSG_GROUP_PATH, why);
        return NULL;
    }
    target[len] = '\0';
    const char *slash = strrchr(target, '/');
    // A target ending in ".../iommu_groups/12" yields "12", and the file to open is then "12"
    // under vfio_root. A target without a slash gives no group at all, and one that ends in a
    // slash gives an empty name, which the name check refuses.
    const char *group = slash ? slash + 1 : NULL;
    if (!group || !vfio_device_name_ok(group)) {
        error_setg(errp, VFIO_MSG_GROUP_NUMBER);
        return NULL;
    }
    return g_strdup_printf("%s/%s", yova_host_os.vfio_root, group);
}

void yova_vfio_set_default_iova_range(YOVAVFIOState *s)
{
    s->iova_ranges = g_renew(IOVAUsableRange, s->iova_ranges, 1);
    // The end of a usable range is inclusive while YOVA_VFIO_IOVA_MAX is the first address past
    // the space, hence the minus one.
    s->iova_ranges[0] = {YOVA_VFIO_IOVA_MIN, YOVA_VFIO_IOVA_MAX - 1};
    s->iova_range_count = 1;
}

/*
 * The block comes from the kernel, but its offsets are checked like any
 * outside input: every header and the whole range list must lie inside
 * the block, and each capability must lie behind the one before, so a
 * loop or a stray offset ends the walk instead of reading beyond it.
 */
void yova_vfio_collect_usable_iova_ranges(YOVAVFIOState *s,
                                          const struct vfio_iommu_type1_info *info, size_t size)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(info);

    if (size < sizeof(*info)) {
        return;
    }
    for (uint64_t off = info->cap_offset; off != 0;) {
        struct vfio_info_cap_header hdr;
        // off is 64 bits wide but loaded from 32-bit fields, so this sum cannot wrap round and
        // slip under size.
        if (off + sizeof(hdr) > size) {
            return;
        }
        // Copied out rather than read through a cast, since an offset from the block need not be
        // aligned for the structure.
        memcpy(&hdr, base + off, sizeof(hdr));
        if (hdr.id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE) {
            struct vfio_iommu_type1_info_cap_iova_range cap;
            if (off + sizeof(cap) > size) {
                return;
            }
            memcpy(&cap, base + off, sizeof(cap));
            uint64_t list = off + sizeof(cap);
            // Dividing the space left avoids multiplying a count that has not been checked yet.
            // With size 104 and the capability at 24, the list starts at 40 and 64 bytes remain,
            // room for four 16-byte ranges: a count of 4 is taken, a count of 5 leaves the earlier
            // ranges in place.
            if (cap.nr_iovas == 0 ||
                (size - list) / sizeof(struct vfio_iova_range) < cap.nr_iovas) {
                return;
            }
            unsigned count = std::min<uint32_t>(cap.nr_iovas, VFIO_MAX_IOVA_RANGES);
            // Replaces the default range in the same allocation. Nothing can fail after this
            // point, so the array and its count stay in step.
            s->iova_ranges = g_renew(IOVAUsableRange, s->iova_ranges, count);
            for (unsigned i = 0; i < count; i++) {
                struct vfio_iova_range r;
                memcpy(&r, base + list + i * sizeof(r), sizeof(r));
                // Both ends are inclusive, and the order of the list is kept. The two allocators
                // walk the array by index, one from each end, and so count on ascending ranges.
                s->iova_ranges[i] = {r.start, r.end};
            }
            s->iova_range_count = count;
            return;
        }
        // A next of 0 marks the last capability and ends the walk here as well, since it cannot be
        // greater than off.
        if (hdr.next <= off) {
            return;
        }
        off = hdr.next;
    }
}

/*
 * Steps 9 to 11 of the open: the IOMMU information, asked again with the
 * size the kernel wants when it has capabilities to tell.
 */
static int vfio_query_iommu_info(YOVAVFIOState *s, Error **errp)
{
    size_t size = sizeof(struct vfio_iommu_type1_info);
    g_autofree struct vfio_iommu_type1_info *info =
        static_cast<struct vfio_iommu_type1_info *>(g_malloc0(size));

    // argsz tells the kernel how much it may fill in. On return it holds the size needed for the
    // whole answer, which is how the capabilities announce themselves.
    info->argsz = size;
    if (yova_host_os.ioctl(s->container_fd, VFIO_IOMMU_GET_INFO, info) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_IOMMU_INFO);
        return -errno;
    }
    // Set before the longer query, so that there is a usable range whether the kernel offers no
    // capabilities or the walk finds no valid list.
    yova_vfio_set_default_iova_range(s);
    if (info->argsz > size) {
        size = info->argsz;
        info = static_cast<struct vfio_iommu_type1_info *>(g_realloc(info, size));
        // The first answer is wiped so that the walk sees only what the second call writes; a
        // cap_offset still 0 then means an empty chain.
        memset(info, 0, size);
        info->argsz = size;
        if (yova_host_os.ioctl(s->container_fd, VFIO_IOMMU_GET_INFO, info) < 0) {
            error_setg_errno(errp, errno, VFIO_MSG_IOMMU_INFO);
            return -errno;
        }
        // Passes the size that was allocated, not info->argsz, which the second call may have
        // rewritten to something larger than the buffer.
        yova_vfio_collect_usable_iova_ranges(s, info, size);
    }
    return 0;
}

static int vfio_region_info(YOVAVFIOState *s, int index, struct vfio_region_info *info)
{
    *info = {};
    // The kernel checks argsz before it fills the structure, so it has to be set again for each
    // query.
    info->argsz = sizeof(*info);
    info->index = index;
    return yova_host_os.ioctl(s->device_fd, VFIO_DEVICE_GET_REGION_INFO, info);
}

static int yova_vfio_pci_init_bar(YOVAVFIOState *s, int index, Error **errp)
{
    // Kept in the state for later: mapping a BAR needs the region's offset within the device
    // descriptor, and clipping needs its size.
    struct vfio_region_info *info = &s->bar_region_info[index];

    if (vfio_region_info(s, VFIO_PCI_BAR0_REGION_INDEX + index, info) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_BAR_INFO);
        return -errno;
    }
    g_autofree char *name = g_strdup_printf("bar[%d]", index);
    trace_yova_vfio_region_info(name, info->offset, info->size, info->cap_offset);
    return 0;
}

/* The configuration access both directions share; 0 or -errno. */
template <typename Buf, typename Call>
static int vfio_pci_config_access(YOVAVFIOState *s, Buf buf, int size, int ofs, Call call)
{
    const struct vfio_region_info *region = &s->config_region_info;
    ssize_t ret;

    // Configuration accesses must be naturally aligned. The two-byte command register at offset 4
    // meets this when the region itself starts at an even offset.
    g_assert((region->offset + ofs) % size == 0);
    // A call broken off by a signal before it moved data is repeated; other failures go to the
    // caller.
    do {
        ret = call(s->device_fd, buf, size, region->offset + ofs);
    } while (ret < 0 && errno == EINTR);
    if (ret == size) {
        return 0;
    }
    /* A short transfer leaves errno unset: report it as an I/O error. */
    return ret < 0 ? -errno : -EIO;
}

static int yova_vfio_pci_read_config(YOVAVFIOState *s, void *buf, int size, int ofs)
{
    trace_yova_vfio_pci_read_config(buf, ofs, size, s->config_region_info.offset,
                                    s->config_region_info.size);
    return vfio_pci_config_access(s, buf, size, ofs, yova_host_os.pread);
}

static int yova_vfio_pci_write_config(YOVAVFIOState *s, const void *buf, int size, int ofs)
{
    trace_yova_vfio_pci_write_config(const_cast<void *>(buf), ofs, size,
                                     s->config_region_info.offset, s->config_region_info.size);
    return vfio_pci_config_access(s, buf, size, ofs, yova_host_os.pwrite);
}

static int vfio_enable_bus_master(YOVAVFIOState *s, Error **errp)
{
    uint16_t cmd;
    // Read, change and write back, so the bits already set survive: 0x0002 becomes 0x0006. It
    // needs config_region_info, so it can run only after vfio_init_device.
    int ret = yova_vfio_pci_read_config(s, &cmd, sizeof(cmd), VFIO_PCI_COMMAND);

    if (ret < 0) {
        error_setg_errno(errp, -ret, VFIO_MSG_COMMAND_READ);
        return ret;
    }
    cmd |= VFIO_PCI_COMMAND_MASTER;
    ret = yova_vfio_pci_write_config(s, &cmd, sizeof(cmd), VFIO_PCI_COMMAND);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VFIO_MSG_COMMAND_WRITE);
    }
    return ret;
}

/* Steps 1 to 8: the container with the device's group in it. */
static int vfio_init_container(YOVAVFIOState *s, const char *device, Error **errp)
{
    g_autofree char *container = g_strdup_printf("%s/vfio", yova_host_os.vfio_root);
    s->container_fd = yova_host_os.open(container, O_RDWR | O_CLOEXEC, 0);
    if (s->container_fd < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_OPEN_CONTAINER, container);
        return -errno;
    }
    // The test for inequality also catches a failed call, which returns -1.
    if (yova_host_os.ioctl(s->container_fd, VFIO_GET_API_VERSION, NULL) != VFIO_API_VERSION) {
        error_setg(errp, VFIO_MSG_VERSION);
        return -EINVAL;
    }
    int ret = yova_host_os.ioctl(s->container_fd, VFIO_CHECK_EXTENSION,
                                 (void *)(uintptr_t)VFIO_TYPE1_IOMMU);
    if (ret <= 0) {
        error_setg_errno(errp, vfio_errno_of(ret), VFIO_MSG_NO_TYPE1);
        return -EINVAL;
    }
    // Checked before the name is used for anything: it goes into the sysfs path just below and
    // later to the group as the device to open.
    if (!vfio_device_name_ok(device)) {
        error_setg(errp, VFIO_MSG_BAD_DEVICE, device);
        return -EINVAL;
    }
    g_autofree char *group = sysfs_find_group_file(device, errp);
    if (!group) {
        return -EINVAL;
    }
    s->group_fd = yova_host_os.open(group, O_RDWR | O_CLOEXEC, 0);
    if (s->group_fd < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_OPEN_GROUP, group);
        return -errno;
    }
    struct vfio_group_status status = {.argsz = sizeof(status), .flags = 0};
    if (yova_host_os.ioctl(s->group_fd, VFIO_GROUP_GET_STATUS, &status) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_GROUP_STATUS);
        return -errno;
    }
    // A group is viable when none of its devices is still held by a host driver that could do DMA
    // beside us. The kernel will not let a group that is not viable be used.
    if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        error_setg(errp, VFIO_MSG_NOT_VIABLE);
        return -EINVAL;
    }
    // The group has to join before VFIO_SET_IOMMU: the kernel refuses to choose an IOMMU type for
    // an empty container. The argument is a pointer to the descriptor, not its value.
    if (yova_host_os.ioctl(s->group_fd, VFIO_GROUP_SET_CONTAINER, &s->container_fd) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_SET_CONTAINER);
        return -errno;
    }
    if (yova_host_os.ioctl(s->container_fd, VFIO_SET_IOMMU,
                           (void *)(uintptr_t)VFIO_TYPE1_IOMMU) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_SET_IOMMU);
        return -errno;
    }
    return 0;
}

/* Steps 12 to 15: the device descriptor and its regions. */
static int vfio_init_device(YOVAVFIOState *s, const char *device, Error **errp)
{
    // The kernel hands out a device only once its group sits in a container with an IOMMU type, so
    // this must follow vfio_init_container.
    s->device_fd =
        yova_host_os.ioctl(s->group_fd, VFIO_GROUP_GET_DEVICE_FD, const_cast<char *>(device));
    if (s->device_fd < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_DEVICE_FD);
        s->device_fd = -1;
        return -errno;
    }
    struct vfio_device_info info = {};
    info.argsz = sizeof(info);
    if (yova_host_os.ioctl(s->device_fd, VFIO_DEVICE_GET_INFO, &info) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_DEVICE_INFO);
        return -errno;
    }
    // The configuration region has the highest index used here, so one comparison covers it and
    // the six BARs queried below.
    if (info.num_regions < VFIO_PCI_CONFIG_REGION_INDEX + 1) {
        error_setg(errp, VFIO_MSG_DEVICE_REGIONS);
        return -EINVAL;
    }
    if (vfio_region_info(s, VFIO_PCI_CONFIG_REGION_INDEX, &s->config_region_info) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_CONFIG_INFO);
        return -errno;
    }
    trace_yova_vfio_region_info("config", s->config_region_info.offset,
                                s->config_region_info.size, s->config_region_info.cap_offset);
    for (int i = 0; i < 6; i++) {
        int ret = yova_vfio_pci_init_bar(s, i, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

static int yova_vfio_init_pci(YOVAVFIOState *s, const char *device, Error **errp)
{
    VfioOpenUndo undo(s);
    int ret;

    // The state arrives zeroed, but 0 is a valid descriptor: without this, an early failure would
    // make the undo object close descriptor 0.
    s->container_fd = s->group_fd = s->device_fd = -1;
    // The order is fixed, since each step uses what the one before has set up. The first failure
    // stops the chain, and the undo object then cleans up as the function returns, before the
    // caller frees the state.
    if ((ret = vfio_init_container(s, device, errp)) < 0 ||
        (ret = vfio_query_iommu_info(s, errp)) < 0 ||
        (ret = vfio_init_device(s, device, errp)) < 0 ||
        (ret = vfio_enable_bus_master(s, errp)) < 0) {
        return ret;
    }
    undo.keep();
    return 0;
}

static void yova_vfio_ram_block_added(RAMBlockNotifier *n, void *host, size_t size,
                                      size_t max_size);
static void yova_vfio_ram_block_removed(RAMBlockNotifier *n, void *host, size_t size,
                                        size_t max_size);

YOVAVFIOState *yova_vfio_open_pci(const char *device, Error **errp)
{
    // Zeroed memory matters: the range and mapping arrays must start as null, because they are
    // grown with g_renew and may be freed before they were ever filled.
    YOVAVFIOState *s = g_new0(YOVAVFIOState, 1);

    // Neither the mutex nor the notifier exists yet at this point, so freeing the state completes
    // the clean-up.
    if (yova_vfio_init_pci(s, device, errp) < 0) {
        g_free(s);
        return NULL;
    }
    yova_mutex_init(&s->lock);
    s->ram_hooks.ram_block_added = yova_vfio_ram_block_added;
    s->ram_hooks.ram_block_removed = yova_vfio_ram_block_removed;
    s->low_water_mark = YOVA_VFIO_IOVA_MIN;
    s->high_water_mark = YOVA_VFIO_IOVA_MAX;
    // Comes last because the hooks may run from now on, and they take the lock and move the water
    // marks.
    ram_block_notifier_add(&s->ram_hooks);
    return s;
}

/* ---- BARs and the interrupt ---- */

/* The part of [offset, offset + size) that lies inside BAR index. */
static uint64_t vfio_bar_clip(YOVAVFIOState *s, int index, uint64_t offset, uint64_t size)
{
    uint64_t bar_size = s->bar_region_info[index].size;
    // For a BAR of 0x4000 bytes, offset 0x3000 with size 0x2000 gives 0x1000, and an offset of
    // 0x4000 or more gives 0. The first test also keeps the subtraction from wrapping.
    return offset >= bar_size ? 0 : std::min(size, bar_size - offset);
}

void *yova_vfio_pci_map_bar(YOVAVFIOState *s, int index, uint64_t offset, uint64_t size,
                            int prot, Error **errp)
{
    g_assert(index >= 0 && index < 6);
    g_assert(vfio_page_aligned(offset));
    uint64_t len = vfio_bar_clip(s, index, offset, size);
    // A window wholly outside the BAR has length 0, which mmap rejects, so the caller gets null
    // and an error instead of an empty mapping. The offset must be page aligned for mmap too.
    void *p = yova_host_os.mmap(NULL, len, prot, MAP_SHARED, s->device_fd,
                                s->bar_region_info[index].offset + offset);

    trace_yova_vfio_pci_map_bar(index, s->bar_region_info[index].offset,
                                s->bar_region_info[index].size, offset, p);
    if (p == MAP_FAILED) {
        error_setg_errno(errp, errno, VFIO_MSG_MAP_BAR);
        return NULL;
    }
    return p;
}

void yova_vfio_pci_unmap_bar(YOVAVFIOState *s, int index, void *bar, uint64_t offset,
                             uint64_t size)
{
    if (bar) {
        // The length is worked out again from the arguments, so index, offset and size must be
        // those given to yova_vfio_pci_map_bar.
        yova_host_os.munmap(bar, vfio_bar_clip(s, index, offset, size));
    }
}

int yova_vfio_pci_init_irq(YOVAVFIOState *s, EventNotifier *e, int irq_type, Error **errp)
{
    struct vfio_irq_info irq_info = {};
    irq_info.argsz = sizeof(irq_info);
    irq_info.index = irq_type;
    if (yova_host_os.ioctl(s->device_fd, VFIO_DEVICE_GET_IRQ_INFO, &irq_info) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_IRQ_INFO);
        return -errno;
    }
    // Signalling through an event descriptor is the one delivery method set up here, so an
    // interrupt that cannot do it ends the call.
    if (!(irq_info.flags & VFIO_IRQ_INFO_EVENTFD)) {
        error_setg(errp, VFIO_MSG_IRQ_NO_EVENTFD);
        return -EINVAL;
    }

    /* One set record with one descriptor behind it. */
    union {
        struct vfio_irq_set set;
        uint8_t bytes[sizeof(struct vfio_irq_set) + sizeof(int32_t)];
    } irq = {};
    // The kernel's record ends in an array without a length of its own, so argsz must count the
    // descriptor behind it: 20 bytes plus 4.
    irq.set.argsz = sizeof(irq.bytes);
    irq.set.flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    irq.set.index = irq_info.index;
    // Start 0 and count 1 connect the first interrupt of this type to the notifier and leave
    // further vectors alone.
    irq.set.start = 0;
    irq.set.count = 1;
    int32_t fd = event_notifier_get_fd(e);
    memcpy(irq.bytes + sizeof(struct vfio_irq_set), &fd, sizeof(fd));
    if (yova_host_os.ioctl(s->device_fd, VFIO_DEVICE_SET_IRQS, &irq.set) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_IRQ_SETUP);
        return -errno;
    }
    return 0;
}

/* ---- DMA mappings ---- */

IOVAMapping *yova_vfio_find_mapping(YOVAVFIOState *s, void *host, int *index)
{
    IOVAMapping *begin = s->mappings, *end = s->mappings + s->nr_mappings;
    uintptr_t addr = (uintptr_t)host;

    trace_yova_vfio_find_mapping(s, host);
    // Finds the first mapping that starts above addr; the one before it is the sole candidate, as
    // the array is sorted and fixed mappings do not overlap. With mappings at 0x1000 (size 0x1000)
    // and 0x5000 (size 0x2000), 0x6000 gives index 1 and a hit, while 0x3000 gives index 0 and
    // null, so a new entry goes in at 1.
    IOVAMapping *after =
        std::upper_bound(begin, end, addr, [](uintptr_t a, const IOVAMapping &m) {
            return a < (uintptr_t)m.host;
        });
    *index = (int)(after - begin) - 1;
    if (after == begin) {
        return NULL;
    }
    IOVAMapping *m = after - 1;
    // The subtraction cannot wrap, since m starts at or below addr. Comparing the distance also
    // avoids computing the end of the mapping, which could overflow.
    return addr - (uintptr_t)m->host < m->size ? m : NULL;
}

static void vfio_dump_mappings(YOVAVFIOState *s)
{
    for (int i = 0; i < s->nr_mappings; i++) {
        trace_yova_vfio_dump_mapping(s->mappings[i].host, s->mappings[i].iova,
                                     s->mappings[i].size);
    }
}

/* Inserts a fixed mapping at index; the array stays sorted by host. */
static IOVAMapping *yova_vfio_add_mapping(YOVAVFIOState *s, void *host, size_t size, int index,
                                          uint64_t iova)
{
    g_assert(vfio_page_aligned(s->low_water_mark));
    g_assert(vfio_page_aligned(s->high_water_mark));
    g_assert(index >= 0 && index <= s->nr_mappings);
    trace_yova_vfio_new_mapping(s, host, size, index, iova);

    // May move the array, so pointers to mappings obtained earlier are no longer valid after this
    // call.
    s->mappings = g_renew(IOVAMapping, s->mappings, s->nr_mappings + 1);
    IOVAMapping *m = &s->mappings[index];
    // Uses the old count: with three entries and index 1, two move up. At the end of the array
    // nothing moves.
    memmove(m + 1, m, (s->nr_mappings - index) * sizeof(*m));
    s->nr_mappings++;
    *m = {host, size, iova};
    return m;
}

static int yova_vfio_do_mapping(YOVAVFIOState *s, void *host, size_t size, uint64_t iova,
                                Error **errp)
{
    struct vfio_iommu_type1_dma_map dma_map = {};
    dma_map.argsz = sizeof(dma_map);
    // Both directions are allowed because the mapping is not told which way the device will
    // transfer.
    dma_map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    dma_map.vaddr = (uintptr_t)host;
    dma_map.iova = iova;
    dma_map.size = size;
    trace_yova_vfio_do_mapping(s, host, iova, size);

    if (yova_host_os.ioctl(s->container_fd, VFIO_IOMMU_MAP_DMA, &dma_map) < 0) {
        error_setg_errno(errp, errno, VFIO_MSG_MAP_DMA);
        return -errno;
    }
    return 0;
}

/* Removes a fixed mapping; the kernel's answer to the unmap changes nothing. */
static void yova_vfio_undo_mapping(YOVAVFIOState *s, IOVAMapping *m)
{
    // Taken from the pointer, so m must point into the current array and not to a copy.
    int index = (int)(m - s->mappings);

    g_assert(m->size > 0 && vfio_page_aligned(m->size));
    g_assert(index >= 0 && index < s->nr_mappings);
    struct vfio_iommu_type1_dma_unmap unmap = {};
    unmap.argsz = sizeof(unmap);
    unmap.iova = m->iova;
    unmap.size = m->size;
    yova_host_os.ioctl(s->container_fd, VFIO_IOMMU_UNMAP_DMA, &unmap);

    // Closes the gap and keeps the order that the lookup depends on. Afterwards m refers to the
    // next entry or to nothing, so callers must not use it again.
    memmove(m, m + 1, (s->nr_mappings - index - 1) * sizeof(*m));
    s->nr_mappings--;
    if (s->nr_mappings == 0) {
        g_free(s->mappings);
        s->mappings = NULL;
    } else {
        s->mappings = g_renew(IOVAMapping, s->mappings, s->nr_mappings);
    }
}

static bool yova_vfio_water_mark_reached(YOVAVFIOState *s, size_t size, Error **errp)
{
    // Marks at 0x10000 and 0x12000 let a size of 0x2000 through and stop 0x3000. The added one
    // makes no difference to page-aligned values. Holes between usable ranges are counted as space
    // here, so the search that follows can still fail.
    if (s->high_water_mark - s->low_water_mark + 1 < size) {
        error_setg(errp, VFIO_MSG_WATER_MARK);
        return true;
    }
    return false;
}

/* Fixed space grows upwards through the ranges; a raised mark stays. */
static bool yova_vfio_find_fixed_iova(YOVAVFIOState *s, size_t size, uint64_t *iova,
                                      Error **errp)
{
    for (int i = 0; i < s->iova_range_count; i++) {
        const IOVAUsableRange *r = &s->iova_ranges[i];
        if (r->end < s->low_water_mark) {
            continue;
        }
        // Skips the hole in front of the range. With ranges 0x10000-0x1ffff and 0x40000-0x7ffff, a
        // mark at 0x1e000 and size 0x4000, the first range has just 0x2000 left; the mark jumps to
        // 0x40000, which is returned, and ends at 0x44000. The tail of the first range is not used
        // again.
        s->low_water_mark = std::max(s->low_water_mark, r->start);
        uint64_t room = r->end - s->low_water_mark + 1;
        // A room of 0 means that the sum wrapped because the span covers all 64 bits, not that the
        // range is full.
        if (room >= size || room == 0) {
            *iova = s->low_water_mark;
            s->low_water_mark += size;
            return true;
        }
    }
    error_setg(errp, VFIO_MSG_NO_FIXED_IOVA);
    return false;
}

/* Temporary space grows downwards through the ranges; a lowered mark stays. */
static bool yova_vfio_find_temp_iova(YOVAVFIOState *s, size_t size, uint64_t *iova,
                                     Error **errp)
{
    for (int i = s->iova_range_count - 1; i >= 0; i--) {
        const IOVAUsableRange *r = &s->iova_ranges[i];
        if (r->start > s->high_water_mark) {
            continue;
        }
        // The mark is exclusive and the range end inclusive, hence the plus one. With the ranges
        // 0x10000-0x1ffff and 0x40000-0x7ffff, a mark at 0x41000 and size 0x2000, the upper range
        // is too short; the mark drops to 0x20000, then to 0x1e000, which is the address returned.
        s->high_water_mark = std::min(s->high_water_mark, r->end + 1);
        uint64_t room = s->high_water_mark - r->start + 1;
        if (room >= size || room == 0) {
            s->high_water_mark -= size;
            *iova = s->high_water_mark;
            return true;
        }
    }
    error_setg(errp, VFIO_MSG_NO_TEMP_IOVA);
    return false;
}

/* A new mapping of host under s->lock; index is where a fixed one goes. */
static int vfio_new_mapping(YOVAVFIOState *s, void *host, size_t size, bool temporary,
                            int index, uint64_t *iova, Error **errp)
{
    if (yova_vfio_water_mark_reached(s, size, errp)) {
        return -ENOMEM;
    }
    if (temporary) {
        if (!yova_vfio_find_temp_iova(s, size, iova, errp)) {
            return -ENOMEM;
        }
        // No entry is added to the mappings array: the lowered mark is the whole record, and a
        // reset gives the space back. If the kernel refuses the mapping, the mark stays lowered
        // until then.
        return yova_vfio_do_mapping(s, host, size, *iova, errp);
    }
    if (!yova_vfio_find_fixed_iova(s, size, iova, errp)) {
        return -ENOMEM;
    }
    // Recorded before the kernel is asked, so a refusal has to take the entry out again. The IOVA
    // space it was given is not recovered.
    IOVAMapping *m = yova_vfio_add_mapping(s, host, size, index + 1, *iova);
    int ret = yova_vfio_do_mapping(s, host, size, *iova, errp);
    if (ret < 0) {
        yova_vfio_undo_mapping(s, m);
        return ret;
    }
    vfio_dump_mappings(s);
    return 0;
}

int yova_vfio_dma_map(YOVAVFIOState *s, void *host, size_t size, bool temporary, uint64_t *iova,
                      Error **errp)
{
    g_assert(vfio_page_aligned((uintptr_t)host));
    g_assert(vfio_page_aligned(size));
    trace_yova_vfio_dma_map(s, host, size, temporary, iova);

    // Held across both lookup and insertion: otherwise another thread could shift the array and
    // make index wrong, or map the same memory twice.
    YovaMutexGuard guard(&s->lock);
    uint64_t iova0;
    int index;
    IOVAMapping *m = yova_vfio_find_mapping(s, host, &index);
    if (m) {
        // Host memory inside a fixed mapping needs no kernel call, even when a temporary mapping
        // was asked for. With a mapping of host 0x5000 at IOVA 0x40000, host 0x6000 gives 0x41000.
        iova0 = m->iova + ((uintptr_t)host - (uintptr_t)m->host);
    } else {
        int ret = vfio_new_mapping(s, host, size, temporary, index, &iova0, errp);
        if (ret < 0) {
            return ret;
        }
    }
    trace_yova_vfio_dma_mapped(s, host, iova0, size);
    if (iova) {
        *iova = iova0;
    }
    return 0;
}

void yova_vfio_dma_unmap(YOVAVFIOState *s, void *host)
{
    if (!host) {
        return;
    }
    trace_yova_vfio_dma_unmap(s, host);
    YovaMutexGuard guard(&s->lock);
    int index;
    // Any address inside a fixed mapping finds it, and the whole mapping is removed. Temporary
    // mappings are not in the array, so for their addresses nothing happens.
    IOVAMapping *m = yova_vfio_find_mapping(s, host, &index);
    if (m) {
        yova_vfio_undo_mapping(s, m);
    }
}

/*
 * The kernel refuses an unmap of nothing (size 0) with EINVAL, so a reset
 * with no temporary mapping in place has nothing to ask for.
 */
int yova_vfio_dma_reset_temporary(YOVAVFIOState *s)
{
    trace_yova_vfio_dma_reset_temporary(s);
    YovaMutexGuard guard(&s->lock);
    if (s->high_water_mark == YOVA_VFIO_IOVA_MAX) {
        return 0;
    }
    struct vfio_iommu_type1_dma_unmap unmap = {};
    unmap.argsz = sizeof(unmap);
    // One request covers everything from the lowest temporary address to the top, whatever number
    // of mappings lies in between. The device must be finished with all temporary buffers, as
    // their addresses become invalid together.
    unmap.iova = s->high_water_mark;
    unmap.size = YOVA_VFIO_IOVA_MAX - s->high_water_mark;
    if (yova_host_os.ioctl(s->container_fd, VFIO_IOMMU_UNMAP_DMA, &unmap) < 0) {
        // Saved at once because formatting and printing the report may change errno.
        int err = errno;
        error_report(VFIO_MSG_UNMAP_DMA, strerror(err));
        return -err;
    }
    // Moved back only after the kernel has agreed. On failure the mark stays, so that addresses
    // still mapped are not handed out again and a later reset can try once more.
    s->high_water_mark = YOVA_VFIO_IOVA_MAX;
    return 0;
}

/* ---- RAM blocks and closing ---- */

static YOVAVFIOState *vfio_of_hooks(RAMBlockNotifier *n)
{
    // The hooks are embedded in the state, so stepping back by their offset gives the state they
    // belong to.
    return reinterpret_cast<YOVAVFIOState *>(reinterpret_cast<char *>(n) -
                                             offsetof(YOVAVFIOState, ram_hooks));
}

static void yova_vfio_ram_block_added(RAMBlockNotifier *n, void *host, size_t, size_t max_size)
{
    YOVAVFIOState *s = vfio_of_hooks(n);
    Error *err = NULL;

    trace_yova_vfio_ram_block_added(s, host, max_size);
    // Maps max_size rather than the current size, so a block that grows later is already covered.
    // No address is asked for: later calls to yova_vfio_dma_map find it by lookup. A failure is
    // reported and goes no further, and the block's memory is then mapped when someone asks for
    // it.
    if (yova_vfio_dma_map(s, host, max_size, false, NULL, &err) < 0) {
        error_reportf_err(err, VFIO_MSG_RAM_BLOCK_MAP, host, max_size);
    }
}

static void yova_vfio_ram_block_removed(RAMBlockNotifier *n, void *host, size_t,
                                        size_t max_size)
{
    YOVAVFIOState *s = vfio_of_hooks(n);

    if (host) {
        trace_yova_vfio_ram_block_removed(s, host, max_size);
        // The lookup goes by host address; max_size serves the trace alone.
        yova_vfio_dma_unmap(s, host);
    }
}

void yova_vfio_close(YOVAVFIOState *s)
{
    if (!s) {
        return;
    }
    // Comes first so that the block hooks are unregistered before the mappings, the lock and the
    // state they use are taken apart.
    ram_block_notifier_remove(&s->ram_hooks);
    {
        YovaMutexGuard guard(&s->lock);
        while (s->nr_mappings) {
            // Taking the last entry means that no other entries have to move. The array is freed
            // when the last one goes.
            yova_vfio_undo_mapping(s, &s->mappings[s->nr_mappings - 1]);
        }
    }
    g_free(s->iova_ranges);
    s->iova_ranges = NULL;
    s->iova_range_count = 0;
    // The answer is ignored, since not all devices support a reset and closing goes on regardless.
    // It must come before the device descriptor is closed.
    yova_host_os.ioctl(s->device_fd, VFIO_DEVICE_RESET, NULL);
    yova_host_os.close(s->device_fd);
    yova_host_os.close(s->group_fd);
    yova_host_os.close(s->container_fd);
    yova_mutex_destroy(&s->lock);
    g_free(s);
}
