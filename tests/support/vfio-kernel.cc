/*
 * The simulated VFIO kernel: descriptor bookkeeping, the ioctls of the
 * container, the group and the device, and the DMA table. Every entry from
 * the seam takes lock_; the device memory views are made once, when the
 * first device descriptor is handed out, and stay until the end.
 */
#include "tests/support/vfio-kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

// Simulates the VFIO container, group and device files inside the test process by replacing the
// function pointers in yova_host_os. Opening the container or group path gives an eventfd recorded
// in objects_; later calls look their descriptor up there, and what is not simulated goes on to
// the saved table below_. Callers must keep the kernel's order: join the group to a container, set
// the IOMMU type, then map DMA or ask for a device descriptor. Device memory is one memfd, so
// reads, writes and mappings need no emulation. The static entry points find the object through
// current_, hence one instance at a time.
VfioKernel *VfioKernel::current_;

/* The size of a structure up to and including field, as the kernel's minsz. */
#define VFIO_MINSZ(type, field) (offsetof(type, field) + sizeof(((type *)0)->field))

// Copies only the leading 32-bit argsz, so a caller can check a buffer's size before it copies or
// casts the whole structure.
static uint32_t vfio_argsz(const void *arg)
{
    uint32_t argsz;
    memcpy(&argsz, arg, sizeof(argsz));
    return argsz;
}

// below_ is filled before the sim_ functions are installed. Pass-through calls go to it; through
// the live table they would come straight back here and never end.
VfioKernel::VfioKernel(const char *device) : device_(device), below_(yova_host_os)
{
    g_assert(!current_);
    std::fill(std::begin(irq_flags), std::end(irq_flags),
              VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE);
    irq_flags[VFIO_PCI_INTX_IRQ_INDEX] =
        VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED;
    // In index order INTx, MSI, MSI-X, error, request: MSI-X has 8 vectors, so set_irqs takes
    // start 6 with count 2 but refuses count 3, as 9 > 8.
    const uint32_t counts[VFIO_PCI_NUM_IRQS] = {1, 1, 8, 1, 1};
    std::copy(std::begin(counts), std::end(counts), irq_count);

    g_mkdir_with_parents(vfio_root().c_str(), 0700);
    std::string dev = sysfs_root() + "/bus/pci/devices/" + device_;
    g_mkdir_with_parents(dev.c_str(), 0700);
    // The link sits in bus/pci/devices/<device>, so four steps up lead to the sysfs root. The
    // group directory itself is not made here: a symlink may dangle and its target can still be
    // read.
    set_group_link(std::string("../../../../kernel/iommu_groups/") + GROUP);

    // Each region owns a window of 1 << REGION_SHIFT bytes at index << REGION_SHIFT. The file is
    // sparse, so its large nominal size costs memory only for pages that are touched.
    memfd_ = memfd_create("yova-vfio-sim-device", MFD_CLOEXEC);
    g_assert(memfd_ >= 0);
    g_assert(ftruncate(memfd_, (off_t)VFIO_PCI_NUM_REGIONS << REGION_SHIFT) == 0);

    // Set before the pointers below, because the sim_ functions use current_ without a null check.
    current_ = this;
    yova_host_os.open = sim_open;
    yova_host_os.close = sim_close;
    yova_host_os.ioctl = sim_ioctl;
    yova_host_os.pread = sim_pread;
    yova_host_os.pwrite = sim_pwrite;
    yova_host_os.mmap = sim_mmap;
    // Interned strings live until the program ends, so the table never points into a std::string
    // that has gone.
    yova_host_os.sysfs_root = g_intern_string(sysfs_root().c_str());
    yova_host_os.vfio_root = g_intern_string(vfio_root().c_str());
}

VfioKernel::~VfioKernel()
{
    /* The seam goes back (seam_) after the descriptors left open are gone. */
    for (auto &[fd, obj] : objects_) {
        // Goes to below_ and not sim_close, which would erase the very entry this loop stands on.
        below_.close(fd);
    }
    for (int i = 0; i < VFIO_PCI_NUM_REGIONS; i++) {
        if (regions_[i]) {
            // Uses the size noted when the region was mapped; bar_size may have been changed by
            // the test since.
            munmap(regions_[i], region_size_[i]);
        }
    }
    close(memfd_);
    current_ = nullptr;
}

