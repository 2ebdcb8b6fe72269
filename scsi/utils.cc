/*
 * SCSI helpers: CDB fields, sense data in its two formats, and the maps
 * between sense data, status, host status and errno values, after the SCSI
 * Primary Commands standard. Pure functions over caller-owned buffers.
 */
#include "scsi/utils.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <array>

#include "scsi/utils-messages.h"
#include "util/macros.h"

// Decodes command blocks and translates failures between the forms the SCSI code meets: raw sense
// bytes, key/asc/ascq triples, SCSI status, host status and errno. The triple is the common form:
// scsi_parse_sense_buf makes one from bytes, scsi_build_sense_buf writes one back, and the maps
// classify it or choose one of the constants below. The command block functions work from the top
// three bits of the opcode, which fix the layout of the fields. The file's only data is constant,
// so calls need no order and no lock.
const SCSISense sense_code_NO_SENSE = {0x00, 0x00, 0x00};
// Triples are in the order key, asc, ascq: here key 0x02, asc 0x04, ascq 0x00. The errno and
// recoverability maps look at the key first and at the other two for some keys only.
const SCSISense sense_code_NOT_READY = {0x02, 0x04, 0x00};
const SCSISense sense_code_LUN_NOT_READY = {0x02, 0x04, 0x03};
const SCSISense sense_code_NO_MEDIUM = {0x02, 0x3a, 0x00};
const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED = {0x02, 0x53, 0x02};
const SCSISense sense_code_READ_ERROR = {0x03, 0x11, 0x00};
const SCSISense sense_code_TARGET_FAILURE = {0x04, 0x44, 0x00};
const SCSISense sense_code_INVALID_PARAM_LEN = {0x05, 0x1a, 0x00};
const SCSISense sense_code_INVALID_OPCODE = {0x05, 0x20, 0x00};
const SCSISense sense_code_LBA_OUT_OF_RANGE = {0x05, 0x21, 0x00};
const SCSISense sense_code_INVALID_FIELD = {0x05, 0x24, 0x00};
const SCSISense sense_code_LUN_NOT_SUPPORTED = {0x05, 0x25, 0x00};
const SCSISense sense_code_INVALID_PARAM = {0x05, 0x26, 0x00};
const SCSISense sense_code_INVALID_PARAM_VALUE = {0x05, 0x26, 0x01};
const SCSISense sense_code_INCOMPATIBLE_FORMAT = {0x05, 0x30, 0x00};
const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED = {0x05, 0x39, 0x00};
const SCSISense sense_code_INVALID_TAG = {0x05, 0x4b, 0x01};
const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED = {0x05, 0x53, 0x02};
const SCSISense sense_code_MEDIUM_CHANGED = {0x06, 0x28, 0x00};
const SCSISense sense_code_RESET = {0x06, 0x29, 0x00};
const SCSISense sense_code_SCSI_BUS_RESET = {0x06, 0x29, 0x02};
const SCSISense sense_code_DEVICE_INTERNAL_RESET = {0x06, 0x29, 0x04};
const SCSISense sense_code_CAPACITY_CHANGED = {0x06, 0x2a, 0x09};
const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM = {0x06, 0x3a, 0x00};
const SCSISense sense_code_REPORTED_LUNS_CHANGED = {0x06, 0x3f, 0x0e};
const SCSISense sense_code_WRITE_PROTECTED = {0x07, 0x27, 0x00};
// Differs from WRITE_PROTECTED in the ascq alone, and that decides the errno: 0x2700 gives EACCES,
// 0x2707 gives ENOSPC.
const SCSISense sense_code_SPACE_ALLOC_FAILED = {0x07, 0x27, 0x07};
const SCSISense sense_code_IO_ERROR = {0x0b, 0x00, 0x06};
const SCSISense sense_code_LUN_NOT_RESPONDING = {0x0b, 0x05, 0x00};
const SCSISense sense_code_LUN_COMM_FAILURE = {0x0b, 0x08, 0x00};
const SCSISense sense_code_I_T_NEXUS_LOSS = {0x0b, 0x29, 0x07};
const SCSISense sense_code_COMMAND_TIMEOUT = {0x0b, 0x2e, 0x02};
const SCSISense sense_code_COMMAND_ABORTED = {0x0b, 0x2f, 0x02};
const SCSISense sense_code_LUN_FAILURE = {0x0b, 0x3e, 0x01};
const SCSISense sense_code_OVERLAPPED_COMMANDS = {0x0b, 0x4e, 0x00};

