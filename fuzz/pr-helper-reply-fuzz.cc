/*
 * libFuzzer target for the reservation helper's replies: the first byte
 * picks IN or OUT and the transfer length, the second the sense capacity,
 * the rest is what the helper sends (104 bytes of reply and its data),
 * written up front into the far end of a socket pair that the manager
 * takes as its connection. Data and sense buffers have exactly their
 * sizes, so AddressSanitizer is the oracle: nothing may be written past
 * the transfer length or the sense capacity.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/channel-socket.h"
#include "scsi/pr-manager-helper.h"
#include "scsi/utils.h"
#include "util/module.h"

static PRManager *fuzz_manager(void)
{
    static PRManager *pr;
    if (!pr) {
        module_call_init(MODULE_INIT_OBJECT_TYPE);
        pr = PR_MANAGER(object_new(TYPE_PR_MANAGER_HELPER));
    }
    return pr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536) {
        return 0;
    }
    /* Types first: the channel below is an object too. */
    PRManager *pr = fuzz_manager();
    bool out = data[0] & 0x80;
    unsigned int xfer = (data[0] & 0x7f) * 3;
    unsigned int sense_cap = data[1];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        abort();
    }
    /* The whole reply waits in the socket; a short one ends in end of file. */
    if (size > 2 && write(sv[1], data + 2, size - 2) != (ssize_t)(size - 2)) {
        abort();
    }
    shutdown(sv[1], SHUT_WR);

    YIOChannelSocket *sioc = yio_channel_socket_new_fd(sv[0], NULL);
    if (!sioc) {
        abort();
    }
    pr_manager_helper_adopt_channel(pr, YIO_CHANNEL(sioc));

    uint8_t cdb[10] = {
        (uint8_t)(out ? 0x5f : 0x5e), 0, 0, 0, 0, 0, 0, (uint8_t)(xfer >> 8), (uint8_t)xfer, 0};
    uint8_t *buf = static_cast<uint8_t *>(malloc(xfer ? xfer : 1));
    memset(buf, 0, xfer);
    uint8_t *sense = static_cast<uint8_t *>(malloc(sense_cap ? sense_cap : 1));
    struct sg_io_hdr hdr = {};
    hdr.interface_id = 'S';
    hdr.cmdp = cdb;
    hdr.cmd_len = sizeof(cdb);
    hdr.dxferp = buf;
    hdr.dxfer_len = xfer;
    hdr.dxfer_direction = out ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    hdr.sbp = sense;
    hdr.mx_sb_len = sense_cap;

    int ret = pr_manager_helper_run(pr, sv[1], &hdr);
    if (ret == 0 && (hdr.resid < 0 || (unsigned int)hdr.resid > xfer)) {
        abort();
    }
    if (hdr.sb_len_wr > sense_cap) {
        abort();
    }
    free(buf);
    free(sense);
    close(sv[1]);
    return 0;
}
