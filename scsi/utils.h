/*
 * SCSI helpers: decoding command descriptor blocks, parsing, building and
 * converting sense data between the fixed and descriptor formats of the
 * SCSI Primary Commands standard, and the maps between sense data, SCSI
 * status, host status and errno values.
 *
 * Every helper works on caller-owned byte buffers, allocates nothing and
 * keeps no state, so any thread may call them.
 */
#ifndef SCSI_UTILS_H
#define SCSI_UTILS_H

#include <stddef.h>
#include <stdint.h>

/* Sense data: sense key, additional sense code and its qualifier. */
typedef struct SCSISense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
} SCSISense;

/* SCSI status codes (prefixed: the C library's <scsi/scsi.h> has macros of the bare names). */
enum : int {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK_CONDITION = 0x02,
    SCSI_STATUS_CONDITION_MET = 0x04,
    SCSI_STATUS_BUSY = 0x08,
    SCSI_STATUS_INTERMEDIATE = 0x10,
    SCSI_STATUS_INTERMEDIATE_CONDITION_MET = 0x14,
    SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
    SCSI_STATUS_COMMAND_TERMINATED = 0x22,
    SCSI_STATUS_TASK_SET_FULL = 0x28,
};

/* Sense keys. */
enum : uint8_t {
    SCSI_KEY_NO_SENSE = 0x0,
    SCSI_KEY_RECOVERED_ERROR = 0x1,
    SCSI_KEY_NOT_READY = 0x2,
    SCSI_KEY_MEDIUM_ERROR = 0x3,
    SCSI_KEY_HARDWARE_ERROR = 0x4,
    SCSI_KEY_ILLEGAL_REQUEST = 0x5,
    SCSI_KEY_UNIT_ATTENTION = 0x6,
    SCSI_KEY_DATA_PROTECT = 0x7,
    SCSI_KEY_ABORTED_COMMAND = 0xb,
};

/* Opcodes the reservation path looks at. */
enum : uint8_t {
    SCSI_OP_PERSISTENT_RESERVE_IN = 0x5e,
    SCSI_OP_PERSISTENT_RESERVE_OUT = 0x5f,
};

/* Sizes of the two sense formats as built here. */
#define SCSI_SENSE_LEN 18
#define SCSI_SENSE_DESC_LEN 8
/* The sense bytes a host adapter or a reservation helper hands back at most. */
#define SCSI_SENSE_BUF_SIZE 96

/* Linux host-adapter status values (sg_io_hdr.host_status). */
enum : int {
    SCSI_HOST_OK = 0,
    SCSI_HOST_NO_LUN = 1,
    SCSI_HOST_BUSY = 2,
    SCSI_HOST_TIME_OUT = 3,
    SCSI_HOST_BAD_RESPONSE = 4,
    SCSI_HOST_ABORTED = 5,
    SCSI_HOST_RESET = 8,
    SCSI_HOST_TRANSPORT_DISRUPTED = 14,
    SCSI_HOST_TARGET_FAILURE = 16,
    SCSI_HOST_RESERVATION_ERROR = 17,
    SCSI_HOST_ALLOCATION_FAILURE = 18,
    SCSI_HOST_MEDIUM_ERROR = 19,
};

/* Driver status of an SG_IO header whose sense buffer holds valid data. */
#define SG_ERR_DRIVER_SENSE 0x08

extern const SCSISense sense_code_NO_SENSE;
extern const SCSISense sense_code_NOT_READY;
extern const SCSISense sense_code_LUN_NOT_READY;
extern const SCSISense sense_code_NO_MEDIUM;
extern const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED;
extern const SCSISense sense_code_READ_ERROR;
extern const SCSISense sense_code_TARGET_FAILURE;
extern const SCSISense sense_code_INVALID_PARAM_LEN;
extern const SCSISense sense_code_INVALID_OPCODE;
extern const SCSISense sense_code_LBA_OUT_OF_RANGE;
extern const SCSISense sense_code_INVALID_FIELD;
extern const SCSISense sense_code_LUN_NOT_SUPPORTED;
extern const SCSISense sense_code_INVALID_PARAM;
extern const SCSISense sense_code_INVALID_PARAM_VALUE;
extern const SCSISense sense_code_INCOMPATIBLE_FORMAT;
extern const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED;
extern const SCSISense sense_code_INVALID_TAG;
extern const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED;
extern const SCSISense sense_code_MEDIUM_CHANGED;
extern const SCSISense sense_code_RESET;
extern const SCSISense sense_code_SCSI_BUS_RESET;
extern const SCSISense sense_code_DEVICE_INTERNAL_RESET;
extern const SCSISense sense_code_CAPACITY_CHANGED;
extern const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM;
extern const SCSISense sense_code_REPORTED_LUNS_CHANGED;
extern const SCSISense sense_code_WRITE_PROTECTED;
extern const SCSISense sense_code_SPACE_ALLOC_FAILED;
extern const SCSISense sense_code_IO_ERROR;
extern const SCSISense sense_code_LUN_NOT_RESPONDING;
extern const SCSISense sense_code_LUN_COMM_FAILURE;
extern const SCSISense sense_code_I_T_NEXUS_LOSS;
extern const SCSISense sense_code_COMMAND_TIMEOUT;
extern const SCSISense sense_code_COMMAND_ABORTED;
extern const SCSISense sense_code_LUN_FAILURE;
extern const SCSISense sense_code_OVERLAPPED_COMMANDS;

/* Every exported sense value with its name, in the order declared above. */
typedef struct SCSISenseName {
    const char *name;
    const SCSISense *sense;
} SCSISenseName;
extern const SCSISenseName scsi_sense_names[];
extern const int scsi_sense_names_count;

/* CDB length by opcode group; -1 for the groups without a defined length. */
int scsi_cdb_length(const uint8_t *buf);
/* Transfer length field of the CDB; 0xffffffff for unknown groups. */
uint32_t scsi_cdb_xfer(const uint8_t *buf);
/* As scsi_cdb_xfer, but a six-byte CDB's length 0 means 256 blocks. */
uint32_t scsi_data_cdb_xfer(const uint8_t *buf);
/* Logical block address of the CDB; all ones for unknown groups. */
uint64_t scsi_cmd_lba(const uint8_t *cmd);

/* Sense data of a buffer of len > 0 bytes; too short a buffer reads as IO_ERROR. */
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len);
/* Writes the fixed or descriptor form of sense, cut to size; returns the bytes written. */
int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed);
/* The 18-byte fixed form; returns 18. */
int scsi_build_sense(uint8_t *buf, SCSISense sense);
/* Rewrites sense data in the wanted form; returns the bytes written. */
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed);

/* Positive errno for sense data. */
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t *in_buf, size_t in_len);
/* Whether the guest may retry or handle the error itself (not a path failure). */
bool scsi_sense_buf_is_guest_recoverable(const uint8_t *in_buf, size_t in_len);

/* SCSI status (and sense, for CHECK CONDITION) for an errno; 0 is GOOD. */
int scsi_sense_from_errno(int errno_value, SCSISense *sense);
/* SCSI status (and sense, for CHECK CONDITION) for a Linux host status. */
int scsi_sense_from_host_status(uint8_t host_status, SCSISense *sense);

/* The command's name, or "*UNKNOWN*". */
const char *scsi_command_name(uint8_t cmd);

#endif