// Pairs the constants above with their names, less the sense_code_ prefix. Nothing derives the
// rows, so a new constant needs one added by hand.
const SCSISenseName scsi_sense_names[] = {
    {"NO_SENSE", &sense_code_NO_SENSE},
    {"NOT_READY", &sense_code_NOT_READY},
    {"LUN_NOT_READY", &sense_code_LUN_NOT_READY},
    {"NO_MEDIUM", &sense_code_NO_MEDIUM},
    {"NOT_READY_REMOVAL_PREVENTED", &sense_code_NOT_READY_REMOVAL_PREVENTED},
    {"READ_ERROR", &sense_code_READ_ERROR},
    {"TARGET_FAILURE", &sense_code_TARGET_FAILURE},
    {"INVALID_PARAM_LEN", &sense_code_INVALID_PARAM_LEN},
    {"INVALID_OPCODE", &sense_code_INVALID_OPCODE},
    {"LBA_OUT_OF_RANGE", &sense_code_LBA_OUT_OF_RANGE},
    {"INVALID_FIELD", &sense_code_INVALID_FIELD},
    {"LUN_NOT_SUPPORTED", &sense_code_LUN_NOT_SUPPORTED},
    {"INVALID_PARAM", &sense_code_INVALID_PARAM},
    {"INVALID_PARAM_VALUE", &sense_code_INVALID_PARAM_VALUE},
    {"INCOMPATIBLE_FORMAT", &sense_code_INCOMPATIBLE_FORMAT},
    {"SAVING_PARAMS_NOT_SUPPORTED", &sense_code_SAVING_PARAMS_NOT_SUPPORTED},
    {"INVALID_TAG", &sense_code_INVALID_TAG},
    {"ILLEGAL_REQ_REMOVAL_PREVENTED", &sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED},
    {"MEDIUM_CHANGED", &sense_code_MEDIUM_CHANGED},
    {"RESET", &sense_code_RESET},
    {"SCSI_BUS_RESET", &sense_code_SCSI_BUS_RESET},
    {"DEVICE_INTERNAL_RESET", &sense_code_DEVICE_INTERNAL_RESET},
    {"CAPACITY_CHANGED", &sense_code_CAPACITY_CHANGED},
    {"UNIT_ATTENTION_NO_MEDIUM", &sense_code_UNIT_ATTENTION_NO_MEDIUM},
    {"REPORTED_LUNS_CHANGED", &sense_code_REPORTED_LUNS_CHANGED},
    {"WRITE_PROTECTED", &sense_code_WRITE_PROTECTED},
    {"SPACE_ALLOC_FAILED", &sense_code_SPACE_ALLOC_FAILED},
    {"IO_ERROR", &sense_code_IO_ERROR},
    {"LUN_NOT_RESPONDING", &sense_code_LUN_NOT_RESPONDING},
    {"LUN_COMM_FAILURE", &sense_code_LUN_COMM_FAILURE},
    {"I_T_NEXUS_LOSS", &sense_code_I_T_NEXUS_LOSS},
    {"COMMAND_TIMEOUT", &sense_code_COMMAND_TIMEOUT},
    {"COMMAND_ABORTED", &sense_code_COMMAND_ABORTED},
    {"LUN_FAILURE", &sense_code_LUN_FAILURE},
    {"OVERLAPPED_COMMANDS", &sense_code_OVERLAPPED_COMMANDS},
};
// Computed where the array's bound is known, so it follows added rows.
const int scsi_sense_names_count = ARRAY_SIZE(scsi_sense_names);