/* ---- Set-up, faults and what happened ---- */

void VfioKernel::set_group_link(const std::string &target)
{
    // symlink() does not replace an existing link, so the old one has to go first.
    remove_group_link();
    std::string link = sysfs_root() + "/bus/pci/devices/" + device_ + "/iommu_group";
    g_assert(symlink(target.c_str(), link.c_str()) == 0);
}

void VfioKernel::remove_group_link()
{
    std::string link = sysfs_root() + "/bus/pci/devices/" + device_ + "/iommu_group";
    // The result is ignored on purpose: the constructor gets here before there is any link.
    unlink(link.c_str());
}

// The plan belongs to the request number, whichever simulated descriptor it arrives on, and
// replaces an earlier plan for it. With times 2 and skip 1 the first call works, the second and
// third fail with err, and the fourth works again.
void VfioKernel::fail_ioctl(unsigned long request, int err, int times, int skip)
{
    std::lock_guard<std::mutex> guard(lock_);
    ioctl_faults_[request] = {err, times, skip};
}

// Applies to device descriptors only; the same call on another descriptor neither fails nor uses
// up one of the times.
void VfioKernel::fail_call(Call call, int err, int times)
{
    std::lock_guard<std::mutex> guard(lock_);
    call_faults_[call] = {err, times};
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on issuing
// requests.
std::vector<VfioKernel::Ioctl> VfioKernel::ioctls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

// Failed requests count too, injected failures included, since sim_ioctl logs both outcomes.
size_t VfioKernel::ioctl_count(unsigned long request) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const Ioctl &i) { return i.request == request; });
}

size_t VfioKernel::calls(Call call) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return call_counts_[call];
}

int VfioKernel::resets() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return resets_;
}

// Counts container, group and device descriptors handed out and not yet closed through the seam;
// eventfds the caller wired to interrupts are not among them.
size_t VfioKernel::open_descriptors() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.size();
}

// Takes no lock: its callers hold lock_ already, and locking a std::mutex twice would deadlock.
// The result is null until a group has joined a container. The shared pointer outlives the
// descriptors, so after the container is closed this still gives a valid, emptied table.
VfioKernel::Container *VfioKernel::attached() const
{
    return group_container_.get();
}

std::vector<VfioKernel::DmaMapping> VfioKernel::dma_table() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DmaMapping> table;
    if (Container *c = attached()) {
        for (const auto &[iova, m] : c->table) {
            table.push_back(m);
        }
    }
    return table;
}

// The total over all containers closed through the seam. Mappings removed by an unmap request
// beforehand are not in it.
size_t VfioKernel::dropped_at_close() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

// Holds the last accepted request for this index; one refused with EINVAL leaves the earlier
// record in place.
VfioKernel::IrqSet VfioKernel::last_irq_set(unsigned index) const
{
    std::lock_guard<std::mutex> guard(lock_);
    g_assert(index < VFIO_PCI_NUM_IRQS);
    return irq_sets_[index];
}

int VfioKernel::irq_fd(unsigned index, unsigned sub) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = irq_fds_.find({index, sub});
    return it == irq_fds_.end() ? -1 : it->second;
}

// Must not take the lock itself, as irq_fd() does. An eventfd takes an 8-byte write and adds the
// value to its counter. The result is false when nothing is wired; the command register is not
// consulted.
bool VfioKernel::raise_irq(unsigned index, unsigned sub) const
{
    int fd = irq_fd(index, sub);
    uint64_t one = 1;
    return fd >= 0 && write(fd, &one, sizeof(one)) == sizeof(one);
}

// The command register is the 16-bit word at offset 4 of config space. The regions must be laid
// out first, by lay_out() or by a device descriptor having been handed out; before that the
// pointer is null.
uint16_t VfioKernel::command() const
{
    uint16_t cmd;
    memcpy(&cmd, regions_[VFIO_PCI_CONFIG_REGION_INDEX] + 4, sizeof(cmd));
    return cmd;
}

