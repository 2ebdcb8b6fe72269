/*
 * A test-only interrupt source, "-device ytest-irq-trigger[,id=ID][,iobase=PORT]":
 * a 32-bit port register (default 0x6f0) whose writes set one of 256 output
 * lines: bits 0-7 the line, bit 8 the level. Lines 0-23 are wired to the
 * I/O APIC's inputs when the board has one. It lets checks make the machine
 * report "IRQ raise"/"IRQ lower" notices through either kind of intercept.
 * It can be plugged and unplugged while the machine runs.
 */
#include "standin/board.h"
#include "standin/options-messages.h"
#include "util/cutils.h"

#define IRQ_TRIGGER_LINES 256
#define IRQ_TRIGGER_DEFAULT_IOBASE 0x6f0
#define IRQ_TRIGGER_LEVEL 0x100

typedef struct StandinIrqTrigger {
    StandinMachine *machine;
    StandinObject *obj;
} StandinIrqTrigger;

static void standin_irq_trigger_write(void *opaque, uint64_t, uint64_t value, unsigned)
{
    StandinIrqTrigger *trigger = (StandinIrqTrigger *)opaque;
    standin_gpio_set_out(trigger->machine, trigger->obj, value & 0xff,
                         value & IRQ_TRIGGER_LEVEL);
}

static const StandinIoOps standin_irq_trigger_ops = {
    .read = nullptr,
    .write = standin_irq_trigger_write,
};

StandinObject *standin_irq_trigger_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp)
{
    static const char *const keys[] = {"id", "iobase", nullptr};
    const char *iobase_text = (const char *)g_hash_table_lookup(props, "iobase");
    uint64_t iobase = IRQ_TRIGGER_DEFAULT_IOBASE;

    if (!standin_check_keys(STANDIN_IRQ_TRIGGER_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    if (iobase_text &&
        (yova_strtou64(iobase_text, nullptr, 0, &iobase) < 0 || iobase > 0xfffc)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "iobase", iobase_text);
        return nullptr;
    }
    StandinIrqTrigger *trigger =
        (StandinIrqTrigger *)standin_device_state_new(m, sizeof(StandinIrqTrigger));
    trigger->machine = m;
    trigger->obj = standin_object_add(m, path, 0, IRQ_TRIGGER_LINES);
    trigger->obj->out_target = standin_object_find(m, STANDIN_IOAPIC_PATH);
    trigger->obj->opaque = trigger;
    standin_port_map(m, iobase, 4, &standin_irq_trigger_ops, trigger);
    return trigger->obj;
}