/* ---- Command descriptor blocks ---- */

static uint32_t scsi_be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t scsi_be32(const uint8_t *p)
{
    // Without the casts a byte would be promoted to int, and a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint64_t scsi_be64(const uint8_t *p)
{
    // The first four bytes are the high half. The cast widens before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return (uint64_t)scsi_be32(p) << 32 | scsi_be32(p + 4);
}

// Takes the length from the group code, the top three bits of the opcode: 0x12 is group 0 and 6
// bytes long, 0x5e is group 2 and 10, 0x88 is group 4 and 16, 0xa8 is group 5 and 12.
int scsi_cdb_length(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        // Groups 3, 6 and 7, opcodes 0x60 to 0x7f and 0xc0 to 0xff, have no fixed length here.
        return -1;
    }
}

// Returns the length field as it stands in the block; its unit depends on the command, such as
// blocks for READ_10 and bytes for INQUIRY. The buffer must hold the whole block for its group,
// since group 4 reads up to byte 13.
uint32_t scsi_cdb_xfer(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return buf[4];
    case 1:
    case 2:
        return scsi_be16(&buf[7]);
    case 4:
        return scsi_be32(&buf[10]);
    case 5:
        return scsi_be32(&buf[6]);
    default:
        // The same groups for which scsi_cdb_length returns -1. Stored in an int, this value
        // becomes -1 too.
        return 0xffffffff;
    }
}

// For commands that read or write blocks: in a 6-byte one a length of 0 means 256 blocks. Other
// 6-byte commands must use scsi_cdb_xfer, where 0 stays 0.
uint32_t scsi_data_cdb_xfer(const uint8_t *buf)
{
    if ((buf[0] >> 5) == 0 && buf[4] == 0) {
        return 256;
    }
    return scsi_cdb_xfer(buf);
}

uint64_t scsi_cmd_lba(const uint8_t *cmd)
{
    switch (cmd[0] >> 5) {
    case 0:
        // The address has 21 bits in a 6-byte command, so the mask drops the top three bits of
        // byte 1: bytes 0x21, 0x02, 0x03 give 0x210203, masked to 0x010203.
        return ((uint64_t)cmd[1] << 16 | (uint64_t)cmd[2] << 8 | cmd[3]) & 0x1fffff;
    case 1:
    case 2:
    // 12-byte commands keep a 32-bit address at byte 2 like the 10-byte ones; the 16-byte group
    // has 64 bits there.
    case 5:
        return scsi_be32(&cmd[2]);
    case 4:
        return scsi_be64(&cmd[2]);
    default:
        // All ones marks a group whose address field is not known here.
        return ~(uint64_t)0;
    }
}

/* ---- Sense data ---- */

static bool scsi_sense_is_descriptor(const uint8_t *buf)
{
    // Bit 1 of the response code separates the formats: it is clear in 0x70 and 0x71 (fixed) and
    // set in 0x72 and 0x73 (descriptor).
    return buf[0] & 0x02;
}

// Finds the triple in either format. A buffer too short to hold it yields IO_ERROR, so a caller
// gets a usable triple but can't tell truncated sense from a real 0x0b/0x00/0x06.
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len)
{
    // The format test reads byte 0, so callers handle empty sense first, as scsi_convert_sense and
    // scsi_sense_buf_to_errno do.
    assert(in_len > 0);
    if (scsi_sense_is_descriptor(in_buf)) {
        if (in_len < 4) {
            return sense_code_IO_ERROR;
        }
        return SCSISense{in_buf[1], in_buf[2], in_buf[3]};
    }
    // The ascq is at index 13 in the fixed format, so 14 bytes are the least that will do; the
    // descriptor format needs 4.
    if (in_len < 14) {
        return sense_code_IO_ERROR;
    }
    return SCSISense{in_buf[2], in_buf[12], in_buf[13]};
}