// Translates a device address to the host pointer behind it, or counts a fault and returns null.
// The access must fit in one mapping, even if the next one adjoins it, and a zero length is a
// fault too.
void *VfioKernel::dma(uint64_t iova, size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    Container *c = attached();
    if (c && len && !c->table.empty()) {
        auto it = c->table.upper_bound(iova);
        if (it != c->table.begin()) {
            // upper_bound gives the first mapping that starts above iova, so only the one before
            // it can hold the address. Comparing differences avoids overflow: with 0x2000 bytes
            // mapped at 0x10000, address 0x11800 has offset 0x1800 and 0x800 bytes left, so len
            // 0x800 fits and 0x801 does not.
            const DmaMapping &m = std::prev(it)->second;
            if (iova - m.iova < m.size && len <= m.size - (iova - m.iova)) {
                return (void *)(uintptr_t)(m.vaddr + (iova - m.iova));
            }
        }
    }
    dma_faults_++;
    return nullptr;
}

size_t VfioKernel::dma_faults() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dma_faults_;
}

/* ---- Descriptors ---- */

int VfioKernel::sim_open(const char *path, int flags, mode_t mode)
{
    VfioKernel *k = current_;
    std::string p = path;
    std::unique_lock<std::mutex> guard(k->lock_);
    bool container = p == k->vfio_root() + "/vfio";
    bool group = p == k->vfio_root() + "/" + GROUP;

    if (!container && !group) {
        // The lock is released first, so a slow open of an unrelated file does not hold up other
        // threads.
        guard.unlock();
        return k->below_.open(path, flags, mode);
    }
    // The group can be open only once at a time, whereas each open of the container path makes a
    // new, independent container.
    if (group && k->group_open_) {
        errno = EBUSY;
        return -1;
    }
    // An eventfd serves as a placeholder: it is a real descriptor, so its number cannot clash with
    // another open file and closing it works as usual.
    int fd = eventfd(0, (flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    if (container) {
        k->objects_[fd] = {CONTAINER, std::make_shared<Container>()};
    } else {
        k->objects_[fd] = {GROUP_FILE, nullptr};
        k->group_open_ = true;
    }
    return fd;
}

/*
 * Closing a container drops its mappings; closing the group takes it out
 * of its container, as the kernel does when the last reference goes.
 */
int VfioKernel::sim_close(int fd)
{
    VfioKernel *k = current_;
    {
        std::lock_guard<std::mutex> guard(k->lock_);
        auto it = k->objects_.find(fd);
        if (it != k->objects_.end()) {
            Object &obj = it->second;
            if (obj.kind == CONTAINER) {
                k->dropped_ += obj.container->table.size();
                // Cleared by hand, because a group that joined this container still shares it and
                // would keep the table alive.
                obj.container->table.clear();
            } else if (obj.kind == GROUP_FILE) {
                if (obj.container) {
                    obj.container->has_group = false;
                }
                k->group_open_ = false;
            }
            // Erased before the real close. Once the number is free another thread may be given
            // it, and a late erase would remove that thread's new object.
            k->objects_.erase(it);
        }
    }
    return k->below_.close(fd);
}

// Counts the call and uses up one planned failure, with errno set for the caller. Calls that are
// made to fail are counted as well.
bool VfioKernel::injected(Call call, int fd)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(fd);
    if (it == objects_.end() || it->second.kind != DEVICE_FILE) {
        return false;
    }
    call_counts_[call]++;
    auto &[err, times] = call_faults_[call];
    if (times > 0) {
        times--;
        errno = err;
        return true;
    }
    return false;
}

ssize_t VfioKernel::sim_pread(int fd, void *buf, size_t count, off_t offset)
{
    // The device descriptor is a duplicate of the memfd, so a real pread at the offset region_info
    // reported lands in the right region.
    return current_->injected(PREAD, fd) ? -1 : current_->below_.pread(fd, buf, count, offset);
}

ssize_t VfioKernel::sim_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return current_->injected(PWRITE, fd) ? -1
                                          : current_->below_.pwrite(fd, buf, count, offset);
}

void *VfioKernel::sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (current_->injected(MMAP, fd)) {
        return MAP_FAILED;
    }
    return current_->below_.mmap(addr, length, prot, flags, fd, offset);
}

/* ---- ioctls ---- */

