/*
 * libFuzzer target for the SCSI helpers over arbitrary bytes: the first
 * byte is the size of the output buffer and picks the wanted form, the
 * rest is a sense buffer (parsed, converted, mapped to errno and judged
 * recoverable) and, padded to 16 bytes, a CDB (length, transfer length,
 * block address, name). Buffers have exactly their sizes, so AddressSanitizer
 * catches any byte read or written past them.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "scsi/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t out_len = data[0] % 40;
    bool fixed = data[0] & 0x80;
    const uint8_t *in = data + 1;
    size_t in_len = size - 1;

    uint8_t *in_copy = static_cast<uint8_t *>(malloc(in_len));
    memcpy(in_copy, in, in_len);
    uint8_t *out = static_cast<uint8_t *>(malloc(out_len ? out_len : 1));

    SCSISense sense = scsi_parse_sense_buf(in_copy, in_len);
    int n = scsi_convert_sense(in_copy, in_len, out, out_len, fixed);
    if (n < 0 || (size_t)n > out_len) {
        abort();
    }
    int err = scsi_sense_buf_to_errno(in_copy, in_len);
    if (err <= 0 || err != scsi_sense_to_errno(sense.key, sense.asc, sense.ascq)) {
        abort();
    }
    scsi_sense_buf_is_guest_recoverable(in_copy, in_len);
    if (scsi_build_sense_buf(out, out_len, sense, fixed) > (int)out_len) {
        abort();
    }

    uint8_t cdb[16] = {};
    memcpy(cdb, in, in_len < sizeof(cdb) ? in_len : sizeof(cdb));
    int len = scsi_cdb_length(cdb);
    if (len != -1 && len != 6 && len != 10 && len != 12 && len != 16) {
        abort();
    }
    scsi_cdb_xfer(cdb);
    scsi_data_cdb_xfer(cdb);
    scsi_cmd_lba(cdb);
    if (!scsi_command_name(cdb[0])) {
        abort();
    }
    free(in_copy);
    free(out);
    return 0;
}