// Builds the sense in a zeroed local buffer and copies as much as fits, so a small out_buf is not
// overrun. The result is the number of bytes written, which may be below the full length; with
// size 0 nothing is written.
int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed)
{
    uint8_t buf[SCSI_SENSE_LEN] = {};
    size_t len;

    if (fixed) {
        buf[0] = 0x70;
        buf[2] = sense.key;
        // The additional length: 10 bytes follow byte 7, 18 in total.
        buf[7] = 10;
        buf[12] = sense.asc;
        buf[13] = sense.ascq;
        len = SCSI_SENSE_LEN;
    } else {
        // Byte 7, the additional length, stays 0 in this format: no descriptors follow the header.
        buf[0] = 0x72;
        buf[1] = sense.key;
        buf[2] = sense.asc;
        buf[3] = sense.ascq;
        len = SCSI_SENSE_DESC_LEN;
    }
    len = MIN(len, size);
    memcpy(out_buf, buf, len);
    return len;
}

// The buffer must have room for SCSI_SENSE_LEN bytes, as no size is passed to limit the copy.
int scsi_build_sense(uint8_t *buf, SCSISense sense)
{
    return scsi_build_sense_buf(buf, SCSI_SENSE_LEN, sense, true);
}

int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed)
{
    // Must come before the format test, which reads the first byte. Missing sense becomes an
    // explicit NO_SENSE in the wanted format.
    if (in_len == 0) {
        return scsi_build_sense_buf(buf, len, sense_code_NO_SENSE, fixed);
    }
    // True when the input already has the wanted format. It is then copied as it is, cut to the
    // shorter length, which keeps fields beyond the triple.
    if (fixed == !scsi_sense_is_descriptor(in_buf)) {
        int n = MIN(len, in_len);
        memcpy(buf, in_buf, n);
        return n;
    }
    // Between formats the triple alone is carried over; information bytes and descriptors are
    // lost.
    return scsi_build_sense_buf(buf, len, scsi_parse_sense_buf(in_buf, in_len), fixed);
}

/* asc and ascq as one number, the form the tables below use. */
static int scsi_asc_ascq(int asc, int ascq)
{
    // For example 0x27 and 0x07 give 0x2707. The ascq must fit in 8 bits or it would spill into
    // the asc.
    return asc << 8 | ascq;
}

// Decides in two steps. Some keys settle the errno alone; not ready, illegal request and data
// protect go on to asc and ascq. So 0x05/0x21/0x00 passes the first switch and becomes ENOSPC
// through 0x2100, while a medium error is EIO whatever its codes. The errno is positive.
int scsi_sense_to_errno(int key, int asc, int ascq)
{
    switch (key) {
    case SCSI_KEY_NO_SENSE:
    case SCSI_KEY_RECOVERED_ERROR:
    case SCSI_KEY_UNIT_ATTENTION:
        return EAGAIN;
    case SCSI_KEY_ABORTED_COMMAND:
        return ECANCELED;
    case SCSI_KEY_NOT_READY:
    case SCSI_KEY_ILLEGAL_REQUEST:
    case SCSI_KEY_DATA_PROTECT:
        break;
    default:
        return EIO;
    }
    // The key is no longer looked at, so a code gives the same errno under any of the three keys
    // that get here.
    switch (scsi_asc_ascq(asc, ascq)) {
    case 0x0401:
        return EINPROGRESS;
    case 0x0402:
        return ENOTCONN;
    case 0x1a00:
    case 0x2000:
    case 0x2400:
    case 0x2600:
        return EINVAL;
    case 0x2100:
    case 0x2707:
        return ENOSPC;
    case 0x2500:
        return ENOTSUP;
    case 0x2700:
        return EACCES;
    case 0x3a00:
    case 0x3a01:
    case 0x3a02:
        return ENOMEDIUM;
    // Covers codes without a row, such as 0x0403 of LUN_NOT_READY.
    default:
        return EIO;
    }
}