int VfioKernel::sim_ioctl(int fd, unsigned long request, void *arg)
{
    VfioKernel *k = current_;
    std::unique_lock<std::mutex> guard(k->lock_);
    auto it = k->objects_.find(fd);
    if (it == k->objects_.end()) {
        guard.unlock();
        return k->below_.ioctl(fd, request, arg);
    }

    int ret = 0;
    // Checked before the handler runs, so an injected failure leaves the simulated state
    // untouched.
    auto fault = k->ioctl_faults_.find(request);
    if (fault != k->ioctl_faults_.end() && fault->second.times > 0) {
        Fault &f = fault->second;
        if (f.skip > 0) {
            f.skip--;
        } else {
            f.times--;
            ret = -f.err;
        }
    }
    if (ret == 0) {
        // Runs with lock_ held: handlers must not call the public accessors, which lock it again.
        ret = k->handle(it->second, fd, request, arg);
    }
    // Handlers return -errno, the log keeps the caller's view: -EINVAL is stored as result -1 with
    // error EINVAL.
    k->log_.push_back({request, ret < 0 ? -1 : ret, ret < 0 ? -ret : 0});
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return ret;
}

/* One request on one descriptor: its result, or -errno. */
int VfioKernel::handle(Object &obj, int, unsigned long request, void *arg)
{
    switch (obj.kind) {
    case CONTAINER:
        return container_ioctl(obj, request, arg);
    case GROUP_FILE:
        return group_ioctl(obj, request, arg);
    case DEVICE_FILE:
        return device_ioctl(request, arg);
    }
    return -ENOTTY;
}

int VfioKernel::container_ioctl(Object &obj, unsigned long request, void *arg)
{
    Container &c = *obj.container;
    switch (request) {
    case VFIO_GET_API_VERSION:
        return api_version;
    case VFIO_CHECK_EXTENSION:
        // For this request and VFIO_SET_IOMMU the argument is the number itself, not a pointer to
        // one.
        return (uintptr_t)arg == VFIO_TYPE1_IOMMU ? type1_answer : 0;
    case VFIO_SET_IOMMU:
        // The type can be set once, and only after a group has joined; until then the DMA requests
        // below are refused.
        if (!c.has_group || c.iommu_set || (uintptr_t)arg != VFIO_TYPE1_IOMMU ||
            type1_answer <= 0) {
            return -EINVAL;
        }
        c.iommu_set = true;
        return 0;
    case VFIO_IOMMU_GET_INFO:
        return c.iommu_set ? iommu_info(c, arg) : -EINVAL;
    case VFIO_IOMMU_MAP_DMA:
        return c.iommu_set ? map_dma(c, arg) : -EINVAL;
    case VFIO_IOMMU_UNMAP_DMA:
        return c.iommu_set ? unmap_dma(c, arg) : -EINVAL;
    }
    return -ENOTTY;
}

