/*
 * The two attachments of an SD host controller. The memory-mapped one is
 * embedded in its machine, which fills it in place; the PCI one is created
 * on a PCI bus at the address its edge names, with the properties of the
 * stand-in's and the emulator's PCI SD host.
 */
#include "probes/libyos/sdhci.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/sdhci-messages.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

// Both attachments fill in the same set of register functions, so a test that asks either one for
// "sdhci" gets a YSdhciController and need not know what lies behind it. Each accessor goes from
// that controller back to the object around it, which holds the way to the registers: a base
// address in one case, a PCI device and its mapped BAR in the other.
static_assert(sizeof(void *) != 8 || sizeof(YSdhciMmio) == 104);

/* ---- Memory-mapped ------------------------------------------------- */

static YSdhciMmio *sdhci_mm_of(YSdhciController *s)
{
    // The controller is not the first member, so a plain cast would give a wrong address; s must
    // be the one embedded in a YSdhciMmio.
    return container_of(s, YSdhciMmio, sdhci);
}

static uint16_t sdhci_mm_readw(YSdhciController *s, uint32_t reg)
{
    YSdhciMmio *mm = sdhci_mm_of(s);
    return ytest_readw(mm->yts, mm->addr + reg);
}

static uint64_t sdhci_mm_readq(YSdhciController *s, uint32_t reg)
{
    YSdhciMmio *mm = sdhci_mm_of(s);
    return ytest_readq(mm->yts, mm->addr + reg);
}

static void sdhci_mm_writeq(YSdhciController *s, uint32_t reg, uint64_t value)
{
    YSdhciMmio *mm = sdhci_mm_of(s);
    ytest_writeq(mm->yts, mm->addr + reg, value);
}

static void *sdhci_mm_get_driver(void *obj, const char *interface)
{
    // This cast holds only while obj stays the first member of YSdhciMmio.
    YSdhciMmio *mm = (YSdhciMmio *)obj;
    if (strcmp(interface, "sdhci") == 0) {
        return &mm->sdhci;
    }
    fprintf(stderr, YSDHCI_MSG_NOT_PRESENT_MM, interface);
    g_assert_not_reached();
}

// Only get_driver is set in obj; its other hooks keep what the caller's memory held, so that
// memory should start out zeroed.
void yos_init_sdhci_mm(YSdhciMmio *sdhci, YTestState *yts, uint64_t addr,
                       const YSdhciProps *props)
{
    sdhci->obj.get_driver = sdhci_mm_get_driver;
    sdhci->sdhci.readw = sdhci_mm_readw;
    sdhci->sdhci.readq = sdhci_mm_readq;
    sdhci->sdhci.writeq = sdhci_mm_writeq;
    // The properties are copied, so the caller's struct need not outlive this call.
    sdhci->sdhci.props = *props;
    sdhci->yts = yts;
    sdhci->addr = addr;
}

/* ---- PCI --------------------------------------------------------------- */

static YSdhciPci *sdhci_pci_of(YSdhciController *s)
{
    return container_of(s, YSdhciPci, sdhci);
}

static uint16_t sdhci_pci_readw(YSdhciController *s, uint32_t reg)
{
    YSdhciPci *pci = sdhci_pci_of(s);
    return ypci_io_readw(&pci->dev, pci->mem_bar, reg);
}

static uint64_t sdhci_pci_readq(YSdhciController *s, uint32_t reg)
{
    YSdhciPci *pci = sdhci_pci_of(s);
    return ypci_io_readq(&pci->dev, pci->mem_bar, reg);
}

static void sdhci_pci_writeq(YSdhciController *s, uint32_t reg, uint64_t value)
{
    YSdhciPci *pci = sdhci_pci_of(s);
    ypci_io_writeq(&pci->dev, pci->mem_bar, reg, value);
}

static void *sdhci_pci_get_driver(void *obj, const char *interface)
{
    YSdhciPci *pci = (YSdhciPci *)obj;
    if (strcmp(interface, "sdhci") == 0) {
        return &pci->sdhci;
    }
    fprintf(stderr, YSDHCI_MSG_NOT_PRESENT_PCI, interface);
    g_assert_not_reached();
}

static void sdhci_pci_start_hw(YOSGraphObject *obj)
{
    ypci_device_enable(&((YSdhciPci *)obj)->dev);
}

static void sdhci_pci_destructor(YOSGraphObject *obj)
{
    (void)obj; /* the device record is part of the object */
}

void *sdhci_pci_create(void *pci_bus, YGuestAllocator *alloc, void *addr)
{
    (void)alloc;
    static const YSdhciProps pci_props = {
        .version = 2, .baseclock = 0, .capab = {.sdma = true, .reg = 0x057834B4}};
    YSdhciPci *s = g_new0(YSdhciPci, 1);
    ypci_device_init(&s->dev, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    // Mapping works through the device, so ypci_device_init has to come first. The BAR's size is
    // not needed here.
    s->mem_bar = ypci_iomap(&s->dev, 0, nullptr);
    s->obj.get_driver = sdhci_pci_get_driver;
    s->obj.start_hw = sdhci_pci_start_hw;
    s->obj.destructor = sdhci_pci_destructor;
    s->sdhci.readw = sdhci_pci_readw;
    s->sdhci.readq = sdhci_pci_readq;
    s->sdhci.writeq = sdhci_pci_writeq;
    s->sdhci.props = pci_props;
    return &s->obj;
}

void sdhci_register_nodes(void)
{
    // Slot 4, function 0 gives devfn 4 << 3 = 0x20, the same place as "addr=04.0" below; change
    // the two together.
    static YPCIAddress addr = {
        .devfn = YPCI_DEVFN(4, 0), .vendor_id = 0x1B36, .device_id = 0x0007};
    YOSGraphEdgeOptions opts = {.extra_device_opts = "addr=04.0"};
    add_ypci_address(&opts, &addr);

    // There is no constructor because the machine that embeds this controller sets it up through
    // yos_init_sdhci_mm.
    yos_node_create_driver("generic-sdhci", nullptr);
    yos_node_produces("generic-sdhci", "sdhci");

    yos_node_create_driver("sdhci-pci", sdhci_pci_create);
    yos_node_produces("sdhci-pci", "sdhci");
    yos_node_consumes("sdhci-pci", "pci-bus", &opts);
}