int scsi_sense_buf_to_errno(const uint8_t *in_buf, size_t in_len)
{
    // Keeps empty sense away from the parser's assertion.
    if (in_len == 0) {
        return EIO;
    }
    SCSISense sense = scsi_parse_sense_buf(in_buf, in_len);
    return scsi_sense_to_errno(sense.key, sense.asc, sense.ascq);
}

// Uses the same two steps as scsi_sense_to_errno but with its own code list, so the two don't
// follow from each other: 0x2100 maps to ENOSPC and is not recoverable here, while 0x2104 is
// recoverable and maps to plain EIO. A change to one list needs a look at the other.
bool scsi_sense_buf_is_guest_recoverable(const uint8_t *in_buf, size_t in_len)
{
    if (in_len == 0) {
        // Without sense nothing shows that the guest could handle the error.
        return false;
    }
    SCSISense sense = scsi_parse_sense_buf(in_buf, in_len);
    switch (sense.key) {
    case SCSI_KEY_NO_SENSE:
    case SCSI_KEY_RECOVERED_ERROR:
    case SCSI_KEY_UNIT_ATTENTION:
    case SCSI_KEY_ABORTED_COMMAND:
        return true;
    case SCSI_KEY_NOT_READY:
    case SCSI_KEY_ILLEGAL_REQUEST:
    case SCSI_KEY_DATA_PROTECT:
        break;
    default:
        return false;
    }
    switch (scsi_asc_ascq(sense.asc, sense.ascq)) {
    case 0x0401:
    case 0x0402:
    case 0x1a00:
    case 0x2000:
    case 0x2104:
    case 0x2105:
    case 0x2106:
    case 0x2400:
    case 0x2600:
    case 0x550e:
        return true;
    default:
        return false;
    }
}

// Takes a positive errno; a negative one falls to the default. The sense is written only when the
// result is CHECK CONDITION, so callers must look at the status before reading it. The way back
// through scsi_sense_to_errno is not exact: EINVAL becomes 0x05/0x24/0x00 and returns as EINVAL,
// but ENODATA becomes a medium error and returns as EIO.
int scsi_sense_from_errno(int errno_value, SCSISense *sense)
{
    switch (errno_value) {
    case 0:
        return SCSI_STATUS_GOOD;
    case EDOM:
        return SCSI_STATUS_TASK_SET_FULL;
    case EBADE:
        return SCSI_STATUS_RESERVATION_CONFLICT;
    case ENOMEM:
    case ENODEV:
    case EREMOTEIO:
        *sense = sense_code_TARGET_FAILURE;
        break;
    case ENODATA:
        *sense = sense_code_READ_ERROR;
        break;
    case ENOMEDIUM:
        *sense = sense_code_NO_MEDIUM;
        break;
    case EINVAL:
        *sense = sense_code_INVALID_FIELD;
        break;
    case ENOSPC:
        *sense = sense_code_SPACE_ALLOC_FAILED;
        break;
    default:
        *sense = sense_code_IO_ERROR;
        break;
    }
    return SCSI_STATUS_CHECK_CONDITION;
}