int VfioKernel::group_ioctl(Object &obj, unsigned long request, void *arg)
{
    switch (request) {
    case VFIO_GROUP_GET_STATUS: {
        auto *status = static_cast<vfio_group_status *>(arg);
        if (status->argsz < VFIO_MINSZ(vfio_group_status, flags)) {
            return -EINVAL;
        }
        status->flags = (viable ? VFIO_GROUP_FLAGS_VIABLE : 0) |
                        (obj.container ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
        return 0;
    }
    case VFIO_GROUP_SET_CONTAINER: {
        int cfd = *static_cast<const int *>(arg);
        auto it = objects_.find(cfd);
        if (it == objects_.end() || it->second.kind != CONTAINER) {
            return -EBADF;
        }
        // One to one here: a group joins a single container, and a container takes a single group.
        if (obj.container || it->second.container->has_group) {
            return -EINVAL;
        }
        if (!viable) {
            return -EPERM;
        }
        obj.container = it->second.container;
        obj.container->has_group = true;
        group_container_ = obj.container;
        return 0;
    }
    case VFIO_GROUP_GET_DEVICE_FD: {
        if (!obj.container || !obj.container->iommu_set) {
            return -EINVAL;
        }
        if (strcmp(static_cast<const char *>(arg), device_.c_str()) != 0) {
            return -ENODEV;
        }
        if (!regions_[VFIO_PCI_CONFIG_REGION_INDEX]) {
            lay_out_regions();
        }
        // Duplicating leaves memfd_ open for further requests, and every device descriptor shows
        // the same memory.
        int fd = fcntl(memfd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return -errno;
        }
        objects_[fd] = {DEVICE_FILE, nullptr};
        return fd;
    }
    }
    return -ENOTTY;
}

/*
 * The regions are fixed when the first device descriptor goes out, so the
 * BAR sizes a test sets before opening apply. The device's own view of
 * each region is a shared mapping of the same memory.
 */
void VfioKernel::lay_out_regions()
{
    std::copy(std::begin(bar_size), std::end(bar_size), region_size_);
    region_size_[VFIO_PCI_CONFIG_REGION_INDEX] = CONFIG_SIZE;
    for (int i = 0; i < VFIO_PCI_NUM_REGIONS; i++) {
        if (region_size_[i]) {
            // Calls mmap directly and not through the seam, so it is neither counted nor made to
            // fail by fail_call().
            void *p = mmap(NULL, region_size_[i], PROT_READ | PROT_WRITE, MAP_SHARED, memfd_,
                           (off_t)i << REGION_SHIFT);
            g_assert(p != MAP_FAILED);
            regions_[i] = static_cast<uint8_t *>(p);
        }
    }
    uint16_t cmd = COMMAND_AT_START;
    memcpy(regions_[VFIO_PCI_CONFIG_REGION_INDEX] + 4, &cmd, sizeof(cmd));
}

// Lets a test reach device memory before the code under test opens the device. BAR sizes changed
// afterwards have no effect, as the config region being mapped marks the layout as done.
void VfioKernel::lay_out()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!regions_[VFIO_PCI_CONFIG_REGION_INDEX]) {
        lay_out_regions();
    }
}

int VfioKernel::device_ioctl(unsigned long request, void *arg)
{
    switch (request) {
    case VFIO_DEVICE_GET_INFO: {
        auto *info = static_cast<vfio_device_info *>(arg);
        if (info->argsz < VFIO_MINSZ(vfio_device_info, num_irqs)) {
            return -EINVAL;
        }
        info->flags = VFIO_DEVICE_FLAGS_RESET | VFIO_DEVICE_FLAGS_PCI;
        info->num_regions = num_regions;
        info->num_irqs = VFIO_PCI_NUM_IRQS;
        return 0;
    }
    case VFIO_DEVICE_GET_REGION_INFO:
        return region_info(arg);
    case VFIO_DEVICE_GET_IRQ_INFO: {
        auto *info = static_cast<vfio_irq_info *>(arg);
        if (info->argsz < VFIO_MINSZ(vfio_irq_info, count) ||
            info->index >= VFIO_PCI_NUM_IRQS) {
            return -EINVAL;
        }
        info->flags = irq_flags[info->index];
        info->count = irq_count[info->index];
        return 0;
    }
    case VFIO_DEVICE_SET_IRQS:
        return set_irqs(arg);
    case VFIO_DEVICE_RESET:
        // Only counted: memory contents and interrupt wiring stay as they were.
        resets_++;
        return 0;
    }
    return -ENOTTY;
}

int VfioKernel::region_info(void *arg)
{
    auto *info = static_cast<vfio_region_info *>(arg);
    if (info->argsz < VFIO_MINSZ(vfio_region_info, offset) || info->index >= num_regions) {
        return -EINVAL;
    }
    uint32_t index = info->index;
    // num_regions may be set above the real table; such an index succeeds with size 0 and no
    // flags.
    uint64_t size = index < VFIO_PCI_NUM_REGIONS ? region_size_[index] : 0;
    info->flags = 0;
    if (size) {
        info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
        // Config space can be read and written but is not offered for mapping.
        if (index != VFIO_PCI_CONFIG_REGION_INDEX) {
            info->flags |= VFIO_REGION_INFO_FLAG_MMAP;
        }
    }
    info->cap_offset = 0;
    info->size = size;
    info->offset = (uint64_t)index << REGION_SHIFT;
    return 0;
}

