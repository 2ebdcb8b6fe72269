/*
 * libFuzzer target for the stand-in's split-ring chain walker. Each input
 * is an 8-byte header and a guest-RAM image: the header gives the queue
 * size (1 to 1024), the head index, the descriptor table's address (which
 * may lie partly or wholly outside RAM) and whether indirect descriptors
 * are allowed and the ring is little-endian; the rest is copied to the
 * start of a 64 KiB RAM. The walk must end, and a chain it accepts must
 * hold only buffers inside RAM and no more descriptors than the queue and
 * one indirect table can hold; a refused chain must give its reason.
 */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "standin/hw/virtio.h"
#include "standin/machine.h"

namespace {

constexpr uint64_t RAM_SIZE = 64 * 1024;
constexpr size_t HEADER = 8;

uint16_t le16(const uint8_t *p)
{
    return p[0] | p[1] << 8;
}

/* An accepted chain: every buffer in RAM, and no more of them than can exist. */
void check_chain(StandinMachine *m, const StandinVirtqElem *elem, uint16_t num)
{
    uint64_t in_len = 0, out_len = 0;
    for (GArray *segs : {elem->out, elem->in}) {
        for (guint i = 0; i < segs->len; i++) {
            const StandinVirtioSeg *s = &g_array_index(segs, StandinVirtioSeg, i);
            if (!standin_ram_contains(m, s->addr, s->len)) {
                abort();
            }
            (segs == elem->in ? in_len : out_len) += s->len;
        }
    }
    uint64_t most = num + RAM_SIZE / sizeof(StandinVringDesc);
    if (elem->out->len + elem->in->len > most || in_len != elem->in_len ||
        out_len != elem->out_len) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER) {
        return 0;
    }
    uint16_t num = le16(data) % 1024 + 1;
    uint16_t head = le16(data + 2);
    /* Up to 128 KiB: table addresses past the end of RAM are part of the game. */
    uint64_t desc = (uint64_t)le16(data + 4) * 2;
    uint8_t flags = data[6];

    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, RAM_SIZE);
    size_t image = size - HEADER < RAM_SIZE ? size - HEADER : RAM_SIZE;
    standin_mem_rw(m, 0, (void *)(data + HEADER), image, true);

    StandinVringView view = {
        .m = m,
        .little_endian = !(flags & 2),
        .indirect_ok = (flags & 1) != 0,
    };
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    const char *reason = nullptr;
    if (standin_vring_walk(&view, desc, num, head, &elem, &reason)) {
        check_chain(m, &elem, num);
    } else if (!reason) {
        abort();
    }
    standin_virtq_elem_clear(&elem);
    standin_machine_free(m);
    return 0;
}