// Follows the contract of scsi_sense_from_errno: busy, reservation conflict and good leave the
// sense untouched, and the other results fill it.
int scsi_sense_from_host_status(uint8_t host_status, SCSISense *sense)
{
    switch (host_status) {
    case SCSI_HOST_NO_LUN:
        *sense = sense_code_LUN_NOT_RESPONDING;
        break;
    case SCSI_HOST_BUSY:
        return SCSI_STATUS_BUSY;
    case SCSI_HOST_TIME_OUT:
        *sense = sense_code_COMMAND_TIMEOUT;
        break;
    case SCSI_HOST_BAD_RESPONSE:
        *sense = sense_code_LUN_COMM_FAILURE;
        break;
    case SCSI_HOST_ABORTED:
        *sense = sense_code_COMMAND_ABORTED;
        break;
    case SCSI_HOST_RESET:
        *sense = sense_code_RESET;
        break;
    case SCSI_HOST_TRANSPORT_DISRUPTED:
        *sense = sense_code_I_T_NEXUS_LOSS;
        break;
    case SCSI_HOST_TARGET_FAILURE:
        *sense = sense_code_TARGET_FAILURE;
        break;
    case SCSI_HOST_RESERVATION_ERROR:
        return SCSI_STATUS_RESERVATION_CONFLICT;
    case SCSI_HOST_ALLOCATION_FAILURE:
        *sense = sense_code_SPACE_ALLOC_FAILED;
        break;
    case SCSI_HOST_MEDIUM_ERROR:
        *sense = sense_code_READ_ERROR;
        break;
    default:
        // Host statuses without a case end here too, so a new one that means failure needs its own
        // case.
        return SCSI_STATUS_GOOD;
    }
    return SCSI_STATUS_CHECK_CONDITION;
}

/* ---- Command names ---- */

struct ScsiCommandName {
    uint8_t opcode;
    const char *name;
};