/* Only eventfd triggers are wired; a -1 descriptor unwires one. */
int VfioKernel::set_irqs(void *arg)
{
    vfio_irq_set set;
    const size_t minsz = VFIO_MINSZ(vfio_irq_set, count);
    memcpy(&set, arg, minsz);
    // The sum is widened to 64 bits, since start 0xffffffff with count 2 would wrap to 1 and pass.
    // The flags must match exactly, so mask, unmask and data-less requests are refused. The fixed
    // part is 20 bytes, so three descriptors need an argsz of 32. A count of 0 is accepted and
    // changes no wiring.
    if (set.argsz < minsz || set.index >= VFIO_PCI_NUM_IRQS ||
        set.start + (uint64_t)set.count > irq_count[set.index] ||
        set.flags != (VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER) ||
        set.argsz < minsz + (uint64_t)set.count * sizeof(int32_t) ||
        !(irq_flags[set.index] & VFIO_IRQ_INFO_EVENTFD)) {
        return -EINVAL;
    }
    IrqSet rec = {set.flags, set.index, set.start, set.count, {}};
    const uint8_t *data = static_cast<const uint8_t *>(arg) + sizeof(vfio_irq_set);
    for (uint32_t i = 0; i < set.count; i++) {
        int32_t fd;
        memcpy(&fd, data + i * sizeof(fd), sizeof(fd));
        rec.fds.push_back(fd);
        if (fd < 0) {
            irq_fds_.erase({set.index, set.start + i});
        } else {
            // Keeps the number, not a duplicate: the caller must leave its eventfd open for as
            // long as raise_irq() should reach it.
            irq_fds_[{set.index, set.start + i}] = fd;
        }
    }
    irq_sets_[set.index] = rec;
    return 0;
}

/* The capabilities after the fixed structure: the live-mapping count, then the ranges. */
std::vector<uint8_t> VfioKernel::info_chain() const
{
    std::vector<uint8_t> chain;
    const size_t base = sizeof(vfio_iommu_type1_info);
    /* Grown and copied into: GCC 12 at -O3 sees a range insert overflow an empty vector. */
    auto append = [&](const void *p, size_t n) {
        size_t at = chain.size();
        chain.resize(at + n);
        memcpy(chain.data() + at, p, n);
    };
    size_t avail_at = chain.size();
    if (max_mappings) {
        vfio_iommu_type1_info_dma_avail avail = {};
        avail.header = {VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1, 0};
        size_t live = attached() ? attached()->table.size() : 0;
        avail.avail = max_mappings - live;
        append(&avail, sizeof(avail));
        // Pads the 12-byte capability to 16, so that the next one, which holds 64-bit fields,
        // starts aligned.
        chain.resize((chain.size() + 7) & ~(size_t)7);
    }
    if (!iova_ranges.empty()) {
        if (max_mappings) {
            // Offsets in the chain count from the start of the info structure, not of the chain:
            // 24 + 16 = 40 on a 64-bit host. The last capability keeps next 0, which ends the
            // chain.
            uint32_t next = base + chain.size();
            memcpy(&chain[avail_at + offsetof(vfio_info_cap_header, next)], &next,
                   sizeof(next));
        }
        vfio_iommu_type1_info_cap_iova_range cap = {};
        cap.header = {VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, 1, 0};
        cap.nr_iovas = iova_ranges.size();
        append(&cap, sizeof(cap));
        append(iova_ranges.data(), iova_ranges.size() * sizeof(vfio_iova_range));
    }
    return chain;
}

int VfioKernel::iommu_info(Container &, void *arg)
{
    auto *info = static_cast<vfio_iommu_type1_info *>(arg);
    uint32_t argsz = vfio_argsz(arg);

    // A test's raw answer, cut to the caller's argsz, bypasses the checks and the chain below, so
    // malformed replies can be tried.
    if (!info_override.empty()) {
        memcpy(arg, info_override.data(), std::min<size_t>(argsz, info_override.size()));
        return 0;
    }
    if (argsz < VFIO_MINSZ(vfio_iommu_type1_info, iova_pgsizes)) {
        return -EINVAL;
    }
    info->flags = VFIO_IOMMU_INFO_PGSIZES;
    info->iova_pgsizes = (1ULL << 12) | (1ULL << 21) | (1ULL << 30);
    // A caller with the shorter structure has no cap_offset field; writing it would run past its
    // buffer.
    if (argsz < VFIO_MINSZ(vfio_iommu_type1_info, cap_offset)) {
        return 0;
    }
    std::vector<uint8_t> chain = info_chain();
    info->cap_offset = 0;
    if (chain.empty()) {
        return 0;
    }
    info->flags |= VFIO_IOMMU_INFO_CAPS;
    size_t need = sizeof(*info) + chain.size();
    // The flag with cap_offset 0 and a larger argsz tells the caller to retry with more room. With
    // the mapping count and one range, 24 + 16 + 16 + 16 makes 72 bytes.
    if (argsz < need) {
        info->argsz = need;
        return 0;
    }
    memcpy(static_cast<uint8_t *>(arg) + sizeof(*info), chain.data(), chain.size());
    info->cap_offset = sizeof(*info);
    return 0;
}