// The source of the lookup array below. Rows may stand in any order, but each opcode must be below
// SCSI_NAMED_OPCODES, and a repeated opcode would keep the later name. A slash joins the names of
// commands that share an opcode on different device types, as with 0x1b.
static constexpr ScsiCommandName scsi_command_list[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x01, "REWIND"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"},
    {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"},
    {0x08, "READ_6"},
    {0x0a, "WRITE_6"},
    {0x0b, "SET_CAPACITY"},
    {0x0f, "READ_REVERSE"},
    {0x10, "WRITE_FILEMARKS"},
    {0x11, "SPACE"},
    {0x12, "INQUIRY"},
    {0x14, "RECOVER_BUFFERED_DATA"},
    {0x15, "MODE_SELECT"},
    {0x16, "RESERVE"},
    {0x17, "RELEASE"},
    {0x18, "COPY"},
    {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"},
    {0x1b, "START_STOP/LOAD_UNLOAD"},
    {0x1c, "RECEIVE_DIAGNOSTIC"},
    {0x1d, "SEND_DIAGNOSTIC"},
    {0x1e, "ALLOW_MEDIUM_REMOVAL"},
    {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"},
    {0x2a, "WRITE_10"},
    {0x2b, "SEEK_10/POSITION_TO_ELEMENT"},
    {0x2e, "WRITE_VERIFY_10"},
    {0x2f, "VERIFY_10"},
    {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"},
    {0x32, "SEARCH_LOW"},
    {0x33, "SET_LIMITS"},
    {0x34, "PRE_FETCH/READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x36, "LOCK_UNLOCK_CACHE"},
    {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
    {0x38, "MEDIUM_SCAN"},
    {0x39, "COMPARE"},
    {0x3a, "COPY_VERIFY"},
    {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"},
    {0x3d, "UPDATE_BLOCK"},
    {0x3e, "READ_LONG_10"},
    {0x3f, "WRITE_LONG_10"},
    {0x40, "CHANGE_DEFINITION"},
    {0x41, "WRITE_SAME_10"},
    {0x42, "UNMAP"},
    {0x43, "READ_TOC"},
    {0x44, "REPORT_DENSITY_SUPPORT"},
    {0x46, "GET_CONFIGURATION"},
    {0x48, "SANITIZE"},
    {0x4a, "GET_EVENT_STATUS_NOTIFICATION"},
    {0x4c, "LOG_SELECT"},
    {0x4d, "LOG_SENSE"},
    {0x51, "READ_DISC_INFORMATION"},
    {0x53, "RESERVE_TRACK"},
    {0x55, "MODE_SELECT_10"},
    {0x56, "RESERVE_10"},
    {0x57, "RELEASE_10"},
    {0x5a, "MODE_SENSE_10"},
    {0x5d, "SEND_CUE_SHEET"},
    {0x5e, "PERSISTENT_RESERVE_IN"},
    {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x80, "WRITE_FILEMARKS_16"},
    {0x82, "ALLOW_OVERWRITE"},
    {0x83, "EXTENDED_COPY"},
    {0x85, "ATA_PASSTHROUGH_16"},
    {0x86, "ACCESS_CONTROL_IN"},
    {0x87, "ACCESS_CONTROL_OUT"},
    {0x88, "READ_16"},
    {0x89, "COMPARE_AND_WRITE"},
    {0x8a, "WRITE_16"},
    {0x8e, "WRITE_VERIFY_16"},
    {0x8f, "VERIFY_16"},
    {0x90, "PRE_FETCH_16"},
    {0x91, "SPACE_16/SYNCHRONIZE_CACHE_16"},
    {0x92, "LOCATE_16"},
    {0x93, "ERASE_16/WRITE_SAME_16"},
    {0x9e, "SERVICE_ACTION_IN_16"},
    {0x9f, "WRITE_LONG_16"},
    {0xa0, "REPORT_LUNS"},
    {0xa1, "BLANK/ATA_PASSTHROUGH_12"},
    {0xa3, "MAINTENANCE_IN"},
    {0xa4, "MAINTENANCE_OUT"},
    {0xa5, "MOVE_MEDIUM"},
    {0xa6, "EXCHANGE MEDIUM"},
    {0xa7, "SET_READ_AHEAD"},
    {0xa8, "READ_12"},
    {0xaa, "WRITE_12"},
    {0xab, "SERVICE_ACTION_IN_12"},
    {0xac, "ERASE_12/GET_PERFORMANCE"},
    {0xad, "READ_DVD_STRUCTURE"},
    {0xae, "WRITE_VERIFY_12"},
    {0xaf, "VERIFY_12"},
    {0xb0, "SEARCH_HIGH_12"},
    {0xb1, "SEARCH_EQUAL_12"},
    {0xb2, "SEARCH_LOW_12"},
    {0xb6, "SEND_VOLUME_TAG/SET_STREAMING"},
    {0xb7, "READ_DEFECT_DATA_12"},
    {0xb8, "READ_ELEMENT_STATUS"},
    {0xbb, "SET_CD_SPEED"},
    {0xbd, "MECHANISM_STATUS"},
    {0xbe, "READ_CD"},
    {0xbf, "SEND_DVD_STRUCTURE"},
};

/* Opcodes above 0xbf are vendor-specific: no names there. */
#define SCSI_NAMED_OPCODES 0xc0

// Spreads the list into an array indexed by opcode while compiling, so a lookup is one access with
// no start-up code. An opcode of 0xc0 or more in the list would index past the end, which a
// constant expression doesn't allow, and the build would fail.
static constexpr auto scsi_command_names = [] {
    // The empty braces set all entries to null, which marks an opcode without a name.
    std::array<const char *, SCSI_NAMED_OPCODES> names{};
    for (const ScsiCommandName &c : scsi_command_list) {
        names[c.opcode] = c.name;
    }
    return names;
}();

// Returns a string with static lifetime, which the caller must not free, and doesn't return null.
const char *scsi_command_name(uint8_t cmd)
{
    // The bound is tested first because an opcode can be up to 0xff while the array ends at 0xbf.
    // 0xc1 stops at the bound, and 0x02 is inside it but has a null entry; both give the unknown
    // text.
    if (cmd >= SCSI_NAMED_OPCODES || !scsi_command_names[cmd]) {
        return SCSI_MSG_UNKNOWN_COMMAND;
    }
    return scsi_command_names[cmd];
}