// Both ends are inclusive. Without ranges any address will do; otherwise the span must lie within
// a single range.
bool VfioKernel::iova_usable(uint64_t first, uint64_t last) const
{
    if (iova_ranges.empty()) {
        return true;
    }
    return std::any_of(iova_ranges.begin(), iova_ranges.end(), [&](const vfio_iova_range &r) {
        return first >= r.start && last <= r.end;
    });
}

int VfioKernel::map_dma(Container &c, void *arg)
{
    vfio_iommu_type1_dma_map map;
    const uint64_t page = getpagesize();
    if (vfio_argsz(arg) < VFIO_MINSZ(vfio_iommu_type1_dma_map, size)) {
        return -EINVAL;
    }
    memcpy(&map, arg, sizeof(map));
    uint32_t rw = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    // The end is computed as size - 1 so that a mapping reaching the very top of the address space
    // does not count as wrapping.
    if ((map.flags & ~rw) || !(map.flags & rw) || !map.size || map.size % page ||
        map.iova % page || map.vaddr % page || map.iova + map.size - 1 < map.iova ||
        !iova_usable(map.iova, map.iova + map.size - 1)) {
        return -EINVAL;
    }
    // Looks at the neighbour on each side. With 0x1000 to 0x2fff mapped, a new mapping at 0x2000
    // is refused because the previous one ends at 0x3000, while one at 0x3000 merely adjoins it.
    auto after = c.table.upper_bound(map.iova);
    if (after != c.table.end() && after->second.iova < map.iova + map.size) {
        return -EEXIST;
    }
    if (after != c.table.begin()) {
        const DmaMapping &m = std::prev(after)->second;
        if (m.iova + m.size > map.iova) {
            return -EEXIST;
        }
    }
    // A max_mappings of 0 means no limit.
    if (max_mappings && c.table.size() >= max_mappings) {
        return -ENOSPC;
    }
    // Only the address is recorded; the memory behind vaddr is not touched here, and dma() later
    // hands out pointers into it.
    c.table[map.iova] = {map.iova, map.size, map.vaddr};
    return 0;
}

/* Every mapping wholly inside the range goes; the bytes unmapped go back in size. */
int VfioKernel::unmap_dma(Container &c, void *arg)
{
    vfio_iommu_type1_dma_unmap unmap;
    const uint64_t page = getpagesize();
    if (vfio_argsz(arg) < VFIO_MINSZ(vfio_iommu_type1_dma_unmap, size)) {
        return -EINVAL;
    }
    memcpy(&unmap, arg, sizeof(unmap));
    if (unmap.flags || !unmap.size || unmap.size % page || unmap.iova % page ||
        unmap.iova + unmap.size - 1 < unmap.iova) {
        return -EINVAL;
    }
    uint64_t last = unmap.iova + unmap.size - 1;
    uint64_t done = 0;
    // Mappings are never split. With 0x1000 to 0x2fff and 0x3000 to 0x3fff mapped, unmapping
    // 0x2000 bytes at 0x2000 skips the first, which starts before the range, and removes the
    // second, so size comes back as 0x1000.
    for (auto it = c.table.lower_bound(unmap.iova);
         it != c.table.end() && it->second.iova <= last;) {
        if (it->second.iova + it->second.size - 1 <= last) {
            done += it->second.size;
            it = c.table.erase(it);
        } else {
            ++it;
        }
    }
    // Finding nothing to remove is still a success, with size 0, so the caller has to look at size
    // to learn what went.
    static_cast<vfio_iommu_type1_dma_unmap *>(arg)->size = done;
    return 0;
}
